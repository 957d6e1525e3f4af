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

DecodeResult<std::uint8_t> Decoder::read_u8() {
  if (remaining() < 1) return Err{DecodeError::unexpected_end()};
  return data_[pos_++];
}

DecodeResult<std::uint16_t> Decoder::read_u16() {
  if (remaining() < 2) return Err{DecodeError::unexpected_end()};
  std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
  pos_ += 2;
  return v;
}

DecodeResult<std::uint32_t> Decoder::read_u32() {
  if (remaining() < 4) return Err{DecodeError::unexpected_end()};
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | data_[pos_ + i];
  pos_ += 4;
  return v;
}

DecodeResult<std::uint64_t> Decoder::read_u64() {
  if (remaining() < 8) return Err{DecodeError::unexpected_end()};
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | data_[pos_ + i];
  pos_ += 8;
  return v;
}

DecodeResult<std::uint32_t> Decoder::read_len(std::uint64_t maximum) {
  auto n = read_u32();
  if (!n.ok()) return n;
  if (*n > maximum) return Err{DecodeError::too_long(*n, maximum)};
  return n;
}

DecodeResult<Bytes> Decoder::read_bytes(std::uint64_t maximum) {
  auto n = read_len(maximum);
  if (!n.ok()) return Err{n.error()};
  if (remaining() < *n) return Err{DecodeError::unexpected_end()};
  Bytes out(data_.begin() + pos_, data_.begin() + pos_ + *n);
  pos_ += *n;
  return out;
}

DecodeResult<ByteSpan> Decoder::read_slice(std::size_t n) {
  if (remaining() < n) return Err{DecodeError::unexpected_end()};
  ByteSpan out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

DecodeResult<Hash256> Decoder::read_hash() {
  if (remaining() < 32) return Err{DecodeError::unexpected_end()};
  Hash256 h;
  std::memcpy(h.bytes.data(), data_.data() + pos_, 32);
  pos_ += 32;
  return h;
}

}  // namespace qmar
