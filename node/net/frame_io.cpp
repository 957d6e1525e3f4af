/*
 * Moves whole messages across an encrypted connection and sorts failures into closed, stream and
 * wire errors. read_frame works through a fixed-size header and then the payload, and decodes only
 * after the length and checksum hold. Any error returns at once and may leave the stream inside a
 * frame, so reading on from there would not start at a header.
 */
#include "node/net/frame_io.h"

#include <algorithm>

namespace qmar {

namespace {
// Limits only the first reservation, not the message size: a header that announces 1 MiB reserves
// 64 KiB, and the rest grows as bytes arrive.
constexpr std::uint64_t INITIAL_PAYLOAD_BUFFER = 65'536;
}  // namespace

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + io_.debug() + ")";
    case Kind::Wire:
      return wire_.debug();
    case Kind::Closed:
      return "Closed";
  }
  return "FrameError";
}

Result<Message, FrameError> read_frame(EncryptedReader& reader, std::uint32_t magic,
                                       std::uint64_t caller_maximum, std::uint32_t protocol) {
  ByteArray<FrameHeader::SIZE> raw{};
  // The first read tells an orderly close (nothing more at a frame boundary) from a stream
  // cut inside a frame, which the exact read of the rest reports as an unexpected end.
  IoResult<std::size_t> first = read_encrypted(reader, raw);
  if (!first.ok()) return Err{FrameError(std::move(first).error())};
  if (*first == 0) return Err{FrameError::closed()};
  // The first read may return part of the header; if it gave 10 bytes, this one fills in from
  // offset 10.
  Status<IoError> got = read_exact_encrypted(reader, std::span(raw).subspan(*first));
  if (!got.ok()) return Err{FrameError(std::move(got).error())};
  const FrameHeader header = FrameHeader::decode(raw);
  if (header.magic != magic) return Err{FrameError(WireError::wrong_magic())};
  if (header.payload_length > frame_payload_cap(header.type_code, caller_maximum))
    return Err{FrameError(WireError::too_large(header.payload_length))};

  Bytes payload;
  if (header.payload_length > 0) {
    payload.reserve(std::min<std::uint64_t>(header.payload_length, INITIAL_PAYLOAD_BUFFER));
    IoResult<std::uint64_t> n = read_payload_encrypted(reader, payload, header.payload_length);
    if (!n.ok()) return Err{FrameError(std::move(n).error())};
    // The payload read can succeed with fewer bytes than asked for, so a cut stream shows only in
    // the count.
    if (*n < header.payload_length)
      return Err{FrameError(IoError(IoError::Kind::UnexpectedEof, "the stream ended inside a message"))};
  }
  // An empty payload is checked too, so its header must carry the checksum of no bytes.
  if (payload_checksum(payload) != header.checksum) return Err{FrameError(WireError::bad_checksum())};
  Result<Message, WireError> message = decode_message(header.type_code, payload, protocol);
  if (!message.ok()) return Err{FrameError(std::move(message).error())};
  return std::move(message).value();
}

Status<FrameError> send_frame(const Message& message, EncryptedWriter& writer, std::uint32_t magic,
                              std::uint32_t protocol) {
  Result<Bytes, WireError> frame = frame_message(message, magic, protocol);
  // A framing failure becomes a Wire error and a failed write an Io error, so the caller can tell
  // an unsendable message from a broken connection.
  if (!frame.ok()) return Err{FrameError(std::move(frame).error())};
  Status<IoError> sent = write_encrypted(writer, *frame);
  if (!sent.ok()) return Err{FrameError(std::move(sent).error())};
  return {};
}

}  // namespace qmar
