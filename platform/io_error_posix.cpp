// The POSIX form of IoError's system part: errno codes to kinds and texts.
#include <cerrno>
#include <cstring>

#include "platform/io_error.h"

namespace qmar {

namespace {

// Sorts errno codes into the kinds callers tell apart. UnexpectedEof and InvalidData have no code
// here, so from_os does not produce them.
IoError::Kind kind_of_errno(int code) {
  switch (code) {
    // On Linux both names have the same value, and a repeated case label would not compile, hence
    // the guard around the second.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return IoError::Kind::WouldBlock;
    case ETIMEDOUT: return IoError::Kind::TimedOut;
    case EINTR: return IoError::Kind::Interrupted;
    case ECONNREFUSED: return IoError::Kind::ConnectionRefused;
    case ECONNRESET:
    case ECONNABORTED: return IoError::Kind::ConnectionReset;
    case EPIPE: return IoError::Kind::BrokenPipe;
    case ENOTCONN: return IoError::Kind::NotConnected;
    case EADDRINUSE: return IoError::Kind::AddressInUse;
    case EADDRNOTAVAIL: return IoError::Kind::AddressNotAvailable;
    case EINVAL:
    case EAFNOSUPPORT: return IoError::Kind::InvalidInput;
    // The exact code is not lost: from_os stores it beside the kind.
    default: return IoError::Kind::Other;
  }
}

// There is no default case, so a compiler that checks switches can point out a kind missing here;
// the last return covers values outside the enum.
const char* kind_name(IoError::Kind k) {
  switch (k) {
    case IoError::Kind::TimedOut: return "TimedOut";
    case IoError::Kind::WouldBlock: return "WouldBlock";
    case IoError::Kind::Interrupted: return "Interrupted";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::InvalidData: return "InvalidData";
    case IoError::Kind::InvalidInput: return "InvalidInput";
    case IoError::Kind::ConnectionRefused: return "ConnectionRefused";
    case IoError::Kind::ConnectionReset: return "ConnectionReset";
    case IoError::Kind::BrokenPipe: return "BrokenPipe";
    case IoError::Kind::NotConnected: return "NotConnected";
    case IoError::Kind::AddressInUse: return "AddressInUse";
    case IoError::Kind::AddressNotAvailable: return "AddressNotAvailable";
    case IoError::Kind::Other: return "Other";
  }
  return "Other";
}

}  // namespace

IoError IoError::from_os(int code) {
  char buf[128];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The same form as OsError's text: the system's sentence, then the code.
  IoError e(kind_of_errno(code), std::string(text) + " (os error " + std::to_string(code) + ")");
  // The constructor call above left the code at 0. On Linux, ECONNREFUSED ends up as code 111 with
  // the text "Connection refused (os error 111)".
  e.os_code_ = code;
  return e;
}

std::string IoError::debug() const { return std::string(kind_name(kind_)) + ": " + message_; }

// Compares codes rather than kinds, because EHOSTUNREACH and ENETUNREACH both map to Other, like
// many unrelated failures.
bool is_unreachable_error(const IoError& e) {
  return e.os_code() == EHOSTUNREACH || e.os_code() == ENETUNREACH || e.os_code() == EADDRNOTAVAIL;
}

}  // namespace qmar
