/*
 * Checks merged-mining proofs, in which a parent chain's header carries the work and its coinbase
 * commits to this chain's block. Most tests let AuxBuilder make a valid proof, sometimes altered,
 * and pass it to the checker, which returns the parent hash or a precise reason for refusal.
 * Others cover the slot and Merkle arithmetic, the length reader, and the two serializations, the
 * node's own and the mining pools', with their size limits. Stored corpus files are run through
 * both decoders at the end.
 */
#include "consensus/merged_mining.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "common/uint256.h"
#include "pow-algos/scrypt.h"
#include "consensus/tests/proof_builders.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using namespace test;  // NOLINT: the proof builders

// Taken from a default builder, so proofs built without changing block_hash commit to the very
// hash that check() asks about.
const Hash256 kBlockHash = AuxBuilder{}.block_hash;

// The default target is the largest possible number, so the work test can't refuse and a failure
// comes from the proof's structure. Pass a target to test the work itself.
Result<Hash256, BlockError> check(const MergedMiningProof& p, std::uint8_t algo = 0,
                                  const U256& target = U256::max()) {
  return check_merged_mining_proof(p, kBlockHash, MERGED_MINING_CHAIN_ID, algo, target);
}

TEST(MergedMining, SlotFormula) {
  // Computed by hand (u32 wrapping): nonce 0 gives rand 1532111431.
  EXPECT_EQ(AuxBuilder::slot(0, 30), 458369607u);
  EXPECT_EQ(AuxBuilder::slot(0, 2), 3u);
  EXPECT_EQ(AuxBuilder::slot(7, 3), 6u);
  EXPECT_EQ(AuxBuilder::slot(123456, 3), 7u);
}

TEST(MergedMining, ChainMerkleRoot) {
  // Index 2 (binary 10): first cur || b0, then b1 || cur; computed with Python's hashlib.
  Hash256 root = chain_merkle_root(filled(0x11), {filled(0x22), filled(0x33)}, 2);
  EXPECT_EQ(format_hash_hex(root), "307f52683741b5bb51e595543c02836d55071cd3fb66ba8bdae4baf55811a675");
  // With no branch hashes the leaf is its own root, the case EmptyChainBranch relies on.
  EXPECT_EQ(chain_merkle_root(filled(0x11), {}, 0), filled(0x11));
}

TEST(MergedMining, BuiltProofPasses) {
  for (std::uint8_t algo : {0, 1}) {
    MergedMiningProof p = AuxBuilder{}.build();
    auto r = check(p, algo);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The value returned is the parent header's hash under the block's own algorithm: double
    // SHA-256 for 0, Scrypt for 1.
    EXPECT_EQ(*r, algo == 0 ? sha256d(p.parent_header) : scrypt_hash(p.parent_header));
  }
}

TEST(MergedMining, EmptyChainBranch) {
  // One chain: the tree size is 1, the slot 0 and the root is the header hash itself.
  AuxBuilder b;
  b.levels = 0;
  MergedMiningProof p = b.build();
  EXPECT_EQ(p.chain_index, 0u);
  std::string script_hex = test::hex(p.parent_coinbase);
  // The coinbase holds the chain root in reversed byte order, so the search has to reverse the
  // block hash first.
  Bytes reversed(kBlockHash.bytes.rbegin(), kBlockHash.bytes.rend());
  // Marker, reversed root, then the tree size 1 as four little-endian bytes.
  EXPECT_NE(script_hex.find("fabe6d6d" + test::hex(reversed) + "01000000"), std::string::npos);
  EXPECT_TRUE(check(p).ok());
}

TEST(MergedMining, ParentHashIsComparedLittleEndian) {
  MergedMiningProof p = AuxBuilder{}.build();
  Hash256 parent = sha256d(p.parent_header);
  U256 as_le = U256::from_le(std::span<const std::uint8_t, 32>(parent.bytes));
  // A hash equal to the target passes and a target one lower refuses it, so the comparison is "at
  // most", not "below".
  EXPECT_TRUE(check(p, 0, as_le).ok());
  auto r = check(p, 0, as_le - 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, BlockError::Kind::InsufficientWork);
}

// Each refusal, reached by breaking one thing in a passing proof.
TEST(MergedMining, EveryRefusal) {
  struct Case {
    const char* reason;
    // A function rather than a finished proof, so each proof is built inside the loop, under the
    // trace that names its row.
    std::function<MergedMiningProof()> make;
    std::uint8_t algo = 0;
  };
  // Changes the builder before it builds, so the proof is assembled around the change. `edited`
  // below instead alters a finished proof and nothing is recomputed, which suits breaking a link
  // between two parts.
  auto with = [](std::function<void(AuxBuilder&)> f) {
    // Captures f by value, because the parameter is gone by the time the loop calls the returned
    // function.
    return [f] {
      AuxBuilder b;
      f(b);
      return b.build();
    };
  };
  auto edited = [](std::function<void(MergedMiningProof&)> f) {
    return [f] {
      MergedMiningProof p = AuxBuilder{}.build();
      f(p);
      return p;
    };
  };
  const Bytes marker = {0xfa, 0xbe, 0x6d, 0x6d};
  const Case cases[] = {
      {"the parent coinbase isn't at index 0", edited([](MergedMiningProof& p) { p.coinbase_index = 1; })},
      {"the coinbase branch is too long",
       edited([](MergedMiningProof& p) { p.coinbase_branch.assign(33, filled(1)); })},
      {"the parent coinbase is truncated", with([](AuxBuilder& b) {
         b.edit_coinbase = [](Bytes& c) { c.pop_back(); };
       })},
      {"the parent coinbase has no inputs (or is in segwit serialization)", with([](AuxBuilder& b) {
         // Witness serialization: the marker byte 0 stands where the input count does.
         b.edit_coinbase = [](Bytes& c) { c.insert(c.begin() + 4, {0x00, 0x01}); };
       })},
      {"a non-canonical length in the parent coinbase", with([](AuxBuilder& b) {
         b.edit_coinbase = [](Bytes& c) {  // the output count 1 written as fd 01 00
           // Counts back from the end over the 4-byte lock time, 3 bytes of output script with its
           // length, the 8-byte amount and the count itself. That puts the output count 16 bytes
           // before the end.
           std::size_t at = c.size() - 4 - 3 - 8 - 1;
           c[at] = 0xfd;
           c.insert(c.begin() + static_cast<std::ptrdiff_t>(at) + 1, {0x01, 0x00});
         };
       })},
      {"bytes after the parent coinbase", with([](AuxBuilder& b) {
         b.edit_coinbase = [](Bytes& c) { c.push_back(0); };
       })},
      {"the coinbase isn't in the parent header's Merkle tree",
       edited([](MergedMiningProof& p) { p.parent_header[40] ^= 1; })},
      {"the chain branch is too long",
       edited([](MergedMiningProof& p) { p.chain_branch.assign(31, filled(1)); })},
      {"the chain index is outside the chain tree", with([](AuxBuilder& b) { b.chain_index = 4; })},
      {"the chain root isn't in the parent coinbase", with([&](AuxBuilder& b) {
         b.script = [&](const Bytes&, const Bytes&) {
           Bytes s = marker;
           s.insert(s.end(), 40, 0x5a);  // the marker, then other bytes
           return s;
         };
       })},
      {"the chain root isn't in the parent coinbase", with([&](AuxBuilder& b) {
         // Keeps 31 of the root's 32 bytes, so a partial match must not count as finding it.
         b.script = [&](const Bytes&, const Bytes& root) { return Bytes(root.begin(), root.begin() + 31); };
       })},
      {"the parent coinbase has no merged-mining marker", with([](AuxBuilder& b) {
         // mm is the whole commitment: the 4 marker bytes, the root, the tree size and the nonce.
         // Skipping 4 bytes leaves the root in place without its marker.
         b.script = [](const Bytes& mm, const Bytes&) { return Bytes(mm.begin() + 4, mm.end()); };
       })},
      {"the merged-mining marker occurs more than once", with([&](AuxBuilder& b) {
         b.script = [&](const Bytes& mm, const Bytes&) {
           // The first commitment is complete, so the second marker alone causes the refusal.
           Bytes s = mm;
           append(s, marker);
           return s;
         };
       })},
      {"the marker isn't immediately before the chain root", with([&](AuxBuilder& b) {
         b.script = [&](const Bytes& mm, const Bytes&) {
           // One zero byte separates the marker from the root; both are present, but not adjacent.
           Bytes s = marker;
           s.push_back(0x00);
           append(s, ByteSpan(mm).subspan(4));
           return s;
         };
       })},
      {"the marker isn't immediately before the chain root", with([&](AuxBuilder& b) {
         // The root present twice: the first occurrence must follow the marker.
         b.script = [&](const Bytes& mm, const Bytes& root) {
           Bytes s = root;
           append(s, mm);
           return s;
         };
       })},
      {"the tree size and nonce are missing after the chain root", with([&](AuxBuilder& b) {
         // Drops the last byte of the nonce, leaving 7 of the 8 bytes that must follow the root.
         b.script = [&](const Bytes& mm, const Bytes&) { return Bytes(mm.begin(), mm.end() - 1); };
       })},
      {"the tree size doesn't match the chain branch", with([](AuxBuilder& b) { b.tree_size = 8; })},
      {"the block isn't in QMAR's slot of the chain tree", with([](AuxBuilder& b) {
         // The remainder keeps the index inside the four-slot tree, so the proof gets past the
         // range check and fails for its slot. If the slot is 3, the index becomes 0.
         b.chain_index = (AuxBuilder::slot(b.nonce, b.levels) + 1) % 4;
       })},
      {"merged mining is for SHA-256d and Scrypt only", with([](AuxBuilder&) {}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = check(c.make(), c.algo);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), BlockError::bad_aux_pow(c.reason));
    EXPECT_EQ(r.error().text(), std::string("invalid merged-mining proof: ") + c.reason);
  }
}

TEST(MergedMining, ReadCompactSizeCanonicalOnly) {
  struct Case {
    const char* hex;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  const char* nc = "a non-canonical length in the parent coinbase";
  const char* tr = "the parent coinbase is truncated";
  // A length is accepted only in its shortest form. fdfd00 is 253, the first value that needs the
  // fd prefix, while fdfc00 is 252 and fits in one byte. Likewise 0xffff must not use fe, and
  // 0xffffffff must not use ff.
  const Case cases[] = {
      {"00", 0, nullptr},
      {"fc", 252, nullptr},
      {"fdfd00", 253, nullptr},
      {"fdffff", 0xffff, nullptr},
      {"fdfc00", std::nullopt, nc},
      {"fe00000100", 0x10000, nullptr},
      {"feffff0000", std::nullopt, nc},
      {"ff0000000001000000", 0x100000000ull, nullptr},
      {"ffffffffff00000000", std::nullopt, nc},
      {"fd01", std::nullopt, tr},
      {"fe000001", std::nullopt, tr},
      {"", std::nullopt, tr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = unhex(c.hex);
    Decoder d(b);
    auto r = read_compact_size(d);
    ASSERT_EQ(r.ok(), c.value.has_value());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.value);
      // The reader must consume exactly the bytes of the length, or whatever is read next would
      // start at the wrong place.
      EXPECT_TRUE(d.at_end());
    } else {
      EXPECT_STREQ(r.error(), c.error);
    }
  }
}

TEST(MergedMining, CountMarker) {
  EXPECT_EQ(count_merge_marker(unhex("fabe6d")), 0u);
  EXPECT_EQ(count_merge_marker(unhex("fabe6d6d")), 1u);
  // Two markers back to back, with other bytes around them, count as two; three of the four bytes
  // count as none.
  EXPECT_EQ(count_merge_marker(unhex("00fabe6d6dfabe6d6d00")), 2u);
}

TEST(MergedMining, EncodingRoundTripAndBranchLimits) {
  MergedMiningProof p = AuxBuilder{}.build();
  // Set to a nonzero value so the round trip shows that this encoding keeps the field. The pool
  // format parsed below drops it.
  p.parent_hash = filled(9);
  Encoder e;
  encode_merged_mining_proof(p, e);
  auto back = decode_exact(e.bytes(), decode_merged_mining_proof);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);

  struct Case {
    std::size_t coinbase_branch, chain_branch;
    std::optional<DecodeError> error;
  };
  // The limits are 32 coinbase branch hashes and 30 chain branch hashes. The encoder writes longer
  // lists without complaint, so it is the decoder that refuses them, reporting the actual count
  // and then the maximum.
  const Case cases[] = {
      {32, 30, std::nullopt},
      {33, 0, DecodeError::too_long(33, 32)},
      {0, 31, DecodeError::too_long(31, 30)},
  };
  for (const auto& c : cases) {
    MergedMiningProof q = p;
    q.coinbase_branch.assign(c.coinbase_branch, filled(1));
    q.chain_branch.assign(c.chain_branch, filled(2));
    Encoder enc;
    encode_merged_mining_proof(q, enc);
    auto r = decode_exact(enc.bytes(), decode_merged_mining_proof);
    ASSERT_EQ(r.ok(), !c.error.has_value()) << c.coinbase_branch << " " << c.chain_branch;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(MergedMining, TaggedSizeLimit) {
  // 99,971 coinbase bytes and 28 branch hashes encode to 100,999 bytes: 101,000 with the tag.
  MergedMiningProof p;
  p.parent_coinbase.assign(99'971, 0xab);
  // 28 hashes take 896 bytes, which with the 99,971 coinbase bytes makes 100,867; the other fields
  // fill the remaining 132. One more coinbase byte gives 101,000, or 101,001 with the tag, one
  // over the limit.
  p.coinbase_branch.assign(28, filled(3));
  Encoder e;
  encode_merged_mining_proof(p, e);
  ASSERT_EQ(e.size(), 100'999u);
  EXPECT_TRUE(decode_exact(e.bytes(), decode_merged_mining_proof).ok());
  p.parent_coinbase.push_back(0);
  Encoder big;
  encode_merged_mining_proof(p, big);
  EXPECT_EQ(decode_exact(big.bytes(), decode_merged_mining_proof).error(), DecodeError::too_long(101'001, 101'000));
}

// The pool software's serialization of a proof.
Bytes miners_bytes(const MergedMiningProof& p, const Hash256& parent_block_hash) {
  Bytes out = p.parent_coinbase;
  append(out, parent_block_hash.span());
  // One byte is a valid length only up to 252, far more than the branches used here.
  out.push_back(static_cast<std::uint8_t>(p.coinbase_branch.size()));
  for (const auto& h : p.coinbase_branch) append(out, h.span());
  put_u32(out, p.coinbase_index);
  out.push_back(static_cast<std::uint8_t>(p.chain_branch.size()));
  for (const auto& h : p.chain_branch) append(out, h.span());
  put_u32(out, p.chain_index);
  append(out, p.parent_header);
  return out;
}

TEST(MergedMining, ParseAuxPow) {
  MergedMiningProof p = AuxBuilder{}.build();
  Bytes bytes = miners_bytes(p, filled(0xee));
  bytes.push_back(0x99);  // left for the caller
  Decoder d(bytes);
  auto r = parse_aux_pow(d);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, p);  // the parent block hash is dropped: parent_hash stays zero
  EXPECT_TRUE(r->parent_hash.is_zero());
  EXPECT_EQ(d.remaining(), 1u);
  // Parsing and checking are separate steps; a proof that parses still has to pass the check.
  EXPECT_TRUE(check(*r).ok());

  // A chain branch of 30 hashes, the most either decoder takes, decodes and checks.
  AuxBuilder deep;
  deep.levels = 30;
  MergedMiningProof dp = deep.build();
  Bytes deep_bytes = miners_bytes(dp, filled(0));
  Decoder deep_dec(deep_bytes);
  auto deep_parsed = parse_aux_pow(deep_dec);
  ASSERT_TRUE(deep_parsed.ok());
  EXPECT_TRUE(check(*deep_parsed).ok());

  struct Case {
    std::function<Bytes()> make;
    DecodeError error;
  };
  const Case cases[] = {
      {[&] {
         MergedMiningProof q = p;
         q.chain_branch.assign(31, filled(1));
         return miners_bytes(q, filled(0));
       },
       DecodeError::too_long(31, 30)},
      {[&] {
         MergedMiningProof q = p;
         q.coinbase_branch.assign(33, filled(1));
         return miners_bytes(q, filled(0));
       },
       DecodeError::too_long(33, 32)},
      {[&] { return Bytes(p.parent_coinbase.begin(), p.parent_coinbase.end() - 1); },
       DecodeError::invalid_value("the parent coinbase is truncated")},
      {[&] {
         Bytes b = miners_bytes(p, filled(0));
         // Skips the coinbase and the 32-byte parent block hash to reach the count. Any value
         // below 253 written with the fd prefix is refused, so the 1 used here need not match the
         // real count.
         std::size_t at = p.parent_coinbase.size() + 32;  // the coinbase branch count
         b[at] = 0xfd;
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(at) + 1, {0x01, 0x00});
         return b;
       },
       DecodeError::invalid_value("a non-canonical length in the parent coinbase")},
      {[&] {
         Bytes b = miners_bytes(p, filled(0));
         // The missing byte belongs to the header at the very end, past the coinbase, so the error
         // is the decoder's general one and not the truncated coinbase message.
         b.pop_back();
         return b;
       },
       DecodeError::unexpected_end()},
  };
  for (const auto& c : cases) {
    Bytes b = c.make();
    Decoder dec(b);
    auto bad = parse_aux_pow(dec);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), c.error) << bad.error().debug();
  }
}

TEST(MergedMining, ParseAuxPowRefusesAnOversizedCoinbase) {
  // A coinbase whose output script makes it 100,001 bytes long.
  Bytes script(100'001 - 68, 0x6a);
  Bytes tx;
  put_u32(tx, 1);
  tx.push_back(1);
  tx.insert(tx.end(), 36, 0);
  tx.push_back(4);
  append(tx, unhex("fabe6d6d"));
  put_u32(tx, 0);
  tx.push_back(1);
  tx.insert(tx.end(), 8, 0);
  // The script is 99,933 bytes, above 65,535, so its length needs the fe prefix and four bytes to
  // be canonical.
  tx.push_back(0xfe);
  put_u32(tx, static_cast<std::uint32_t>(script.size()));
  append(tx, script);
  put_u32(tx, 0);
  ASSERT_EQ(tx.size(), 100'001u);
  Decoder d(tx);
  // The input stops right after the coinbase, yet the error is about size. The limit is therefore
  // applied before the parser reads on.
  EXPECT_EQ(parse_aux_pow(d).error(), DecodeError::too_long(100'001, 100'000));
}

Bytes read_file(const char* relative) {
  std::string path = test::source_path(std::string("consensus/") + relative);
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value. If
  // the file can't be opened, the failure is recorded and the result is empty.
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fuzz corpus's valid proofs (files fixed on disk) still decode and pass, so that the
// fuzzer starts from proofs that reach every step.
TEST(MergedMining, CorpusProofsPass) {
  // The two files hold different serializations, so each has to go through its own decoder. If
  // either format changes, the matching file must be regenerated.
  auto node = decode_exact(read_file("fuzz/corpus/merged_mining_proof/valid-node-encoding"),
                           decode_merged_mining_proof);
  ASSERT_TRUE(node.ok());
  EXPECT_TRUE(check(*node).ok());
  Bytes pool_bytes = read_file("fuzz/corpus/merged_mining_proof/valid-pool-serialization");
  Decoder d(pool_bytes);
  auto pool = parse_aux_pow(d);
  ASSERT_TRUE(pool.ok());
  // parse_aux_pow allows leftover bytes, so the test itself checks that the file ends with the
  // proof.
  EXPECT_TRUE(d.at_end());
  EXPECT_TRUE(check(*pool).ok());
}

}  // namespace
}  // namespace qmar
