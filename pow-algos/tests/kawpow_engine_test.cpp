#include "pow-algos/kawpow_engine.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "pow-algos/pow_cache.h"
#include "pow-algos/tests/fake_kawpow.h"
#include "pow-algos/tests/kawpow_vectors.h"

namespace qmar {
namespace {

using test::FakeKawPowVerifier;

const Hash256 kHeader = sha256(as_bytes("header"));

TEST(KawPowEngine, EpochBounds) {
  FakeKawPowVerifier v;
  auto last = create_kawpow_context(v, 32639);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->epoch(), 32639u);

  auto past = create_kawpow_context(v, 32640);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), PowEngineError::kawpow_epoch(32640));
  EXPECT_EQ(past.error().text(),
            "KawPow: epoch 32640 is past the last one the reference handles (32639)");
  // The verifier is never asked for an epoch it cannot represent.
  EXPECT_EQ(v.builds, 1);
}

TEST(KawPowEngine, AllocationFailure) {
  FakeKawPowVerifier v;
  v.failing_epochs.insert(3);
  auto r = create_kawpow_context(v, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "KawPow: the epoch 3 context couldn't be allocated");
}

TEST(KawPowEngine, HashChecksTheContextEpochFirst) {
  FakeKawPowVerifier v;
  auto ctx = create_kawpow_context(v, 1);
  ASSERT_TRUE(ctx.ok());
  auto early = kawpow_hash(*ctx, 7499, kHeader, 9);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), PowEngineError::kawpow_wrong_epoch(7499, 1));
  EXPECT_EQ(early.error().text(), "KawPow: height 7499 isn't in epoch 1");
  EXPECT_EQ(kawpow_hash(*ctx, 15000, kHeader, 9).error(), PowEngineError::kawpow_wrong_epoch(15000, 1));

  auto first = kawpow_hash(*ctx, 7500, kHeader, 9);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(v.last_full_epoch, 1);
  // The full hash's final hash is the final-only hash of its mix.
  auto again = kawpow_final_hash(v, 7500, kHeader, first->mix, 9);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, first->final_hash);

  // A height of 2^31 is out of the epoch of epoch-0 contexts, so the epoch test speaks first;
  // with a context of its own epoch the height bound speaks.
  auto ctx0 = create_kawpow_context(v, 0);
  ASSERT_TRUE(ctx0.ok());
  EXPECT_EQ(kawpow_hash(*ctx0, KAWPOW_HEIGHT_LIMIT, kHeader, 0).error().kind,
            PowEngineError::Kind::KawPowWrongEpoch);
  KawPowContext far(KAWPOW_HEIGHT_LIMIT / KAWPOW_BLOCKS_PER_EPOCH, v,
                    std::make_unique<test::FakeKawPowContext>(0));
  EXPECT_EQ(kawpow_hash(far, KAWPOW_HEIGHT_LIMIT, kHeader, 0).error(),
            PowEngineError::kawpow_height(KAWPOW_HEIGHT_LIMIT));
}

TEST(KawPowEngine, FinalHashHeightBound) {
  FakeKawPowVerifier v;
  EXPECT_TRUE(kawpow_final_hash(v, KAWPOW_HEIGHT_LIMIT - 1, kHeader, kHeader, 1).ok());
  auto r = kawpow_final_hash(v, KAWPOW_HEIGHT_LIMIT, kHeader, kHeader, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "KawPow: height 2147483648 is beyond the reference's block numbers (2^31)");
}

TEST(PowEngineError, Texts) {
  struct Case {
    PowEngineError e;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {PowEngineError::randomx(RANDOMX_CACHE_ALLOC_FAILED), "RandomX: the cache couldn't be allocated",
       "RandomX(\"the cache couldn't be allocated\")"},
      {PowEngineError::randomx(RANDOMX_VM_CREATE_FAILED), "RandomX: the VM couldn't be created",
       "RandomX(\"the VM couldn't be created\")"},
      {PowEngineError::kawpow_height(5), "KawPow: height 5 is beyond the reference's block numbers (2^31)",
       "KawPowHeight(5)"},
      {PowEngineError::kawpow_alloc(7), "KawPow: the epoch 7 context couldn't be allocated",
       "KawPowAlloc(7)"},
      {PowEngineError::kawpow_epoch(40000),
       "KawPow: epoch 40000 is past the last one the reference handles (32639)", "KawPowEpoch(40000)"},
      {PowEngineError::kawpow_wrong_epoch(10, 2), "KawPow: height 10 isn't in epoch 2",
       "KawPowWrongEpoch { height: 10, epoch: 2 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

// The published outputs through the wrappers and a cache over the real engines, as block
// checks reach the verifier: the context comes from the cache by epoch, the hash from
// kawpow_hash.
TEST(KawPowEngine, PublishedVectorsThroughTheCache) {
  const std::vector<test::KawPowVector> vectors = test::load_kawpow_vectors();
  ASSERT_FALSE(vectors.empty());
  std::vector<std::uint64_t> builds;
  PowEngines engines = pow_engines();
  engines.kawpow = [&builds](std::uint64_t epoch) {
    builds.push_back(epoch);
    return create_kawpow_context(epoch);
  };
  PowCache cache = new_pow_cache(1, 2, std::move(engines));
  std::set<std::uint64_t> epochs;
  for (const test::KawPowVector& v : vectors) {
    SCOPED_TRACE(v.height);
    const std::uint64_t height = static_cast<std::uint64_t>(v.height);
    EXPECT_EQ(kawpow_final_hash(height, v.header_hash, v.mix, v.nonce).value(), v.final_hash);
    epochs.insert(height / KAWPOW_BLOCKS_PER_EPOCH);
    auto ctx = cache.get_kawpow_context(height / KAWPOW_BLOCKS_PER_EPOCH);
    ASSERT_TRUE(ctx.ok()) << ctx.error().text();
    auto hashes = kawpow_hash(**ctx, height, v.header_hash, v.nonce);
    ASSERT_TRUE(hashes.ok()) << hashes.error().text();
    EXPECT_EQ(hashes->mix, v.mix);
    EXPECT_EQ(hashes->final_hash, v.final_hash);
  }

  // The epoch's first and last blocks hash with the context already built for it: an epoch's
  // light cache is built once, not per block.
  const test::KawPowVector& v = vectors.front();
  const std::uint64_t epoch = static_cast<std::uint64_t>(v.height) / KAWPOW_BLOCKS_PER_EPOCH;
  KawPowContext* held = cache.get_kawpow_context(epoch).value();
  for (std::uint64_t height : {epoch * KAWPOW_BLOCKS_PER_EPOCH, (epoch + 1) * KAWPOW_BLOCKS_PER_EPOCH - 1}) {
    KawPowContext* ctx = cache.get_kawpow_context(height / KAWPOW_BLOCKS_PER_EPOCH).value();
    EXPECT_EQ(ctx, held) << height;
    const KawPowHashes h = kawpow_hash(*ctx, height, v.header_hash, v.nonce).value();
    EXPECT_EQ(kawpow_final_hash(height, v.header_hash, h.mix, v.nonce).value(), h.final_hash);
  }
  EXPECT_EQ(builds, std::vector<std::uint64_t>(epochs.begin(), epochs.end()));
}

}  // namespace
}  // namespace qmar
