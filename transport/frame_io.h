// Peer messages over an encrypted connection: one frame read from the decrypted stream, or
// one message framed and written.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "transport/encrypted_connection.h"
#include "wire/frame.h"
#include "wire/message.h"
#include "wire/wire_error.h"

namespace qmar {

// Reads one frame and decodes its message. The checks run in this order: the stream, the
// magic, the length against min(caller's maximum, the type's maximum) before any payload
// byte is read, the payload (its buffer grows from at most 64 KiB as data arrives), the
// checksum, the type code, the payload decoding. A stream that ends inside the payload is
// Io with an UnexpectedEof error.
Result<Message, WireError> read_frame(EncryptedReader& reader, std::uint32_t magic,
                                      std::uint64_t caller_maximum, std::uint32_t protocol);

// frame_message, then the whole frame in one write; nothing is written when framing fails.
Status<WireError> send_frame(const Message& message, EncryptedWriter& writer, std::uint32_t magic,
                             std::uint32_t protocol);

}  // namespace qmar
