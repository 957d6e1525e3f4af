// Crash safety, checked for real: a writer process adds blocks' worth of batches to a chain
// store in a loop and is killed with SIGKILL at random moments. After every kill the store
// must open as a chain, pass the loader's checks, and hold exactly the state after the
// last batch the writer saw written, or the one after it, never a mix of two.
//
// The writer is this test binary started again (fork and exec, so that it starts with
// none of the parent's threads), told by the environment what to do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "consensus/coin.h"
#include "node/chain/chain_load.h"
#include "node/chain/chain_open.h"
#include "node/chain/tests/chain_fixture.h"
#include "testing/temp_dir.h"
#include "testing/killed_writer.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using namespace test_chain;

constexpr const char* PATH_VARIABLE = "QMAR_CRASH_WRITER_PATH";
// Coins each batch creates (and the next one spends): about a full block's coin changes.
constexpr std::uint32_t COINS_PER_BLOCK = 3000;

const NetworkParams& params() { return regtest_params(); }

OutPoint coin_outpoint(std::uint64_t height, std::uint32_t n) {
  Encoder enc;
  enc.write_u64(height);
  return OutPoint{sha256(enc.bytes()), n};
}

Coin coin_at(std::uint64_t height, std::uint32_t n) {
  Coin coin;
  coin.output.amount = height * COINS_PER_BLOCK + n;
  coin.output.lock = test::filled_hash(static_cast<std::uint8_t>(height));
  coin.height = height;
  return coin;
}

// The batch of block `height` on top of the chain's tip: the block, its index entry, the
// spent coins of the block before, its own coins, the tip and the totals, all at once.
std::vector<StoreOp> block_batch(const Chain& chain, const Block& block, std::uint64_t height) {
  Hash256 id = block_id(block);
  IndexEntry entry = child_entry(*chain.entry(chain.tip_id()), block.header);
  std::vector<StoreOp> ops = {put_op(ColumnFamily::blocks, id_key(id), encode_block(block)),
                              put_op(ColumnFamily::index, id_key(id), index_entry_bytes(entry))};
  for (std::uint32_t n = 0; n < COINS_PER_BLOCK; ++n) {
    if (height > 1) ops.push_back(delete_op(ColumnFamily::utxo, outpoint_key(coin_outpoint(height - 1, n))));
    ops.push_back(put_op(ColumnFamily::utxo, outpoint_key(coin_outpoint(height, n)), encode_coin(coin_at(height, n))));
  }
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(id)));
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TOTALS), encode_totals(ChainTotals{height, 0})));
  return ops;
}

// The writer: runs until it is killed, telling the parent each height it has written.
TEST(CrashSafety, WriterProcess) {
  const char* path = std::getenv(PATH_VARIABLE);
  const std::optional<int> fd = test::killed_writer_report_fd();
  if (path == nullptr || !fd) GTEST_SKIP() << "only run by CrashSafety.KilledWriter";
  auto opened = open_chain(path, params());
  if (!opened.ok()) ::_exit(2);
  Chain& chain = opened->chain;
  Block tip = decode_exact(chain.store->store_get(ColumnFamily::blocks, id_key(chain.tip_id())).value().value(),
                           decode_block)
                  .value();
  while (true) {
    std::uint64_t height = chain.tip_height() + 1;
    Block block = child_block(tip, height);
    if (!chain.store->store_write(block_batch(chain, block, height)).ok()) ::_exit(3);
    Hash256 id = block_id(block);
    chain.index.insert_or_assign(id, child_entry(*chain.entry(chain.tip_id()), block.header));
    chain.active.push_back(id);
    tip = std::move(block);
    test::report_write(*fd, height);
  }
}

// The state the store holds must be that of exactly one height.
void expect_whole_state(const std::string& path, std::uint64_t acked) {
  auto opened = open_chain(path, params());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  const Chain& chain = opened->chain;
  const std::uint64_t h = chain.tip_height();
  EXPECT_TRUE(h == acked || h == acked + 1) << "height " << h << " after the writer saw " << acked;
  EXPECT_EQ(chain.totals.minted, h);
  auto coins = chain.store->store_iterate(ColumnFamily::utxo).value();
  ASSERT_EQ(coins.size(), h == 0 ? 0u : COINS_PER_BLOCK) << "at height " << h;
  std::map<Bytes, Bytes> expected;
  for (std::uint32_t n = 0; h > 0 && n < COINS_PER_BLOCK; ++n) {
    expected.emplace(outpoint_key(coin_outpoint(h, n)), encode_coin(coin_at(h, n)));
  }
  EXPECT_TRUE(std::equal(coins.begin(), coins.end(), expected.begin(), expected.end(),
                         [](const KeyValue& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
      << "the coins are not those of height " << h;
  EXPECT_EQ(chain.index.size(), h + 1);
}

TEST(CrashSafety, KilledWriter) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  std::mt19937_64 rng(std::random_device{}());
  std::uint64_t acked = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t start = acked;
    const test::KilledWriterRound writer =
        test::run_and_kill_writer("CrashSafety.WriterProcess", {{PATH_VARIABLE, path}}, 40'000, rng);
    ASSERT_TRUE(writer.started && writer.last > start) << "the writer wrote nothing";
    EXPECT_TRUE(writer.killed) << "the writer ended on its own";
    acked = writer.last;
    expect_whole_state(path, acked);
    if (std::getenv("QMAR_CRASH_VERBOSE")) {
      std::printf("round %d: writer saw %llu, store holds %llu\n", round, (unsigned long long)acked,
                  (unsigned long long)open_chain(path, params()).value().chain.tip_height());
    }
    // The next round goes on from what is stored.
    acked = open_chain(path, params()).value().chain.tip_height();
  }
}

}  // namespace
}  // namespace qmar::chain
