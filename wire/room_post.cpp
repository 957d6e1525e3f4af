/*
 * Decodes, encodes and checks the signed posts of the public chat rooms. An envelope enters
 * through check_room_message, which bounds its size, decodes it, tests its fields against the room
 * and the clock, and verifies the signature last. Verification does not reuse the envelope's
 * bytes: it encodes the decoded post again, so the decoder and encode_room_signing_bytes must
 * agree field for field. Nothing is kept between calls. A refusal travels as a RoomPostError,
 * which holds the first failure met and can be turned into a sentence or a compact debug form.
 */
#include "wire/room_post.h"

#include "common/arith.h"
#include "common/tags.h"
#include "wire/ed25519_strict.h"
#include "wire/post_text.h"

namespace qmar {

namespace {

// The announcement authors of the test and regression-test networks.
constexpr Ed25519Public TESTNET_ANNOUNCEMENT_KEY = {
    0x01, 0xe8, 0xa8, 0x7b, 0x49, 0xaa, 0x4a, 0xe4, 0x75, 0xba, 0x8c, 0xf8, 0x60, 0x2f, 0xbc, 0xc5,
    0x5c, 0x09, 0x2c, 0x8f, 0xdb, 0xbb, 0xec, 0x0a, 0xca, 0xa3, 0xcc, 0x23, 0x7f, 0x72, 0x3c, 0x33};
constexpr Ed25519Public REGTEST_ANNOUNCEMENT_KEY = {
    0x9e, 0x0d, 0x37, 0x51, 0x12, 0xf0, 0x04, 0x54, 0x6f, 0xfc, 0x70, 0xce, 0xf1, 0x89, 0x41, 0xdf,
    0xdc, 0xe7, 0x56, 0x5e, 0xc0, 0x41, 0x11, 0x5a, 0xc7, 0x5a, 0xca, 0xc8, 0x61, 0x44, 0xd3, 0xe8};

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a Kind is added. The line after it serves only a kind_ outside the listed values.
std::string RoomPostError::text() const {
  switch (kind_) {
    case Kind::TooLarge:
      return "post of " + std::to_string(value_) + " bytes exceeds maximum " +
             std::to_string(MAX_ROOM_MESSAGE_BYTES);
    case Kind::Decode:
      return decode_.text();
    case Kind::WrongNetwork:
      return "post is for another network";
    case Kind::WrongChannel:
      return "post is for another channel";
    case Kind::KindNotAllowed:
      return "post kind " + std::to_string(value_) + " is not allowed in this room";
    case Kind::NotAuthorised:
      return "post author is not the announcement key of this network";
    case Kind::TooNew:
      return "post time " + std::to_string(value_) + " is too far ahead";
    case Kind::TooOld:
      return "post time " + std::to_string(value_) + " is older than the room keeps";
    case Kind::BadSignature:
      return "post signature does not verify";
  }
  return "invalid post";
}

// Shows value_ for the same four kinds whose sentence in text() quotes it; a Decode error nests
// the inner error's own debug form.
std::string RoomPostError::debug() const {
  switch (kind_) {
    case Kind::TooLarge:
      return "TooLarge(" + std::to_string(value_) + ")";
    case Kind::Decode:
      return "Decode(" + decode_.debug() + ")";
    case Kind::WrongNetwork:
      return "WrongNetwork";
    case Kind::WrongChannel:
      return "WrongChannel";
    case Kind::KindNotAllowed:
      return "KindNotAllowed(" + std::to_string(value_) + ")";
    case Kind::NotAuthorised:
      return "NotAuthorised";
    case Kind::TooNew:
      return "TooNew(" + std::to_string(value_) + ")";
    case Kind::TooOld:
      return "TooOld(" + std::to_string(value_) + ")";
    case Kind::BadSignature:
      return "BadSignature";
  }
  return "RoomPostError";
}

// An empty result makes check_room_message refuse the post, so a network gets a working
// announcement room only by gaining a case here.
std::optional<Ed25519Public> announcement_author_key(std::uint8_t network) {
  switch (network) {
    case 1:
      return TESTNET_ANNOUNCEMENT_KEY;
    case 2:
      return REGTEST_ANNOUNCEMENT_KEY;
    default:
      return std::nullopt;
  }
}

DecodeResult<RoomMessage> decode_room_message(Decoder& d) {
  RoomMessage post;
  if (QMAR_TRY(d.read_u8()) != ROOM_MESSAGE_VERSION)
    return Err{DecodeError::invalid_value("room message version")};
  std::uint8_t network = QMAR_TRY(d.read_u8());
  // The range test has to precede the subtraction: a wire byte of 0 would otherwise become 255 in
  // the cast. Wire bytes 1 to 3 become 0 to 2.
  if (network < 1 || network > 3) return Err{DecodeError::invalid_value("network")};
  post.network = static_cast<std::uint8_t>(network - 1);
  std::uint8_t channel = QMAR_TRY(d.read_u8());
  if (channel < 1 || channel > 4) return Err{DecodeError::invalid_value("channel")};
  post.channel = static_cast<std::uint8_t>(channel - 1);
  post.kind = QMAR_TRY(d.read_u8());
  post.time = QMAR_TRY(d.read_u64());
  // The kind decides which body field follows. The other one keeps its default, so a text post has
  // a zero post_id and an id post has an empty text.
  switch (post.kind) {
    case ROOM_KIND_TEXT: {
      Bytes text = QMAR_TRY(d.read_bytes(MAX_POST_TEXT_BYTES));
      // check_post_text also refuses bytes that are not well-formed UTF-8.
      if (!check_post_text(text)) return Err{DecodeError::invalid_value("post text")};
      post.text.assign(text.begin(), text.end());
      break;
    }
    case ROOM_KIND_POST_ID_2:
    case ROOM_KIND_POST_ID_3:
      post.post_id = QMAR_TRY(d.read_hash());
      break;
    default:
      return Err{DecodeError::invalid_value("room message kind")};
  }
  post.author = QMAR_TRY(d.read_array32());
  post.signature = QMAR_TRY(d.read_array64());
  return post;
}

// Writes the fields in the order decode_room_message reads them, adding back the 1 it subtracted,
// so network 2 goes out as 3. A change on one side alone would make valid signatures fail. Any
// kind but text is written with post_id.
void encode_room_signing_bytes(const RoomMessage& post, Encoder& out) {
  out.write_u8(ROOM_MESSAGE_VERSION);
  out.write_u8(static_cast<std::uint8_t>(post.network + 1));
  out.write_u8(static_cast<std::uint8_t>(post.channel + 1));
  out.write_u8(post.kind);
  out.write_u64(post.time);
  if (post.kind == ROOM_KIND_TEXT)
    out.write_bytes(as_bytes(post.text));
  else
    out.write_hash(post.post_id);
  out.write_array(post.author);
}

Bytes encode_room_message(const RoomMessage& post) {
  Encoder out;
  encode_room_signing_bytes(post, out);
  out.write_array(post.signature);
  return std::move(out).take();
}

Bytes room_message_signed_bytes(const RoomMessage& post) {
  Encoder out;
  // The tag goes in front so that a signature made for a channel post does not also fit a
  // swap-board post, which is signed under another tag.
  out.write_raw(as_bytes(tags::CHANNEL_POST_V1().name()));
  encode_room_signing_bytes(post, out);
  return std::move(out).take();
}

bool verify_channel_post(const RoomMessage& post) {
  return ed25519_verify_strict(post.author, room_message_signed_bytes(post), post.signature);
}

Result<RoomMessage, RoomPostError> check_room_message(ByteSpan envelope, std::uint8_t network,
                                                      std::uint8_t channel_index,
                                                      std::uint64_t now, bool check_min_time,
                                                      std::uint64_t min_time) {
  using K = RoomPostError::Kind;
  if (envelope.size() > MAX_ROOM_MESSAGE_BYTES) return Err{RoomPostError(K::TooLarge, envelope.size())};
  auto decoded = decode_exact(envelope, decode_room_message);
  if (!decoded.ok()) return Err{RoomPostError(decoded.error())};
  RoomMessage post = std::move(decoded).value();
  if (post.network != network) return Err{RoomPostError(K::WrongNetwork)};
  // Text passes in all rooms. Kind 2 passes in rooms 2 and 3 only, kind 3 in room 0 only.
  if (channel_index != 0) {
    if (post.channel != channel_index) return Err{RoomPostError(K::WrongChannel)};
    if (post.kind == ROOM_KIND_POST_ID_3 || (post.kind == ROOM_KIND_POST_ID_2 && channel_index == 1))
      return Err{RoomPostError(K::KindNotAllowed, post.kind)};
  } else {
    // The announcement room does not compare the post's own channel field.
    if (post.kind == ROOM_KIND_POST_ID_2) return Err{RoomPostError(K::KindNotAllowed, post.kind)};
    auto key = announcement_author_key(network);
    // The empty case must be tested first, because dereferencing an empty optional is undefined.
    if (!key || *key != post.author) return Err{RoomPostError(K::NotAuthorised)};
  }
  // With now = 10,000 the limit is 13,600: that time passes and 13,601 is TooNew. The saturating
  // sum keeps a now near the top of the range from wrapping to a tiny limit.
  if (post.time > saturating_add(now, POST_CLOCK_ALLOWANCE)) return Err{RoomPostError(K::TooNew, post.time)};
  if (check_min_time && post.time < min_time) return Err{RoomPostError(K::TooOld, post.time)};
  // The author field is only a claim until this succeeds, so the announcement-key match above
  // counts only together with it.
  if (!verify_channel_post(post)) return Err{RoomPostError(K::BadSignature)};
  return post;
}

}  // namespace qmar
