// The fuzz corpora's full-size seeds are what their builders make, pass the checks their
// targets run, and sit at the size limits, so fuzzing starts where the limits bite. To write
// them after a codec change: QMAR_WRITE_SEEDS=1 ctest -R FullSizeSeeds
#include <gtest/gtest.h>

#include "common/uint256.h"
#include "consensus/tests/full_size_fixtures.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

const char* const REGENERATE = "out of date: QMAR_WRITE_SEEDS=1 ctest -R FullSizeSeeds writes it";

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

}  // namespace
}  // namespace qmar
