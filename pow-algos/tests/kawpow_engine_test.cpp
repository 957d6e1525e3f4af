#include "pow-algos/kawpow_engine.h"

#include <gtest/gtest.h>

#include "pow-algos/tests/fake_kawpow.h"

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
    EXPECT_EQ(display_pow_engine_error(c.e), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// A published KawPow vector (testdata/kawpow-vectors.tsv, height 49) through the wrappers
// and the reference verifier.
TEST(KawPowEngine, ReferenceVerifierThroughTheWrappers) {
  const Hash256 header = *parse_hash_hex("63155f732f2bf556967f906155b510c917e48e99685ead76ea83f4eca03ab12b");
  const Hash256 mix = *parse_hash_hex("62f6b49f39092b76fc04bb8db1e435fa5c3182a15f3c179ae7353a073c752c11");
  const Hash256 final_hash = *parse_hash_hex("c3a419fc1e295899c0e0e596b1e9c7b609df96802b4b46157d07a632b8043979");
  const std::uint64_t nonce = 0x7073c07;
  EXPECT_EQ(kawpow_final_hash(49, header, mix, nonce).value(), final_hash);
  auto ctx = create_kawpow_context(0);
  ASSERT_TRUE(ctx.ok());
  auto hashes = kawpow_hash(*ctx, 49, header, nonce);
  ASSERT_TRUE(hashes.ok());
  EXPECT_EQ(hashes->mix, mix);
  EXPECT_EQ(hashes->final_hash, final_hash);
}

}  // namespace
}  // namespace qmar
