// The 13-byte message frame that precedes every payload in the decrypted stream:
// magic (u32 LE), type code (u8), payload length (u32 LE), the first four bytes of
// SHA-256d(payload).
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/result.h"
#include "wire/message.h"
#include "wire/message_kind.h"
#include "wire/wire_error.h"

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

// The whole frame of a message for a receiver of `protocol`. A Headers message holding a
// header of format 5 or above is NotForProtocol for a receiver below 30; a payload above its
// kind's maximum is TooLarge with the payload length.
Result<Bytes, WireError> frame_message(const Message& message, std::uint32_t magic, std::uint32_t protocol);
// frame_message at the current protocol: for frames built once and queued to many peers.
Result<Bytes, WireError> frame_message_current(const Message& message, std::uint32_t magic);
// The payload length of the message at the current protocol (without the 13 header bytes).
std::uint64_t measure_message(const Message& message);

}  // namespace qmar
