// Peer messages over an encrypted connection: one frame read from the decrypted stream, or
// one message framed and written.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/result.h"
#include "platform/io_error.h"
#include "transport/encrypted_connection.h"
#include "wire/frame.h"
#include "wire/message.h"
#include "wire/wire_error.h"

namespace qmar {

// Why a frame could not be read or sent: the stream failed (Io), or the bytes were not a
// message we take (Wire).
class FrameError {
 public:
  enum class Kind : std::uint8_t { Io, Wire };

  FrameError() = default;
  FrameError(IoError e) : kind_(Kind::Io), io_(std::move(e)) {}     // NOLINT: wraps unchanged
  FrameError(WireError e) : kind_(Kind::Wire), wire_(std::move(e)) {}  // NOLINT: wraps unchanged

  Kind kind() const { return kind_; }
  // Io: the stream's error.
  const IoError& io_error() const { return io_; }
  // Wire: the framing or decoding error.
  const WireError& wire_error() const { return wire_; }

  // "Io(UnexpectedEof: ...)", or the wire error's own form ("TooLarge(65)").
  std::string debug() const;

  friend bool operator==(const FrameError& a, const FrameError& b) {
    return a.kind_ == b.kind_ && a.io_ == b.io_ && a.wire_ == b.wire_;
  }

 private:
  Kind kind_ = Kind::Io;
  IoError io_;
  WireError wire_;
};

// Reads one frame and decodes its message. The checks run in this order: the stream, the
// magic, the length against min(caller's maximum, the type's maximum) before any payload
// byte is read, the payload (its buffer grows from at most 64 KiB as data arrives), the
// checksum, the type code, the payload decoding. A stream that ends inside the payload is
// Io with an UnexpectedEof error.
Result<Message, FrameError> read_frame(EncryptedReader& reader, std::uint32_t magic,
                                       std::uint64_t caller_maximum, std::uint32_t protocol);

// frame_message, then the whole frame in one write; nothing is written when framing fails.
Status<FrameError> send_frame(const Message& message, EncryptedWriter& writer, std::uint32_t magic,
                              std::uint32_t protocol);

}  // namespace qmar
