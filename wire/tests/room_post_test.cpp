/*
 * Tests room posts from both sides: they are built, signed and encoded here, then handed to the
 * checker as bytes. Most calls go through a helper that fixes the clock at NOW, so the time cases
 * do not depend on the day of the run. One post is written out byte by byte, which ties the layout
 * to fixed numbers and not just to the encoder. Several cases break two rules at once, because the
 * order of the checks decides which error comes back: size, decoding, network, channel, kind,
 * author, time, signature. The channel is compared outside room 0, and the author is restricted in
 * room 0.
 */
#include "wire/room_post.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/test_util.h"
#include "wire/tests/post_fixtures.h"

namespace qmar {
namespace {

using test::unhex;
using K = RoomPostError::Kind;

using test::Author;
using test::author_from;
using test::someone;
using test::NOW;
using test::MAINNET;
using test::TESTNET;
using test::REGTEST;

// The regression-test network's announcement key: its seed is public on purpose, since
// that network runs only on the machine that starts it.
const Author& regtest_announcer() {
  // The REGTEST key built into the library must equal the one made from this text, so changing a
  // letter here fails BuiltInKeysAreTheNetworksOwn.
  static const Author a = author_from("regtest announcement author");
  return a;
}

// The author goes in before signing because the signed bytes include the key; setting it
// afterwards would spoil the signature. The message is a copy, so the caller's own stays unsigned.
Bytes sign_post(RoomMessage p, const Author& a) {
  p.author = a.key;
  p.signature = ed25519_sign(a.seed, room_message_signed_bytes(p));
  return encode_room_message(p);
}

// Network and channel are the values in memory, counted from 0. On the wire each is one higher:
// REGTEST, 2 here, is written as 3.
RoomMessage text_post(std::uint8_t network, std::uint8_t channel, std::string text,
                      std::uint64_t time = NOW) {
  RoomMessage p;
  p.network = network;
  p.channel = channel;
  p.kind = ROOM_KIND_TEXT;
  p.time = time;
  p.text = std::move(text);
  return p;
}

// Used for kinds 2 and 3. The id is filler, and the checker is given no other post to look it up
// in.
RoomMessage id_post(std::uint8_t network, std::uint8_t channel, std::uint8_t kind) {
  RoomMessage p;
  p.network = network;
  p.channel = channel;
  p.kind = kind;
  p.time = NOW;
  p.post_id.bytes.fill(0x5a);
  return p;
}

// Accepts times from NOW - 86,400 to NOW + 3,600, both ends included. The `true` turns the lower
// bound on; tests that need another clock or no lower bound call check_room_message directly.
Result<RoomMessage, RoomPostError> check(const Bytes& b, std::uint8_t network,
                                         std::uint8_t room) {
  return check_room_message(b, network, room, NOW, true, NOW - 86'400);
}

TEST(RoomPost, HandWrittenLayoutVerifies) {
  // Fields 1 to 7 written out by hand: version 1, network 3 (regtest), channel 2 (index 1),
  // kind 1, time 1,700,000,000 (0x6553f100), text "hi" with its u32 length, then the key.
  const Author& a = someone();
  // Numbers are little-endian, so 0x6553f100 begins with 00 and the length 2 is 02 00 00 00.
  Bytes fields = unhex("01030201" "00f1536500000000" "02000000" "6869");
  fields.insert(fields.end(), a.key.begin(), a.key.end());
  Bytes signed_bytes(as_bytes("QMAR/channel-post/v1").begin(), as_bytes("QMAR/channel-post/v1").end());
  signed_bytes.insert(signed_bytes.end(), fields.begin(), fields.end());
  // The signature covers a fixed prefix and then the fields. The prefix is not sent: the envelope
  // below holds just the fields and the signature.
  Ed25519Signature sig = ed25519_sign(a.seed, signed_bytes);
  Bytes envelope = fields;
  envelope.insert(envelope.end(), sig.begin(), sig.end());

  auto got = check(envelope, REGTEST, 1);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(got->network, REGTEST);
  EXPECT_EQ(got->channel, 1);
  EXPECT_EQ(got->kind, 1);
  EXPECT_EQ(got->time, NOW);
  EXPECT_EQ(got->text, "hi");
  EXPECT_EQ(got->author, a.key);
  EXPECT_EQ(got->signature, sig);
  // Encoding what was decoded must give back the same bytes, so no field may be lost or tidied up
  // on the way.
  EXPECT_EQ(encode_room_message(*got), envelope);
  EXPECT_EQ(room_message_signed_bytes(*got), signed_bytes);
}

TEST(RoomPost, DecodeErrors) {
  // Offsets in this post: version 0, network 1, channel 2, kind 3, time 4 to 11, text length 12 to
  // 15, text 16 and 17. A changed field also spoils the signature, so getting a decode error shows
  // that decoding comes first.
  Bytes good = sign_post(text_post(REGTEST, 1, "hi"), someone());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    DecodeError expected;
  };
  // The bytes 0xd1, 0x07 make 0x07d1, or 2,001. The post has just two bytes of text, yet the error
  // is the length limit and not a short read, so the length is judged before the text is read.
  // Cutting to 8 bytes leaves four of the eight time bytes.
  const Case cases[] = {
      {"version 2", [](Bytes& b) { b[0] = 2; }, DecodeError::invalid_value("room message version")},
      {"version 0", [](Bytes& b) { b[0] = 0; }, DecodeError::invalid_value("room message version")},
      {"network 0", [](Bytes& b) { b[1] = 0; }, DecodeError::invalid_value("network")},
      {"network 4", [](Bytes& b) { b[1] = 4; }, DecodeError::invalid_value("network")},
      {"channel 0", [](Bytes& b) { b[2] = 0; }, DecodeError::invalid_value("channel")},
      {"channel 5", [](Bytes& b) { b[2] = 5; }, DecodeError::invalid_value("channel")},
      {"kind 0", [](Bytes& b) { b[3] = 0; }, DecodeError::invalid_value("room message kind")},
      {"kind 4", [](Bytes& b) { b[3] = 4; }, DecodeError::invalid_value("room message kind")},
      // The kind is judged after the time: cut inside the time, a bad kind is not seen.
      {"kind 4 cut in time", [](Bytes& b) { b[3] = 4; b.resize(8); }, DecodeError::unexpected_end()},
      {"text length 2001", [](Bytes& b) { b[12] = 0xd1; b[13] = 0x07; }, DecodeError::too_long(2001, 2000)},
      {"text not UTF-8", [](Bytes& b) { b[16] = 0xff; }, DecodeError::invalid_value("post text")},
      {"text a carriage return", [](Bytes& b) { b[16] = '\r'; }, DecodeError::invalid_value("post text")},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, DecodeError::trailing_bytes()},
      {"cut signature", [](Bytes& b) { b.pop_back(); }, DecodeError::unexpected_end()},
      {"empty", [](Bytes& b) { b.clear(); }, DecodeError::unexpected_end()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.change(b);
    auto got = check(b, REGTEST, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), RoomPostError(c.expected)) << got.error().debug();
  }
  RoomPostError wrapped(DecodeError::invalid_value("post text"));
  EXPECT_EQ(wrapped.text(), "invalid value: post text");
}

TEST(RoomPost, SizeLimits) {
  // 2,113 bytes are refused before decoding, whatever they hold.
  auto big = check(Bytes(2'113, 0x01), REGTEST, 1);
  ASSERT_FALSE(big.ok());
  // Read as a post, these bytes would give version, network, channel and kind 1, then a text
  // length of 0x01010101. A too_long error here would mean that decoding had started.
  EXPECT_EQ(big.error(), RoomPostError(K::TooLarge, 2'113));
  // 500 four-byte characters: a 2,000-byte text in a 2,112-byte post.
  std::string grins;
  for (int i = 0; i < 500; ++i) grins += "\xF0\x9F\x98\x80";
  Bytes full = sign_post(text_post(REGTEST, 2, grins), someone());
  // 4 bytes of head, 8 of time, 4 of length, 2,000 of text, 32 of key and 64 of signature make
  // 2,112, so the cap is exactly the largest text post.
  ASSERT_EQ(full.size(), 2'112u);
  EXPECT_TRUE(check(full, REGTEST, 2).ok());
}

TEST(RoomPost, ChannelKindAuthorAndTimeRules) {
  const Author& key = regtest_announcer();
  const Author& other = someone();
  struct Case {
    const char* name;
    Bytes envelope;
    std::uint8_t network;
    std::uint8_t room;
    std::optional<K> refused;  // none: accepted
  };
  // Flipping a bit of the signature leaves the size and the fields alone, so the post still
  // decodes and the earlier checks see what they saw before.
  auto broken = [](Bytes b) {
    b.back() ^= 0x01;
    return b;
  };
  auto text_at = [](std::uint8_t net, std::uint8_t ch, std::uint64_t t) {
    return text_post(net, ch, "hello", t);
  };
  // A row named "x before y" breaks both rules and expects the error of the first. In room 0, NOW
  // + 3,601 from the wrong author gives NotAuthorised, not TooNew. Mainnet has no announcement
  // key, so no author can pass in its room 0.
  const Case cases[] = {
      {"text in room 1", sign_post(text_at(REGTEST, 1, NOW), other), REGTEST, 1, {}},
      {"text in room 3", sign_post(text_at(REGTEST, 3, NOW), other), REGTEST, 3, {}},
      {"wrong network", sign_post(text_at(TESTNET, 1, NOW), other), REGTEST, 1, K::WrongNetwork},
      {"network before channel", sign_post(text_at(TESTNET, 2, NOW), other), REGTEST, 1, K::WrongNetwork},
      {"wrong channel", sign_post(text_at(REGTEST, 2, NOW), other), REGTEST, 1, K::WrongChannel},
      {"kind 2 in room 1", sign_post(id_post(REGTEST, 1, 2), other), REGTEST, 1, K::KindNotAllowed},
      {"kind 2 in room 2", sign_post(id_post(REGTEST, 2, 2), other), REGTEST, 2, {}},
      {"kind 2 in room 3", sign_post(id_post(REGTEST, 3, 2), other), REGTEST, 3, {}},
      {"kind 3 in room 2", sign_post(id_post(REGTEST, 2, 3), other), REGTEST, 2, K::KindNotAllowed},
      {"channel before kind", sign_post(id_post(REGTEST, 2, 3), other), REGTEST, 1, K::WrongChannel},
      // The announcement room.
      {"announcement text", sign_post(text_at(REGTEST, 0, NOW), key), REGTEST, 0, {}},
      {"announcement kind 3", sign_post(id_post(REGTEST, 0, 3), key), REGTEST, 0, {}},
      {"announcement channel field not compared", sign_post(text_at(REGTEST, 3, NOW), key), REGTEST, 0, {}},
      {"announcement kind 2", sign_post(id_post(REGTEST, 0, 2), key), REGTEST, 0, K::KindNotAllowed},
      {"kind before author", sign_post(id_post(REGTEST, 0, 2), other), REGTEST, 0, K::KindNotAllowed},
      {"announcement from someone", sign_post(id_post(REGTEST, 0, 3), other), REGTEST, 0, K::NotAuthorised},
      {"regtest key on testnet", sign_post(id_post(TESTNET, 0, 3), key), TESTNET, 0, K::NotAuthorised},
      {"any key on mainnet", sign_post(text_at(MAINNET, 0, NOW), key), MAINNET, 0, K::NotAuthorised},
      {"author before time", sign_post(text_at(REGTEST, 0, NOW + 3'601), other), REGTEST, 0, K::NotAuthorised},
      // Time.
      {"an hour ahead", sign_post(text_at(REGTEST, 1, NOW + 3'600), other), REGTEST, 1, {}},
      {"an hour and a second ahead", sign_post(text_at(REGTEST, 1, NOW + 3'601), other), REGTEST, 1, K::TooNew},
      {"at the minimum", sign_post(text_at(REGTEST, 1, NOW - 86'400), other), REGTEST, 1, {}},
      {"below the minimum", sign_post(text_at(REGTEST, 1, NOW - 86'401), other), REGTEST, 1, K::TooOld},
      {"bad signature", broken(sign_post(text_at(REGTEST, 1, NOW), other)), REGTEST, 1, K::BadSignature},
      {"time before signature", broken(sign_post(text_at(REGTEST, 1, NOW + 3'601), other)), REGTEST, 1, K::TooNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check(c.envelope, c.network, c.room);
    // What follows << is evaluated only when the assertion fails, so error() is not asked of an
    // accepted post.
    if (!c.refused) {
      EXPECT_TRUE(got.ok()) << got.error().debug();
    } else {
      // A failed ASSERT leaves the whole test, so the next line does not read an error from an
      // accepted post. The remaining rows are then not run.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), *c.refused) << got.error().debug();
    }
  }
}

TEST(RoomPost, TimeChecksAtTheEdgesOfTheClock) {
  const Author& a = someone();
  // now + 3,600 saturates: the largest time passes when now is near the top.
  Bytes top = sign_post(text_post(REGTEST, 1, "x", UINT64_MAX), a);
  // If the sum wrapped, UINT64_MAX - 10 + 3,600 would be 3,589 and this post would be refused as
  // too new.
  EXPECT_TRUE(check_room_message(top, REGTEST, 1, UINT64_MAX - 10, false, 0).ok());
  // Without the flag the minimum is ignored.
  Bytes old = sign_post(text_post(REGTEST, 1, "x", 5), a);
  // The minimum is NOW, far above the post's time of 5, so passing here depends on the flag alone.
  EXPECT_TRUE(check_room_message(old, REGTEST, 1, NOW, false, NOW).ok());
  auto refused = check_room_message(old, REGTEST, 1, NOW, true, NOW);
  ASSERT_FALSE(refused.ok());
  // The error carries the post's own time, not the minimum.
  EXPECT_EQ(refused.error(), RoomPostError(K::TooOld, 5));
}

TEST(RoomPost, BuiltInKeysAreTheNetworksOwn) {
  EXPECT_FALSE(announcement_author_key(MAINNET).has_value());
  // ASSERT and not EXPECT, since the lines below dereference both optionals.
  ASSERT_TRUE(announcement_author_key(TESTNET).has_value());
  ASSERT_TRUE(announcement_author_key(REGTEST).has_value());
  EXPECT_EQ(*announcement_author_key(REGTEST), regtest_announcer().key);
  EXPECT_NE(*announcement_author_key(TESTNET), *announcement_author_key(REGTEST));
  // On the test network its own key passes the author check; lacking its seed here, the
  // post then fails on its signature, which is checked last.
  RoomMessage p = id_post(TESTNET, 0, 3);
  p.author = *announcement_author_key(TESTNET);
  // Encoded directly, because sign_post would replace the author with the key it is given.
  auto got = check(encode_room_message(p), TESTNET, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), K::BadSignature);
}

TEST(RoomPost, EveryByteBeforeTheSignatureIsSigned) {
  Bytes good = sign_post(text_post(REGTEST, 1, "hello there"), someone());
  ASSERT_TRUE(check(good, REGTEST, 1).ok());
  // The signature is the last 64 bytes. That leaves 4 + 8 + 4 + 11 + 32 = 59 bytes to flip one at
  // a time.
  const std::size_t signed_end = good.size() - 64;
  for (std::size_t i = 0; i < signed_end; ++i) {
    SCOPED_TRACE(i);
    Bytes b = good;
    b[i] ^= 0x01;
    // Flipping the low bit of byte 11 adds 2^56 to the time. With the clock at UINT64_MAX and no
    // minimum, no time is out of range, so a changed time has to be caught by the signature.
    auto got = check_room_message(b, REGTEST, 1, UINT64_MAX, false, 0);
    ASSERT_FALSE(got.ok());
    // The version, network, channel, kind and text length bytes make it undecodable or
    // move it elsewhere; every other change reaches the signature.
    bool structural = i < 4 || (i >= 12 && i < 16);
    // Kind 1 becomes 0 and does not decode; network 3 becomes 2, which is the wrong network. Text
    // length 11 becomes 10, so key and signature are read one byte early and a byte is left over.
    if (!structural) {
      EXPECT_EQ(got.error().kind(), K::BadSignature) << got.error().debug();
    }
  }
  Bytes b = good;
  b.back() ^= 0x01;
  EXPECT_EQ(check(b, REGTEST, 1).error().kind(), K::BadSignature);
}

// The number in an error depends on its kind: a size for TooLarge, the post's kind for
// KindNotAllowed, the post's time for TooOld. A decode error keeps its own debug text, nested
// inside Decode.
TEST(RoomPost, ErrorTexts) {
  EXPECT_EQ(RoomPostError(K::TooLarge, 2'113).text(), "post of 2113 bytes exceeds maximum 2112");
  EXPECT_EQ(RoomPostError(K::KindNotAllowed, 2).text(), "post kind 2 is not allowed in this room");
  EXPECT_EQ(RoomPostError(K::TooNew, 9).debug(), "TooNew(9)");
  EXPECT_EQ(RoomPostError(DecodeError::trailing_bytes()).debug(), "Decode(TrailingBytes)");
}

}  // namespace
}  // namespace qmar
