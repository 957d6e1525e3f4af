#include "pow-algos/kawpow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/keccak.h"
#include "pow-algos/internal/kawpow_internal.h"
#include "pow-algos/tests/kawpow_vectors.h"

namespace qmar {
namespace {

using test::KawPowVector;
using test::load_kawpow_vectors;

Hash256 H(const std::string& hex) {
  auto h = parse_hash_hex(hex);
  EXPECT_TRUE(h.has_value()) << hex;
  return h.value_or(Hash256{});
}

// Contexts are costly to build; each test binary builds an epoch's context at most once.
const KawPowLightContext& context_for(std::int32_t epoch) {
  static std::map<std::int32_t, std::unique_ptr<KawPowLightContext>> contexts;
  auto& slot = contexts[epoch];
  if (!slot) slot = build_kawpow_light_context(epoch);
  if (!slot) std::abort();
  return *slot;
}

TEST(KawPow, EpochSizes) {
  struct Case {
    std::int32_t epoch, light_items, full_items;
  };
  const Case cases[] = {
      {0, 262139, 8388593},
      {1, 264179, 8454143},
      {32639, 67106813, 2147418083},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    EXPECT_EQ(kawpow_light_cache_items(c.epoch), c.light_items);
    EXPECT_EQ(kawpow_full_dataset_items(c.epoch), c.full_items);
  }
  EXPECT_EQ(std::int64_t{kawpow_light_cache_items(0)} * 64, 16776896);
  // No counts for epochs out of range, rather than counts that wrapped around.
  EXPECT_EQ(kawpow_light_cache_items(KAWPOW_MAX_EPOCH + 1), 0);
  EXPECT_EQ(kawpow_full_dataset_items(-1), 0);
}

TEST(KawPow, EpochSeedIsRepeatedKeccak256OfZeros) {
  EXPECT_EQ(kawpow_internal::epoch_seed(0), Hash256{});
  // Keccak-256 of 32 zero bytes.
  EXPECT_EQ(kawpow_internal::epoch_seed(1),
            H("290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563"));
  EXPECT_EQ(kawpow_internal::epoch_seed(2), keccak256(kawpow_internal::epoch_seed(1).span()));
}

TEST(KawPow, ContextOnlyForEpochsInRange) {
  EXPECT_EQ(build_kawpow_light_context(-1), nullptr);
  EXPECT_EQ(build_kawpow_light_context(KAWPOW_MAX_EPOCH + 1), nullptr);
}

TEST(KawPow, FinalHashFromPublishedMix) {
  const std::vector<KawPowVector> vectors = load_kawpow_vectors();
  ASSERT_FALSE(vectors.empty());
  for (const KawPowVector& v : vectors) {
    SCOPED_TRACE(v.height);
    EXPECT_EQ(kawpow_hash_final_only(v.height, v.header_hash, v.mix, v.nonce), v.final_hash);
  }
  // Any other mix or nonce gives another final hash.
  const KawPowVector& v = vectors.front();
  Hash256 other_mix = v.mix;
  other_mix.bytes[31] ^= 1;
  EXPECT_NE(kawpow_hash_final_only(v.height, v.header_hash, other_mix, v.nonce), v.final_hash);
  EXPECT_NE(kawpow_hash_final_only(v.height, v.header_hash, v.mix, v.nonce ^ (1ULL << 32)),
            v.final_hash);
}

TEST(KawPow, FullHashMatchesPublishedVectors) {
  const std::vector<KawPowVector> vectors = load_kawpow_vectors();
  ASSERT_FALSE(vectors.empty());
  for (const KawPowVector& v : vectors) {
    SCOPED_TRACE(v.height);
    const KawPowLightContext& ctx = context_for(v.height / KAWPOW_EPOCH_LENGTH);
    const KawPowHashes got = kawpow_hash_full(ctx, v.height, v.header_hash, v.nonce);
    EXPECT_EQ(got.mix, v.mix);
    EXPECT_EQ(got.final_hash, v.final_hash);
    EXPECT_EQ(kawpow_hash_final_only(v.height, v.header_hash, got.mix, v.nonce), got.final_hash);
  }
}

TEST(KawPow, ContextHoldsEpochCountsAndFirstDatasetItems) {
  const KawPowLightContext& ctx = context_for(0);
  EXPECT_EQ(ctx.epoch(), 0);
  EXPECT_EQ(ctx.light_cache_items(), 262139);
  EXPECT_EQ(ctx.full_dataset_items(), 8388593);
  // The L1 table is the 512-bit items 0 .. 255 one after the other, each computed on its own
  // by the plain definition; the interleaved 2048-bit items must agree with it too.
  for (std::uint32_t x = 0; x < 256; ++x) {
    std::uint32_t item[16];
    kawpow_internal::dataset_item_512(ctx, x, item);
    ASSERT_EQ(std::memcmp(item, ctx.l1_table() + x * 16, 64), 0) << x;
  }
  const std::uint32_t far = static_cast<std::uint32_t>(ctx.full_dataset_items()) / 2 - 1;
  std::uint32_t wide[64];
  kawpow_internal::dataset_item_2048(ctx, far, wide);
  for (std::uint32_t k = 0; k < 4; ++k) {
    std::uint32_t item[16];
    kawpow_internal::dataset_item_512(ctx, far * 4 + k, item);
    EXPECT_EQ(std::memcmp(item, wide + k * 16, 64), 0) << k;
  }
}

TEST(KawPow, PeriodProgramLastsThreeBlocks) {
  using kawpow_internal::period_program;
  EXPECT_EQ(period_program(0), period_program(0));
  EXPECT_NE(period_program(0), period_program(1));
  EXPECT_NE(period_program(1), period_program(std::uint64_t{1} << 32));

  // Through the hash: heights 0, 1 and 2 give the same result, height 3 another.
  const KawPowLightContext& ctx = context_for(0);
  const Hash256 header = H("63155f732f2bf556967f906155b510c917e48e99685ead76ea83f4eca03ab12b");
  const std::uint64_t nonce = 0x7073c07;
  const KawPowHashes at0 = kawpow_hash_full(ctx, 0, header, nonce);
  for (std::int32_t h : {1, 2}) {
    const KawPowHashes got = kawpow_hash_full(ctx, h, header, nonce);
    EXPECT_EQ(got.mix, at0.mix) << h;
    EXPECT_EQ(got.final_hash, at0.final_hash) << h;
  }
  const KawPowHashes at3 = kawpow_hash_full(ctx, 3, header, nonce);
  EXPECT_NE(at3.mix, at0.mix);
  // The final hash of a full hash is the final-only hash of its mix, in either period.
  for (const KawPowHashes& got : {at0, at3})
    EXPECT_EQ(kawpow_hash_final_only(0, header, got.mix, nonce), got.final_hash);
}

}  // namespace
}  // namespace qmar
