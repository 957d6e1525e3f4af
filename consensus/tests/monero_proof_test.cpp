/*
 * Follows a Monero merge-mining proof from its smallest parts to the whole: varints, the tag
 * inside tx_extra, the Keccak trees, the miner transaction, and then check_monero_proof, which
 * ties them to one block hash and returns the blob to be hashed. Proofs come from the shared
 * builders, and a refusal test damages one part of a good input at a time. Refusals are compared
 * by their exact text, so rewording a message in the checker fails here. The last tests cover the
 * wire encoding, whole Monero blocks and the inputs kept on disk for the fuzzer.
 */
#include "consensus/monero_proof.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "common/keccak.h"
#include "consensus/params.h"
#include "consensus/tests/proof_builders.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using namespace test;  // NOLINT: the proof builders

// Taken from the default builder, so that proofs built without changes commit to this hash. A test
// that wants a mismatch has to pass another one.
const Hash256 kBlockHash = MoneroBuilder{}.block_hash;

TEST(MoneroVarint, MinimalFormsOfAtMost64Bits) {
  struct Case {
    const char* hex;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  // Seven bits per byte, lowest first, with the top bit meaning that more follow: ac02 is 0x2c + 2
  // * 128 = 300. Nine full bytes carry 63 bits, so a tenth may only be 01; 02 would be bit 64, and
  // 81 asks for an eleventh byte. A last byte of 00 adds nothing, which makes the form
  // non-minimal.
  const Case cases[] = {
      {"00", 0, nullptr},
      {"7f", 127, nullptr},
      {"8001", 128, nullptr},
      {"ff01", 255, nullptr},
      {"ac02", 300, nullptr},
      {"ffffffffffffffffff01", UINT64_MAX, nullptr},
      {"80808080808080808001", std::uint64_t{1} << 63, nullptr},
      {"8000", std::nullopt, "a non-minimal varint"},
      {"ffffffffffffffffff00", std::nullopt, "a non-minimal varint"},
      {"ffffffffffffffffff02", std::nullopt, "a varint over 64 bits"},
      {"ffffffffffffffffff81", std::nullopt, "a varint over 64 bits"},
      {"80", std::nullopt, "truncated"},
      {"", std::nullopt, "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = unhex(c.hex);
    auto r = read_monero_varint(b, 0);
    ASSERT_EQ(r.ok(), c.value.has_value());
    if (r.ok()) {
      EXPECT_EQ(r->first, *c.value);
      // Reading starts at offset 0, so the second member equals the length when the whole input
      // was consumed.
      EXPECT_EQ(r->second, b.size());
      // The builder's encoder must give the same bytes back, which holds only because accepted
      // forms are minimal.
      EXPECT_EQ(varint(*c.value), b);
    } else {
      EXPECT_STREQ(r.error(), c.error);
    }
  }
}

TEST(MoneroTxExtra, TagFields) {
  const Hash256 root = filled(0xab);
  // v = 0: one chain, one bit, nonce 0.
  auto one = parse_tx_extra(mm_tag(0, root));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->aux_count, 1u);
  EXPECT_EQ(one->nonce, 0u);
  EXPECT_EQ(one->root, root);

  // A run through the field kinds the parser has to step over, with the tag in the middle, so that
  // both the fields before it and those after it are walked. Padding has to come last, since a
  // zero byte means zeros up to the end.
  Bytes extra = {0x01};
  extra.insert(extra.end(), 32, 0x11);        // public key
  append(extra, unhex("0203aabbcc"));         // nonce field
  // Three bits are the fewest that can hold five chains, so this size passes the minimal-encoding
  // rule.
  append(extra, mm_tag(tag_value(3, 5, 77), root));
  append(extra, unhex("de02ffff"));           // a field with no cap
  append(extra, unhex("0402"));               // two additional public keys
  extra.insert(extra.end(), 64, 0x22);
  append(extra, unhex("00000000"));           // padding to the end
  auto many = parse_tx_extra(extra);
  ASSERT_TRUE(many.ok()) << many.error();
  EXPECT_EQ(many->aux_count, 5u);
  EXPECT_EQ(many->nonce, 77u);
}

TEST(MoneroTxExtra, Refusals) {
  const Hash256 root = filled(0xab);
  auto tag = mm_tag(0, root);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
  };
  Bytes long_tag = tag;
  // The size byte of a good tag with value 0 is 33: one byte of varint and 32 of root. The extra
  // byte really is present, so the refusal comes from the mismatch and not from running out of
  // input.
  long_tag[1] = 34;  // one byte more content than the varint and root
  long_tag.push_back(0);
  // Here size and content agree at 32 bytes, but after the one-byte varint only 31 are left for
  // the root, which reads as truncated.
  Bytes short_tag = {0x03, 32};
  short_tag.push_back(0);
  short_tag.insert(short_tag.end(), 31, 0xab);
  struct Case {
    Bytes extra;
    const char* error;
  };
  // Some rows sit just past a limit: a nonce of 256 bytes, or 1 + 255 zeros of padding. The key
  // count of 2^59 is there because 2^59 * 32 is 2^64, which wraps to 0 in 64 bits; a plain
  // multiplication would take the field as empty and accept it.
  const Case cases[] = {
      {{}, "no merge-mining tag"},
      {cat({unhex("01"), Bytes(32, 1)}), "no merge-mining tag"},
      {cat({tag, tag}), "two merge-mining tags"},
      {cat({tag, unhex("000001")}), "tx_extra padding that isn't zeros to the end"},
      {cat({tag, Bytes(1, 0), Bytes(255, 0)}), "tx_extra padding that isn't zeros to the end"},
      {cat({tag, unhex("02"), varint(256), Bytes(256, 0)}), "a tx_extra nonce over 255 bytes"},
      {cat({tag, unhex("05")}), "a tx_extra field not in the format table"},
      {long_tag, "a merge-mining tag's size doesn't match its contents"},
      {short_tag, "truncated"},
      // Three bits for two chains: one would do.
      {mm_tag(tag_value(3, 2, 0), root), "a merge-mining tag's tree size isn't minimally encoded"},
      {mm_tag(tag_value(2, 1, 0), root), "a merge-mining tag's tree size isn't minimally encoded"},
      {cat({tag, unhex("01"), Bytes(31, 1)}), "truncated"},
      {cat({tag, unhex("02"), varint(5), Bytes(4, 0)}), "truncated"},
      {cat({tag, unhex("04"), varint(std::uint64_t{1} << 59)}), "truncated"},
      {cat({tag, unhex("0402"), Bytes(63, 0)}), "truncated"},
      {cat({tag, unhex("de8000")}), "a non-minimal varint"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 hex digits, as some inputs are hundreds of bytes long.
    SCOPED_TRACE(test::hex(c.extra).substr(0, 80));
    auto r = parse_tx_extra(c.extra);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error(), c.error);
  }
  // 254 zero bytes of padding are allowed.
  EXPECT_TRUE(parse_tx_extra(cat({tag, Bytes(1, 0), Bytes(254, 0)})).ok());
}

TEST(MoneroTree, RootsAndFirstLeafBranches) {
  // Distinct fill bytes give distinct leaves, so a swapped or repeated leaf changes the root.
  std::vector<Hash256> l;
  for (std::uint8_t i = 0; i < 9; ++i) l.push_back(filled(static_cast<std::uint8_t>(0xa0 + i)));
  // Monero's tree_hash, written out by hand.
  EXPECT_EQ(monero_tree_root({l[0]}), l[0]);
  EXPECT_EQ(monero_tree_root({l[0], l[1]}), K(l[0], l[1]));
  EXPECT_EQ(monero_tree_root({l[0], l[1], l[2]}), K(l[0], K(l[1], l[2])));
  EXPECT_EQ(monero_tree_root({l[0], l[1], l[2], l[3]}), K(K(l[0], l[1]), K(l[2], l[3])));
  // When the count isn't a power of two, only the last leaves are paired at first, until a power
  // of two is left. Five leaves keep 0, 1 and 2 and join 3 with 4, making four nodes. This differs
  // from a tree that moves an odd last node up.
  EXPECT_EQ(monero_tree_root({l[0], l[1], l[2], l[3], l[4]}), K(K(l[0], l[1]), K(l[2], K(l[3], l[4]))));

  EXPECT_TRUE(monero_first_leaf_branch({l[0]}).empty());
  // With three leaves, leaf 0 skips the first pairing, so its branch is one hash and not two.
  EXPECT_EQ(monero_first_leaf_branch({l[0], l[1], l[2]}), (std::vector<Hash256>{K(l[1], l[2])}));
  EXPECT_EQ(monero_first_leaf_branch({l[0], l[1], l[2], l[3]}), (std::vector<Hash256>{l[1], K(l[2], l[3])}));
  EXPECT_EQ(monero_first_leaf_branch({l[0], l[1], l[2], l[3], l[4]}),
            (std::vector<Hash256>{l[1], K(l[2], K(l[3], l[4]))}));

  // The branch of leaf 0 leads to the root for every size, with the length the count asks.
  const std::size_t lengths[] = {0, 1, 1, 2, 2, 2, 2, 3, 3};
  for (std::size_t n = 1; n <= 9; ++n) {
    // Takes the first n leaves, so that leaf 0 is l[0] at every size.
    std::vector<Hash256> leaves(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
    auto branch = monero_first_leaf_branch(leaves);
    // The length is the base-2 logarithm of n rounded down: 2 for 4 through 7, and 3 from 8 on.
    EXPECT_EQ(branch.size(), lengths[n - 1]) << n;
    auto root = check_monero_tx_branch(l[0], branch, n);
    ASSERT_TRUE(root.ok()) << n;
    EXPECT_EQ(*root, monero_tree_root(leaves)) << n;
  }
}

TEST(MoneroTree, BranchesOfEverySlot) {
  std::vector<Hash256> l;
  for (std::uint8_t i = 0; i < 5; ++i) l.push_back(filled(static_cast<std::uint8_t>(0x10 + i)));
  const Hash256 p34 = K(l[3], l[4]), p01 = K(l[0], l[1]);
  // The five-leaf tree is uneven: slots 0 to 2 lie two levels below the root, and slots 3 and 4
  // lie three.
  const Hash256 root5 = K(p01, K(l[2], p34));
  struct Case {
    std::uint64_t index;
    std::vector<Hash256> branch;
  };
  // Siblings go from the leaf upwards, and the slot decides the side each is hashed on. For slot
  // 2, p34 joins on the right and then p01 on the left, giving K(p01, K(l[2], p34)).
  const Case five[] = {
      {0, {l[1], K(l[2], p34)}},
      {1, {l[0], K(l[2], p34)}},
      {2, {p34, p01}},
      {3, {l[4], l[2], p01}},
      {4, {l[3], l[2], p01}},
  };
  for (const auto& c : five) {
    EXPECT_EQ(verify_monero_branch(l[c.index], c.branch, c.index, 5), root5) << c.index;
    // One hash fewer or more must give no root at all, because the length has to match the depth
    // of that slot. Slots 2 and 3 of the same tree need different lengths.
    auto shorter = c.branch;
    shorter.pop_back();
    EXPECT_FALSE(verify_monero_branch(l[c.index], shorter, c.index, 5).has_value()) << c.index;
    auto longer = c.branch;
    longer.push_back(l[0]);
    EXPECT_FALSE(verify_monero_branch(l[c.index], longer, c.index, 5).has_value()) << c.index;
  }
  const Hash256 root3 = K(l[0], K(l[1], l[2]));
  // In the three-leaf tree slot 0 has one sibling, while slots 1 and 2 have two.
  EXPECT_EQ(verify_monero_branch(l[0], {K(l[1], l[2])}, 0, 3), root3);
  EXPECT_EQ(verify_monero_branch(l[1], {l[2], l[0]}, 1, 3), root3);
  EXPECT_EQ(verify_monero_branch(l[2], {l[1], l[0]}, 2, 3), root3);
  EXPECT_EQ(verify_monero_branch(l[1], {l[0]}, 1, 2), K(l[0], l[1]));
  EXPECT_EQ(verify_monero_branch(l[0], {}, 0, 1), l[0]);
  EXPECT_FALSE(verify_monero_branch(l[0], {l[1]}, 0, 1).has_value());
  // Slots count from 0, so 3 is already past the end of a tree of three.
  EXPECT_FALSE(verify_monero_branch(l[0], {}, 3, 3).has_value());  // index outside the tree
  EXPECT_FALSE(verify_monero_branch(l[0], {}, 0, (std::uint64_t{1} << 32) + 1).has_value());
}

TEST(MoneroTree, TxBranchCounts) {
  const Hash256 leaf = filled(1);
  EXPECT_STREQ(check_monero_tx_branch(leaf, {}, 0).error(), "a transaction count out of range");
  // The count is judged before the branch: an empty branch is wrong for this count too, yet the
  // range error is the one given.
  EXPECT_STREQ(check_monero_tx_branch(leaf, {}, MAX_MONERO_TX_COUNT + 1).error(), "a transaction count out of range");
  EXPECT_EQ(check_monero_tx_branch(leaf, {}, 1).value(), leaf);
  // Four transactions need two hashes, and one transaction needs none.
  EXPECT_STREQ(check_monero_tx_branch(leaf, {filled(2)}, 4).error(),
               "a transaction branch the wrong length for the count");
  EXPECT_STREQ(check_monero_tx_branch(leaf, {filled(2)}, 1).error(),
               "a transaction branch the wrong length for the count");
  // The largest count takes 20 hashes.
  EXPECT_TRUE(check_monero_tx_branch(leaf, std::vector<Hash256>(20, filled(2)), MAX_MONERO_TX_COUNT).ok());
}

TEST(MoneroProof, SlotAndChainId) {
  // Computed with Python's hashlib.
  const Hash256 id = monero_chain_id(regtest_params().magic);
  // The other expectations here use this id, so a wrong id would throw the slots off as well.
  EXPECT_EQ(format_hash_hex(id), "f3bd1c3e9977bf83c0b1545475e526e29826927843dc6858299b497489b4866f");
  EXPECT_EQ(monero_aux_slot(id, 5, 3), 2u);
  EXPECT_EQ(monero_aux_slot(id, 1, 7), 3u);
  EXPECT_EQ(monero_aux_slot(id, 0xffffffff, 256), 162u);
  EXPECT_EQ(monero_aux_slot(id, 0, 2), 0u);
  EXPECT_EQ(monero_aux_slot(id, 9, 1), 0u);
  // A count of 0 gives slot 0, as a count of 1 does, so the slot can be asked for without a
  // division by zero.
  EXPECT_EQ(monero_aux_slot(id, 9, 0), 0u);
}

TEST(MoneroProof, BuiltProofGivesTheHashingBlob) {
  MoneroBuilder b;
  MoneroProof p = b.build();
  auto blob = check_monero_proof(p, kBlockHash, b.chain_id);
  // ASSERT, because the blob is dereferenced below and holds nothing after a refusal.
  ASSERT_TRUE(blob.ok()) << blob.error().text();

  auto layout = parse_miner_tx(p.miner_tx);
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(layout->height, 3'000'000u);
  EXPECT_EQ(layout->end, p.miner_tx.size());
  // The last byte of the miner transaction is its RingCT type, and all before it is the prefix. A
  // transaction hash is Keccak over three hashes: the prefix, the RingCT base and the prunable
  // part, which is 32 zero bytes here.
  Bytes prefix(p.miner_tx.begin(), p.miner_tx.end() - 1);
  Bytes inner;
  append(inner, keccak256(prefix).span());
  // Keccak-256 of the single byte 0 (the RingCT base of a type-0 transaction).
  append(inner, unhex("bc36789e7a1e281436464229828f817d6612f7b477d66591ff96a9e064bcc98a"));
  inner.insert(inner.end(), 32, 0);
  const Hash256 miner_hash = keccak256(inner);
  EXPECT_EQ(monero_miner_tx_hash(p.miner_tx, layout->prefix_end), miner_hash);

  // The blob is the header, the transaction tree root and the count as a varint. Three
  // transactions make the root K(miner, K(d1, d2)), built by hand here so that the checker isn't
  // compared with itself.
  Bytes expected = p.header_blob;
  append(expected, K(miner_hash, K(filled(0xd1), filled(0xd2))).span());
  expected.push_back(0x03);
  EXPECT_EQ(*blob, expected);
}

TEST(MoneroProof, SingleChainSingleTransaction) {
  // One chain: slot 0, no aux branch, the tag's root is the header hash itself. One
  // transaction: no tx branch, the tree root is the miner transaction's hash.
  Bytes extra = mm_tag(0, kBlockHash);
  MoneroProof p;
  p.header_blob = Bytes(39, 0x01);
  p.miner_tx = miner_tx(extra);
  p.tx_count = 1;
  p.aux_count = 1;
  auto blob = check_monero_proof(p, kBlockHash, monero_chain_id(regtest_params().magic));
  ASSERT_TRUE(blob.ok()) << blob.error().text();
  auto layout = parse_miner_tx(p.miner_tx).value();
  Bytes expected = p.header_blob;
  append(expected, monero_miner_tx_hash(p.miner_tx, layout.prefix_end).span());
  // The count includes the miner transaction, so it is 1 and not 0.
  expected.push_back(0x01);
  EXPECT_EQ(*blob, expected);
}

TEST(MoneroProof, EveryRefusal) {
  MoneroBuilder b;
  // Each call builds a fresh proof before editing it, so no case sees another's damage. The
  // builder is captured by reference and must outlive the calls.
  auto edited = [&](std::function<void(MoneroProof&)> f) {
    MoneroProof p = b.build();
    f(p);
    return p;
  };
  auto with_tx = [&](Bytes tx) { return edited([tx](MoneroProof& p) { p.miner_tx = tx; }); };
  const Bytes ok_extra = mm_tag(0, kBlockHash);
  struct Case {
    MoneroProof proof;
    const char* reason;
    // Defaults to the hash the proofs commit to; the one row that tests a foreign block sets it.
    Hash256 block = kBlockHash;
  };
  Bytes v1 = miner_tx(ok_extra);
  // The offsets follow the miner transaction's layout: version at 0, unlock time at 1, input count
  // at 2, input type at 3, and the height from 4.
  v1[0] = 0x01;
  Bytes two_inputs = miner_tx(ok_extra);
  two_inputs[2] = 0x02;
  Bytes not_gen = miner_tx(ok_extra);
  not_gen[3] = 0x02;
  Bytes out_type = miner_tx(ok_extra);
  // The first output's type follows the height, a one-byte output count and the amount. The height
  // 3,000,000 takes 4 bytes and the amount 6, so it sits at 4 + 4 + 1 + 6 = 15. If the builder's
  // height or amount changes, these values must follow.
  out_type[4 + varint(3'000'000).size() + 1 + varint(600'000'000'000).size()] = 0x04;
  Bytes trailing = miner_tx(ok_extra);
  trailing.push_back(0);
  Bytes truncated = miner_tx(ok_extra);
  // Twenty bytes end inside the first output's key, which starts at 16.
  truncated.resize(20);
  // Each row must break only what its message names, or an earlier check would answer first. A
  // count of 4, for instance, is in range but needs two branch hashes where the built proof for 3
  // has one.
  const Case cases[] = {
      {edited([](MoneroProof& p) {
         p.miner_tx.assign(100'000, 0);
         p.tx_branch.assign(32, filled(1));
       }),
       "the proof is over 101,000 bytes"},
      {edited([](MoneroProof& p) { p.header_blob.assign(257, 0); }), "a part of the proof is over its cap"},
      {edited([](MoneroProof& p) { p.aux_branch.assign(33, filled(1)); }), "a part of the proof is over its cap"},
      {with_tx(v1), "a miner transaction version other than 2"},
      {with_tx(two_inputs), "a miner transaction without exactly one input"},
      {with_tx(not_gen), "a miner transaction's input isn't a generating input"},
      {with_tx(out_type), "an output type not in the format table"},
      {with_tx(miner_tx(ok_extra, 5)), "a miner transaction with a RingCT type other than 0"},
      {with_tx(truncated), "truncated"},
      {with_tx(trailing), "bytes after the miner transaction"},
      {with_tx(miner_tx(Bytes{0x01, 0x02})), "truncated"},
      {with_tx(miner_tx(Bytes(32, 0))), "no merge-mining tag"},
      {edited([](MoneroProof& p) { p.aux_count = 4; }), "the aux count isn't the tag's"},
      {edited([](MoneroProof& p) { p.aux_slot = 1; }), "the block isn't in QMAR's slot of the aux tree"},
      {edited([](MoneroProof& p) { p.aux_branch.pop_back(); }), "an aux branch the wrong length for its slot"},
      {b.build(), "the tag doesn't commit to this block", filled(0x99)},
      {edited([](MoneroProof& p) { p.tx_count = 0; }), "a transaction count out of range"},
      {edited([](MoneroProof& p) { p.tx_count = 4; }), "a transaction branch the wrong length for the count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = check_monero_proof(c.proof, c.block, b.chain_id);
    ASSERT_FALSE(r.ok());
    // Checked as a value and again as the full text, so that the kind, the reason and the prefix a
    // reader sees are all fixed.
    EXPECT_EQ(r.error(), BlockError::bad_monero_proof(c.reason));
    EXPECT_EQ(r.error().text(), std::string("invalid Monero merge-mining proof: ") + c.reason);
  }
}

TEST(MoneroProof, EncodingRoundTripAndLimits) {
  MoneroProof p = MoneroBuilder{}.build();
  Encoder e;
  encode_monero_proof(p, e);
  auto back = decode_exact(e.bytes(), decode_monero_proof);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);

  MoneroProof big = p;
  big.header_blob.assign(257, 0);
  Encoder e2;
  // The encoder writes the oversized header without complaint; the cap is enforced when decoding.
  encode_monero_proof(big, e2);
  EXPECT_EQ(decode_exact(e2.bytes(), decode_monero_proof).error(), DecodeError::too_long(257, 256));

  // 100,000 miner-tx bytes and 32 + 1 branch hashes come to 101,000 bytes with the tag
  // only with a short enough header: 1 + 4 + h + 4 + 100,000 + 8 + 4 + 32 * 32 + 12 + 0.
  MoneroProof edge;
  edge.miner_tx.assign(100'000, 0);
  edge.tx_branch.assign(32, filled(1));
  Encoder e3;
  encode_monero_proof(edge, e3);
  // The size reported counts one tag byte that the encoder doesn't write: 101,056 bytes are
  // encoded and 101,057 are reported.
  EXPECT_EQ(decode_exact(e3.bytes(), decode_monero_proof).error(), DecodeError::too_long(101'057, 101'000));
  edge.tx_branch.assign(30, filled(1));
  edge.header_blob.assign(7, 0);
  Encoder e4;
  encode_monero_proof(edge, e4);
  // 4 + 7 + 4 + 100,000 + 8 + 4 + 30 * 32 + 12 = 100,999. With the tag byte that is exactly
  // 101,000, the largest size accepted.
  ASSERT_EQ(e4.size(), 100'999u);
  EXPECT_TRUE(decode_exact(e4.bytes(), decode_monero_proof).ok());
}

TEST(MoneroBlock, ParseAndBranch) {
  MoneroProof p = MoneroBuilder{}.build();
  Bytes blob = p.header_blob;
  append(blob, p.miner_tx);
  // A block lists its transactions without the miner's, so 2 here goes with a tx_count of 3 in the
  // proof.
  blob.push_back(0x02);
  append(blob, filled(0xd1).span());
  append(blob, filled(0xd2).span());
  auto block = parse_monero_block(blob);
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->header_blob, p.header_blob);
  EXPECT_EQ(block->miner_tx, p.miner_tx);
  EXPECT_EQ(block->tx_hashes, (std::vector<Hash256>{filled(0xd1), filled(0xd2)}));
  // Taken from the block, the branch must equal the one the builder put in the proof, as both
  // describe the same three leaves.
  EXPECT_EQ(monero_miner_tx_branch(*block), p.tx_branch);

  Bytes short_hashes(blob.begin(), blob.end() - 1);
  EXPECT_STREQ(parse_monero_block(short_hashes).error(), "the transaction hashes don't fill the block");
  Bytes only_header(blob.begin(), blob.begin() + 20);
  EXPECT_STREQ(parse_monero_block(only_header).error(), "truncated");
  Bytes huge = p.header_blob;
  append(huge, p.miner_tx);
  // The largest count is refused here, because the miner transaction would bring the total to one
  // more than the limit.
  append(huge, varint(MAX_MONERO_TX_COUNT));
  EXPECT_STREQ(parse_monero_block(huge).error(), "a transaction count out of range");
}

// The fuzz corpus's valid proof and block (files fixed on disk) still decode and pass, so
// that the fuzzer starts from inputs that reach every step.
TEST(MoneroProof, CorpusInputsPass) {
  // A file that can't be opened fails the test and yields no bytes. The files hold proofs for the
  // builder's default block hash, so changing that default means writing them again.
  auto read = [](const char* relative) {
    std::string path = test::source_path(std::string("consensus/") + relative);
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto proof = decode_exact(read("fuzz/corpus/monero_proof/valid-proof"), decode_monero_proof);
  ASSERT_TRUE(proof.ok());
  EXPECT_TRUE(check_monero_proof(*proof, kBlockHash, monero_chain_id(regtest_params().magic)).ok());
  EXPECT_TRUE(parse_monero_block(read("fuzz/corpus/monero_proof/valid-block")).ok());
}

}  // namespace
}  // namespace qmar
