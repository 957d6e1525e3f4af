#include "common/codec.h"

#include <cstring>

namespace qmar {

std::string DecodeError::text() const {
  switch (kind_) {
    case Kind::UnexpectedEnd:
      return "unexpected end of input";
    case Kind::TooLong:
      return "length " + std::to_string(value_) + " exceeds maximum " + std::to_string(maximum_);
    case Kind::TrailingBytes:
      return "trailing bytes after value";
    case Kind::InvalidValue:
      return "invalid value: " + std::string(field_);
  }
  return "invalid value";
}

std::string DecodeError::debug() const {
  switch (kind_) {
    case Kind::UnexpectedEnd:
      return "UnexpectedEnd";
    case Kind::TooLong:
      return "TooLong(" + std::to_string(value_) + ", " + std::to_string(maximum_) + ")";
    case Kind::TrailingBytes:
      return "TrailingBytes";
    case Kind::InvalidValue:
      return "InvalidValue(\"" + std::string(field_) + "\")";
  }
  return "InvalidValue";
}

namespace {
// How far the buffer's elements are made ahead of the writing: a few pages, so that making
// them (zeroed) stays in the first-level cache just ahead of the bytes written over them.
constexpr std::size_t ROOM_AHEAD = 4096;
// The smallest buffer an encoder allocates: a small record then needs one or two.
constexpr std::size_t FIRST_CAPACITY = 64;
}  // namespace

void Encoder::make_room(std::size_t n) {
  const std::size_t want = len_ + n;
  if (want > buf_.capacity()) {
    buf_.resize(len_);  // the bytes not yet written need no copying
    buf_.reserve(std::max({want, 2 * buf_.capacity(), FIRST_CAPACITY}));
  }
  buf_.resize(std::min(buf_.capacity(), std::max(want, len_ + ROOM_AHEAD)));
}

void Encoder::write_raw_growing(ByteSpan b) {
  const std::uint8_t* old = buf_.data();
  const bool inside = !buf_.empty() && std::greater_equal<const std::uint8_t*>()(b.data(), old) &&
                      std::less<const std::uint8_t*>()(b.data(), old + buf_.size());
  const std::size_t offset = inside ? static_cast<std::size_t>(b.data() - old) : 0;
  const std::size_t n = b.size();
  make_room(n);
  std::memmove(buf_.data() + len_, inside ? buf_.data() + offset : b.data(), n);
  len_ += n;
}

DecodeResult<Bytes> Decoder::read_bytes(std::uint64_t maximum) {
  auto n = read_len(maximum);
  if (!n.ok()) return Err{n.error()};
  if (remaining() < *n) return Err{DecodeError::unexpected_end()};
  Bytes out(data_.begin() + pos_, data_.begin() + pos_ + *n);
  pos_ += *n;
  return out;
}

}  // namespace qmar
