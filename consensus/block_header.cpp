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

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t get_u64(const std::uint8_t* p) { return std::uint64_t(get_u32(p)) | std::uint64_t(get_u32(p + 4)) << 32; }
void get_hash(const std::uint8_t* p, Hash256& h) { std::memcpy(h.bytes.data(), p, 32); }

// The fields of a header's 217 bytes at `p`, at the offsets header_bytes() writes them.
void read_header_fields(const std::uint8_t* p, BlockHeader& h) {
  h.version = get_u32(p + 0);
  get_hash(p + 4, h.parent);
  get_hash(p + 36, h.merkle_root);
  get_hash(p + 68, h.filter_root);
  get_hash(p + 100, h.stake_root);
  get_hash(p + 132, h.reserved);
  h.time = get_u64(p + 164);
  h.bits = get_u32(p + 172);
  h.algo = p[176];
  h.nonce = get_u64(p + 177);
  get_hash(p + 185, h.extra);
}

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

// A header is a fixed 217 bytes: the input is checked for them once and the fields read in
// place, where reading them one by one checked the input eleven times and passed each field
// (five of them hashes) back through a result; a message of 2,000 headers spent more of its
// decode on that than on anything else.
DecodeResult<BlockHeader> decode_header(Decoder& dec) {
  const ByteSpan bytes = QMAR_TRY(dec.read_slice(BLOCK_HEADER_SIZE));
  BlockHeader h;
  read_header_fields(bytes.data(), h);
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
  const ByteSpan bytes = QMAR_TRY(dec.read_slice(HEADER_WITH_DIGEST_SIZE));
  HeaderWithProofDigest v;
  read_header_fields(bytes.data(), v.header);
  get_hash(bytes.data() + BLOCK_HEADER_SIZE, v.proof_digest);
  return v;
}

Hash256 block_id_of_header_with_digest(const HeaderWithProofDigest& value) {
  return block_id_from_parts(value.header, value.proof_digest);
}

}  // namespace qmar
