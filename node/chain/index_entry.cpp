/*
 * Turns index entries into their stored bytes and back, and builds the first entry of a chain from
 * its genesis block. The bytes carry no field names, so encode_index_entry and decode_index_entry
 * must go through the fields in the same order and change together. Optional ids pass through one
 * pair of helpers, so an entry's length varies with its back-pointers.
 */
#include "node/chain/index_entry.h"

#include "consensus/pow_check.h"
#include "consensus/pow_rules.h"

namespace qmar::chain {

namespace {

void write_optional_id(Encoder& enc, const std::optional<Hash256>& id) {
  if (id) {
    enc.write_u8(1);
    enc.write_hash(*id);
  } else {
    enc.write_u8(0);
  }
}

// `flag_field` only names the flag in the error. An absent id takes 1 byte and a present one 33,
// so an entry with three of them is 360 + 3 * 32 = 456 bytes.
DecodeResult<std::optional<Hash256>> read_optional_id(Decoder& dec, const char* flag_field) {
  auto flag = QMAR_TRY(dec.read_u8());
  if (flag == 0) return std::optional<Hash256>{};
  if (flag != 1) return Err{DecodeError::invalid_value(flag_field)};
  auto id = QMAR_TRY(dec.read_hash());
  return std::optional<Hash256>{id};
}

}  // namespace

void encode_index_entry(const IndexEntry& entry, Encoder& enc) {
  encode_header(entry.header, enc);
  enc.write_u64(entry.height);
  enc.write_array(entry.chain_work.to_be());
  enc.write_u8(entry.invalid ? 1 : 0);
  for (const auto& tip : entry.algo_tips) write_optional_id(enc, tip);
  enc.write_u8(entry.has_proof ? 1 : 0);
  write_optional_id(enc, entry.seed_tip);
  enc.write_hash(entry.proof_digest);
  enc.write_hash(entry.work_hash);
}

Bytes index_entry_bytes(const IndexEntry& entry) {
  Encoder enc(INDEX_ENTRY_MAX_SIZE);
  encode_index_entry(entry, enc);
  return std::move(enc).take();
}

DecodeResult<IndexEntry> decode_index_entry(Decoder& dec) {
  IndexEntry entry;
  entry.header = QMAR_TRY(decode_header(dec));
  entry.height = QMAR_TRY(dec.read_u64());
  entry.chain_work = U512::from_be(QMAR_TRY(dec.read_array64()));
  // Looser than the flags below: a stored 7 reads as true and is written back as 1, so re-encoding
  // may change the bytes.
  entry.invalid = QMAR_TRY(dec.read_u8()) != 0;
  for (auto& tip : entry.algo_tips) tip = QMAR_TRY(read_optional_id(dec, "a back-pointer flag"));
  auto proof_flag = QMAR_TRY(dec.read_u8());
  if (proof_flag > 1) return Err{DecodeError::invalid_value("a proof flag")};
  entry.has_proof = proof_flag == 1;
  entry.seed_tip = QMAR_TRY(read_optional_id(dec, "a merged-seed back-pointer flag"));
  entry.proof_digest = QMAR_TRY(dec.read_hash());
  entry.work_hash = QMAR_TRY(dec.read_hash());
  return entry;
}

DecodeResult<IndexEntry> decode_index_entry_exact(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) { return decode_index_entry(d); });
}

IndexEntry genesis_index_entry(const Block& genesis) {
  IndexEntry entry;
  entry.header = genesis.header;
  entry.height = 0;
  // Widened to 512 bits, the type the running sum is kept in.
  entry.chain_work = U512(compact_to_work(genesis.header.bits));
  entry.invalid = false;
  entry.has_proof = false;
  entry.proof_digest = pow_proof_digest(genesis.pow_proof);
  entry.work_hash = work_hash(genesis.header, Hash256::zero());
  return entry;
}

}  // namespace qmar::chain
