// Operating-system failures as values.
#pragma once

#include <cerrno>
#include <string>

#include "common/result.h"

namespace qmar {

// An error code from the operating system (errno).
class OsError {
 public:
  OsError() = default;
  explicit OsError(int code) : code_(code) {}
  // The error of the call that just failed.
  static OsError last() { return OsError(errno); }

  int code() const { return code_; }
  bool already_exists() const { return code_ == EEXIST; }
  bool not_found() const { return code_ == ENOENT; }
  // A link was found where none is followed.
  bool is_link() const { return code_ == ELOOP; }
  // The call would have had to wait (a lock held elsewhere, a full non-blocking socket).
  bool would_block() const { return code_ == EWOULDBLOCK || code_ == EAGAIN; }

  // The system's sentence for the code, then " (os error N)".
  std::string text() const;
  std::string debug() const;
  friend bool operator==(const OsError& a, const OsError& b) { return a.code_ == b.code_; }

 private:
  int code_ = 0;
};

template <class T>
using OsResult = Result<T, OsError>;
using OsStatus = Status<OsError>;

}  // namespace qmar
