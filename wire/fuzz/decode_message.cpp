// Feeds arbitrary payloads to the message decoder.
//   byte 0: the type code (every byte value, so unknown codes are tried too)
//   byte 1: the sender's protocol, 29 + (byte mod 3)
// The rest is the payload. A decoded message must encode back to the same payload, decode
// again to an equal message, and frame for its protocol without exceeding the frame maxima.
#include <cstdlib>

#include "wire/frame.h"
#include "wire/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  if (size < 2) return 0;
  const std::uint8_t code = data[0];
  const std::uint32_t protocol = 29 + data[1] % 3;
  const ByteSpan payload(data + 2, size - 2);

  auto decoded = decode_message(code, payload, protocol);
  if (!decoded.ok()) {
    const auto kind = decoded.error().kind();
    if (kind != WireError::Kind::UnknownType && kind != WireError::Kind::Decode) std::abort();
    if ((kind == WireError::Kind::UnknownType) == kind_of_type_code(code).has_value()) std::abort();
    return 0;
  }
  const Message& message = *decoded;
  if (type_code(message.kind()) != code) std::abort();

  const Bytes again = encode_message(message, protocol);
  if (!std::equal(again.begin(), again.end(), payload.begin(), payload.end())) std::abort();
  auto redecoded = decode_message(code, again, protocol);
  if (!redecoded.ok() || !(*redecoded == message)) std::abort();

  // What decodes frames for the same protocol, unless it is too large for its kind.
  auto frame = frame_message(message, 0x52524d51, protocol);
  if (!frame.ok()) {
    if (frame.error().kind() != WireError::Kind::TooLarge) std::abort();
    if (again.size() <= payload_maximum(message.kind())) std::abort();
  } else if (frame->size() != again.size() + FrameHeader::SIZE) {
    std::abort();
  }
  return 0;
}
