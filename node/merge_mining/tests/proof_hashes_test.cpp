/*
 * Table-driven checks of the two proof-hash parsers, one for a single array element and one for a
 * whole list. The first table fixes which texts count as a hash, and a separate test pins the byte
 * order of the result. The list tests then cover success, the shared failure text and the order of
 * entries. Expected values come from parse_hash_hex, so these tests compare the parsers with it
 * and not with hand-written bytes.
 */
#include "node/merge_mining/proof_hashes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmar {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

const std::string HASH_AB = repeat("ab", 32);
const std::string HASH_CD = repeat("cd", 32);

struct ElementCase {
  const char* name;
  ProofElement element;
  bool passes;
};

TEST(ProofHash, OneElementTable) {
  const std::string upper = repeat("AB", 32);
  const std::string mixed = repeat("aB", 32);
  const std::string d63 = HASH_AB.substr(0, 63);
  const std::string d65 = HASH_AB + "a";
  const std::string prefixed64 = "0x" + HASH_AB;
  // 64 characters in all, so a length check alone would accept it; the "x" has to be rejected as a
  // non-digit.
  const std::string prefixed62 = "0x" + HASH_AB.substr(0, 62);
  const std::string blank_before = " " + HASH_AB;
  const std::string blank_after = HASH_AB + " ";
  // 62 ASCII digits and one two-byte character: 64 bytes, 63 characters.
  const std::string non_ascii = HASH_AB.substr(0, 62) + "\xc3\xa9";
  const std::string g_digit = HASH_AB.substr(0, 63) + "g";
  const ElementCase cases[] = {
      {"lower case", HASH_AB, true},
      {"upper case", upper, true},
      {"mixed case", mixed, true},
      {"63 digits", d63, false},
      {"65 digits", d65, false},
      {"0x before 64 digits", prefixed64, false},
      {"0x before 62 digits", prefixed62, false},
      {"blank before", blank_before, false},
      {"blank after", blank_after, false},
      {"64 bytes with a non-ASCII character", non_ascii, false},
      {"a letter past f", g_digit, false},
      {"empty string", std::string_view(), false},
      {"not a string (null, boolean, number, array, object)", std::nullopt, false},
  };
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_proof_hash(c.element);
    // A mismatch ends the whole test here, so later rows do not run; the trace names the row that
    // failed.
    ASSERT_EQ(got.has_value(), c.passes);
    if (got) {
      // Each passing row spells the same 32 bytes of 0xab, so one expected value serves all letter
      // cases.
      EXPECT_EQ(*got, *parse_hash_hex(HASH_AB));
    }
  }
}

TEST(ProofHash, KeepsTheTextsByteOrder) {
  // The two ends differ on purpose: 2 + 60 + 2 digits make 32 bytes, and a reversed result would
  // put 0x01 at index 0.
  std::string text = "ab" + repeat("00", 30) + "01";
  auto h = parse_proof_hash(std::string_view(text));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->bytes[0], 0xab);
  EXPECT_EQ(h->bytes[31], 0x01);
}

struct ListCase {
  const char* name;
  std::vector<ProofElement> elements;
  std::optional<std::size_t> length;  // nullopt: the failure text
};

TEST(ProofHashList, ListTable) {
  std::vector<ProofElement> many(33, ProofElement(HASH_AB));
  const ListCase cases[] = {
      {"empty array", {}, 0},
      {"two hashes", {HASH_AB, HASH_CD}, 2},
      {"33 hashes pass here; the cap belongs to the proof check", many, 33},
      {"valid, invalid, valid", {HASH_AB, std::string_view("zz"), HASH_CD}, std::nullopt},
      {"a non-string after a hash", {HASH_AB, std::nullopt}, std::nullopt},
      {"a non-string first", {std::nullopt, HASH_AB}, std::nullopt},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = collect_proof_results(c.elements);
    // A length of 0 still means success, so the empty array is told apart from a failure, which
    // has no length.
    ASSERT_EQ(got.ok(), c.length.has_value());
    if (got.ok()) {
      EXPECT_EQ(got->size(), *c.length);
    } else {
      EXPECT_EQ(got.error(), "merkle_proof must be 64-hex-character hashes");
    }
  }
}

TEST(ProofHashList, EntriesFollowTheArrayOrder) {
  // The larger hash comes first, so a result sorted in ascending order would fail.
  std::vector<ProofElement> elements{HASH_CD, HASH_AB};
  auto got = collect_proof_results(elements);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0], *parse_hash_hex(HASH_CD));
  EXPECT_EQ((*got)[1], *parse_hash_hex(HASH_AB));
}

}  // namespace
}  // namespace qmar
