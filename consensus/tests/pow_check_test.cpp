/*
 * Tests the work checks for block headers, mined natively or carrying a merged-mining or Monero
 * proof, and the step that moves the difficulty windows on by one block. Headers come from one
 * helper with regtest's easy limits, so about half of all hashes pass and a loop soon finds a
 * passing one. A fake hasher stands between the checks and the engines and records what it was
 * asked, so the tests can prove the order of the checks as well as their verdicts; two tests use
 * the real cache instead. Proofs commit to the header hash, so a changed header needs a rebuilt
 * proof.
 */
#include "consensus/pow_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "consensus/tests/proof_builders.h"
#include "pow-algos/scrypt.h"

namespace qmar {
namespace {

using namespace test;  // NOLINT: the proof builders

// A hasher that answers RandomX checks with a set hash and builds real KawPow contexts
// (epoch 0 only, once), recording what it was asked.
class FakeHasher : public PowHasher {
 public:
  // Succeeds without building a machine, so tests with this hasher rely on the set answer alone.
  Status<BlockError> randomx_vm(const Hash256&) override { return {}; }
  // The returned pointer aims into the optional member below, so it is good only until another
  // epoch is asked for or the hasher goes away. A request answered from the kept context is
  // counted too, because the tests ask whether a check wanted a context, not whether one was
  // built.
  Result<const KawPowContext*, BlockError> kawpow_context(std::uint64_t epoch) override {
    ++context_requests;
    if (!context || context->epoch() != epoch) {
      auto c = create_kawpow_context(epoch);
      if (!c.ok()) return Err{pow_engine_block_error(c.error())};
      context.emplace(std::move(c).value());
    }
    return &*context;
  }
  Result<Hash256, BlockError> randomx_check(const Hash256& seed, ByteSpan data, const U256& target) override {
    // Recorded before the comparison, so a test can inspect the question even when the answer is a
    // refusal. The bytes are copied because data is only a view of memory the caller owns.
    seeds.push_back(seed);
    data_seen.assign(data.begin(), data.end());
    target_seen = target;
    if (!hash_meets_target(randomx_answer, /*little_endian=*/true, target))
      return Err{BlockError(BlockError::Kind::InsufficientWork)};
    return randomx_answer;
  }

  // Read little-endian against the target. filled(0x01) is below regtest's 0x7fffff << 232 and
  // filled(0xff) is above it, whichever end is read first.
  Hash256 randomx_answer;
  std::vector<Hash256> seeds;
  Bytes data_seen;
  U256 target_seen;
  int context_requests = 0;
  std::optional<KawPowContext> context;
};

// algo indexes the limit table directly, so it must be 0 to 3; tests of a bad algorithm overwrite
// the field afterwards. nonce and extra keep their defaults, and the merged checks depend on that
// for nonce, since they refuse a set one with MergedNonce.
BlockHeader regtest_header(std::uint8_t algo) {
  BlockHeader h;
  h.version = 5;
  h.parent = filled(0x01);
  h.merkle_root = filled(0x02);
  h.time = 1'700'000'000;
  h.bits = regtest_params().pow_limit_bits[algo];
  h.algo = algo;
  return h;
}

TEST(WorkHash, HeaderHashBeforeFormatFive) {
  // Expected values by Python's hashlib over the 217-byte encoding.
  BlockHeader h;
  h.algo = 2;
  const Hash256 pow = filled(0xaa);
  h.version = 4;
  EXPECT_EQ(format_hash_hex(work_hash(h, pow)), "e5cd3a208c817684e1b152fb1404e203c83af5d63d0fd97f419dc7fdaecf3a3b");
  // 0x104 has 4 in its low byte and one bit set above it, so the format is still 4 and the header
  // hash alone is expected, whatever pow holds.
  h.version = 0x104;  // signal bits do not change the format
  EXPECT_EQ(work_hash(h, pow), header_hash(h));
  h.version = 5;
  EXPECT_EQ(format_hash_hex(work_hash(h, pow)), "2d788a3d405e8be52710cbb02f3599c08c608c54380a9c711450712373e163d7");
}

// A miner searches nonces against a fixed header hash and only then learns the mix, which goes
// into extra. If either field fed this hash, storing the result would invalidate it. The change of
// time shows that the other fields do count.
TEST(KawPowHeaderHash, IgnoresNonceAndMix) {
  BlockHeader h = regtest_header(3);
  const Hash256 base = kawpow_header_hash(h);
  h.nonce = 99;
  h.extra = filled(7);
  EXPECT_EQ(kawpow_header_hash(h), base);
  h.time += 1;
  EXPECT_NE(kawpow_header_hash(h), base);
}

TEST(GrindNonce, FindsASha256dNonce) {
  BlockHeader h = regtest_header(0);
  // grind_nonce leaves the nonce it found in h, so the lines below hash the same header again and
  // expect it to pass the full check.
  ASSERT_TRUE(grind_nonce(h, regtest_params()).ok());
  EXPECT_LE(header_hash(h).bytes[0], 0x7f);  // 0x207fffff: the hash, read big-endian, below 2^255
  FakeHasher hasher;
  EXPECT_EQ(check_native_pow(h, 1, Hash256{}, hasher, regtest_params()).value(), header_hash(h));
  // Bits easier than the genesis bits are refused at once.
  h.bits = 0x2100ffff;
  // 0x2100ffff is a well-formed target, 0xffff << 240, but it lies above regtest's 0x7fffff <<
  // 232. The refusal therefore comes from the limit and not from a failed decoding.
  EXPECT_EQ(grind_nonce(h, regtest_params()).error().kind, BlockError::Kind::BadBits);
}

TEST(CheckNativePow, Sha256dAndScryptByteOrders) {
  const NetworkParams& p = regtest_params();
  FakeHasher hasher;
  // Counts the scrypt results only. Both must end above zero, otherwise the loop would have seen
  // just one side of the comparison and proved little.
  int passed = 0, failed = 0;
  for (std::uint64_t nonce = 0; nonce < 16; ++nonce) {
    BlockHeader sha = regtest_header(0);
    sha.nonce = nonce;
    auto r = check_native_pow(sha, 1, Hash256{}, hasher, p);
    // Big-endian: the first byte decides against 0x7fffff << 232.
    EXPECT_EQ(r.ok(), header_hash(sha).bytes[0] < 0x80) << nonce;
    BlockHeader scr = regtest_header(1);
    scr.nonce = nonce;
    // Hashed here independently of the check, so that both the verdict and the returned hash can
    // be compared.
    const Hash256 s = scrypt_hash(header_bytes(scr));
    auto q = check_native_pow(scr, 1, Hash256{}, hasher, p);
    // Little-endian: the last byte decides.
    ASSERT_EQ(q.ok(), s.bytes[31] < 0x80) << nonce;
    if (q.ok()) {
      EXPECT_EQ(*q, s);
      ++passed;
    } else {
      EXPECT_EQ(q.error().kind, BlockError::Kind::InsufficientWork);
      ++failed;
    }
  }
  EXPECT_GT(passed, 0);
  EXPECT_GT(failed, 0);
  // Built for algorithm 0 first, because the helper would read past the four limits if it were
  // given 4.
  BlockHeader bad = regtest_header(0);
  bad.algo = 4;
  EXPECT_EQ(check_native_pow(bad, 1, Hash256{}, hasher, p).error(), BlockError::bad_algo(4));
  // The algorithm is made valid again so that the bits are the only thing left to refuse.
  bad.algo = 0;
  bad.bits = 0x2100ffff;
  EXPECT_EQ(check_native_pow(bad, 1, Hash256{}, hasher, p).error().kind, BlockError::Kind::BadBits);
}

TEST(CheckNativePow, RandomXUsesTheHasherWithTheNativeSeed) {
  const NetworkParams& p = regtest_params();
  const Hash256 seed = filled(0x5e);
  BlockHeader h = regtest_header(2);
  h.extra = filled(0x5f);
  FakeHasher hasher;
  // extra carries the RandomX seed. One that differs from the native seed is refused before the
  // hasher is asked anything, which the empty seeds list confirms.
  EXPECT_EQ(check_native_pow(h, 1, seed, hasher, p).error().kind, BlockError::Kind::BadSeed);
  EXPECT_TRUE(hasher.seeds.empty());
  h.extra = seed;
  hasher.randomx_answer = filled(0x01);
  EXPECT_EQ(check_native_pow(h, 1, seed, hasher, p).value(), filled(0x01));
  EXPECT_EQ(hasher.seeds, std::vector<Hash256>{seed});
  const auto bytes = header_bytes(h);
  // The hasher must receive the whole encoded header and the decoded target of the header's own
  // bits, not some digest of them.
  EXPECT_EQ(hasher.data_seen, Bytes(bytes.begin(), bytes.end()));
  EXPECT_EQ(hasher.target_seen, *checked_compact_to_target(0x207fffff));
  hasher.randomx_answer = filled(0xff);
  EXPECT_EQ(check_native_pow(h, 1, seed, hasher, p).error().kind, BlockError::Kind::InsufficientWork);
}

TEST(CheckNativePow, KawPowChecksTheFinalHashBeforeAnyContext) {
  const NetworkParams& p = regtest_params();
  const std::uint64_t height = 49;
  FakeHasher hasher;
  // Takes the context from the same hasher the check will use, so the costly build happens once.
  // The counter is then cleared, so only requests made by the check are counted.
  const KawPowContext* ctx = hasher.kawpow_context(0).value();
  hasher.context_requests = 0;

  // A header whose real final hash meets the regtest limit (first byte below 0x80).
  BlockHeader h = regtest_header(3);
  KawPowHashes real;
  // Has no upper bound, but about every second nonce passes. The loop leaves the winning nonce in
  // h, and real holds the hashes that belong to it.
  for (h.nonce = 0;; ++h.nonce) {
    real = kawpow_hash(*ctx, height, kawpow_header_hash(h), h.nonce).value();
    if (real.final_hash.bytes[0] < 0x80) break;
  }
  // Storing the mix in extra doesn't disturb the header hash, so the final hash found above still
  // holds.
  h.extra = real.mix;
  EXPECT_EQ(check_native_pow(h, height, Hash256{}, hasher, p).value(), real.final_hash);
  EXPECT_EQ(hasher.context_requests, 1);

  // A wrong mix whose final hash still meets the target: refused only after the context.
  BlockHeader wrong = h;
  // The final hash can be computed from a claimed mix without a context, so a false mix that meets
  // the target is quick to find. Only recomputing the mix exposes it, hence BadMix after exactly
  // one request.
  for (std::uint8_t b = 0;; ++b) {
    wrong.extra = filled(b);
    auto f = kawpow_final_hash(height, kawpow_header_hash(wrong), wrong.extra, wrong.nonce).value();
    if (f.bytes[0] < 0x80) break;
  }
  hasher.context_requests = 0;
  EXPECT_EQ(check_native_pow(wrong, height, Hash256{}, hasher, p).error().kind, BlockError::Kind::BadMix);
  EXPECT_EQ(hasher.context_requests, 1);

  // A final hash that misses the target: refused without a context.
  BlockHeader hard = h;
  // The new bits also change the header hash and so the final hash, but no realistic hash is as
  // low as 1. The zero count below shows that this cheap test comes before the context is
  // requested.
  hard.bits = 0x03000001;  // target 1
  hasher.context_requests = 0;
  EXPECT_EQ(check_native_pow(hard, height, Hash256{}, hasher, p).error().kind, BlockError::Kind::InsufficientWork);
  EXPECT_EQ(hasher.context_requests, 0);

  // Heights past the verifier's block numbers are an engine error.
  EXPECT_EQ(check_native_pow(h, KAWPOW_HEIGHT_LIMIT, Hash256{}, hasher, p).error(),
            BlockError::pow_engine("KawPow: height 2147483648 is beyond the reference's block numbers (2^31)"));
}

TEST(CheckMergedPow, HeaderRulesBeforeTheProof) {
  const NetworkParams& p = regtest_params();
  BlockHeader h = regtest_header(0);
  AuxBuilder b;
  b.block_hash = header_hash(h);
  MergedMiningProof proof = b.build();
  for (std::uint8_t algo : {0, 1}) {
    BlockHeader x = h;
    // The algorithm is part of the hashed header, so each variant needs a builder that commits to
    // its own hash.
    x.algo = algo;
    AuxBuilder bx = b;
    bx.block_hash = header_hash(x);
    // The parent hash is read little-endian against 0x7fffff << 232: its last byte decides.
    // Try coinbase nonces until one passes, and check a failing one on the way.
    bool failed_once = false;
    for (bx.nonce = 0;; ++bx.nonce) {
      MergedMiningProof px = bx.build();
      // The work is that of the parent header, hashed with the algorithm of the block being
      // proven.
      const Hash256 parent = algo == 0 ? sha256d(px.parent_header) : scrypt_hash(px.parent_header);
      auto r = check_merged_pow(x, px, p);
      if (parent.bytes[31] < 0x80) {
        EXPECT_EQ(r.value(), parent);
        break;
      }
      // InsufficientWork and not BadAuxPow: the rest of the proof was accepted and only the
      // parent's hash was too high.
      EXPECT_EQ(r.error().kind, BlockError::Kind::InsufficientWork);
      failed_once = true;
    }
    (void)failed_once;
  }

  BlockHeader rx = h;
  rx.algo = 2;
  // The proof still commits to h and not to rx, yet the algorithm is what gets reported, so this
  // rule runs before the proof is examined. The nonce case below works the same way.
  EXPECT_EQ(check_merged_pow(rx, proof, p).error(), BlockError::proof_not_allowed(2));
  EXPECT_EQ(check_merged_pow(rx, proof, p).error().text(),
            "algorithm 2 can't be proven by this kind of proof (multi-algo §4)");
  BlockHeader nonced = h;
  nonced.nonce = 1;
  EXPECT_EQ(check_merged_pow(nonced, proof, p).error().kind, BlockError::Kind::MergedNonce);

  MergedMiningProof big = proof;
  // Keeps the size of everything but the coinbase and fills up to 101,000. If the proof had 500
  // bytes with a coinbase of 100, the rest is 400 and the new coinbase 100,600. With the tag byte
  // that makes 101,001, one over the limit. The assertion guards the sum in case the rest changes
  // size with the coinbase.
  big.parent_coinbase.resize(100'999 - (merged_mining_proof_size(proof) - proof.parent_coinbase.size()) + 1);
  ASSERT_EQ(merged_mining_proof_size(big), 101'000u);
  EXPECT_EQ(check_merged_pow(h, big, p).error(), BlockError::bad_aux_pow("the proof is over 101,000 bytes"));
  big.parent_coinbase.pop_back();  // 101,000 with the tag: size passes, the coinbase then fails
  EXPECT_NE(check_merged_pow(h, big, p).error(), BlockError::bad_aux_pow("the proof is over 101,000 bytes"));

  MergedMiningProof with_parent = proof;
  with_parent.parent_hash = filled(3);
  EXPECT_EQ(check_merged_pow(h, with_parent, p).error(), BlockError::bad_aux_pow("parent_hash must be zero"));
  BlockHeader v4 = h;
  // Format 4 doesn't apply the parent_hash rule. The proof is rebuilt for the new header hash, and
  // because its nonce wasn't searched for, either a pass or too little work is accepted.
  v4.version = 4;
  AuxBuilder b4 = b;
  b4.block_hash = header_hash(v4);
  MergedMiningProof p4 = b4.build();
  p4.parent_hash = filled(3);
  auto r4 = check_merged_pow(v4, p4, p);
  EXPECT_TRUE(r4.ok() || r4.error().kind == BlockError::Kind::InsufficientWork);

  BlockHeader easy = h;
  easy.bits = 0x2100ffff;
  EXPECT_EQ(check_merged_pow(easy, proof, p).error().kind, BlockError::Kind::BadBits);
  // The proof is checked against this header's hash.
  BlockHeader other = h;
  other.time += 1;
  EXPECT_EQ(check_merged_pow(other, proof, p).error().kind, BlockError::Kind::BadAuxPow);
}

TEST(CheckMoneroPow, SeedAndHeaderRules) {
  const NetworkParams& p = regtest_params();
  const Hash256 native = filled(0x6e);
  BlockHeader h = regtest_header(2);
  h.extra = native;
  MoneroBuilder b;
  // Must come after extra is set, since the seed is part of the hash the proof commits to.
  b.block_hash = header_hash(h);
  const MoneroProof proof = b.build();
  FakeHasher hasher;
  hasher.randomx_answer = filled(0x02);
  EXPECT_EQ(check_monero_pow(h, proof, 10, native, MergedSeedState{}, hasher, p).value(), filled(0x02));
  EXPECT_EQ(hasher.seeds, std::vector<Hash256>{native});
  // RandomX runs over the bytes that the proof check returns, not over this block's header. The
  // chain id derived from the network's magic is needed to get the same bytes.
  EXPECT_EQ(hasher.data_seen, check_monero_proof(proof, header_hash(h), monero_chain_id(p.magic)).value());

  BlockHeader scr = regtest_header(1);
  EXPECT_EQ(check_monero_pow(scr, proof, 10, native, {}, hasher, p).error(), BlockError::proof_not_allowed(1));
  BlockHeader nonced = h;
  nonced.nonce = 5;
  EXPECT_EQ(check_monero_pow(nonced, proof, 10, native, {}, hasher, p).error().kind, BlockError::Kind::MergedNonce);

  // A merged seed: admitted when the seed rule allows it, refused when another was
  // introduced within 129 blocks.
  BlockHeader merged = h;
  merged.extra = filled(0x77);
  MoneroBuilder bm;
  bm.block_hash = header_hash(merged);
  const MoneroProof pm = bm.build();
  EXPECT_TRUE(check_monero_pow(merged, pm, 500, native, {}, hasher, p).ok());
  // One other seed, introduced at height 450. At 500 the distance is 50 and the new seed is
  // refused; at 579 it is exactly 129, which is enough.
  MergedSeedState busy{{{filled(0x78), 450, 450}}, {{450, filled(0x78)}}};
  EXPECT_EQ(check_monero_pow(merged, pm, 500, native, busy, hasher, p).error().kind, BlockError::Kind::SeedNotAllowed);
  EXPECT_TRUE(check_monero_pow(merged, pm, 579, native, busy, hasher, p).ok());

  // The proof must commit to this header.
  EXPECT_EQ(check_monero_pow(h, pm, 10, native, {}, hasher, p).error(),
            BlockError::bad_monero_proof("the tag doesn't commit to this block"));
}

TEST(CheckPowProof, NoProofIsTheNativeCheck) {
  BlockHeader h = regtest_header(0);
  ASSERT_TRUE(grind_nonce(h, regtest_params()).ok());
  FakeHasher hasher;
  EXPECT_EQ(check_pow_proof(h, PowProof::none(), 1, Hash256{}, {}, hasher, regtest_params()).value(), header_hash(h));
}

TEST(CachePowHasher, EngineFailuresBecomePowEngine) {
  PowEngines engines;
  // Stands in for a machine that can't be created, so the error path is reached without building
  // one. The KawPow engine is the real one and fails by itself for an epoch out of range.
  engines.randomx = [](const Hash256&) -> Result<RandomXVm, PowEngineError> {
    return Err{PowEngineError::randomx(RANDOMX_VM_CREATE_FAILED)};
  };
  engines.kawpow = [](std::uint64_t epoch) { return create_kawpow_context(epoch); };
  PowCache cache = new_pow_cache(1, 1, engines);
  CachePowHasher hasher(cache);
  EXPECT_EQ(hasher.randomx_vm(filled(1)).error(), BlockError::pow_engine("RandomX: the VM couldn't be created"));
  EXPECT_EQ(hasher.randomx_check(filled(1), {}, U256::max()).error().text(),
            "the proof-of-work engine failed: RandomX: the VM couldn't be created");
  EXPECT_EQ(hasher.kawpow_context(40'000).error(),
            BlockError::pow_engine("KawPow: epoch 40000 is past the last one the reference handles (32639)"));
}

TEST(CachePowHasher, RandomXCheckComparesLittleEndian) {
  // One real machine (about a second to build), kept by the cache between calls.
  PowCache cache = new_pow_cache(1, 1);
  CachePowHasher hasher(cache);
  const Hash256 seed = filled(0x42);
  const Bytes data = {1, 2, 3};
  ASSERT_TRUE(hasher.randomx_vm(seed).ok());
  RandomXVm* vm = cache.get_randomx_vm(seed).value();
  const Hash256 h = randomx_hash(*vm, data);
  // The hash itself becomes the target. Equality must pass and one less must fail, which fixes
  // both the byte order and the inclusive bound.
  const U256 le = U256::from_le(std::span<const std::uint8_t, 32>(h.bytes));
  EXPECT_EQ(hasher.randomx_check(seed, data, le).value(), h);
  EXPECT_EQ(hasher.randomx_check(seed, data, le - 1).error().kind, BlockError::Kind::InsufficientWork);
  EXPECT_EQ(cache.randomx_size(), 1u);
}

TEST(PushWindowBlock, AdvancesTheWindows) {
  PowWindows w;
  const Hash256 native = filled(0x6e);
  // Even heights go to algorithm 0 and odd ones to 1, 60 blocks each. The shared list of recent
  // algorithms keeps only 100 of the 120. The last block is height 119, so it belongs to algorithm
  // 1 and has time 1119.
  for (std::uint64_t h = 0; h < 120; ++h) {
    BlockHeader x = regtest_header(static_cast<std::uint8_t>(h % 2));
    x.time = 1000 + h;
    ASSERT_TRUE(push_window_block(w, x, h, native).ok());
  }
  EXPECT_EQ(w.height, 120u);
  EXPECT_EQ(w.recent_algos.size(), 100u);
  EXPECT_EQ(w.recent_algos.back(), 1);
  EXPECT_EQ(w.algos[0].entries.size(), 60u);
  EXPECT_EQ(w.algos[1].last_height, 119u);
  EXPECT_EQ(w.algos[1].entries.back(), (WindowEntry{1119, 0x207fffff, 1}));
  EXPECT_FALSE(w.algos[2].has_block);

  for (std::uint64_t h = 120; h < 250; ++h) {
    BlockHeader x = regtest_header(0);
    x.time = 1000 + h;
    ASSERT_TRUE(push_window_block(w, x, h, native).ok());
  }
  // 60 + 130 = 190 blocks of algorithm 0, of which the newest 101 are kept: heights 149 to 249, so
  // the front entry has time 1149.
  EXPECT_EQ(w.algos[0].entries.size(), 101u);
  EXPECT_EQ(w.algos[0].entries.front().time, 1149u);

  // RandomX with the native seed leaves the seeds alone; another seed is tracked.
  BlockHeader rx = regtest_header(2);
  rx.extra = native;
  ASSERT_TRUE(push_window_block(w, rx, 250, native).ok());
  EXPECT_TRUE(w.seeds.tracked.empty());
  rx.extra = filled(0x99);
  ASSERT_TRUE(push_window_block(w, rx, 251, native).ok());
  EXPECT_EQ(w.seeds.tracked, (std::vector<TrackedSeed>{{filled(0x99), 251, 251}}));
  // A second foreign seed just one block after the first is refused by the same spacing rule that
  // the Monero check applies.
  rx.extra = filled(0x98);
  EXPECT_EQ(push_window_block(w, rx, 252, native).error().kind, BlockError::Kind::SeedNotAllowed);

  BlockHeader bad = regtest_header(0);
  bad.algo = 7;
  EXPECT_EQ(push_window_block(w, bad, 253, native).error(), BlockError::bad_algo(7));
  // The algorithm byte is recorded before it is judged, so an error doesn't mean the windows are
  // as they were before the call.
  EXPECT_EQ(w.recent_algos.back(), 7);
}

}  // namespace
}  // namespace qmar
