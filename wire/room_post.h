// Chat-room and channel posts: the signed, unencrypted envelopes of the four public chat
// rooms of each network. Channel index 0 is the announcement channel, open only to the
// network's built-in author key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.h"
#include "common/crypto.h"
#include "common/hash.h"
#include "common/result.h"

namespace qmar {

inline constexpr std::size_t MAX_ROOM_MESSAGE_BYTES = 2'112;
inline constexpr std::uint8_t ROOM_MESSAGE_VERSION = 1;
inline constexpr std::uint8_t ROOM_KIND_TEXT = 1;
// Kinds 2 and 3 carry a post id, which the node treats as opaque bytes.
inline constexpr std::uint8_t ROOM_KIND_POST_ID_2 = 2;
inline constexpr std::uint8_t ROOM_KIND_POST_ID_3 = 3;
// How far a post's time may run ahead of the relay's clock, in seconds.
inline constexpr std::uint64_t POST_CLOCK_ALLOWANCE = 3'600;

struct RoomMessage {
  std::uint8_t network = 0;  // network byte, 0 to 2 (network + 1 on the wire)
  std::uint8_t channel = 0;  // channel index, 0 to 3 (index + 1 on the wire)
  std::uint8_t kind = ROOM_KIND_TEXT;
  std::uint64_t time = 0;    // Unix seconds, set by the author
  std::string text;          // kind 1: well-formed UTF-8 that passes check_post_text
  Hash256 post_id;           // kinds 2 and 3
  Ed25519Public author{};
  Ed25519Signature signature{};

  friend bool operator==(const RoomMessage&, const RoomMessage&) = default;
};

class RoomPostError {
 public:
  enum class Kind : std::uint8_t {
    TooLarge,
    Decode,
    WrongNetwork,
    WrongChannel,
    KindNotAllowed,
    NotAuthorised,
    TooNew,
    TooOld,
    BadSignature,
  };

  RoomPostError() = default;
  explicit RoomPostError(Kind kind, std::uint64_t value = 0) : kind_(kind), value_(value) {}
  explicit RoomPostError(DecodeError decode) : kind_(Kind::Decode), decode_(decode) {}

  Kind kind() const { return kind_; }
  // The post's size (TooLarge), kind (KindNotAllowed) or time (TooNew, TooOld).
  std::uint64_t value() const { return value_; }
  const DecodeError& decode_error() const { return decode_; }

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const RoomPostError&, const RoomPostError&) = default;

 private:
  Kind kind_ = Kind::TooLarge;
  std::uint64_t value_ = 0;
  DecodeError decode_;
};

// The built-in author key of the announcement channel of a network; none on the main
// network (network byte 0), so its announcement channel accepts no post.
std::optional<Ed25519Public> announcement_author_key(std::uint8_t network);

DecodeResult<RoomMessage> decode_room_message(Decoder& d);
// Fields 1 to 7: everything but the signature.
void encode_room_signing_bytes(const RoomMessage& post, Encoder& out);
// The whole post, signature last.
Bytes encode_room_message(const RoomMessage& post);
// The bytes an author signs: "QMAR/channel-post/v1" followed by fields 1 to 7.
Bytes room_message_signed_bytes(const RoomMessage& post);
// Strict Ed25519 verification of the author's signature over the signed bytes.
bool verify_channel_post(const RoomMessage& post);

// Checks an envelope addressed to the chat room `channel_index` of `network`, in this
// order: size, decoding, network, channel and kind, author (announcement channel), time
// (not more than an hour ahead of now; with `check_min_time`, not below `min_time`),
// signature. Returns the decoded post or the first reason met.
Result<RoomMessage, RoomPostError> check_room_message(ByteSpan envelope, std::uint8_t network,
                                                      std::uint8_t channel_index,
                                                      std::uint64_t now, bool check_min_time,
                                                      std::uint64_t min_time);

}  // namespace qmar
