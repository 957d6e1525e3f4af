// The binary codec: fixed-width little-endian fields, u32 counts and lengths with a
// maximum given by every reader, no variable-length integers, no field tags.
//
// Reader rules that every record decoder follows:
//  - a count or length is checked against its maximum before anything is allocated;
//  - a list reserves at most what the remaining input could hold;
//  - whole values are decoded with decode_exact, which refuses trailing bytes;
//  - a nested decoder's DecodeError passes through unchanged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"

namespace qmar {

// ---- Errors ----

class DecodeError {
 public:
  enum class Kind : std::uint8_t { UnexpectedEnd, TooLong, TrailingBytes, InvalidValue };

  DecodeError() = default;
  static DecodeError unexpected_end() { return DecodeError(Kind::UnexpectedEnd); }
  static DecodeError too_long(std::uint64_t value, std::uint64_t maximum) {
    DecodeError e(Kind::TooLong);
    e.value_ = value;
    e.maximum_ = maximum;
    return e;
  }
  static DecodeError trailing_bytes() { return DecodeError(Kind::TrailingBytes); }
  // `field` is a fixed text of the record's format, e.g. "coinbase flag must be 0 or 1".
  static DecodeError invalid_value(const char* field) {
    DecodeError e(Kind::InvalidValue);
    e.field_ = field;
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint64_t value() const { return value_; }
  std::uint64_t maximum() const { return maximum_; }
  std::string_view field() const { return field_; }

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.maximum_ == b.maximum_ &&
           a.field() == b.field();
  }

 private:
  explicit DecodeError(Kind k) : kind_(k) {}
  Kind kind_ = Kind::UnexpectedEnd;
  std::uint64_t value_ = 0;
  std::uint64_t maximum_ = 0;
  const char* field_ = "";
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

// ---- Encoder ----

class Encoder {
 public:
  Encoder() = default;
  explicit Encoder(std::size_t reserve) { buf_.reserve(reserve); }
  Encoder(const Encoder&) = default;
  Encoder& operator=(const Encoder&) = default;
  // A moved-from encoder is an empty one, as any other: its count goes with its buffer.
  Encoder(Encoder&& other) noexcept : buf_(std::move(other.buf_)), len_(std::exchange(other.len_, 0)) {
    other.buf_.clear();
  }
  Encoder& operator=(Encoder&& other) noexcept {
    if (this != &other) {
      buf_ = std::move(other.buf_);
      len_ = std::exchange(other.len_, 0);
      other.buf_.clear();
    }
    return *this;
  }

  void write_u8(std::uint8_t v) { *extend(1) = v; }
  void write_u16(std::uint16_t v) { write_le<2>(v); }
  void write_u32(std::uint32_t v) { write_le<4>(v); }
  void write_u64(std::uint64_t v) { write_le<8>(v); }
  // A count or length as u32; values at or above 2^32 - 1 are written as 2^32 - 1.
  void write_len(std::uint64_t n) { write_u32(n >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n)); }
  // Length, then the bytes.
  void write_bytes(ByteSpan b) {
    write_len(b.size());
    write_raw(b);
  }
  // Fixed-size fields (hashes, keys, signatures): the bytes alone, with no prefix.
  void write_raw(ByteSpan b) {
    if (b.empty()) return;
    if (buf_.size() - len_ < b.size()) return write_raw_growing(b);
    std::memcpy(buf_.data() + len_, b.data(), b.size());
    len_ += b.size();
  }
  void write_hash(const Hash256& h) { write_raw(h.span()); }
  template <std::size_t N>
  void write_array(const ByteArray<N>& a) {
    write_raw(ByteSpan(a));
  }
  // Count, then each item written by `write_item(const Item&, Encoder&)`.
  template <class Container, class F>
  void write_list(const Container& items, F&& write_item) {
    write_len(items.size());
    for (const auto& item : items) write_item(item, *this);
  }

  std::size_t size() const { return len_; }
  // The bytes written so far. It cuts the buffer back to them, so, const as it is, it is not
  // for two threads reading one encoder at once; and the bytes a reference from it sees
  // after a later write run past that write's end (zeros made ahead of it).
  const Bytes& bytes() const& {
    buf_.resize(len_);
    return buf_;
  }
  Bytes take() && {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  // The buffer's elements run up to some kilobytes ahead of what has been written (`len_`),
  // made when the buffer is grown and cut back when the bytes are read: each write is then a
  // bounds check and a copy of its few bytes, where appending to the vector field by field
  // cost a call into the vector's general insert and one to memmove for every field, most of
  // the time of encoding a block.
  std::uint8_t* extend(std::size_t n) {
    if (buf_.size() - len_ < n) make_room(n);
    std::uint8_t* at = buf_.data() + len_;
    len_ += n;
    return at;
  }
  template <std::size_t N, class T>
  void write_le(T v) {
    std::uint8_t b[N];
    for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    std::memcpy(extend(N), b, N);
  }
  // Makes at least `n` elements past `len_`.
  void make_room(std::size_t n);
  // write_raw when the buffer must grow first (`b` may lie in the buffer itself).
  void write_raw_growing(ByteSpan b);

  mutable Bytes buf_;
  std::size_t len_ = 0;
};

// ---- Decoder ----

class Decoder {
 public:
  explicit Decoder(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  // The fixed fields' readers are defined here, where every record decoder sees them: a full
  // block is some 60,000 of their calls, and each one made out of line returned its result
  // through memory, a variant of the value and an error, and was then checked and copied
  // again by its caller; inlined, most of that folds away.
  DecodeResult<std::uint8_t> read_u8() {
    if (remaining() < 1) return Err{DecodeError::unexpected_end()};
    return data_[pos_++];
  }
  DecodeResult<std::uint16_t> read_u16() {
    if (remaining() < 2) return Err{DecodeError::unexpected_end()};
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  DecodeResult<std::uint32_t> read_u32() {
    if (remaining() < 4) return Err{DecodeError::unexpected_end()};
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return v;
  }
  DecodeResult<std::uint64_t> read_u64() {
    if (remaining() < 8) return Err{DecodeError::unexpected_end()};
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return v;
  }
  // A u32 count or length; TooLong when above `maximum` (equal is accepted). The four
  // bytes are consumed either way.
  DecodeResult<std::uint32_t> read_len(std::uint64_t maximum) {
    auto n = read_u32();
    if (!n.ok()) return n;
    if (*n > maximum) return Err{DecodeError::too_long(*n, maximum)};
    return n;
  }
  // read_len, then exactly that many bytes, copied.
  DecodeResult<Bytes> read_bytes(std::uint64_t maximum);
  // The next n bytes, borrowed.
  DecodeResult<ByteSpan> read_slice(std::size_t n) {
    if (remaining() < n) return Err{DecodeError::unexpected_end()};
    ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  DecodeResult<Hash256> read_hash() {
    if (remaining() < 32) return Err{DecodeError::unexpected_end()};
    Hash256 h;
    std::memcpy(h.bytes.data(), data_.data() + pos_, 32);
    pos_ += 32;
    return h;
  }

  template <std::size_t N>
  DecodeResult<ByteArray<N>> read_array() {
    if (remaining() < N) return Err{DecodeError::unexpected_end()};
    ByteArray<N> out;
    std::copy_n(data_.data() + pos_, N, out.data());
    pos_ += N;
    return out;
  }
  DecodeResult<ByteArray<32>> read_array32() { return read_array<32>(); }
  DecodeResult<ByteArray<33>> read_array33() { return read_array<33>(); }
  DecodeResult<ByteArray<48>> read_array48() { return read_array<48>(); }
  DecodeResult<ByteArray<64>> read_array64() { return read_array<64>(); }
  DecodeResult<ByteArray<96>> read_array96() { return read_array<96>(); }

  // The elements a list claiming `count` may reserve when each takes at least
  // `smallest_encoding` bytes of input: the count, but never more than the remaining input
  // could hold, so a short input claiming a huge count costs nothing it does not back. The
  // bound is by the encoding, not the size in memory: a record held larger than its
  // smallest encoding (a vote, an output, a header) bounded by its size in memory reserved
  // short of a full list's count and then moved every element into a larger list.
  std::size_t list_reservation(std::uint32_t count, std::size_t smallest_encoding) const {
    return std::min<std::size_t>(count, remaining() / std::max<std::size_t>(smallest_encoding, 1));
  }

  // A counted list: the count (at most `maximum`), then each element read by
  // `read_item(Decoder&) -> Result<T, E>`, each taking at least `smallest_encoding` bytes;
  // the reservation is list_reservation's.
  template <class F>
  auto read_list(std::uint64_t maximum, std::size_t smallest_encoding, F&& read_item)
      -> Result<std::vector<typename std::invoke_result_t<F&, Decoder&>::value_type>,
                typename std::invoke_result_t<F&, Decoder&>::error_type> {
    using R = std::invoke_result_t<F&, Decoder&>;
    using T = typename R::value_type;
    auto count = read_len(maximum);
    if (!count.ok()) return Err{std::move(count).error()};
    std::vector<T> items;
    items.reserve(list_reservation(*count, smallest_encoding));
    for (std::uint32_t i = 0; i < *count; ++i) {
      R item = read_item(*this);
      if (!item.ok()) return Err{std::move(item).error()};
      items.push_back(std::move(item).value());
    }
    return items;
  }
  // read_list of records whose smallest encoding is taken as their size in memory: right for
  // those encoded at least as large as they are held (hashes, keys, byte strings), short of
  // the count for the rest, which pass their smallest encoding.
  template <class F>
  auto read_list(std::uint64_t maximum, F&& read_item) {
    using T = typename std::invoke_result_t<F&, Decoder&>::value_type;
    return read_list(maximum, sizeof(T), std::forward<F>(read_item));
  }

  // read_list into `items` (cleared first), each element made in the list and filled by
  // `read_item(Decoder&, T&) -> Status`: for records large enough that returning each one
  // and moving it into the list costs more than reading it. The same count, maximum and
  // reservation as read_list; on an error the list holds what was read before it.
  template <class T, class F>
  auto read_list_into(std::uint64_t maximum, std::size_t smallest_encoding, std::vector<T>& items, F&& read_item)
      -> std::invoke_result_t<F&, Decoder&, T&> {
    items.clear();
    auto count = read_len(maximum);
    if (!count.ok()) return Err{std::move(count).error()};
    items.reserve(list_reservation(*count, smallest_encoding));
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto status = read_item(*this, items.emplace_back());
      if (!status.ok()) return status;
    }
    return {};
  }
  template <class T, class F>
  auto read_list_into(std::uint64_t maximum, std::vector<T>& items, F&& read_item) {
    return read_list_into(maximum, sizeof(T), items, std::forward<F>(read_item));
  }

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

// Decodes one whole value with `reader(Decoder&)`; bytes left over are TrailingBytes.
template <class F>
auto decode_exact(ByteSpan bytes, F&& reader) -> std::invoke_result_t<F&, Decoder&> {
  Decoder d(bytes);
  auto value = reader(d);
  if (!value.ok()) return value;
  if (!d.at_end()) return Err{DecodeError::trailing_bytes()};
  return value;
}

}  // namespace qmar
