#include "consensus/block_header.h"

#include <cstring>

#include "common/tags.h"

namespace qmar {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_hash(std::uint8_t* p, const Hash256& h) { std::memcpy(p, h.data(), 32); }

}  // namespace

ByteArray<BLOCK_HEADER_SIZE> header_bytes(const BlockHeader& h) {
  ByteArray<BLOCK_HEADER_SIZE> out;
  std::uint8_t* p = out.data();
  put_u32(p + 0, h.version);
  put_hash(p + 4, h.parent);
  put_hash(p + 36, h.merkle_root);
  put_hash(p + 68, h.filter_root);
  put_hash(p + 100, h.stake_root);
  put_hash(p + 132, h.reserved);
  put_u64(p + 164, h.time);
  put_u32(p + 172, h.bits);
  p[176] = h.algo;
  put_u64(p + 177, h.nonce);
  put_hash(p + 185, h.extra);
  return out;
}

void encode_header(const BlockHeader& header, Encoder& enc) {
  enc.write_array(header_bytes(header));
}

DecodeResult<BlockHeader> decode_header(Decoder& dec) {
  BlockHeader h;
  h.version = QMAR_TRY(dec.read_u32());
  h.parent = QMAR_TRY(dec.read_hash());
  h.merkle_root = QMAR_TRY(dec.read_hash());
  h.filter_root = QMAR_TRY(dec.read_hash());
  h.stake_root = QMAR_TRY(dec.read_hash());
  h.reserved = QMAR_TRY(dec.read_hash());
  h.time = QMAR_TRY(dec.read_u64());
  h.bits = QMAR_TRY(dec.read_u32());
  h.algo = QMAR_TRY(dec.read_u8());
  h.nonce = QMAR_TRY(dec.read_u64());
  h.extra = QMAR_TRY(dec.read_hash());
  return h;
}

Hash256 header_hash(const BlockHeader& header) {
  auto bytes = header_bytes(header);
  return sha256d(ByteSpan(bytes));
}

Hash256 block_id_from_parts(const BlockHeader& header, const Hash256& proof_digest) {
  Hash256 hh = header_hash(header);
  if (header_format(header.version) <= HEADER_FORMAT_4) return hh;
  std::uint8_t msg[64];
  std::memcpy(msg, hh.data(), 32);
  std::memcpy(msg + 32, proof_digest.data(), 32);
  return tagged_hash(tags::BLOCK_ID_V1(), ByteSpan(msg, sizeof msg));
}

void encode_header_with_digest(const HeaderWithProofDigest& value, Encoder& enc) {
  encode_header(value.header, enc);
  enc.write_hash(value.proof_digest);
}

DecodeResult<HeaderWithProofDigest> decode_header_with_digest(Decoder& dec) {
  HeaderWithProofDigest v;
  v.header = QMAR_TRY(decode_header(dec));
  v.proof_digest = QMAR_TRY(dec.read_hash());
  return v;
}

Hash256 block_id_of_header_with_digest(const HeaderWithProofDigest& value) {
  return block_id_from_parts(value.header, value.proof_digest);
}

}  // namespace qmar
