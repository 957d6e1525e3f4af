// The error of framing and decoding a peer message. It has no display text of its own:
// callers act on the variant. debug() names the variant with its fields. Failures of the
// stream a frame is read from belong to the layer that reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/codec.h"

namespace qmar {

class WireError {
 public:
  enum class Kind : std::uint8_t { WrongMagic, TooLarge, BadChecksum, UnknownType, Decode, NotForProtocol };

  WireError() = default;
  static WireError wrong_magic() { return WireError(Kind::WrongMagic); }
  static WireError too_large(std::uint64_t length) {
    WireError w(Kind::TooLarge);
    w.number_ = length;
    return w;
  }
  static WireError bad_checksum() { return WireError(Kind::BadChecksum); }
  static WireError unknown_type(std::uint8_t code) {
    WireError w(Kind::UnknownType);
    w.number_ = code;
    return w;
  }
  static WireError decode(DecodeError e) {
    WireError w(Kind::Decode);
    w.decode_ = e;
    return w;
  }
  // `what` is a fixed text, e.g. "a format-5 header".
  static WireError not_for_protocol(std::uint32_t protocol, const char* what) {
    WireError w(Kind::NotForProtocol);
    w.number_ = protocol;
    w.what_ = what;
    return w;
  }
  // Lets QMAR_TRY pass a codec error on as a Decode error.
  WireError(DecodeError e) : WireError(decode(e)) {}

  Kind kind() const { return kind_; }
  // TooLarge: the payload length.
  std::uint64_t length() const { return number_; }
  // UnknownType: the type code.
  std::uint8_t type_code() const { return static_cast<std::uint8_t>(number_); }
  // Decode: the codec's error.
  const DecodeError& decode_error() const { return decode_; }
  // NotForProtocol: the receiver's version and the fixed text.
  std::uint32_t protocol() const { return static_cast<std::uint32_t>(number_); }
  std::string_view what() const { return what_; }

  // "TooLarge(1102025)", "Decode(TooLong(65, 64))".
  std::string debug() const;

  friend bool operator==(const WireError& a, const WireError& b) {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.decode_ == b.decode_ &&
           a.what() == b.what();
  }

 private:
  explicit WireError(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Decode;
  std::uint64_t number_ = 0;
  DecodeError decode_;
  const char* what_ = "";
};

inline constexpr const char* FORMAT_5_HEADER = "a format-5 header";
inline constexpr const char* FORMAT_5_HEADER_FROM_29 = "a format-5 header from protocol 29";

}  // namespace qmar
