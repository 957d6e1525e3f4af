// A stored block's bytes as the serving of GetBlocks checks them before framing them for a
// peer, the record read back from the store as it lies on disk (cut, padded or written
// wrong): only a record no longer than a Block message's maximum that begins with the header
// and proof of the block asked for may go out, and its frame carries the record unchanged.
//
// Input: the stored record. It is checked against the id of the block it decodes to (when
// it decodes whole, which must then pass unless it is too long), against the id its own
// header and proof give, and against that id with one bit changed, which never passes.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "consensus/block.h"
#include "node/net/serve_requests.h"
#include "wire/frame.h"
#include "wire/message_kind.h"

namespace {

using namespace qmar;

constexpr std::uint32_t MAGIC = 0x52524d51;

void check(bool ok) {
  if (!ok) std::abort();
}

// The frame must be the 13 header bytes naming a Block of the record's length and checksum,
// then the record itself.
void check_frame(ByteSpan stored) {
  const Bytes frame = build_frame(MAGIC, type_code(MessageKind::Block), stored);
  check(frame.size() == FrameHeader::SIZE + stored.size());
  ByteArray<FrameHeader::SIZE> head{};
  std::memcpy(head.data(), frame.data(), head.size());
  const FrameHeader header = FrameHeader::decode(head);
  check(header.magic == MAGIC && header.type_code == type_code(MessageKind::Block));
  check(header.payload_length == stored.size() && header.checksum == payload_checksum(stored));
  check(stored.empty() || std::memcmp(frame.data() + FrameHeader::SIZE, stored.data(), stored.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan stored(data, size);
  const bool fits_size = size <= payload_maximum(MessageKind::Block);

  Decoder d(stored);
  DecodeResult<BlockHeader> header = decode_header(d);
  std::optional<DecodeResult<PowProof>> proof;
  if (header.ok()) proof.emplace(decode_pow_proof(d));
  if (!proof || !proof->ok()) {
    // Without a header and proof no id at all may pass.
    check(!stored_block_fits_message(stored, Hash256{}));
    return 0;
  }
  const Hash256 id = block_id_from_parts(header.value(), pow_proof_digest(proof->value()));
  check(stored_block_fits_message(stored, id) == fits_size);
  Hash256 other = id;
  other.bytes[size % other.bytes.size()] ^= static_cast<std::uint8_t>(1u << (size % 8));
  check(!stored_block_fits_message(stored, other));

  auto whole = decode_exact(stored, decode_block);
  if (whole.ok()) check(block_id(whole.value()) == id);
  if (fits_size) check_frame(stored);
  return 0;
}
