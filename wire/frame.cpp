#include "wire/frame.h"

#include <algorithm>

#include "common/hash.h"

namespace qmar {

namespace {
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
}  // namespace

ByteArray<FrameHeader::SIZE> FrameHeader::encode() const {
  ByteArray<SIZE> out{};
  put_u32(out.data(), magic);
  out[4] = type_code;
  put_u32(out.data() + 5, payload_length);
  std::copy(checksum.begin(), checksum.end(), out.begin() + 9);
  return out;
}

FrameHeader FrameHeader::decode(const ByteArray<SIZE>& bytes) {
  FrameHeader h;
  h.magic = get_u32(bytes.data());
  h.type_code = bytes[4];
  h.payload_length = get_u32(bytes.data() + 5);
  std::copy(bytes.begin() + 9, bytes.end(), h.checksum.begin());
  return h;
}

ByteArray<4> payload_checksum(ByteSpan payload) {
  Hash256 h = sha256d(payload);
  return {h.bytes[0], h.bytes[1], h.bytes[2], h.bytes[3]};
}

std::uint64_t frame_payload_cap(std::uint8_t type_code, std::uint64_t caller_maximum) {
  return std::min<std::uint64_t>(caller_maximum, payload_maximum_for_code(type_code));
}

Bytes build_frame(std::uint32_t magic, std::uint8_t type_code, ByteSpan payload) {
  FrameHeader h;
  h.magic = magic;
  h.type_code = type_code;
  h.payload_length = static_cast<std::uint32_t>(payload.size());
  h.checksum = payload_checksum(payload);
  Bytes frame;
  frame.reserve(FrameHeader::SIZE + payload.size());
  auto header = h.encode();
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Result<Bytes, WireError> frame_message(const Message& message, std::uint32_t magic, std::uint32_t protocol) {
  if (protocol < HEADER_DIGEST_PROTOCOL) {
    if (const auto* headers = message.get_if<msg::Headers>()) {
      for (const HeaderWithProofDigest& h : headers->headers) {
        if (header_format(h.header.version) >= HEADER_FORMAT_5)
          return Err{WireError::not_for_protocol(protocol, FORMAT_5_HEADER)};
      }
    }
  }
  // A block's payload is made in a buffer that holds the largest a block message may be, so
  // that a full block's encoding never moves: grown from nothing it would be copied into a
  // larger buffer a score of times on its way to a megabyte (a tenth of the framing's time).
  // The reservation is only address space until the encoding writes it, and goes when the
  // payload has been copied into the frame. Other kinds are small, or rare.
  Encoder payload(message.kind() == MessageKind::Block ? BLOCK_PAYLOAD_MAX : 0);
  encode_message_into(message, protocol, payload);
  if (payload.size() > payload_maximum(message.kind())) return Err{WireError::too_large(payload.size())};
  return build_frame(magic, type_code(message.kind()), payload.bytes());
}

Result<Bytes, WireError> frame_message_current(const Message& message, std::uint32_t magic) {
  return frame_message(message, magic, PROTOCOL_VERSION);
}

std::uint64_t measure_message(const Message& message) {
  Encoder payload;
  encode_message_into(message, PROTOCOL_VERSION, payload);
  return payload.size();
}

}  // namespace qmar
