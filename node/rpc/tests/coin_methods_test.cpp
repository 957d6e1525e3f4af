// When a coin counts as spendable: the transaction rules' maturity and, for an unbonding
// output, the pool's own unlock rule as well; and an owner's coins read without holding up
// block intake, answering for the tip they were read at.
#include "node/rpc/coin_methods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/address.h"
#include "common/amount.h"
#include "node/chain/block_state.h"
#include "node/chain/finality_cache.h"
#include "node/chain/store_keys.h"
#include "node/net/block_intake.h"
#include "node/net/node.h"
#include "node/rpc/dispatch.h"
#include "testing/chain/chain_fixture.h"
#include "testing/chain/forwarding_store.h"
#include "testing/test_util.h"

namespace qmar::rpc {
namespace {

Coin coin(OutputKind kind, std::uint64_t height, bool coinbase = false) {
  Coin c;
  c.output.kind = std::move(kind);
  c.output.amount = 5;
  c.height = height;
  c.coinbase = coinbase;
  return c;
}

TEST(CoinSpendable, MaturityAndTheUnlockRule) {
  const NetworkParams& params = regtest_params();
  ASSERT_EQ(params.coinbase_maturity, 100u);
  ASSERT_EQ(params.unlock_delay_blocks, 31u);
  struct Case {
    const char* what;
    Coin c;
    std::uint64_t tip;
    bool unlock_finished;
    bool spendable;
  };
  const Case cases[] = {
      {"coinbase at depth 99", coin(OutputKind::pay(), 10, true), 108, true, false},
      {"coinbase at depth 100", coin(OutputKind::pay(), 10, true), 109, true, true},
      {"plain pay in the tip", coin(OutputKind::pay(), 50, false), 50, true, true},
      {"stake", coin(OutputKind::stake_of({}), 1, false), 1000, true, false},
      {"unbonding below the delay", coin(OutputKind::unbonding(), 10, false), 39, true, false},
      {"unbonding at the delay", coin(OutputKind::unbonding(), 10, false), 40, true, true},
      // Old enough by depth, but the finality state still holds it: the pool would refuse it.
      {"unbonding held by the finality state", coin(OutputKind::unbonding(), 10, false), 5000, false, false},
      {"data", coin(OutputKind::data({1}), 1, false), 1000, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coin_spendable(params, c.tip, c.c, c.unlock_finished), c.spendable) << c.what;
}

TEST(CoinDepth, TipBlockIsDepthOne) {
  EXPECT_EQ(coin_depth(7, coin(OutputKind::pay(), 7)), 1u);
  EXPECT_EQ(coin_depth(7, coin(OutputKind::pay(), 0)), 8u);
  EXPECT_EQ(coin_depth(7, coin(OutputKind::pay(), 9)), 0u);
}

// Where a scan stands: stopped at its first record once armed, until let go.
struct ScanGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool stopped = false;
  bool go = false;
};

constexpr auto DEADLINE = std::chrono::seconds(30);

// Views whose scan, when the gate is armed, stops at its first record and waits there
// (up to the deadline, so that a fault cannot hang the test) for the test to let it go.
class GatedView final : public chain::StoreView {
 public:
  GatedView(std::shared_ptr<const chain::StoreView> inner, std::shared_ptr<ScanGate> gate)
      : m_inner(std::move(inner)), m_gate(std::move(gate)) {}
  Result<void, chain::StoreError> view_scan(chain::ColumnFamily column, const chain::ScanVisitor& visit) const override {
    bool first = true;
    return m_inner->view_scan(column, [&](ByteSpan key, ByteSpan value) {
      if (first) {
        first = false;
        std::unique_lock lock(m_gate->mutex);
        if (m_gate->armed) {
          m_gate->armed = false;
          m_gate->stopped = true;
          m_gate->changed.notify_all();
          m_gate->changed.wait_for(lock, DEADLINE, [&] { return m_gate->go; });
        }
      }
      return visit(key, value);
    });
  }

 private:
  std::shared_ptr<const chain::StoreView> m_inner;
  std::shared_ptr<ScanGate> m_gate;
};

class GatedStore final : public test::ForwardingStore {
 public:
  GatedStore(std::unique_ptr<chain::ChainStore> inner, std::shared_ptr<ScanGate> gate)
      : ForwardingStore(std::move(inner)), m_gate(std::move(gate)) {}
  std::shared_ptr<const chain::StoreView> store_view() const override {
    return std::make_shared<GatedView>(m_inner->store_view(), m_gate);
  }

 private:
  std::shared_ptr<ScanGate> m_gate;
};

// While a balance or a coin listing is stopped in the middle of its scan, the node takes in
// a block that pays the same owner: the chain lock is not held for the scan, on either
// store. The answer is
// the one of the tip it started at, and the next call sees the new block's coin.
TEST(OwnerQueries, ABlockIsTakenInWhileAnOwnersCoinsAreScanned) {
  for (const auto store : {test::FixtureStore::rocksdb, test::FixtureStore::memory})
  for (const char* method : {"getbalance", "listunspent"}) {
    SCOPED_TRACE(std::string(method) + (store == test::FixtureStore::memory ? " on the memory store" : ""));
    test::ChainFixture f(store);
    f.mine_many(3);
    const Block next = f.make_block();
    auto gate = std::make_shared<ScanGate>();
    chain::Chain& c = f.chain();
    c.store = std::make_unique<GatedStore>(std::move(c.store), gate);
    StaticKeypair identity;
    identity.public_key[0] = 0xAB;
    const std::shared_ptr<Node> node = new_node(std::move(c), identity).value();
    const std::string address = encode_address(node->params.address_prefix, test::fixture_lock(1)).value();
    const Params params = parse_json("[\"" + address + "\"]")->get<Params>();

    const CallResult before = dispatch_rpc_method(node, method, params);
    ASSERT_TRUE(before.ok()) << before.error().message;
    const auto coins = [](const Json& answer) {
      return answer.is_array() ? answer.size() : answer["coins"].get<std::size_t>();
    };
    ASSERT_GT(coins(*before), 0u) << before->dump();

    {
      std::lock_guard lock(gate->mutex);
      gate->armed = true;
    }
    CallResult during = Err{RpcError{"not answered", -1}};
    std::thread rpc([&] { during = dispatch_rpc_method(node, method, params); });
    bool stopped = false;
    {
      std::unique_lock lock(gate->mutex);
      stopped = gate->changed.wait_for(lock, DEADLINE, [&] { return gate->stopped; });
    }
    std::mutex intake_mutex;
    std::condition_variable intake_done;
    bool taken = false;
    Result<chain::AddBlockOutcome, chain::ChainError> accepted = Err{chain::ChainError::orphan()};
    std::thread intake([&] {
      auto outcome = accept_block(*node, next, std::nullopt);
      std::lock_guard lock(intake_mutex);
      accepted = std::move(outcome);
      taken = true;
      intake_done.notify_all();
    });
    bool taken_in_time = false;
    if (stopped) {
      std::unique_lock lock(intake_mutex);
      taken_in_time = intake_done.wait_for(lock, DEADLINE, [&] { return taken; });
    }
    {
      std::lock_guard lock(gate->mutex);
      gate->go = true;
      gate->changed.notify_all();
    }
    rpc.join();
    intake.join();
    ASSERT_TRUE(stopped) << "the scan never started";
    EXPECT_TRUE(taken_in_time) << "block intake waited for the scan to end";
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    EXPECT_EQ(accepted->kind, chain::AddBlockOutcome::Kind::TipChanged);
    ASSERT_TRUE(during.ok()) << during.error().message;
    EXPECT_EQ(*during, *before);
    const CallResult after = dispatch_rpc_method(node, method, params);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(coins(*after), coins(*before) + 1) << after->dump();
  }
}

// An unbonding coin old enough by depth: spendable while the tip's finality state lets it
// out, unlocking while the state still holds it. The state is read only for such a coin,
// after the scan, for the tip the scan was taken at.
TEST(OwnerQueries, AnUnbondingCoinFollowsTheTipsFinalityState) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "let out");
    test::ChainFixture f(test::FixtureStore::memory);
    f.mine_many(f.params().unlock_delay_blocks + 3);
    chain::Chain& c = f.chain();
    const OutPoint unbonding_op{test::filled_hash(0x77), 0};
    const Coin unbonding{TxOutput{5 * COIN, test::fixture_lock(1), OutputKind::unbonding()}, 1, false};
    ASSERT_TRUE(c.store->store_write({chain::put_op(chain::ColumnFamily::utxo, chain::outpoint_key(unbonding_op),
                                                    encode_coin(unbonding))})
                    .ok());
    if (held) {
      auto record = chain::finality_state_at(c, c.tip_id(), chain::PendingBlockData{});
      ASSERT_TRUE(record.ok()) << record.error().text();
      auto copy = std::make_shared<StoredFinalityRecord>(**record);
      UnbondingEntry e;
      e.outpoint = unbonding_op;
      e.amount = 5 * COIN;
      copy->state.unbonding.insert(unbonding_op, e);  // withdrawable at no epoch yet
      chain::finality_cache_insert(c.state_cache, c.tip_id(), copy);
    }
    StaticKeypair identity;
    identity.public_key[0] = 0xAB;
    const std::shared_ptr<Node> node = new_node(std::move(c), identity).value();
    const std::string address = encode_address(node->params.address_prefix, test::fixture_lock(1)).value();
    const Params params = parse_json("[\"" + address + "\"]")->get<Params>();

    const CallResult balance = dispatch_rpc_method(node, "getbalance", params);
    ASSERT_TRUE(balance.ok()) << balance.error().message;
    EXPECT_EQ((*balance)["unlocking_units"], held ? 5 * COIN : 0);
    const CallResult list = dispatch_rpc_method(node, "listunspent", params);
    ASSERT_TRUE(list.ok()) << list.error().message;
    std::size_t found = 0;
    for (const Json& u : *list) {
      if (u["kind"] != "unbonding") continue;
      ++found;
      EXPECT_EQ(u["spendable"], !held);
    }
    EXPECT_EQ(found, 1u);
    std::uint64_t spendable = 0;
    for (const Json& u : *list)
      if (u["spendable"] == true) spendable += u["amount_units"].get<std::uint64_t>();
    EXPECT_EQ((*balance)["spendable_units"], spendable);
  }
}

}  // namespace
}  // namespace qmar::rpc
