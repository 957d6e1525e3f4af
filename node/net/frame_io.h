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

// Why a frame could not be read or sent: the peer closed the connection cleanly between
// frames (Closed: an orderly goodbye), the stream failed (Io: a cut inside a frame included),
// or the bytes were not a message we take (Wire).
class FrameError {
 public:
  enum class Kind : std::uint8_t { Io, Wire, Closed };

  FrameError() = default;
  static FrameError closed() {
    FrameError e;
    e.kind_ = Kind::Closed;
    return e;
  }
  FrameError(IoError e) : kind_(Kind::Io), io_(std::move(e)) {}     // NOLINT: wraps unchanged
  FrameError(WireError e) : kind_(Kind::Wire), wire_(std::move(e)) {}  // NOLINT: wraps unchanged

  Kind kind() const { return kind_; }
  // Io: the stream's error.
  const IoError& io_error() const { return io_; }
  // Wire: the framing or decoding error.
  const WireError& wire_error() const { return wire_; }

  // "Closed", "Io(UnexpectedEof: ...)", or the wire error's own form ("TooLarge(65)").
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
// checksum, the type code, the payload decoding. A stream that ends before the first byte of
// a frame is Closed; one that ends anywhere inside a frame (its header or its payload) is Io
// with an UnexpectedEof error.
Result<Message, FrameError> read_frame(EncryptedReader& reader, std::uint32_t magic,
                                       std::uint64_t caller_maximum, std::uint32_t protocol);

// frame_message, then the whole frame in one write; nothing is written when framing fails.
Status<FrameError> send_frame(const Message& message, EncryptedWriter& writer, std::uint32_t magic,
                              std::uint32_t protocol);

}  // namespace qmar
