// qmar-chain-tool: regtest chains for the functional tests, written straight into a node's
// data folder, and digests of a stopped node's store to compare two nodes by.
//
//   qmar-chain-tool make DATADIR BLOCKS [--fork-at K]
//       mines BLOCKS blocks on genesis and stores them in DATADIR/chain (DATADIR is made
//       owner-only). Every chain made shares its blocks: block 111 pays a coin on and
//       deposits a stake, from a coinbase mature on regtest. With --fork-at K the chain
//       holds the first K of those blocks and then BLOCKS - K of its own (a minute later
//       each), a branch of its own from height K.
//   qmar-chain-tool digest DATADIR
//       prints "height H", "tip ID" and one line "COLUMN SHA256" per column of utxo,
//       stakes and delegation (SHA-256 over every key and value in key order).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/hash.h"
#include "consensus/block.h"
#include "node/chain/add_block.h"
#include "node/chain/chain_load.h"
#include "node/chain/chain_open.h"
#include "node/chain/chain_queries.h"
#include "node/chain/tip_choice.h"
#include "testing/chain/chain_fixture.h"

namespace qmar {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "qmar-chain-tool: %s\n", what.c_str());
  std::exit(1);
}

constexpr std::uint64_t STAKE_HEIGHT = 111;

// The shared blocks: the same on every run, since the fixture's keys and times are fixed.
void mine_to(test::ChainFixture& f, std::uint64_t height, std::uint64_t time_shift) {
  while (f.height() < height) {
    test::BlockContents contents;
    if (time_shift != 0) {
      const chain::IndexEntry* tip = f.chain().entry(f.chain().tip_id());
      contents.time = tip->header.time + 60 + time_shift;
    }
    if (f.height() + 1 == STAKE_HEIGHT && time_shift == 0) {
      // Coins mature on regtest (100 blocks), not only under the fixture's rule.
      std::vector<std::pair<OutPoint, Coin>> old;
      for (const auto& [op, coin] : f.spendable())
        if (coin.height + 100 <= f.height()) old.push_back({op, coin});
      if (old.size() < 5)
        fail("no mature coins for the stake block (" + std::to_string(f.spendable().size()) + " spendable, first " +
             (f.spendable().empty() ? std::string("none") : std::to_string(f.spendable()[0].second.output.amount)) + ")");
      const std::vector<std::pair<OutPoint, Coin>> stake_inputs(old.begin(), old.begin() + 4);
      contents.transactions.push_back(f.stake_deposit(stake_inputs, regtest_params().min_stake, 11, 21, 10'000));
      contents.transactions.push_back(f.pay(old[4].first, old[4].second, test::fixture_lock(5), 10'000));
    }
    const Block b = f.make_block(contents);
    auto added = f.add(b);
    if (!added.ok()) fail("mining: " + added.error().text());
  }
}

int make(const std::string& datadir, std::uint64_t blocks, std::uint64_t fork_at) {
  if (fork_at > blocks) fail("--fork-at above the chain's height");
  test::ChainFixture f(test::FixtureStore::memory);
  mine_to(f, fork_at == 0 ? blocks : fork_at, 0);
  if (fork_at != 0) mine_to(f, blocks, 1);
  if (::mkdir(datadir.c_str(), 0700) != 0 && errno != EEXIST) fail("creating " + datadir);
  (void)::chmod(datadir.c_str(), 0700);
  auto made = chain::create_chain(datadir + "/chain", regtest_params());
  if (!made.ok()) fail("creating the chain: " + made.error().text());
  chain::Chain c = std::move(made).value();
  const chain::Chain& from = f.chain();
  for (std::uint64_t h = 1; h <= from.tip_height(); ++h) {
    auto block = chain::read_block(from, from.active[h]);
    if (!block.ok() || !*block) fail("reading a mined block");
    auto added = chain::add_block(c, **block, static_cast<std::uint64_t>(std::time(nullptr)), [](chain::Chain& ch, const Hash256& id) {
      return chain::choose_and_commit_tip(ch, id);
    });
    if (!added.ok()) fail("storing block " + std::to_string(h) + ": " + added.error().text());
  }
  std::printf("height %llu\ntip %s\n", static_cast<unsigned long long>(c.tip_height()),
              format_hash_hex(c.tip_id()).c_str());
  return 0;
}

int digest(const std::string& datadir) {
  auto opened = chain::open_chain(datadir + "/chain", regtest_params());
  if (!opened.ok()) fail("opening the chain: " + opened.error().text());
  const chain::Chain& c = opened->chain;
  std::printf("height %llu\ntip %s\n", static_cast<unsigned long long>(c.tip_height()),
              format_hash_hex(c.tip_id()).c_str());
  for (chain::ColumnFamily column :
       {chain::ColumnFamily::utxo, chain::ColumnFamily::stakes, chain::ColumnFamily::delegation}) {
    auto items = c.store->store_iterate(column);
    if (!items.ok()) fail("reading a column");
    Bytes all;
    for (const auto& kv : *items) {
      for (const Bytes* part : {&kv.first, &kv.second}) {
        const std::uint32_t n = static_cast<std::uint32_t>(part->size());
        for (int i = 0; i < 4; ++i) all.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        all.insert(all.end(), part->begin(), part->end());
      }
    }
    std::printf("%s %s %zu\n", std::string(chain::column_name(column)).c_str(), format_hash_hex(sha256(all)).c_str(),
                items->size());
  }
  return 0;
}

}  // namespace
}  // namespace qmar

int main(int argc, char** argv) {
  using namespace qmar;
  if (argc >= 4 && std::strcmp(argv[1], "make") == 0) {
    std::uint64_t fork_at = 0;
    if (argc == 6 && std::strcmp(argv[4], "--fork-at") == 0) fork_at = std::strtoull(argv[5], nullptr, 10);
    else if (argc != 4) fail("usage: make DATADIR BLOCKS [--fork-at K]");
    return make(argv[2], std::strtoull(argv[3], nullptr, 10), fork_at);
  }
  if (argc == 3 && std::strcmp(argv[1], "digest") == 0) return digest(argv[2]);
  fail("usage: make DATADIR BLOCKS [--fork-at K] | digest DATADIR");
}
