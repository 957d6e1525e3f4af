// The fuzz corpora's full-size seeds are what their builders make, pass the checks their
// targets run, and sit at the size limits, so fuzzing starts where the limits bite. To write
// them after a codec change: QMAR_WRITE_SEEDS=1 ctest -R Seeds
#include <gtest/gtest.h>

#include "common/uint256.h"
#include "consensus/pow_check.h"
#include "consensus/tests/full_size_fixtures.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

const char* const REGENERATE = "out of date: QMAR_WRITE_SEEDS=1 ctest -R Seeds writes it";

TEST(FullSizeSeeds, TransactionPassesEveryCheckAtTheSizeLimit) {
  Bytes bytes = encode_tx(test::full_size_transaction());
  for (const char* target : {"transaction_decode", "transaction_check"}) {
    EXPECT_EQ(test::checked_in_seed(std::string("consensus/fuzz/corpus/") + target + "/full-size", bytes), bytes)
        << target << ": " << REGENERATE;
  }
  auto tx = decode_exact(bytes, decode_tx);
  ASSERT_TRUE(tx.ok());
  EXPECT_GT(bytes.size(), MAX_TX_SIZE - 100);
  EXPECT_LE(bytes.size(), MAX_TX_SIZE);
  ASSERT_TRUE(check_transaction(*tx).ok());
  CoinView view;
  for (const TxInput& in : tx->inputs) {
    Coin coin;
    coin.output.amount = 50 * COIN;
    coin.output.lock = lock_hash(in.witness);
    coin.height = 1;
    insert_coin(view, in.prevout, coin);
  }
  auto fee = check_transaction_against_coins(*tx, view, 1000, regtest_params());
  ASSERT_TRUE(fee.ok()) << fee.error().text();
}

TEST(FullSizeSeeds, BlockPassesItsContentsCheckAtTheSizeLimit) {
  Block block = test::full_size_block();
  Bytes bytes = encode_block(block);
  for (const char* target : {"block_decode", "block_check"}) {
    EXPECT_EQ(test::checked_in_seed(std::string("consensus/fuzz/corpus/") + target + "/full-size", bytes), bytes)
        << target << ": " << REGENERATE;
  }
  EXPECT_GT(block_size_without_proof(block), MAX_BLOCK_SIZE - 1000);
  auto r = check_block_contents(block, Hash256{});
  EXPECT_TRUE(r.ok()) << r.error().text();
}

TEST(FullSizeSeeds, ProofsPassTheirChecksAtTheSizeLimit) {
  MergedMiningProof merged = test::full_size_merged_mining_proof();
  Encoder e;
  encode_merged_mining_proof(merged, e);
  EXPECT_EQ(test::checked_in_seed("consensus/fuzz/corpus/merged_mining_proof/full-size", e.bytes()), e.bytes()) << REGENERATE;
  EXPECT_GT(merged_mining_proof_size(merged), MAX_POW_PROOF_SIZE - 100);
  auto m = check_merged_mining_proof(merged, test::AuxBuilder{}.block_hash, MERGED_MINING_CHAIN_ID, 0,
                                     U256::max());
  EXPECT_TRUE(m.ok()) << m.error().text();

  MoneroProof monero = test::full_size_monero_proof();
  Encoder f;
  encode_monero_proof(monero, f);
  EXPECT_EQ(test::checked_in_seed("consensus/fuzz/corpus/monero_proof/full-size", f.bytes()), f.bytes()) << REGENERATE;
  EXPECT_GT(monero.miner_tx.size(), MAX_MINER_TX - 100);
  test::MoneroBuilder b;
  auto x = check_monero_proof(monero, b.block_hash, b.chain_id);
  EXPECT_TRUE(x.ok()) << x.error().text();
}

// The header_check corpus's seeds: native sha256d and Scrypt headers that pass check_header
// in the context the target builds from the bytes after the header (height, now offset,
// flags, then an algorithm and a time step per recent block), so fuzzing starts past every
// check.
TEST(FullSizeSeeds, HeaderCheckSeedsPass) {
  struct Seed {
    const char* name;
    std::uint8_t algo;
  };
  for (const Seed& seed : {Seed{"sha256d", 0}, Seed{"scrypt", 1}}) {
    SCOPED_TRACE(seed.name);
    const NetworkParams& params = regtest_params();
    BlockHeader h;
    h.version = 5;
    h.parent = test::filled(0x01);
    h.merkle_root = test::filled(0x02);
    h.time = 1'800'000'000;
    h.bits = params.pow_limit_bits[seed.algo];
    h.algo = seed.algo;
    const std::uint32_t height = 20;
    const std::uint8_t step = 70;  // 560 s between recent blocks

    HeaderCheckContext ctx;
    ctx.windows.height = height;
    std::uint64_t t = h.time - 11 * 600;
    for (std::size_t i = 0; i < MEDIAN_TIME_WINDOW; ++i) {
      t += step * 8;
      WindowEntry e{t, params.pow_limit_bits[seed.algo], seed.algo};
      ctx.recent.push_back(e);
      ctx.windows.recent_algos.push_back(seed.algo);
      AlgoWindow& w = ctx.windows.algos[seed.algo];
      w.has_block = true;
      w.last_height = height - 1;
      w.entries.push_back(e);
    }
    // Grind the nonce until the algorithm's own hash meets the bits.
    struct NoHasher : PowHasher {
      Status<BlockError> randomx_vm(const Hash256&) override { return Err{BlockError::pow_engine("none")}; }
      Result<const KawPowContext*, BlockError> kawpow_context(std::uint64_t) override {
        return Err{BlockError::pow_engine("none")};
      }
      Result<Hash256, BlockError> randomx_check(const Hash256&, ByteSpan, const U256&) override {
        return Err{BlockError::pow_engine("none")};
      }
    } hasher;
    Result<Hash256, BlockError> passed = Err{BlockError::pow_engine("not tried")};
    for (h.nonce = 0; h.nonce < 10'000; ++h.nonce) {
      passed = check_header(h, PowProof::none(), h.parent, ctx, h.time, hasher, params);
      if (passed.ok() || passed.error().kind != BlockError::Kind::InsufficientWork) break;
    }
    ASSERT_TRUE(passed.ok()) << passed.error().text();

    Encoder e;
    encode_header_with_proof(HeaderWithProof{h, PowProof::none()}, e);
    for (int i = 0; i < 4; ++i) e.write_u8(static_cast<std::uint8_t>(height >> (8 * i)));
    const std::uint32_t offset = 1u << 19;  // now = the header's time
    for (int i = 0; i < 3; ++i) e.write_u8(static_cast<std::uint8_t>(offset >> (8 * i)));
    e.write_u8(1);  // the parent is the header's own
    for (std::size_t i = 0; i < MEDIAN_TIME_WINDOW; ++i) {
      e.write_u8(seed.algo);
      e.write_u8(step);
    }
    EXPECT_EQ(test::checked_in_seed(std::string("consensus/fuzz/corpus/header_check/") + seed.name, e.bytes()),
              e.bytes())
        << REGENERATE;
  }
}

}  // namespace
}  // namespace qmar
