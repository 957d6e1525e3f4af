/*
 * Holds two scrypt implementations to the same published answers. Two tests each pass one
 * implementation to a shared checker, which derives 64 bytes per vector and compares them as hex.
 * The last test expects both to report a bad N by returning false.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "common/crypto.h"

namespace qmar {
namespace {

struct ScryptVector {
  std::string_view password;
  std::string_view salt;
  std::uint64_t n;
  std::uint32_t r;
  std::uint32_t p;
  std::string_view expected;  // 64 bytes
};

// RFC 7914 section 12 (the fourth vector, N = 2^20, needs 1 GiB and is left out).
constexpr ScryptVector rfc7914[] = {
    {"", "", 16, 1, 1,
     "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
     "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
    {"password", "NaCl", 1024, 8, 16,
     "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
     "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
    {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
     "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
     "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
};

using ScryptFn = std::function<bool(ByteSpan, ByteSpan, std::uint64_t, std::uint32_t,
                                    std::uint32_t, std::span<std::uint8_t>)>;

void check_vectors(const ScryptFn& fn) {
  for (const auto& v : rfc7914) {
    SCOPED_TRACE(v.password);
    ByteArray<64> out{};
    // ASSERT_TRUE returns from this helper, which is why it must return void. A refused vector
    // ends the loop, so the vectors after it do not run.
    ASSERT_TRUE(fn(as_bytes(v.password), as_bytes(v.salt), v.n, v.r, v.p, out));
    EXPECT_EQ(to_hex(out), v.expected);
  }
}

TEST(Scrypt, OpensslMatchesRfc7914) { check_vectors(scrypt_openssl); }
TEST(Scrypt, SodiumMatchesRfc7914) { check_vectors(scrypt_sodium); }

TEST(Scrypt, BadParametersAreRefused) {
  ByteArray<32> out{};
  // N must be a power of two above 1.
  EXPECT_FALSE(scrypt_openssl(as_bytes("a"), as_bytes("b"), 1000, 1, 1, out));
  // 1000 lies between 512 and 1024, and r and p are both 1, so N alone is the reason for refusal.
  EXPECT_FALSE(scrypt_sodium(as_bytes("a"), as_bytes("b"), 1000, 1, 1, out));
}

}  // namespace
}  // namespace qmar
