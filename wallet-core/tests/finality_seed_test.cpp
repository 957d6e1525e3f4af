/*
 * Checks the way from a seed file to the finality key. The derivation is compared with published
 * EIP-2333 vectors and then with the same path walked one child at a time. The SeedFile tests
 * write a file into a temporary directory and read it back through read_finality_seed, covering
 * its accepted forms, its error texts and the warning about file permissions. The last test covers
 * the marker file written beside a seed.
 */
#include "wallet-core/finality_seed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

// A decimal integer below 2^256 as 32 big-endian bytes.
ByteArray<32> decimal_to_bytes(const std::string& dec) {
  // Long multiplication in base 256: for each digit the whole number is multiplied by 10 and the
  // digit added, starting at the last byte. For "256", 25 is held when the 6 arrives: 25 * 10 + 6
  // = 256 leaves 0 in byte 31 and carries 1 into byte 30. A carry out of byte 0 would be lost,
  // hence the bound on the input.
  ByteArray<32> out{};
  for (char c : dec) {
    unsigned carry = static_cast<unsigned>(c - '0');
    for (int i = 31; i >= 0; --i) {
      const unsigned v = out[i] * 10u + carry;
      out[i] = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
  }
  return out;
}

struct Vector {
  std::string seed, master, child;
  std::uint32_t index = 0;
};

std::vector<Vector> published_vectors() {
  std::ifstream in(test::testdata_path("eip2333-vectors.tsv"));
  std::vector<Vector> out;
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first line that is neither blank nor a comment holds the column names and is skipped.
    if (!header) {
      header = true;
      continue;
    }
    std::istringstream cols(line);
    Vector v;
    std::string index;
    std::getline(cols, v.seed, '\t');
    std::getline(cols, v.master, '\t');
    std::getline(cols, index, '\t');
    std::getline(cols, v.child, '\t');
    v.index = static_cast<std::uint32_t>(std::stoul(index));
    out.push_back(v);
  }
  return out;
}

TEST(FinalitySeed, Eip2333PublishedVectors) {
  const auto vectors = published_vectors();
  // A file that can't be opened gives an empty list, and the loop below would then pass without
  // checking anything.
  ASSERT_GE(vectors.size(), 3u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.seed);
    auto master = bls_derive_master_eip2333(test::unhex(v.seed));
    ASSERT_TRUE(master.has_value());
    EXPECT_EQ(master->bytes(), decimal_to_bytes(v.master));
    EXPECT_EQ(bls_derive_child_eip2333(*master, v.index).bytes(), decimal_to_bytes(v.child));
  }
}

TEST(FinalitySeed, KeyFollowsThePath) {
  std::vector<std::uint8_t> seed(32, 0x42);
  BlsSecretKey k = *bls_derive_master_eip2333(seed);
  for (std::uint32_t i : {12381u, 1u, 0u, 0u, 0u}) k = bls_derive_child_eip2333(k, i);
  EXPECT_EQ(derive_finality_secret(seed)->bytes(), k.bytes());
  EXPECT_FALSE(derive_finality_secret(std::vector<std::uint8_t>(31, 1)).has_value());
}

class SeedFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  // `dir` must be declared before `path`, because members are initialised in that order and this
  // one uses it.
  std::string path = dir / "seed.txt";
  void put(const std::string& text, mode_t mode = 0600) {
    // The stream is a temporary, so the text is flushed and the file closed before the mode is
    // set. The explicit chmod is needed because the umask limits the mode of a new file and an
    // existing file keeps its old one.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
};

TEST_F(SeedFile, Forms) {
  const std::string digits64(64, 'a');
  // The digits must come in pairs, at least 64 of them, with white space allowed around but not
  // between them. The size limit counts the raw file: 64 digits and 193 blanks make 257 bytes and
  // are refused, although trimming would leave a good seed.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {digits64 + "\n", true},
      {"  \t" + digits64 + "\r\n", true},
      {std::string(254, 'b'), true},
      {std::string(62, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(257, 'a'), false},
      {std::string(64, 'a') + std::string(193, ' '), false},  // 257 bytes, even if blank
      {"", false},
      {std::string(32, 'a') + " " + std::string(32, 'a'), false},
      {"\xff" + digits64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 70));
    put(c.text);
    auto r = read_finality_seed(path, Network::regtest);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), path + " isn't a finality seed (at least 64 hex digits, as `qmar-keytool stake "
                                         "--new-finality-seed` writes)");
    }
  }
}

TEST_F(SeedFile, CaseDoesNotChangeTheKey) {
  put("00ff991111002299dd7744ee3355bbdd8844115566cc55663355668888cc00AB\n");
  auto upper = read_finality_seed(path, Network::regtest);
  put("00FF991111002299DD7744EE3355BBDD8844115566CC55663355668888CC00ab");
  auto lower = read_finality_seed(path, Network::regtest);
  ASSERT_TRUE(upper.ok() && lower.ok());
  EXPECT_EQ(upper->secret_key.bytes(), lower->secret_key.bytes());
  // The key comes from the 32 decoded bytes, not from the text of the file.
  EXPECT_EQ(upper->secret_key.bytes(),
            derive_finality_secret(test::unhex("00f0bd82de436af8b60893e6bd5b7e3bedebd8932d5e5cb3681274bcd6e14425"))
                ->bytes());
}

TEST_F(SeedFile, MissingFileAndExposedFile) {
  auto missing = read_finality_seed(path, Network::testnet);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("opening " + path + ": ", 0), 0u);

  put(std::string(64, 'c'));
  EXPECT_FALSE(read_finality_seed(path, Network::testnet)->warning.has_value());
  // Reading by the group is enough for the warning, but the seed is still returned.
  put(std::string(64, 'c'), 0640);
  auto exposed = read_finality_seed(path, Network::testnet);
  ASSERT_TRUE(exposed.ok());
  ASSERT_TRUE(exposed->warning.has_value());
  EXPECT_EQ(*exposed->warning, "WARNING: the finality seed " + path +
                                   " can be read by other accounts on this PC, and its key signs for stakes; make "
                                   "it readable by this account only (chmod 600 -- '" + path + "')\n");
}

TEST_F(SeedFile, UsedMarker) {
  const std::string marker = path + ".used";
  ASSERT_TRUE(write_used_marker(marker).ok());
  std::ifstream in(marker, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The size is pinned apart from the constant, so a change to the text is noticed even though
  // both sides of the next check would change together.
  EXPECT_EQ(ss.str().size(), 98u);
  EXPECT_EQ(ss.str(), USED_MARKER_TEXT);
  EXPECT_FALSE(write_used_marker(dir / "gone/x.used").ok());
}

}  // namespace
}  // namespace qmar
