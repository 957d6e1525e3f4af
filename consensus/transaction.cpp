#include "consensus/transaction.h"

#include "common/tags.h"

namespace qmar {

void write_outpoint(const OutPoint& op, Encoder& e) {
  e.write_hash(op.txid);
  e.write_u32(op.index);
}

DecodeResult<OutPoint> read_outpoint(Decoder& d) {
  OutPoint op;
  op.txid = QMAR_TRY(d.read_hash());
  op.index = QMAR_TRY(d.read_u32());
  return op;
}

std::string_view OutputKind::name() const {
  switch (code) {
    case PAY: return "pay";
    case STAKE: return "stake";
    case UNBONDING: return "unbonding";
    case DATA: return "data";
    default: return "extension";
  }
}

bool operator==(const OutputKind& a, const OutputKind& b) {
  if (a.code != b.code) return false;
  if (a.is_stake()) return a.stake == b.stake;
  if (a.is_data() || a.is_extension()) return a.payload == b.payload;
  return true;
}

void encode_output_kind(const OutputKind& kind, Encoder& e) {
  e.write_u8(kind.code);
  if (kind.is_stake()) {
    e.write_array(kind.stake.voting_key);
    e.write_hash(kind.stake.reward_lock);
    e.write_array(kind.stake.finality_key);
    e.write_array(kind.stake.deposit_signature);
  } else if (kind.is_data() || kind.is_extension()) {
    e.write_bytes(kind.payload);
  }
}

namespace {

// The readers of a transaction's outputs fill the output where it stays, in its list: an
// output is some 280 bytes (a stake's four fields are held inline, whatever its kind), and a
// value returned up through each reader's result and then into the list was copied three
// or four times on the way, most of the work of decoding a pay output.
Status<DecodeError> read_output_kind_into(Decoder& d, OutputKind& kind) {
  kind.code = QMAR_TRY(d.read_u8());
  if (kind.is_stake()) {
    kind.stake.voting_key = QMAR_TRY(d.read_array33());
    kind.stake.reward_lock = QMAR_TRY(d.read_hash());
    kind.stake.finality_key = QMAR_TRY(d.read_array48());
    kind.stake.deposit_signature = QMAR_TRY(d.read_array96());
  } else if (kind.is_data()) {
    kind.payload = QMAR_TRY(d.read_bytes(MAX_DATA_OUTPUT_BYTES));
  } else if (kind.is_extension()) {
    kind.payload = QMAR_TRY(d.read_bytes(MAX_EXTENSION_PROGRAM_BYTES));
  }
  return {};
}

Status<DecodeError> read_output_into(Decoder& d, TxOutput& out) {
  out.amount = QMAR_TRY(d.read_u64());
  out.lock = QMAR_TRY(d.read_hash());
  return read_output_kind_into(d, out.kind);
}

}  // namespace

DecodeResult<OutputKind> decode_output_kind(Decoder& d) {
  OutputKind kind;
  QMAR_CHECK(read_output_kind_into(d, kind));
  return kind;
}

void encode_output(const TxOutput& out, Encoder& e) {
  e.write_u64(out.amount);
  e.write_hash(out.lock);
  encode_output_kind(out.kind, e);
}

DecodeResult<TxOutput> decode_output(Decoder& d) {
  TxOutput out;
  QMAR_CHECK(read_output_into(d, out));
  return out;
}

void encode_key_signature(const KeySignature& s, Encoder& e) {
  e.write_u8(s.key_index);
  e.write_array(s.signature);
}

DecodeResult<KeySignature> decode_key_signature(Decoder& d) {
  KeySignature s;
  s.key_index = QMAR_TRY(d.read_u8());
  s.signature = QMAR_TRY(d.read_array64());
  return s;
}

namespace {

void encode_plain_part(const Witness& w, Encoder& e) {
  e.write_u8(w.threshold);
  e.write_list(w.keys, [](const PublicKey33& k, Encoder& enc) { enc.write_array(k); });
  e.write_list(w.signatures, encode_key_signature);
}

Status<DecodeError> decode_plain_part(Decoder& d, Witness& w) {
  w.threshold = QMAR_TRY(d.read_u8());
  QMAR_CHECK(d.read_list_into(MAX_WITNESS_KEYS, w.keys, [](Decoder& dec, PublicKey33& key) -> Status<DecodeError> {
    key = QMAR_TRY(dec.read_array33());
    return {};
  }));
  QMAR_CHECK(d.read_list_into(MAX_WITNESS_SIGNATURES, w.signatures,
                              [](Decoder& dec, KeySignature& s) -> Status<DecodeError> {
                                s.key_index = QMAR_TRY(dec.read_u8());
                                s.signature = QMAR_TRY(dec.read_array64());
                                return {};
                              }));
  return {};
}

void encode_base_into(const Transaction& tx, Encoder& e) {
  e.write_u32(tx.version);
  e.write_list(tx.inputs, [](const TxInput& in, Encoder& enc) { write_outpoint(in.prevout, enc); });
  e.write_list(tx.outputs, encode_output);
  e.write_u32(tx.lock);
  if (tx.version == 3) {
    e.write_list(tx.extensions, [](const TxExtension& x, Encoder& enc) {
      enc.write_u32(x.ext_type);
      enc.write_bytes(x.data);
    });
  }
}

DecodeResult<TxExtension> decode_extension(Decoder& d) {
  TxExtension x;
  x.ext_type = QMAR_TRY(d.read_u32());
  x.data = QMAR_TRY(d.read_bytes(MAX_TX_EXTENSION_DATA));
  return x;
}

}  // namespace

void encode_witness(const Witness& w, std::uint32_t tx_version, Encoder& e) {
  if (tx_version != 3) {
    encode_plain_part(w, e);
    return;
  }
  e.write_u8(w.form);
  if (w.is_program()) {
    e.write_bytes(w.program);
    e.write_list(w.args, [](const Bytes& a, Encoder& enc) { enc.write_bytes(a); });
    return;
  }
  if (w.is_policy()) {
    e.write_u8(w.position);
    e.write_u32(w.wait);
    e.write_list(w.other_branches, [](const Hash256& h, Encoder& enc) { enc.write_hash(h); });
  }
  encode_plain_part(w, e);
}

namespace {

// decode_witness into `w`, a witness made where it stays (its input, in its transaction's
// list): a witness is five lists, and one returned through each reader's result and then
// moved into its input cost a move and a destruction of each on the way.
Status<DecodeError> read_witness_into(Decoder& d, std::uint32_t tx_version, Witness& w) {
  if (tx_version != 3) return decode_plain_part(d, w);
  w.form = QMAR_TRY(d.read_u8());
  if (w.is_program()) {
    w.program = QMAR_TRY(d.read_bytes(MAX_PROGRAM_BYTES));
    // Each arg may take only what the shared byte budget has left.
    std::uint64_t budget = MAX_PROGRAM_ARGS_BYTES;
    w.args = QMAR_TRY(d.read_list(MAX_PROGRAM_ARGS, [&budget](Decoder& dec) -> DecodeResult<Bytes> {
      Bytes arg = QMAR_TRY(dec.read_bytes(budget));
      budget -= arg.size();
      return arg;
    }));
    return {};
  }
  if (w.is_policy()) {
    w.position = QMAR_TRY(d.read_u8());
    w.wait = QMAR_TRY(d.read_u32());
    w.other_branches = QMAR_TRY(d.read_list(MAX_OTHER_BRANCHES, [](Decoder& dec) { return dec.read_hash(); }));
  }
  return decode_plain_part(d, w);
}

}  // namespace

DecodeResult<Witness> decode_witness(Decoder& d, std::uint32_t tx_version) {
  Witness w;
  QMAR_CHECK(read_witness_into(d, tx_version, w));
  return w;
}

void encode_tx_base(const Transaction& tx, Encoder& e) { encode_base_into(tx, e); }

void encode_tx(const Transaction& tx, Encoder& e) {
  encode_base_into(tx, e);
  for (const TxInput& in : tx.inputs) encode_witness(in.witness, tx.version, e);
}

Bytes encode_tx_base(const Transaction& tx) {
  Encoder e;
  encode_base_into(tx, e);
  return std::move(e).take();
}

Bytes encode_tx(const Transaction& tx) {
  Encoder e;
  encode_tx(tx, e);
  return std::move(e).take();
}

DecodeResult<Transaction> decode_tx(Decoder& d) {
  Transaction tx;
  QMAR_CHECK(read_tx_into(d, tx));
  return tx;
}

Status<DecodeError> read_tx_into(Decoder& d, Transaction& tx) {
  tx.version = QMAR_TRY(d.read_u32());
  // The inputs' outpoints come first and their witnesses after everything else: each input
  // is made where it stays, and its witness is filled in when it is read (a list of the
  // outpoints alone would cost an allocation and a free more in every transaction of a block).
  // Inputs and outputs are read into their lists' elements (see read_output_into). Their
  // reservations stay bounded by their size in memory, short of the count only in a block's
  // last transaction or two: reserving those whole as well made a block decoded and freed over
  // and over on one thread give its whole heap back to the system after every decode and
  // fault it in again for the next (750,000 page faults in a run of full-block decodes
  // against 5,800), where the small list freed on growing kept the top of the heap in use.
  QMAR_CHECK(d.read_list_into(MAX_TX_INPUTS, tx.inputs, [](Decoder& dec, TxInput& in) -> Status<DecodeError> {
    in.prevout.txid = QMAR_TRY(dec.read_hash());
    in.prevout.index = QMAR_TRY(dec.read_u32());
    return {};
  }));
  QMAR_CHECK(d.read_list_into(MAX_TX_OUTPUTS, tx.outputs, read_output_into));
  tx.lock = QMAR_TRY(d.read_u32());
  if (tx.version == 3) tx.extensions = QMAR_TRY(d.read_list(MAX_TX_EXTENSIONS, decode_extension));
  for (TxInput& in : tx.inputs) QMAR_CHECK(read_witness_into(d, tx.version, in.witness));
  return {};
}

Hash256 txid(const Transaction& tx) {
  Encoder e(TYPICAL_TX_ENCODING);
  encode_base_into(tx, e);
  return tagged_hash(tags::TXID_V1(), e.bytes());
}

Hash256 wtxid(const Transaction& tx) {
  Encoder e(TYPICAL_TX_ENCODING);
  encode_tx(tx, e);
  return tagged_hash(tags::WTXID_V1(), e.bytes());
}

std::size_t tx_size(const Transaction& tx) {
  Encoder e(TYPICAL_TX_ENCODING);
  encode_tx(tx, e);
  return e.size();
}

}  // namespace qmar
