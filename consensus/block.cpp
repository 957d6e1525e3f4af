#include "consensus/block.h"

#include <algorithm>
#include <cstddef>

#include "consensus/merged_mining.h"
#include "consensus/monero_proof.h"

namespace qmar {

namespace {

constexpr const char* UNSUPPORTED_PROOF = "unsupported proof-of-work proof";

}  // namespace

PowProof PowProof::from_merged_mining(MergedMiningProof proof) {
  PowProof p;
  p.v_ = std::make_shared<const MergedMiningProof>(std::move(proof));
  return p;
}

PowProof PowProof::from_monero(MoneroProof proof) {
  PowProof p;
  p.v_ = std::make_shared<const MoneroProof>(std::move(proof));
  return p;
}

const MergedMiningProof* PowProof::merged_mining() const {
  auto* p = std::get_if<1>(&v_);
  return p ? p->get() : nullptr;
}

const MoneroProof* PowProof::monero() const {
  auto* p = std::get_if<2>(&v_);
  return p ? p->get() : nullptr;
}

bool operator==(const PowProof& a, const PowProof& b) {
  switch (a.kind()) {
    case PowProof::Kind::None:
      return b.is_none();
    case PowProof::Kind::MergedMining:
      return b.merged_mining() && *a.merged_mining() == *b.merged_mining();
    case PowProof::Kind::Monero:
      return b.monero() && *a.monero() == *b.monero();
  }
  return false;
}

void encode_pow_proof(const PowProof& proof, Encoder& enc) {
  enc.write_u8(static_cast<std::uint8_t>(proof.kind()));
  switch (proof.kind()) {
    case PowProof::Kind::None:
      break;
    case PowProof::Kind::MergedMining:
      encode_merged_mining_proof(*proof.merged_mining(), enc);
      break;
    case PowProof::Kind::Monero:
      encode_monero_proof(*proof.monero(), enc);
      break;
  }
}

DecodeResult<PowProof> decode_pow_proof(Decoder& dec) {
  const std::size_t start = dec.position();
  const std::uint8_t tag = QMAR_TRY(dec.read_u8());
  PowProof proof;
  switch (tag) {
    case 0:
      break;
    case 1:
      proof = PowProof::from_merged_mining(QMAR_TRY(decode_merged_mining_proof(dec)));
      break;
    case 2:
      proof = PowProof::from_monero(QMAR_TRY(decode_monero_proof(dec)));
      break;
    default:
      return Err{DecodeError::invalid_value(UNSUPPORTED_PROOF)};
  }
  const std::size_t consumed = dec.position() - start;
  if (consumed > MAX_POW_PROOF_SIZE)
    return Err{DecodeError::too_long(consumed, MAX_POW_PROOF_SIZE)};
  return proof;
}

Hash256 pow_proof_digest(const PowProof& proof) {
  Encoder enc;
  encode_pow_proof(proof, enc);
  return sha256(enc.bytes());
}

void encode_header_with_proof(const HeaderWithProof& value, Encoder& enc) {
  encode_header(value.header, enc);
  encode_pow_proof(value.pow_proof, enc);
}

DecodeResult<HeaderWithProof> decode_header_with_proof(Decoder& dec) {
  HeaderWithProof v;
  v.header = QMAR_TRY(decode_header(dec));
  v.pow_proof = QMAR_TRY(decode_pow_proof(dec));
  return v;
}

Hash256 block_id_of_header_with_proof(const HeaderWithProof& value) {
  return block_id_from_parts(value.header, pow_proof_digest(value.pow_proof));
}

namespace {

void encode_extension(const BlockExtension& ext, Encoder& e) {
  e.write_u32(ext.ext_type);
  e.write_bytes(ext.data);
}

DecodeResult<BlockExtension> decode_extension(Decoder& d) {
  BlockExtension ext;
  ext.ext_type = QMAR_TRY(d.read_u32());
  ext.data = QMAR_TRY(d.read_bytes(MAX_BLOCK_EXTENSION_DATA));
  return ext;
}

// The four lists after the transactions.
void encode_block_tail(const Block& b, Encoder& e) {
  e.write_list(b.votes, encode_block_vote);
  e.write_list(b.extensions, encode_extension);
  e.write_list(b.attestations, encode_attestation);
  e.write_list(b.evidence, encode_evidence);
}

}  // namespace

namespace {

// A full block's transactions are some 20,000 small records spread over the heap (each
// transaction's inputs, outputs and witness lists are allocations of their own), a few
// megabytes that the processor's own caches can't hold: encoding them one after the other
// waits on each record's lines in turn, and the encoding of a megabyte block took two to
// five times its bare writing time whenever the cache shared with the machine's other work
// was busy. So the lines the encoding will read are asked for some transactions ahead: every
// line of each input up to its witness's signature list, every line of each output up to
// its kind's code (the rest of an output is read only for the kinds that carry more), and,
// once those have come in, the witnesses' keys and signatures. Asking for the first line of
// each list alone (as it once did) left an output's second half and an input's signature
// list to be waited for, and asked for the witnesses' lists from inputs that had not come in:
// with the records out of the caches, a megabyte block's encoding took 0.82 ms (median of
// rounds timed alternately with this one's) that way and 0.53 ms this way, and with them in
// 0.33 against 0.31 ms. Only a hint: nothing is read that the encoding wouldn't read, and
// the witnesses' lists are found from inputs asked for half as far ahead, which have come in.
constexpr std::size_t LISTS_AHEAD = 12;
constexpr std::size_t WITNESSES_AHEAD = 6;

// One line asked for. The empty volatile statement keeps it: the compiler counts a prefetch
// hint as no work, and may drop a loop that does nothing else, hints and all.
void fetch_line(const char* p) {
  __builtin_prefetch(p);
  asm volatile("");
}

void fetch_bytes(const void* at, std::size_t n) {
  if (n == 0) return;
  const char* p = static_cast<const char*>(at);
  for (std::size_t o = 0; o < n; o += 64) fetch_line(p + o);
  fetch_line(p + n - 1);
}

// The part of an input and of an output the encoding reads, in bytes from its start.
constexpr std::size_t INPUT_READ =
    offsetof(TxInput, witness) + offsetof(Witness, signatures) + sizeof(Witness::signatures);
constexpr std::size_t OUTPUT_READ = offsetof(TxOutput, kind) + offsetof(OutputKind, code) + 1;

void fetch_lists(const Transaction& tx) {
  for (const TxInput& in : tx.inputs) fetch_bytes(&in, INPUT_READ);
  for (const TxOutput& out : tx.outputs) fetch_bytes(&out, OUTPUT_READ);
}

void fetch_witnesses(const Transaction& tx) {
  for (const TxInput& in : tx.inputs) {
    fetch_bytes(in.witness.keys.data(), in.witness.keys.size() * sizeof(PublicKey33));
    fetch_bytes(in.witness.signatures.data(), in.witness.signatures.size() * sizeof(KeySignature));
  }
}

}  // namespace

void encode_block(const Block& block, Encoder& enc) {
  encode_header(block.header, enc);
  encode_pow_proof(block.pow_proof, enc);
  const std::vector<Transaction>& txs = block.transactions;
  enc.write_len(txs.size());
  for (std::size_t i = 0; i < txs.size(); ++i) {
    if (i + LISTS_AHEAD < txs.size()) fetch_lists(txs[i + LISTS_AHEAD]);
    if (i + WITNESSES_AHEAD < txs.size()) fetch_witnesses(txs[i + WITNESSES_AHEAD]);
    encode_tx(txs[i], enc);
  }
  encode_block_tail(block, enc);
}

Bytes encode_block(const Block& block) {
  Encoder enc;
  encode_block(block, enc);
  return std::move(enc).take();
}

Status<DecodeError> BlockReader::start(Decoder& dec) {
  m_block.header = QMAR_TRY(decode_header(dec));
  m_block.pow_proof = QMAR_TRY(decode_pow_proof(dec));
  // The transaction list as Decoder::read_list_into reads one: the count against its limit,
  // a reservation bounded by what the remaining input could hold, then each transaction where
  // it stays, in the block's list (read_tx_into). The bound is by a transaction's size in
  // memory, which a block's transactions are encoded larger than but in blocks of the very
  // smallest transactions.
  m_count = QMAR_TRY(dec.read_len(MAX_BLOCK_TRANSACTIONS));
  m_block.transactions.reserve(dec.list_reservation(m_count, sizeof(Transaction)));
  return {};
}

Status<DecodeError> BlockReader::read_transactions(Decoder& dec, std::size_t most) {
  for (std::size_t n = 0; n < most && m_read < m_count; ++n, ++m_read)
    QMAR_CHECK(read_tx_into(dec, m_block.transactions.emplace_back()));
  return {};
}

Status<DecodeError> BlockReader::finish(Decoder& dec) {
  if (m_read != m_count) return Err{DecodeError::invalid_value("block transactions left unread")};
  m_block.votes = QMAR_TRY(dec.read_list(MAX_BLOCK_VOTES, BLOCK_VOTE_SIZE, decode_block_vote));
  // An extension's type and its data's length, for the data may be empty.
  m_block.extensions = QMAR_TRY(dec.read_list(MAX_BLOCK_EXTENSIONS, 4 + 4, decode_extension));
  m_block.attestations =
      QMAR_TRY(dec.read_list(MAX_BLOCK_ATTESTATION_COUNT, SMALLEST_ATTESTATION_ENCODING, decode_attestation));
  m_block.evidence = QMAR_TRY(dec.read_list(MAX_BLOCK_EVIDENCE_COUNT, SMALLEST_EVIDENCE_ENCODING, decode_evidence));
  return {};
}

DecodeResult<Block> decode_block(Decoder& dec) {
  BlockReader r;
  QMAR_CHECK(r.start(dec));
  QMAR_CHECK(r.read_transactions(dec, r.transactions_left()));
  QMAR_CHECK(r.finish(dec));
  return std::move(r).take();
}

Hash256 block_id(const Block& block) {
  return block_id_from_parts(block.header, pow_proof_digest(block.pow_proof));
}

std::uint64_t block_size_without_proof(const Block& block) {
  std::uint64_t size = BLOCK_HEADER_SIZE + 4;  // the header and the transaction count
  for (const Transaction& tx : block.transactions) size += tx_size(tx);
  // The other lists are small (at most 5 votes, 8 extensions, 64 attestations and 4 evidence
  // items once decoded), so their length is taken from their encoding.
  return size + block_tail_size(block);
}

std::uint64_t block_tail_size(const Block& block) {
  Encoder tail;
  encode_block_tail(block, tail);
  return tail.size();
}

}  // namespace qmar
