/*
 * Checks that a 32-byte lock turns into address text and back, and that bad text is refused with
 * the right kind of error. Encoding is held to fixed vectors and parsing to a table of cases, both
 * over the lock that test_lock() builds. The round trip uses other locks, so that it does not rest
 * on the vectors.
 */
#include "common/address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace qmar {
namespace {

using K = AddressError::Kind;

Hash256 test_lock() {
  Hash256 h;
  for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  return h;
}

// Vectors made with the reference bech32/bech32m algorithm of BIP 173/350, over the lock
// 00 01 .. 1f.
constexpr const char* REGTEST_ADDR = "rqmar1qqqqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50p70fdmwe";
// The data part is the same as in the regtest address; only the prefix and the last six
// characters, the checksum, differ, because the checksum covers the prefix.
constexpr const char* MAINNET_ADDR = "qmar1qqqqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50p73yv2e3";

TEST(Address, EncodesKnownVectors) {
  EXPECT_EQ(*encode_address("rqmar", test_lock()), REGTEST_ADDR);
  auto main = encode_address("qmar", test_lock());
  EXPECT_EQ(*main, MAINNET_ADDR);
  // Four characters of prefix, the separator, 53 of data and six of checksum. The data is a
  // version byte and the 32-byte lock: 264 bits, which take 53 groups of five.
  EXPECT_EQ(main->size(), 64u);
  EXPECT_EQ(encode_address("", test_lock()).error().kind, K::InvalidPrefix);
}

TEST(Address, RoundTripsOnEveryNetwork) {
  for (const char* prefix : {"qmar", "tqmar", "rqmar"}) {
    Hash256 lock = sha256(as_bytes(prefix));
    auto text = encode_address(prefix, lock);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*parse_address(prefix, *text), lock);
  }
}

TEST(Address, ParseFailures) {
  std::string upper = REGTEST_ADDR;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(c)); });
  std::string mixed = REGTEST_ADDR;
  // Bech32 text may be all upper case or all lower case, but not a mixture.
  mixed[0] = 'R';
  std::string bad_char = REGTEST_ADDR;
  bad_char[10] = 'b';  // not in the bech32 character set
  std::string bad_sum = REGTEST_ADDR;
  // Picks a letter that differs from the present one whatever the address ends in, so the checksum
  // is sure to be broken.
  bad_sum.back() = bad_sum.back() == 'q' ? 'p' : 'q';

  struct Case {
    std::string prefix;
    std::string text;
    std::optional<K> error;  // nullopt: parses to test_lock()
    std::string message;
  };
  // Rows that expect a version or length error carry valid checksums, so they get past that check.
  // In the version row the second data character is y, 00100 in bits, which sets the lowest bit of
  // the first byte and makes the version 1. "rqmar1ag3kqk" is a checksum with no data before it.
  const Case cases[] = {
      {"rqmar", REGTEST_ADDR, std::nullopt, ""},
      {"rqmar", upper, std::nullopt, ""},
      {"rqmar", mixed, K::Invalid, "not a valid Quillmar address (bad characters or checksum)"},
      {"qmar", REGTEST_ADDR, K::WrongNetwork, "address is for a different network (expected prefix `qmar`)"},
      {"tqmar", MAINNET_ADDR, K::WrongNetwork, "address is for a different network (expected prefix `tqmar`)"},
      // A bech32 (BIP 173) checksum is refused.
      {"rqmar", "rqmar1qqqqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50p764ahtm", K::Invalid, ""},
      {"rqmar", "rqmar1qyqqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50p74kcydw", K::UnsupportedVersion,
       "unsupported address version 1"},
      {"rqmar", "rqmar1qqqqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50qjlmxf4", K::WrongLength,
       "address payload has the wrong length"},
      {"rqmar", "rqmar1ag3kqk", K::WrongLength, ""},
      {"rqmar", bad_char, K::Invalid, ""},
      {"rqmar", bad_sum, K::Invalid, ""},
      {"rqmar", "rqmarqqqqzqsrqszsvpcgpy", K::Invalid, ""},  // no separator
      {"rqmar", "1qqqqqqqq", K::Invalid, ""},                // empty human-readable part
      {"rqmar", "rqmar1qqqqq", K::Invalid, ""},              // too short for a checksum
      {"rqmar", "rqmar1" + std::string(1018, 'q'), K::Invalid, ""},  // 1,024 characters
      {"", REGTEST_ADDR, K::InvalidPrefix, "invalid network prefix"},
      {"rq mar", REGTEST_ADDR, K::InvalidPrefix, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_address(c.prefix, c.text);
    // Stops the test on a mismatch, since the branches below read the value or the error according
    // to r.ok(). An empty message in a row means that the wording is not compared.
    ASSERT_EQ(r.ok(), !c.error.has_value());
    if (r.ok()) {
      EXPECT_EQ(*r, test_lock());
    } else {
      EXPECT_EQ(r.error().kind, *c.error);
      if (!c.message.empty()) {
        EXPECT_EQ(display_address_error(r.error()), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace qmar
