/*
 * Tests swap-board posts, which share one signed envelope but carry a different body for each of
 * six kinds. Builders make a valid message, a test changes it, sign_post signs and encodes it, and
 * the checker judges the bytes against a fixed clock. Changes to a message come before signing, so
 * an accepted row has a valid signature; changes to the bytes come after it and must be refused.
 * Rows with two faults pin the order of the checks: size, decoding, network, room, time, the rules
 * of the kind, signature.
 */
#include "wire/swap_post.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/amount.h"
#include "testing/test_util.h"
#include "wire/tests/post_fixtures.h"

namespace qmar {
namespace {

using test::unhex;
using K = SwapPostError::Kind;

using test::Author;
using test::author_from;
using test::someone;
using test::NOW;
using test::MAINNET;
using test::TESTNET;
using test::REGTEST;

// The regression-test network's swap-board key, whose seed is public on purpose.
const Author& regtest_board() {
  // The REGTEST board key built into the library must equal the one made from this text, and must
  // differ from the announcement key of the same network.
  static const Author a = author_from("regtest swap-board author");
  return a;
}

// The default author will do for kinds 1 to 5, which are accepted from anyone. Kind 6 needs the
// board key passed in.
Bytes sign_post(SwapBoardMessage p, const Author& a = someone()) {
  p.author = a.key;
  p.signature = ed25519_sign(a.seed, swap_board_signed_bytes(p));
  return encode_swap_board_message(p);
}

// A sane offer: coin 1, direction 0, first lock 6 blocks of 600 s, second lock 30 blocks
// of 60 s.
SwapBoardMessage offer(std::uint8_t network = REGTEST) {
  SwapBoardMessage p;
  p.network = network;
  p.kind = SWAP_KIND_OFFER;
  p.time = NOW;
  SwapOffer& o = p.offer;
  o.direction = 0;
  o.coin = 1;
  o.first_amount = 5 * COIN;
  o.second_amount = 7 * COIN;
  o.key.fill(0x02);
  o.value.bytes.fill(0x0a);
  // 6 blocks of 600 s are 3,600 s, the shortest first lock allowed. 30 blocks of 60 s are 1,800 s,
  // half of that and the longest second lock that goes with it. Both sit on a limit: 5 or 31 is
  // refused in OfferRules.
  o.first_lock = 6;
  o.second_lock = 30;
  // Tied to NOW. A test that moves the post's time has to move this too, or the expiry may no
  // longer lie after it.
  o.expiry = NOW + 3'600;
  o.second_value.bytes.fill(0x0b);
  o.final_value = 99;
  return p;
}

// One builder serves kinds 2 to 6. It fills the fields of all of them, and the encoder writes the
// ones the kind uses: kind 3 has a body of 64 bytes, kind 6 one of 8.
SwapBoardMessage other_kind(std::uint8_t kind, std::uint8_t network = REGTEST) {
  SwapBoardMessage p;
  p.network = network;
  p.kind = kind;
  p.time = NOW;
  p.value.bytes.fill(0x21);
  p.second_value.bytes.fill(0x22);
  p.key.fill(0x03);
  p.first_number = 10;
  p.second_number = 20;
  // Below the limit of 100,000,000, so kind 6 passes as built when the board key signs it.
  p.figure = 12'345;
  return p;
}

// Times from NOW - 86,400 to NOW + 3,600 pass, both ends included. The room is an argument because
// the message holds none; its kind decides where it belongs.
Result<SwapBoardMessage, SwapPostError> check(const Bytes& b, std::uint8_t network,
                                              std::uint8_t room) {
  return check_swap_board_message(b, network, room, NOW, true, NOW - 86'400);
}

// Flips one bit of the last signature byte. The fields decode as before, so a post that was valid
// now fails on its signature and nothing else.
Bytes broken(Bytes b) {
  b.back() ^= 0x01;
  return b;
}

TEST(SwapPost, HandWrittenOfferLayoutVerifies) {
  const Author& a = someone();
  // Version 1, network 3 (regtest), kind 1, time 1,700,000,000; the offer: direction 1,
  // coin 2, amounts 1 and 2^48 - 1, key 02.., value 0a.., locks 60 and 12, expiry
  // time + 604,800 (0x655d2b80), value 0b.., final u64 7.
  Bytes fields = unhex("010301" "00f1536500000000" "0102" "0100000000000000" "ffffffffffff0000");
  fields.insert(fields.end(), 33, 0x02);
  fields.insert(fields.end(), 32, 0x0a);
  // Two u32 locks and a u64 expiry, all little-endian. In direction 1 the first lock counts blocks
  // of 60 s, so 60 of them make 3,600 s; the second counts blocks of coin 2, and 12 of 150 s make
  // 1,800 s. This pair sits on the limits too.
  Bytes tail = unhex("3c000000" "0c000000" "802b5d6500000000");
  fields.insert(fields.end(), tail.begin(), tail.end());
  fields.insert(fields.end(), 32, 0x0b);
  Bytes fin = unhex("0700000000000000");
  fields.insert(fields.end(), fin.begin(), fin.end());
  fields.insert(fields.end(), a.key.begin(), a.key.end());
  Bytes signed_bytes(as_bytes("QMAR/swap-board/v1").begin(), as_bytes("QMAR/swap-board/v1").end());
  signed_bytes.insert(signed_bytes.end(), fields.begin(), fields.end());
  // The prefix is signed but not sent. It differs from the one for room posts, so a signature made
  // for one sort of post does not verify for the other.
  Ed25519Signature sig = ed25519_sign(a.seed, signed_bytes);
  Bytes envelope = fields;
  envelope.insert(envelope.end(), sig.begin(), sig.end());
  // 11 bytes of head, 139 of offer, 32 of author key and 64 of signature. The offer is 2 + 16 + 33
  // + 32 + 8 + 8 + 32 + 8.
  ASSERT_EQ(envelope.size(), 246u);

  auto got = check(envelope, REGTEST, 0);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(got->network, REGTEST);
  EXPECT_EQ(got->kind, 1);
  EXPECT_EQ(got->time, NOW);
  EXPECT_EQ(got->offer.direction, 1);
  EXPECT_EQ(got->offer.coin, 2);
  EXPECT_EQ(got->offer.first_amount, 1u);
  // Pins the constant as well, since the bytes above spell out 2^48 - 1.
  EXPECT_EQ(got->offer.second_amount, MAX_OFFER_AMOUNT);
  EXPECT_EQ(got->offer.first_lock, 60u);
  EXPECT_EQ(got->offer.second_lock, 12u);
  EXPECT_EQ(got->offer.expiry, NOW + 604'800);
  EXPECT_EQ(got->offer.final_value, 7u);
  EXPECT_EQ(encode_swap_board_message(*got), envelope);
  EXPECT_EQ(swap_board_signed_bytes(*got), signed_bytes);
}

TEST(SwapPost, OtherKindsRoundTrip) {
  // Body sizes by kind: 32, 64, 32 + 33 + 8, 32, 8; plus 11 bytes of head and 96 of tail.
  const std::pair<std::uint8_t, std::size_t> sizes[] = {{2, 139}, {3, 171}, {4, 180}, {5, 139}, {6, 115}};
  for (auto [kind, size] : sizes) {
    SCOPED_TRACE(kind);
    // Kind 6 is refused from any author but the network's board key.
    Bytes b = sign_post(other_kind(kind), kind == 6 ? regtest_board() : someone());
    EXPECT_EQ(b.size(), size);
    // Kinds 2, 3 and 6 belong in room 0, kind 4 in room 1 and kind 5 in room 2. The optional is
    // read unchecked, so a kind without a room must not be added to the list.
    auto got = check(b, REGTEST, *swap_room_of_kind(kind));
    ASSERT_TRUE(got.ok()) << got.error().debug();
    // Bytes are compared, not messages: what the builder filled in for other kinds is not encoded
    // and does not come back.
    EXPECT_EQ(encode_swap_board_message(*got), b);
  }
}

TEST(SwapPost, DecodeErrors) {
  // Offsets in an offer: version 0, network 1, kind 2, time 3 to 10, direction 11, coin 12. The
  // expected errors depend on these places, so a change to the layout has to be followed in the
  // rows.
  Bytes good = sign_post(offer());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    DecodeError expected;
  };
  // The kind is judged after the time: cutting to 9 bytes leaves six of the eight time bytes, and
  // the short read wins over kind 7. The coin is judged as soon as it is read: cutting to 13 bytes
  // ends the post right after it, and the coin's error wins over the short read.
  const Case cases[] = {
      {"version 2", [](Bytes& b) { b[0] = 2; }, DecodeError::invalid_value("swap-board message version")},
      {"network 0", [](Bytes& b) { b[1] = 0; }, DecodeError::invalid_value("network")},
      {"network 4", [](Bytes& b) { b[1] = 4; }, DecodeError::invalid_value("network")},
      {"kind 0", [](Bytes& b) { b[2] = 0; }, DecodeError::invalid_value("swap-board message kind")},
      {"kind 7", [](Bytes& b) { b[2] = 7; }, DecodeError::invalid_value("swap-board message kind")},
      {"kind 7 cut in time", [](Bytes& b) { b[2] = 7; b.resize(9); }, DecodeError::unexpected_end()},
      {"direction 2", [](Bytes& b) { b[11] = 2; }, DecodeError::invalid_value("offer direction")},
      {"direction before coin", [](Bytes& b) { b[11] = 2; b[12] = 0; }, DecodeError::invalid_value("offer direction")},
      {"coin 0", [](Bytes& b) { b[12] = 0; }, DecodeError::invalid_value("offer coin")},
      {"coin 3", [](Bytes& b) { b[12] = 3; }, DecodeError::invalid_value("offer coin")},
      {"coin before the rest", [](Bytes& b) { b[12] = 3; b.resize(13); }, DecodeError::invalid_value("offer coin")},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, DecodeError::trailing_bytes()},
      {"cut signature", [](Bytes& b) { b.pop_back(); }, DecodeError::unexpected_end()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.change(b);
    auto got = check(b, REGTEST, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), SwapPostError(c.expected)) << got.error().debug();
  }
  // The cap of 512 is a first gate and not the true size. An offer has 246 bytes, and a single
  // byte more is already refused as trailing.
  auto big = check(Bytes(513, 0x01), REGTEST, 0);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), SwapPostError(K::TooLarge, 513));
}

// Amounts are checked first, then the expiry, then the locks, as the rows that break two rules
// show. Each amount runs from 1 to 2^48 - 1. The expiry must lie after the post's time, by at most
// 604,800 s, which is 7 days.
TEST(SwapPost, OfferRules) {
  struct Case {
    const char* name;
    std::function<void(SwapOffer&)> change;
    std::optional<K> refused;
  };
  auto locks = [](std::uint8_t coin, std::uint8_t direction, std::uint32_t first,
                  std::uint32_t second) {
    // Captures by value, because the parameters of `locks` are gone by the time a row's change is
    // run.
    return [=](SwapOffer& o) {
      o.coin = coin;
      o.direction = direction;
      o.first_lock = first;
      o.second_lock = second;
    };
  };
  // Locks are judged in seconds, not blocks. The first must last 3,600 to 259,200 s; the second
  // needs at least one block and may last at most half as long as the first. For coin 2 in
  // direction 1, 60 blocks of 60 s allow 1,800 s: 12 blocks of 150 s fit, while 13 make 1,950 s
  // and fail. At the top, 4,320 blocks are 259,200 s, and half of that is 864 blocks of 150 s.
  const Case cases[] = {
      {"as built", [](SwapOffer&) {}, {}},
      {"amounts 1 and 2^48 - 1", [](SwapOffer& o) { o.first_amount = 1; o.second_amount = MAX_OFFER_AMOUNT; }, {}},
      {"first amount 0", [](SwapOffer& o) { o.first_amount = 0; }, K::BadAmount},
      {"second amount 0", [](SwapOffer& o) { o.second_amount = 0; }, K::BadAmount},
      {"first amount 2^48", [](SwapOffer& o) { o.first_amount = MAX_OFFER_AMOUNT + 1; }, K::BadAmount},
      {"second amount 2^64 - 1", [](SwapOffer& o) { o.second_amount = UINT64_MAX; }, K::BadAmount},
      {"expiry at the post's time", [](SwapOffer& o) { o.expiry = NOW; }, K::BadExpiry},
      {"expiry before", [](SwapOffer& o) { o.expiry = NOW - 1; }, K::BadExpiry},
      {"expiry a second later", [](SwapOffer& o) { o.expiry = NOW + 1; }, {}},
      {"expiry 7 days later", [](SwapOffer& o) { o.expiry = NOW + 604'800; }, {}},
      {"expiry 7 days and a second later", [](SwapOffer& o) { o.expiry = NOW + 604'801; }, K::BadExpiry},
      {"amount before expiry", [](SwapOffer& o) { o.first_amount = 0; o.expiry = NOW; }, K::BadAmount},
      {"expiry before locks", [](SwapOffer& o) { o.expiry = NOW; o.second_lock = 0; }, K::BadExpiry},
      // Coin 1 (600 s), direction 0: the first lock in coin-1 blocks, the second in ours.
      {"c1 d0 6/30", locks(1, 0, 6, 30), {}},
      {"c1 d0 6/31", locks(1, 0, 6, 31), K::BadTimeLocks},
      {"c1 d0 5/1", locks(1, 0, 5, 1), K::BadTimeLocks},
      {"c1 d0 432/2160", locks(1, 0, 432, 2'160), {}},
      {"c1 d0 432/2161", locks(1, 0, 432, 2'161), K::BadTimeLocks},
      {"c1 d0 433/1", locks(1, 0, 433, 1), K::BadTimeLocks},
      {"c1 d0 6/0", locks(1, 0, 6, 0), K::BadTimeLocks},
      {"c1 d0 max/1", locks(1, 0, UINT32_MAX, 1), K::BadTimeLocks},
      // Coin 2 (150 s), direction 1: the first lock in our blocks, the second in coin-2.
      {"c2 d1 60/12", locks(2, 1, 60, 12), {}},
      {"c2 d1 60/13", locks(2, 1, 60, 13), K::BadTimeLocks},
      {"c2 d1 59/1", locks(2, 1, 59, 1), K::BadTimeLocks},
      {"c2 d1 4320/864", locks(2, 1, 4'320, 864), {}},
      {"c2 d1 4321/1", locks(2, 1, 4'321, 1), K::BadTimeLocks},
      {"c2 d1 60/0", locks(2, 1, 60, 0), K::BadTimeLocks},
      // The other two pairings.
      {"c2 d0 24/30", locks(2, 0, 24, 30), {}},
      {"c2 d0 23/1", locks(2, 0, 23, 1), K::BadTimeLocks},
      {"c2 d0 24/31", locks(2, 0, 24, 31), K::BadTimeLocks},
      {"c1 d1 60/3", locks(1, 1, 60, 3), {}},
      {"c1 d1 60/4", locks(1, 1, 60, 4), K::BadTimeLocks},
      {"c1 d1 max/max", locks(1, 1, UINT32_MAX, UINT32_MAX), K::BadTimeLocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new offer for each row, so one row's change does not reach the next.
    SwapBoardMessage p = offer();
    c.change(p.offer);
    // Signed after the change; otherwise the rows that should pass would fail on the signature.
    auto got = check(sign_post(p), REGTEST, 0);
    if (!c.refused) {
      EXPECT_TRUE(got.ok()) << got.error().debug();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), *c.refused) << got.error().debug();
    }
  }
}

TEST(SwapPost, RoomsTimeFigureAndAuthor) {
  const Author& board = regtest_board();
  const Author announcer = author_from("regtest announcement author");
  // Moves the expiry along with the time. Left at NOW + 3,600, an offer dated an hour ahead would
  // expire at its own time and be refused as BadExpiry.
  auto at = [](SwapBoardMessage p, std::uint64_t t) {
    p.time = t;
    p.offer.expiry = t + 3'600;
    return p;
  };
  auto figure = [](std::uint64_t f, std::uint8_t network = REGTEST) {
    SwapBoardMessage p = other_kind(6, network);
    p.figure = f;
    return p;
  };
  struct Case {
    const char* name;
    Bytes envelope;
    std::uint8_t network;
    std::uint8_t room;
    std::optional<K> refused;
  };
  // For kind 6 the figure is judged before the author, so 100,000,001 from someone gives
  // FigureTooLarge and 1 gives NotAuthorised. The announcement key is refused like any other
  // stranger's, and mainnet has no board key, so no figure passes there. The lambdas called on the
  // spot build messages that need more than one change.
  const Case cases[] = {
      {"offer in room 1", sign_post(offer()), REGTEST, 1, K::WrongRoom},
      {"offer in room 2", sign_post(offer()), REGTEST, 2, K::WrongRoom},
      {"kind 2 in room 0", sign_post(other_kind(2)), REGTEST, 0, {}},
      {"kind 3 in room 0", sign_post(other_kind(3)), REGTEST, 0, {}},
      {"kind 4 in room 1", sign_post(other_kind(4)), REGTEST, 1, {}},
      {"kind 4 in room 0", sign_post(other_kind(4)), REGTEST, 0, K::WrongRoom},
      {"kind 5 in room 2", sign_post(other_kind(5)), REGTEST, 2, {}},
      {"kind 5 in room 1", sign_post(other_kind(5)), REGTEST, 1, K::WrongRoom},
      {"kind 6 in room 1", sign_post(figure(1), board), REGTEST, 1, K::WrongRoom},
      {"no room 3", sign_post(other_kind(2)), REGTEST, 3, K::WrongRoom},
      {"wrong network", sign_post(offer(TESTNET)), REGTEST, 0, K::WrongNetwork},
      {"network before room", sign_post(offer(TESTNET)), REGTEST, 1, K::WrongNetwork},
      {"room before time", sign_post(at(offer(), NOW + 3'601)), REGTEST, 1, K::WrongRoom},
      {"an hour ahead", sign_post(at(offer(), NOW + 3'600)), REGTEST, 0, {}},
      {"an hour and a second ahead", sign_post(at(offer(), NOW + 3'601)), REGTEST, 0, K::TooNew},
      {"at the minimum", sign_post(at(offer(), NOW - 86'400)), REGTEST, 0, {}},
      {"below the minimum", sign_post(at(offer(), NOW - 86'401)), REGTEST, 0, K::TooOld},
      {"time before amounts",
       [&] { auto p = at(offer(), NOW + 3'601); p.offer.first_amount = 0; return sign_post(p); }(),
       REGTEST, 0, K::TooNew},
      {"offer rules before signature",
       [&] { auto p = offer(); p.offer.first_amount = 0; return broken(sign_post(p)); }(),
       REGTEST, 0, K::BadAmount},
      {"bad signature", broken(sign_post(offer())), REGTEST, 0, K::BadSignature},
      // Kind 6.
      {"figure 100,000,000 from the board key", sign_post(figure(100'000'000), board), REGTEST, 0, {}},
      {"figure 100,000,001", sign_post(figure(100'000'001), board), REGTEST, 0, K::FigureTooLarge},
      {"figure before author", sign_post(figure(100'000'001)), REGTEST, 0, K::FigureTooLarge},
      {"figure from someone", sign_post(figure(1)), REGTEST, 0, K::NotAuthorised},
      {"figure from the announcement key", sign_post(figure(1), announcer), REGTEST, 0, K::NotAuthorised},
      {"regtest board key on testnet", sign_post(figure(1, TESTNET), board), TESTNET, 0, K::NotAuthorised},
      {"any figure on mainnet", sign_post(figure(1, MAINNET), board), MAINNET, 0, K::NotAuthorised},
      {"author before signature", broken(sign_post(figure(1))), REGTEST, 0, K::NotAuthorised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check(c.envelope, c.network, c.room);
    if (!c.refused) {
      EXPECT_TRUE(got.ok()) << got.error().debug();
    } else {
      // Leaves the test if the post was accepted, since there is then no error for the next line
      // to read.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), *c.refused) << got.error().debug();
    }
  }
}

TEST(SwapPost, BuiltInKeys) {
  EXPECT_FALSE(swap_board_author_key(MAINNET).has_value());
  // ASSERT and not EXPECT, because this optional is dereferenced below.
  ASSERT_TRUE(swap_board_author_key(TESTNET).has_value());
  EXPECT_EQ(*swap_board_author_key(REGTEST), regtest_board().key);
  EXPECT_NE(*swap_board_author_key(TESTNET), *swap_board_author_key(REGTEST));
  // The swap board's keys are not the announcement keys.
  EXPECT_NE(*swap_board_author_key(REGTEST), author_from("regtest announcement author").key);
  // The test network's own key passes the author check; without its seed the post then
  // fails on the signature.
  SwapBoardMessage p = other_kind(6, TESTNET);
  p.author = *swap_board_author_key(TESTNET);
  EXPECT_TRUE(is_board_author_key(p));
  // Encoded without signing, as sign_post would overwrite the author set above.
  auto got = check(encode_swap_board_message(p), TESTNET, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), K::BadSignature);
}

TEST(SwapPost, EveryByteBeforeTheSignatureIsSigned) {
  Bytes good = sign_post(offer());
  ASSERT_TRUE(check(good, REGTEST, 0).ok());
  // Covers the 182 bytes of the offer that come before its 64-byte signature.
  for (std::size_t i = 0; i < good.size() - 64; ++i) {
    SCOPED_TRACE(i);
    Bytes b = good;
    b[i] ^= 0x01;
    // The clock stays at NOW, so a flip in the upper bytes of the time ends as TooNew. Other flips
    // break the layout, the expiry or a lock. That is why this loop asks for a refusal and not for
    // one kind of error.
    auto got = check_swap_board_message(b, REGTEST, 0, NOW, false, 0);
    EXPECT_FALSE(got.ok());
  }
  // The 33-byte key, the values and the final u64 are not judged, only signed.
  for (std::size_t i : {30u, 70u, 120u, 140u, 149u}) {
    // Offset 30 is in the key (29 to 61), 70 in the first value (62 to 93), 120 and 140 in the
    // second (110 to 141), and 149 is the last byte of the final u64. The ranges follow from the
    // offer's layout and shift if a field before them changes size.
    SCOPED_TRACE(i);
    Bytes b = good;
    b[i] ^= 0x01;
    EXPECT_EQ(check(b, REGTEST, 0).error().kind(), K::BadSignature);
  }
}

// The number stands for something different in each kind: the size for TooLarge, the figure itself
// for FigureTooLarge. text() gives a sentence that includes the limit, while debug() gives the
// bare kind and number.
TEST(SwapPost, ErrorTexts) {
  EXPECT_EQ(SwapPostError(K::TooLarge, 513).text(), "swap post of 513 bytes exceeds maximum 512");
  EXPECT_EQ(SwapPostError(K::FigureTooLarge, 100'000'001).text(),
            "figure 100000001 exceeds maximum 100000000");
  EXPECT_EQ(SwapPostError(DecodeError::invalid_value("offer coin")).text(),
            "invalid value: offer coin");
  EXPECT_EQ(SwapPostError(K::BadAmount, 0).debug(), "BadAmount(0)");
}

}  // namespace
}  // namespace qmar
