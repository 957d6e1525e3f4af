// I/O failures of sockets and streams as values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/result.h"

namespace qmar {

// An I/O failure: its kind, the operating system's error code when there is one, and
// the text shown for it.
class IoError {
 public:
  enum class Kind : std::uint8_t {
    TimedOut,
    WouldBlock,
    Interrupted,
    UnexpectedEof,
    InvalidData,
    InvalidInput,
    ConnectionRefused,
    ConnectionReset,
    BrokenPipe,
    NotConnected,
    AddressInUse,
    AddressNotAvailable,
    Other,
  };

  IoError() = default;
  // An error with a fixed text of ours ("handshake deadline passed"); `os_code` is the
  // system's error code when the system reported it.
  IoError(Kind kind, std::string message, int os_code = 0)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}
  // The error the system reported through errno `code`: the system's sentence, then
  // " (os error N)", as OsError shows it.
  static IoError from_os(int code);

  Kind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  // The text shown to people: ours, or the system's.
  const std::string& text() const { return message_; }
  // The kind's name and the text, e.g. "TimedOut: handshake deadline passed".
  std::string debug() const;

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind_ == b.kind_ && a.os_code_ == b.os_code_ && a.message_ == b.message_;
  }

 private:
  Kind kind_ = Kind::Other;
  int os_code_ = 0;
  std::string message_;
};

template <class T>
using IoResult = Result<T, IoError>;

// Whether a failed connect says the destination cannot be reached from this host at all
// (host or network unreachable, address not available), rather than that it refused or
// did not answer.
bool is_unreachable_error(const IoError& e);

}  // namespace qmar
