// The 13-byte message frame that precedes every payload in the decrypted stream:
// magic (u32 LE), type code (u8), payload length (u32 LE), the first four bytes of
// SHA-256d(payload).
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "wire/message_kind.h"

namespace qmar {

struct FrameHeader {
  static constexpr std::size_t SIZE = 13;

  std::uint32_t magic = 0;
  std::uint8_t type_code = 0;
  std::uint32_t payload_length = 0;
  ByteArray<4> checksum{};

  ByteArray<SIZE> encode() const;
  static FrameHeader decode(const ByteArray<SIZE>& bytes);
};

// The first four bytes of SHA-256d of the payload.
ByteArray<4> payload_checksum(ByteSpan payload);

// The read cap of a frame: the smaller of the caller's maximum and the type's maximum.
std::uint64_t frame_payload_cap(std::uint8_t type_code, std::uint64_t caller_maximum);

// A whole frame, header and payload, in one allocation of exactly payload size + 13.
Bytes build_frame(std::uint32_t magic, std::uint8_t type_code, ByteSpan payload);

}  // namespace qmar
