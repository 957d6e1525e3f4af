/*
 * Decodes, encodes and checks the signed posts of the swap board. check_swap_board_message is the
 * way in: it bounds the size, decodes, matches network and room, tests the time, applies the extra
 * rules of offers and figures, and verifies the signature last. The kind byte steers everything,
 * since it selects the body fields in both the decoder and the encoder, the room, and the extra
 * rules. The signature is checked over bytes encoded anew from the decoded post, so both
 * directions must keep the same field order. No state outlives a call.
 */
#include "wire/swap_post.h"

#include "common/arith.h"
#include "common/tags.h"
#include "wire/ed25519_strict.h"
#include "wire/room_post.h"

namespace qmar {

namespace {

// The swap board's authors of the test and regression-test networks (not the
// announcement keys).
constexpr Ed25519Public TESTNET_SWAP_BOARD_KEY = {
    0x20, 0x78, 0x05, 0xcf, 0x55, 0x90, 0x8d, 0x22, 0x86, 0x4c, 0x64, 0x38, 0x9d, 0x39, 0x41, 0xea,
    0xa3, 0xeb, 0x59, 0x35, 0xf0, 0x8d, 0xea, 0x05, 0x5f, 0xd7, 0x73, 0x0f, 0x93, 0xba, 0xb5, 0xaa};
constexpr Ed25519Public REGTEST_SWAP_BOARD_KEY = {
    0x67, 0x3b, 0xad, 0x0f, 0x1a, 0x7c, 0xa6, 0xc7, 0x9a, 0x1a, 0xbb, 0x3a, 0x61, 0x64, 0xc9, 0xf2,
    0xee, 0x93, 0x4a, 0x11, 0x7a, 0xb7, 0x25, 0xda, 0x51, 0xeb, 0xd4, 0xdf, 0xbb, 0x1f, 0x6a, 0xcd};

// Checks only direction and coin, because offer_time_locks_ok picks block times from them with
// two-way tests and would take any other coin for coin 2. Amounts, expiry and locks come through
// as read; check_swap_board_message judges them once the post's time is known too.
DecodeResult<SwapOffer> decode_offer(Decoder& d) {
  SwapOffer o;
  o.direction = QMAR_TRY(d.read_u8());
  if (o.direction > 1) return Err{DecodeError::invalid_value("offer direction")};
  o.coin = QMAR_TRY(d.read_u8());
  if (o.coin < 1 || o.coin > 2) return Err{DecodeError::invalid_value("offer coin")};
  o.first_amount = QMAR_TRY(d.read_u64());
  o.second_amount = QMAR_TRY(d.read_u64());
  o.key = QMAR_TRY(d.read_array33());
  o.value = QMAR_TRY(d.read_hash());
  o.first_lock = QMAR_TRY(d.read_u32());
  o.second_lock = QMAR_TRY(d.read_u32());
  o.expiry = QMAR_TRY(d.read_u64());
  o.second_value = QMAR_TRY(d.read_hash());
  o.final_value = QMAR_TRY(d.read_u64());
  return o;
}

// Mirrors decode_offer field by field. These bytes are part of what the author signs, so
// reordering them would invalidate existing signatures.
void encode_offer(const SwapOffer& o, Encoder& out) {
  out.write_u8(o.direction);
  out.write_u8(o.coin);
  out.write_u64(o.first_amount);
  out.write_u64(o.second_amount);
  out.write_array(o.key);
  out.write_hash(o.value);
  out.write_u32(o.first_lock);
  out.write_u32(o.second_lock);
  out.write_u64(o.expiry);
  out.write_hash(o.second_value);
  out.write_u64(o.final_value);
}

}  // namespace

// The number is formatted once before the switch; kinds that have no value simply do not use it.
std::string SwapPostError::text() const {
  const std::string v = std::to_string(value_);
  switch (kind_) {
    case Kind::TooLarge:
      return "swap post of " + v + " bytes exceeds maximum " +
             std::to_string(MAX_SWAP_BOARD_MESSAGE_BYTES);
    case Kind::Decode:
      return decode_.text();
    case Kind::WrongNetwork:
      return "swap post is for another network";
    case Kind::WrongRoom:
      return "swap post kind " + v + " does not belong in this room";
    case Kind::TooNew:
      return "swap post time " + v + " is too far ahead";
    case Kind::TooOld:
      return "swap post time " + v + " is older than the room keeps";
    case Kind::BadAmount:
      return "offer amount " + v + " is out of range";
    case Kind::BadExpiry:
      return "offer expiry " + v + " is out of range";
    case Kind::BadTimeLocks:
      return "offer time locks are out of range";
    case Kind::FigureTooLarge:
      return "figure " + v + " exceeds maximum " + std::to_string(MAX_SWAP_FIGURE);
    case Kind::NotAuthorised:
      return "swap post author is not the board key of this network";
    case Kind::BadSignature:
      return "swap post signature does not verify";
  }
  return "invalid swap post";
}

// Here v already includes its parentheses, so a case either appends it whole or leaves it out.
std::string SwapPostError::debug() const {
  const std::string v = "(" + std::to_string(value_) + ")";
  switch (kind_) {
    case Kind::TooLarge:
      return "TooLarge" + v;
    case Kind::Decode:
      return "Decode(" + decode_.debug() + ")";
    case Kind::WrongNetwork:
      return "WrongNetwork";
    case Kind::WrongRoom:
      return "WrongRoom" + v;
    case Kind::TooNew:
      return "TooNew" + v;
    case Kind::TooOld:
      return "TooOld" + v;
    case Kind::BadAmount:
      return "BadAmount" + v;
    case Kind::BadExpiry:
      return "BadExpiry" + v;
    case Kind::BadTimeLocks:
      return "BadTimeLocks";
    case Kind::FigureTooLarge:
      return "FigureTooLarge" + v;
    case Kind::NotAuthorised:
      return "NotAuthorised";
    case Kind::BadSignature:
      return "BadSignature";
  }
  return "SwapPostError";
}

// Kinds 1, 2, 3 and 6 share room 0, while 4 and 5 have a room each. A new kind needs a case here
// as well as in the decoder and the encoder, or check_swap_board_message refuses it as WrongRoom.
std::optional<std::uint8_t> swap_room_of_kind(std::uint8_t kind) {
  switch (kind) {
    case 1:
    case 2:
    case 3:
    case 6:
      return 0;
    case 4:
      return 1;
    case 5:
      return 2;
    default:
      return std::nullopt;
  }
}

std::optional<Ed25519Public> swap_board_author_key(std::uint8_t network) {
  switch (network) {
    case 1:
      return TESTNET_SWAP_BOARD_KEY;
    case 2:
      return REGTEST_SWAP_BOARD_KEY;
    default:
      return std::nullopt;
  }
}

// Compares against the key of the post's own network field, so a caller must first have matched
// that field to the network it serves. Where the network has no key the result is false, which
// means a figure post cannot pass on network 0.
bool is_board_author_key(const SwapBoardMessage& post) {
  auto key = swap_board_author_key(post.network);
  return key && *key == post.author;
}

DecodeResult<SwapBoardMessage> decode_swap_board_message(Decoder& d) {
  SwapBoardMessage post;
  if (QMAR_TRY(d.read_u8()) != SWAP_BOARD_MESSAGE_VERSION)
    return Err{DecodeError::invalid_value("swap-board message version")};
  std::uint8_t network = QMAR_TRY(d.read_u8());
  if (network < 1 || network > 3) return Err{DecodeError::invalid_value("network")};
  post.network = static_cast<std::uint8_t>(network - 1);
  post.kind = QMAR_TRY(d.read_u8());
  post.time = QMAR_TRY(d.read_u64());
  // Several kinds reuse the same members: value is filled by kinds 2, 3, 4 and 5. Members that a
  // kind does not read keep their defaults, which lets two decoded posts be compared with ==.
  switch (post.kind) {
    case 1:
      post.offer = QMAR_TRY(decode_offer(d));
      break;
    case 2:
    case 5:
      post.value = QMAR_TRY(d.read_hash());
      break;
    case 3:
      post.value = QMAR_TRY(d.read_hash());
      post.second_value = QMAR_TRY(d.read_hash());
      break;
    case 4:
      post.value = QMAR_TRY(d.read_hash());
      post.key = QMAR_TRY(d.read_array33());
      post.first_number = QMAR_TRY(d.read_u32());
      post.second_number = QMAR_TRY(d.read_u32());
      break;
    case 6:
      post.figure = QMAR_TRY(d.read_u64());
      break;
    default:
      return Err{DecodeError::invalid_value("swap-board message kind")};
  }
  post.author = QMAR_TRY(d.read_array32());
  post.signature = QMAR_TRY(d.read_array64());
  return post;
}

// Must follow the decoder's order exactly, because verification rebuilds the signed bytes through
// this function. The author is inside the signed part; the signature is left for the caller to
// append.
void encode_swap_signing_bytes(const SwapBoardMessage& post, Encoder& out) {
  out.write_u8(SWAP_BOARD_MESSAGE_VERSION);
  out.write_u8(static_cast<std::uint8_t>(post.network + 1));
  out.write_u8(post.kind);
  out.write_u64(post.time);
  switch (post.kind) {
    case 1:
      encode_offer(post.offer, out);
      break;
    case 3:
      out.write_hash(post.value);
      out.write_hash(post.second_value);
      break;
    case 4:
      out.write_hash(post.value);
      out.write_array(post.key);
      out.write_u32(post.first_number);
      out.write_u32(post.second_number);
      break;
    case 6:
      out.write_u64(post.figure);
      break;
    default:  // kinds 2 and 5; an unknown kind has no body to write
      if (post.kind == 2 || post.kind == 5) out.write_hash(post.value);
      break;
  }
  out.write_array(post.author);
}

Bytes encode_swap_board_message(const SwapBoardMessage& post) {
  Encoder out;
  encode_swap_signing_bytes(post, out);
  out.write_array(post.signature);
  return std::move(out).take();
}

Bytes swap_board_signed_bytes(const SwapBoardMessage& post) {
  Encoder out;
  // The tag separates these signatures from those of channel posts, which use another tag, so
  // neither kind of post can borrow the other's signature.
  out.write_raw(as_bytes(tags::SWAP_BOARD_V1().name()));
  encode_swap_signing_bytes(post, out);
  return std::move(out).take();
}

bool verify_swap_board_post(const SwapBoardMessage& post) {
  return ed25519_verify_strict(post.author, swap_board_signed_bytes(post), post.signature);
}

// Converts both locks to seconds before comparing them. For direction 0 with coin 1, a first lock
// of 6 blocks lasts 6 * 600 = 3,600 seconds, just the minimum. A second lock of 30 blocks needs 30
// * 2 * 60 = 3,600, so it passes; 31 needs 3,720 and fails. For direction 1 with coin 2, 60 first
// blocks give 3,600 and 12 second blocks need 12 * 2 * 150 = 3,600, which passes as well.
bool offer_time_locks_ok(const SwapOffer& offer) {
  const std::uint64_t other = offer.coin == 1 ? COIN_1_BLOCK_SECONDS : COIN_2_BLOCK_SECONDS;
  const std::uint64_t first = offer.first_lock;
  const std::uint64_t second = offer.second_lock;
  // u32 counts times block times below 2^11 stay far below 2^64.
  const std::uint64_t first_seconds =
      offer.direction == 0 ? first * other : first * OWN_CHAIN_BLOCK_SECONDS;
  const std::uint64_t second_floor =
      offer.direction == 0 ? second * 2 * OWN_CHAIN_BLOCK_SECONDS : second * 2 * other;
  // The test for at least one block is needed on its own: a second lock of 0 gives a floor of 0,
  // which any first lock would meet.
  return first_seconds >= MIN_FIRST_LOCK_SECONDS && second >= 1 &&
         first_seconds <= MAX_FIRST_LOCK_SECONDS && first_seconds >= second_floor;
}

Result<SwapBoardMessage, SwapPostError> check_swap_board_message(
    ByteSpan envelope, std::uint8_t network, std::uint8_t room_index, std::uint64_t now,
    bool check_min_time, std::uint64_t min_time) {
  using K = SwapPostError::Kind;
  if (envelope.size() > MAX_SWAP_BOARD_MESSAGE_BYTES)
    return Err{SwapPostError(K::TooLarge, envelope.size())};
  auto decoded = decode_exact(envelope, decode_swap_board_message);
  if (!decoded.ok()) return Err{SwapPostError(decoded.error())};
  SwapBoardMessage post = std::move(decoded).value();
  if (post.network != network) return Err{SwapPostError(K::WrongNetwork)};
  // Compares an optional with a plain number: an empty optional differs from every number, so a
  // kind without a room is refused here. A room_index above 2 matches no kind.
  if (swap_room_of_kind(post.kind) != room_index) return Err{SwapPostError(K::WrongRoom, post.kind)};
  // The allowance is the one chat-room posts use, taken from wire/room_post.h, so changing it
  // there moves both limits.
  if (post.time > saturating_add(now, POST_CLOCK_ALLOWANCE))
    return Err{SwapPostError(K::TooNew, post.time)};
  if (check_min_time && post.time < min_time) return Err{SwapPostError(K::TooOld, post.time)};
  if (post.kind == SWAP_KIND_OFFER) {
    const SwapOffer& o = post.offer;
    // Amounts are tested in field order, so when both are out of range the error reports
    // first_amount. Zero is refused, and the largest accepted amount is 2^48 - 1.
    for (std::uint64_t amount : {o.first_amount, o.second_amount})
      if (amount < 1 || amount > MAX_OFFER_AMOUNT) return Err{SwapPostError(K::BadAmount, amount)};
    // The first test protects the subtraction, which would wrap around if expiry were below the
    // post's time. Lifetime counts from that time, not from now: for time 1,000, expiry 1,001 to
    // 605,800 is accepted, while 1,000 and 605,801 are refused.
    if (o.expiry <= post.time || o.expiry - post.time > MAX_OFFER_LIFETIME)
      return Err{SwapPostError(K::BadExpiry, o.expiry)};
    if (!offer_time_locks_ok(o)) return Err{SwapPostError(K::BadTimeLocks)};
  }
  if (post.kind == SWAP_KIND_FIGURE) {
    if (post.figure > MAX_SWAP_FIGURE) return Err{SwapPostError(K::FigureTooLarge, post.figure)};
    // Any key may sign the other kinds, but a figure must come from the board's own key. The match
    // proves nothing until the signature check below succeeds.
    if (!is_board_author_key(post)) return Err{SwapPostError(K::NotAuthorised)};
  }
  if (!verify_swap_board_post(post)) return Err{SwapPostError(K::BadSignature)};
  return post;
}

}  // namespace qmar
