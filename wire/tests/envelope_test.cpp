#include "wire/envelope.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace qmar {
namespace {

using test::unhex;

Hash256 h(std::string_view hex) { return *parse_hash_hex(hex); }

TEST(Stamp, LeadingZeroBits) {
  struct Case {
    const char* prefix;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {"00001f", 19}, {"80", 0}, {"01", 7}, {"7f", 1}, {"0000000001", 39}, {"", 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Hash256 digest;  // the rest all zero, then a final 1 bit unless the case is all zero
    Bytes p = unhex(c.prefix);
    std::copy(p.begin(), p.end(), digest.bytes.begin());
    if (!p.empty() && c.bits < 200) digest.bytes[31] |= 1;
    EXPECT_EQ(leading_zero_bits(digest), c.bits);
  }
}

TEST(Stamp, CountsOverTagDestinationHashAndNonce) {
  // Computed with Python's hashlib: SHA-256("QMAR/chat-stamp/v1" || 01*32 ||
  // SHA-256("hello envelope") || u64 LE nonce); nonce 0 gives 376e7e51..., nonce 393 gives
  // 000b9c07... (the first with 12 bits).
  Bytes envelope = unhex("68656c6c6f20656e76656c6f7065");
  Hash256 dest = test::filled_hash(0x01);
  EXPECT_EQ(count_message_stamp_bits(dest, envelope, 0), 2u);
  EXPECT_EQ(count_message_stamp_bits(dest, envelope, 393), 12u);
  EXPECT_EQ(count_stamp_bits(dest, hash_envelope(envelope), 393), 12u);
  // The destination is part of the stamp.
  EXPECT_NE(count_message_stamp_bits(test::filled_hash(0x02), envelope, 393), 12u);
}

TEST(Stamp, RequiredBits) {
  EXPECT_EQ(required_room_stamp_bits(0), 4u);
  EXPECT_EQ(required_room_stamp_bits(19), 23u);
  EXPECT_EQ(required_room_stamp_bits(20), 24u);
  EXPECT_EQ(required_room_stamp_bits(22), 24u);
  EXPECT_EQ(required_room_stamp_bits(0xFFFFFFFEu), 24u);
  EXPECT_EQ(required_room_stamp_bits(0xFFFFFFFFu), 24u);

  struct Case {
    std::uint32_t base;
    const char* envelope;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {10, "0100", 12},   {10, "0100ff", 12}, {10, "0101", 10}, {10, "01", 10},
      {10, "", 10},       {10, "0001", 10},   {23, "0100", 24}, {30, "01", 24},
      {0xFFFFFFFFu, "0100", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(required_mailbox_stamp_bits(c.base, unhex(c.envelope)), c.bits);
  }
}

TEST(Destinations, KnownAnswers) {
  // SHA-256 of the tag and the two bytes, computed with Python's hashlib.
  EXPECT_EQ(derive_chat_room_id(0, 0),
            h("d9af452529893ab335543b7e5e809505fe6748972f273d467602cf475200db88"));
  EXPECT_EQ(derive_chat_room_id(2, 3),
            h("91ee9adf9d47690bb9635614a69424cc746c398f29830f33847ac802820a7ccb"));
  EXPECT_EQ(derive_swap_room_id(1, 2),
            h("0979fb25b182e8da3c67f521d514f45e902271c7ca49b2d7a7c63f2b2c7f530b"));

  Ed25519Public key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  Hash256 address = derive_mailbox_address(key);
  EXPECT_EQ(address, h("54ac679bc5586fd3edf495aad6ee67f8911f51552b05f5dfb9014ff072bbc519"));
  EXPECT_EQ(derive_relay_id(test::filled_hash(0xaa), address),
            h("7371cdaf87e83aa241ae3e1b90fdf9ecfa2a2e3f53ded9a4b1b44fd2f1c47bef"));
  EXPECT_EQ(hash_envelope(Bytes{}),
            h("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Destinations, FindRooms) {
  for (std::uint8_t net = 0; net < 3; ++net) {
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(find_chat_room(net, derive_chat_room_id(net, i)), i);
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(find_swap_room(net, derive_swap_room_id(net, i)), i);
    // A swap-room id is no chat room and the other way round.
    EXPECT_EQ(find_chat_room(net, derive_swap_room_id(net, 0)), NO_ROOM);
    EXPECT_EQ(find_swap_room(net, derive_chat_room_id(net, 0)), NO_ROOM);
    // The rooms of one network are not rooms of another.
    std::uint8_t other = static_cast<std::uint8_t>((net + 1) % 3);
    EXPECT_EQ(find_chat_room(other, derive_chat_room_id(net, 1)), NO_ROOM);
    EXPECT_EQ(find_swap_room(other, derive_swap_room_id(net, 1)), NO_ROOM);
  }
  // Channel index 4 is not a room, even though its id can be formed.
  EXPECT_EQ(find_chat_room(0, derive_chat_room_id(0, 4)), NO_ROOM);
  EXPECT_EQ(find_swap_room(0, derive_swap_room_id(0, 3)), NO_ROOM);
}

TEST(OwnerProof, MessageLayout) {
  Ed25519Public key;
  key.fill(0x33);
  auto m = build_relay_open_message(test::filled_hash(0x11), test::filled_hash(0x22), key);
  std::string expected = test::hex(unhex("514d41522f636861742d72656c61792d6f70656e2f7631")) +
                         std::string(64, '1') + std::string(64, '2') + std::string(64, '3');
  EXPECT_EQ(to_hex(m), expected);
}

}  // namespace
}  // namespace qmar
