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

// Each fixed-width write appends its bytes with one insert, so a large record grows the
// buffer by whole fields rather than byte by byte.
void Encoder::write_u16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  buf_.insert(buf_.end(), b, b + 2);
}

void Encoder::write_u32(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  buf_.insert(buf_.end(), b, b + 4);
}

void Encoder::write_u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  buf_.insert(buf_.end(), b, b + 8);
}

void Encoder::write_len(std::uint64_t n) {
  write_u32(n >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n));
}

void Encoder::write_bytes(ByteSpan b) {
  write_len(b.size());
  write_raw(b);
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
  auto a = read_array<32>();
  if (!a.ok()) return Err{a.error()};
  return Hash256{*a};
}

}  // namespace qmar
