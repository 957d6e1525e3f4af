// The pool over real regtest chains: admission and its refusals, the fee floor, conflicts,
// eviction at the byte limit, the three-attempt check, and the upkeep after tip changes.
#include "node/mempool/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>

#include "consensus/tx_check.h"
#include "node/chain/chain_queries.h"
#include "node/chain/signature_pool.h"
#include "testing/chain/chain_fixture.h"
#include "testing/chain/forwarding_store.h"

namespace qmar::mempool {
namespace {

using test::ChainFixture;

constexpr std::uint8_t WALLET = 1;

void expect_consistent(const Mempool& pool) {
  EXPECT_EQ(pool.consistency_fault(), "");
}

// A payment of `coin` back to the wallet whose fee is `fee_for(size)` for its own size.
template <class FeeFor>
Transaction pay_with_fee(const ChainFixture& f, const std::pair<OutPoint, Coin>& coin, FeeFor fee_for) {
  Transaction tx = f.pay(coin.first, coin.second, test::fixture_lock(WALLET), 0);
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t size = tx_size(tx);
    tx = f.pay(coin.first, coin.second, test::fixture_lock(WALLET), fee_for(size));
    if (tx_size(tx) == size) break;
  }
  return tx;
}

TEST(Mempool, ErrorTexts) {
  EXPECT_EQ(MempoolError::already_in_pool().text(), "transaction is already in the mempool");
  EXPECT_EQ(MempoolError::conflict().text(), "transaction spends a coin another pending transaction already spends");
  EXPECT_EQ(MempoolError::fee_too_low(5, 9).text(), "fee 5 is below the minimum of 9");
  EXPECT_EQ(MempoolError::full().text(), "mempool is full");
  EXPECT_EQ(MempoolError::not_relayed_because(not_relayed::TOO_MANY_STAKES).text(),
            "not relayed: more new stakes than half a block's signature checks");
  EXPECT_EQ(MempoolError::invalid(TxError::Kind::UnexpectedCoinbase).text(),
            "invalid transaction: " + TxError(TxError::Kind::UnexpectedCoinbase).text());
  EXPECT_EQ(MempoolError::burned_finality_key().text(), "creates a stake with a burned finality key");
  EXPECT_EQ(MempoolError::chain(chain::ChainError::orphan()).text(), chain::ChainError::orphan().text());
}

TEST(Mempool, FeeFloorIsTheSize) {
  ChainFixture f;
  f.mine_many(3);
  const auto coins = f.spendable();
  ASSERT_GE(coins.size(), 2u);
  Mempool pool;

  const Transaction short_by_one = pay_with_fee(f, coins[0], [](std::uint64_t s) { return s - 1; });
  const std::uint64_t size = tx_size(short_by_one);
  auto refused = pool.accept(short_by_one, f.chain());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MempoolError::fee_too_low(size - 1, size));
  EXPECT_EQ(refused.error().text(), "fee " + std::to_string(size - 1) + " is below the minimum of " + std::to_string(size));
  EXPECT_EQ(pool.size(), 0u);
  expect_consistent(pool);

  const Transaction exact = pay_with_fee(f, coins[0], [](std::uint64_t s) { return s; });
  auto admitted = pool.accept(exact, f.chain());
  ASSERT_TRUE(admitted.ok()) << admitted.error().text();
  EXPECT_EQ(*admitted, txid(exact));
  EXPECT_EQ(pool.entry_fee(*admitted), tx_size(exact));
  EXPECT_EQ(pool.total_bytes(), tx_size(exact));
  expect_consistent(pool);

  // Offered again: refused before anything else.
  auto again = pool.accept(exact, f.chain());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), MempoolError::already_in_pool());

  // Another spend of the same coin, whatever it pays.
  const Transaction rival = f.pay(coins[0].first, coins[0].second, test::fixture_lock(7), 1'000'000);
  auto conflict = pool.accept(rival, f.chain());
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error(), MempoolError::conflict());

  // Spending the pooled transaction's output: it is no coin of the tip.
  const Coin unconfirmed{exact.outputs[0], f.height() + 1, false};
  const Transaction child = f.pay(OutPoint{txid(exact), 0}, unconfirmed, test::fixture_lock(WALLET), 10'000);
  auto missing = pool.accept(child, f.chain());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), MempoolError::invalid(TxError(TxError::Kind::MissingInput, 0)));
  expect_consistent(pool);
}

// A transaction with `stakes` stake outputs over a coin that does not exist: the policy step
// decides before any coin is read.
Transaction with_stakes(std::size_t stakes) {
  Transaction tx;
  tx.inputs.push_back(TxInput{OutPoint{Hash256{}, 0}, Witness{}});
  for (std::size_t i = 0; i < stakes; ++i) {
    StakeOutput s;
    s.voting_key = test::fixture_pubkey(2);
    s.finality_key = test::fixture_bls_key(2);
    tx.outputs.push_back(TxOutput{1'000, test::fixture_lock(2), OutputKind::stake_of(s)});
  }
  return tx;
}

TEST(Mempool, PolicyRefusalsInOrder) {
  ChainFixture f;
  f.mine_many(1);
  Mempool pool;
  Transaction no_inputs;
  no_inputs.outputs.push_back(TxOutput{1, test::fixture_lock(2), OutputKind::pay()});
  Transaction odd_extension = with_stakes(0);
  odd_extension.version = 3;
  odd_extension.extensions.push_back(TxExtension{9, Bytes{1}});
  Transaction extension_output = with_stakes(0);
  extension_output.outputs.push_back(TxOutput{1, test::fixture_lock(2), OutputKind::extension(5, Bytes{1})});

  struct Case {
    const char* name;
    Transaction tx;
    MempoolError want;
  };
  const std::vector<Case> cases = {
      {"no inputs", no_inputs, MempoolError::invalid(TxError::Kind::UnexpectedCoinbase)},
      {"unknown extension", odd_extension, MempoolError::not_relayed_because(not_relayed::EXTENSION)},
      {"extension output", extension_output, MempoolError::not_relayed_because(not_relayed::OUTPUT_KIND)},
      {"257 stakes", with_stakes(257), MempoolError::not_relayed_because(not_relayed::TOO_MANY_STAKES)},
      {"256 stakes reach the coins", with_stakes(256), MempoolError::invalid(TxError(TxError::Kind::MissingInput, 0))},
  };
  for (const auto& c : cases) {
    auto r = pool.accept(c.tx, f.chain());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().text();
    EXPECT_EQ(pool.size(), 0u);
    expect_consistent(pool);
  }
  EXPECT_EQ(pool.accept(with_stakes(257), f.chain()).error().text(),
            "not relayed: more new stakes than half a block's signature checks");
}

// Splits wallet coins into `count` wallet coins of `amount` each, confirmed in one block.
std::vector<std::pair<OutPoint, Coin>> split_coins(ChainFixture& f, std::size_t count, Amount amount) {
  std::vector<Transaction> txs;
  std::set<Hash256> ids;
  auto coins = f.spendable();
  std::size_t made = 0;
  for (const auto& coin : coins) {
    if (made == count) break;
    const std::size_t here = std::min<std::size_t>({count - made, 1000, (coin.second.output.amount - 1'000'000) / amount});
    if (here == 0) continue;
    std::vector<TxOutput> outs(here, TxOutput{amount, test::fixture_lock(WALLET), OutputKind::pay()});
    const Amount rest = coin.second.output.amount - here * amount - 1'000'000;
    if (rest > 0) outs.push_back(TxOutput{rest, test::fixture_lock(7), OutputKind::pay()});
    txs.push_back(f.spend({coin}, outs));
    ids.insert(txid(txs.back()));
    made += here;
  }
  EXPECT_EQ(made, count);
  test::BlockContents contents;
  contents.transactions = txs;
  f.mine(contents);
  std::vector<std::pair<OutPoint, Coin>> out;
  for (const auto& c : f.spendable())
    if (ids.count(c.first.txid)) out.push_back(c);
  return out;
}

// `count` spends of wallet coins of `amount` each (split off first), paying 10,000 in fees.
std::vector<Transaction> split_spends(ChainFixture& f, std::size_t count, Amount amount) {
  std::vector<Transaction> list;
  for (const auto& coin : split_coins(f, count, amount))
    list.push_back(f.pay(coin.first, coin.second, test::fixture_lock(WALLET), 10'000));
  return list;
}

// A transaction of exactly `size` bytes (as near as output counts allow, then padded with a
// data output) spending `coin`, paying `fee_per_byte` per byte.
Transaction sized_spend(const ChainFixture& f, const std::pair<OutPoint, Coin>& coin, std::uint64_t size,
                        std::uint64_t fee_per_byte) {
  const TxOutput one{1, test::fixture_lock(WALLET), OutputKind::pay()};
  const TxOutput no_data{0, Hash256{}, OutputKind::data(Bytes{})};
  const std::uint64_t base = tx_size(f.spend({coin}, {one, no_data}));
  const std::uint64_t per_output = tx_size(f.spend({coin}, {one, one, no_data})) - base;
  std::uint64_t count = 1 + (size - base) / per_output;
  for (int tries = 0; tries < 8; ++tries, --count) {
    std::vector<TxOutput> outs(count, one);
    outs.push_back(no_data);
    const std::uint64_t unpadded = tx_size(f.spend({coin}, outs));
    if (unpadded > size || size - unpadded > MAX_DATA_OUTPUT_BYTES) continue;
    outs.back().kind = OutputKind::data(Bytes(size - unpadded, 0x5a));
    outs[0].amount = coin.second.output.amount - (count - 1) - size * fee_per_byte;
    Transaction t = f.spend({coin}, outs);
    if (tx_size(t) == size) return t;
  }
  ADD_FAILURE() << "no padding lands on " << size;
  return {};
}

TEST(Mempool, FullPoolOfEqualRatesRefusesAndEvictsNothing) {
  ChainFixture f;
  f.mine_many(3);
  constexpr std::size_t COUNT = 400;
  constexpr std::uint64_t SIZE = MEMPOOL_LIMIT_BYTES / COUNT;  // 50,000
  const auto coins = split_coins(f, COUNT + 3, 1'000'000);
  ASSERT_EQ(coins.size(), COUNT + 3);
  Mempool pool;
  for (std::size_t i = 0; i < COUNT; ++i) {
    const Transaction tx = sized_spend(f, coins[i], SIZE, 1);
    ASSERT_EQ(tx_size(tx), SIZE);
    auto r = pool.accept(tx, f.chain());
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
  }
  ASSERT_EQ(pool.total_bytes(), MEMPOOL_LIMIT_BYTES);
  expect_consistent(pool);
  const auto before = pool.txids();

  // Equal rate: never evicts. A lower rate neither.
  for (std::uint64_t size : {std::uint64_t{300}, std::uint64_t{20'000}}) {
    const Transaction equal = pay_with_fee(f, coins[COUNT], [](std::uint64_t s) { return s; });
    auto r = pool.accept(size == 300 ? equal : sized_spend(f, coins[COUNT], size, 1), f.chain());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), MempoolError::full());
    EXPECT_EQ(pool.txids(), before);
    expect_consistent(pool);
  }

  // A higher rate pushes out just enough of the lowest, txid order among equals.
  const Transaction richer = sized_spend(f, coins[COUNT + 1], 150'000 / 2, 2);
  auto r = pool.accept(richer, f.chain());
  ASSERT_TRUE(r.ok()) << r.error().text();
  // 75,000 bytes need two of the 50,000-byte entries to go: the two lowest txids.
  EXPECT_EQ(pool.size(), COUNT - 2 + 1);
  EXPECT_EQ(pool.entry(before[0]), nullptr);
  EXPECT_EQ(pool.entry(before[1]), nullptr);
  EXPECT_NE(pool.entry(before[2]), nullptr);
  EXPECT_LE(pool.total_bytes(), MEMPOOL_LIMIT_BYTES);
  expect_consistent(pool);
  EXPECT_EQ(pool.best_txids_by_fee_rate(1), std::vector<Hash256>{txid(richer)});
  // The pool counts at least the bytes it holds.
  EXPECT_GE(pool.usage_bytes(), pool.total_bytes());
}

TEST(Mempool, QueriesFollowTheFeeRateOrder) {
  ChainFixture f;
  f.mine_many(2);
  const auto coins = split_coins(f, 6, 1'000'000);
  Mempool pool;
  EXPECT_TRUE(pool.best_txids_by_fee_rate(10).empty());
  const std::vector<std::uint64_t> rates = {3, 1, 2, 3, 1, 5};
  std::vector<std::pair<std::uint64_t, Hash256>> want;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const std::uint64_t rate = rates[i];
    const Transaction tx = pay_with_fee(f, coins[i], [rate](std::uint64_t s) { return s * rate; });
    ASSERT_TRUE(pool.accept(tx, f.chain()).ok());
    want.emplace_back(rate, txid(tx));
  }
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<Hash256> ids;
  for (const auto& w : want) ids.push_back(w.second);
  EXPECT_EQ(pool.best_txids_by_fee_rate(100), ids);
  EXPECT_EQ(pool.best_txids_by_fee_rate(2), std::vector<Hash256>(ids.begin(), ids.begin() + 2));
  auto sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(pool.txids(), sorted);
  ASSERT_TRUE(pool.transaction(ids[0]).has_value());
  EXPECT_EQ(txid(*pool.transaction(ids[0])), ids[0]);
  EXPECT_FALSE(pool.transaction(Hash256{}).has_value());
  EXPECT_FALSE(pool.entry_fee(Hash256{}).has_value());
  EXPECT_FALSE(pool.remove(Hash256{}).has_value());
  expect_consistent(pool);
}

TEST(Mempool, ThreeAttemptCheck) {
  ChainFixture f;
  f.mine_many(3);
  const auto coins = split_coins(f, 3, 1'000'000);
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };

  // The tip stays: one attempt, the verdict reused.
  {
    Mempool pool;
    int attempts = 0;
    const Transaction tx = f.pay(coins[0].first, coins[0].second, test::fixture_lock(WALLET), 10'000);
    auto r = admit_with_checks(lock_chain, lock_pool, f.chain(), pool, tx, [&](int a) { attempts = a; });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(attempts, 1);
    expect_consistent(pool);
  }
  // The tip moves after every verification: two retries, then the third finishes under the
  // locks with the full check.
  {
    Mempool pool;
    int attempts = 0;
    const Transaction tx = f.pay(coins[1].first, coins[1].second, test::fixture_lock(WALLET), 10'000);
    auto r = admit_with_checks(lock_chain, lock_pool, f.chain(), pool, tx, [&](int a) {
      attempts = a;
      std::lock_guard g(chain_mutex);
      f.mine();
    });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(attempts, 3);
    EXPECT_NE(pool.entry(txid(tx)), nullptr);
  }
  // A block spends the coin between the verification and the recheck: the next attempt
  // refuses on the pool's own terms.
  {
    Mempool pool;
    const Transaction tx = f.pay(coins[2].first, coins[2].second, test::fixture_lock(WALLET), 10'000);
    const Transaction rival = f.pay(coins[2].first, coins[2].second, test::fixture_lock(7), 20'000);
    int attempts = 0;
    auto r = admit_with_checks(lock_chain, lock_pool, f.chain(), pool, tx, [&](int a) {
      attempts = a;
      if (a == 1) {
        std::lock_guard g(chain_mutex);
        test::BlockContents c;
        c.transactions = {rival};
        f.mine(c);
      }
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), MempoolError::invalid(TxError(TxError::Kind::MissingInput, 0)));
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(pool.size(), 0u);
  }
}

using test::ForwardingStore;

// A store that counts the reads of the coin set made while the pool's lock is held
// (`pool_held`, raised by the test's hold of the pool's lock) and those made without it, and
// can fail the latter.
class WatchedCoinReads final : public ForwardingStore {
 public:
  WatchedCoinReads(std::unique_ptr<chain::ChainStore> inner, const bool& pool_held)
      : ForwardingStore(std::move(inner)), m_pool_held(pool_held) {}
  bool fail_reads_without_pool = false;
  mutable std::size_t reads_without_pool = 0, reads_under_pool = 0;
  Result<std::optional<Bytes>, chain::StoreError> store_get(chain::ColumnFamily column, ByteSpan key) const override {
    if (column == chain::ColumnFamily::utxo) {
      ++(m_pool_held ? reads_under_pool : reads_without_pool);
      if (!m_pool_held && fail_reads_without_pool) return Err{chain::StoreError{"not now"}};
    }
    return m_inner->store_get(column, key);
  }

 private:
  const bool& m_pool_held;
};

// A single admission of a spend of a few inputs reads their coins before it takes the
// pool's lock, and gives what the pool's own check, reading as it goes, gives: a missing
// input named by its index, refusals the pool decides before any read, a spend of more
// inputs than are read ahead; and the same again when the reads ahead fail.
TEST(Mempool, ASingleAdmissionReadsItsCoinsBeforeThePoolsLock) {
  ChainFixture f;
  f.mine_many(3);
  const auto coins = split_coins(f, 40, 1'000'000);
  ASSERT_EQ(coins.size(), 40u);
  bool pool_held = false;
  auto owned = std::make_unique<WatchedCoinReads>(std::move(f.chain().store), pool_held);
  WatchedCoinReads& store = *owned;
  f.chain().store = std::move(owned);
  const auto spend_of = [&](std::vector<std::pair<OutPoint, Coin>> inputs) {
    Amount total = 0;
    for (const auto& in : inputs) total += in.second.output.amount;
    return f.spend(inputs, {TxOutput{total - 100'000, test::fixture_lock(7), OutputKind::pay()}});
  };
  const auto first = [&](std::size_t from, std::size_t n) {
    return std::vector<std::pair<OutPoint, Coin>>(coins.begin() + static_cast<std::ptrdiff_t>(from),
                                                  coins.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  Hash256 unknown_id;
  unknown_id.bytes.fill(0xee);
  const std::pair<OutPoint, Coin> unknown{OutPoint{unknown_id, 0}, coins[0].second};
  const Transaction pooled = spend_of(first(0, 2));
  struct Case {
    const char* name;
    Transaction tx;
    std::size_t ahead;  // its coins read before the pool's lock (up to the first the chain lacks)
    bool all_ahead;     // every coin found then, so that none is read under the pool's lock
  };
  const std::vector<Case> cases{
      {"two inputs", spend_of(first(2, 2)), 2, true},
      {"the second input missing", spend_of({coins[4], unknown}), 2, false},
      {"the first input missing", spend_of({unknown, coins[4]}), 1, false},
      {"already in the pool", pooled, 2, true},
      {"spends a pooled spend's coin", spend_of({coins[5], coins[1]}), 2, true},
      {"as many inputs as are read ahead", spend_of(first(6, MAX_INPUTS_READ_AHEAD)), MAX_INPUTS_READ_AHEAD, true},
      {"one input more", spend_of(first(6 + MAX_INPUTS_READ_AHEAD, MAX_INPUTS_READ_AHEAD + 1)), 0, false},
      {"one input", spend_of(first(39, 1)), 0, false},
  };
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  struct PoolHold {
    PoolHold(std::mutex& mutex, bool& held) : lock(mutex), flag(held) { flag = true; }
    ~PoolHold() { flag = false; }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;
    std::unique_lock<std::mutex> lock;
    bool& flag;
  };
  auto lock_pool = [&] { return PoolHold(pool_mutex, pool_held); };
  const auto seeded = [&] {
    Mempool pool;
    EXPECT_TRUE(pool.accept(pooled, f.chain()).ok());
    return pool;
  };
  for (const bool fail_ahead : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fail_ahead ? ", reads ahead failing" : ""));
      Mempool expected_pool = seeded();
      const auto expected = expected_pool.accept(c.tx, f.chain());
      Mempool pool = seeded();
      store.fail_reads_without_pool = fail_ahead;
      store.reads_without_pool = 0;
      store.reads_under_pool = 0;
      const auto got = admit_with_checks(lock_chain, lock_pool, f.chain(), pool, c.tx, [](int) {});
      store.fail_reads_without_pool = false;
      ASSERT_EQ(got.ok(), expected.ok()) << (got.ok() ? expected.error().text() : got.error().text());
      if (!got.ok()) {
        EXPECT_EQ(got.error(), expected.error()) << got.error().text();
      }
      EXPECT_EQ(pool.txids(), expected_pool.txids());
      expect_consistent(pool);
      if (c.ahead == 0) {
        EXPECT_EQ(store.reads_without_pool, 0u);
      } else if (fail_ahead) {
        EXPECT_EQ(store.reads_without_pool, 1u);  // the first read ahead fails, the rest are not made
      } else {
        // A spend whose coins were all read ahead reads none under the pool's lock; one that
        // stopped at a missing coin leaves the rest to the context.
        EXPECT_EQ(store.reads_without_pool, c.ahead);
        if (c.all_ahead) {
          EXPECT_EQ(store.reads_under_pool, 0u);
        }
      }
    }
  }
}

TEST(Mempool, StaleVerdictIsNotTrusted) {
  ChainFixture f;
  f.mine_many(3);
  const auto coins = f.spendable();
  Mempool pool;
  const Transaction tx = f.pay(coins[0].first, coins[0].second, test::fixture_lock(WALLET), 10'000);
  auto context = pool.checked_transaction_context(tx, f.chain());
  ASSERT_TRUE(context.ok());
  CheckedTx checked = verify_checked_transaction(*context, tx);
  ASSERT_TRUE(checked.checked);
  // A forged verdict on a current context is believed; the same on a moved tip is not.
  checked.outcome = TxError(TxError::Kind::BadSignature, 0);
  EXPECT_EQ(pool.accept(tx, f.chain(), &checked).error(), MempoolError::invalid(TxError(TxError::Kind::BadSignature, 0)));
  f.mine();
  EXPECT_FALSE(*recheck_context(checked, tx, f.chain()));
  EXPECT_TRUE(pool.accept(tx, f.chain(), &checked).ok());
  // A verdict about another transaction is never about this one.
  const Transaction other = f.pay(coins[1].first, coins[1].second, test::fixture_lock(WALLET), 10'000);
  auto ctx2 = pool.checked_transaction_context(other, f.chain());
  ASSERT_TRUE(ctx2.ok());
  CheckedTx wrong = verify_checked_transaction(*ctx2, tx);
  EXPECT_FALSE(wrong.checked);
  EXPECT_FALSE(*recheck_context(wrong, other, f.chain()));
}

TEST(Mempool, TipChanges) {
  ChainFixture f;
  f.mine_many(3);
  const auto coins = split_coins(f, 4, 1'000'000);
  Mempool pool;
  const Transaction confirmed = f.pay(coins[0].first, coins[0].second, test::fixture_lock(WALLET), 10'000);
  const Transaction beaten = f.pay(coins[1].first, coins[1].second, test::fixture_lock(WALLET), 10'000);
  const Transaction winner = f.pay(coins[1].first, coins[1].second, test::fixture_lock(7), 20'000);
  const Transaction bystander = f.pay(coins[2].first, coins[2].second, test::fixture_lock(WALLET), 10'000);
  for (const auto* tx : {&confirmed, &beaten, &bystander}) ASSERT_TRUE(pool.accept(*tx, f.chain()).ok());

  test::BlockContents c;
  c.transactions = {confirmed, winner};
  const Block block = f.make_block(c);
  auto added = f.add(block);
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added->kind, chain::AddBlockOutcome::Kind::TipChanged);
  pool.update_for_tip(added->change.connected, added->change.disconnected, f.chain());
  EXPECT_EQ(pool.txids(), std::vector<Hash256>{txid(bystander)});
  expect_consistent(pool);

  // Offered again while the block still stands, its transactions are confirmed and stay out;
  // the unrelated entry is kept through the full re-check.
  const std::vector<Hash256> disconnected{block_id(block)};
  pool.update_for_tip({}, disconnected, f.chain());
  EXPECT_EQ(pool.txids(), std::vector<Hash256>{txid(bystander)});
  expect_consistent(pool);
}

// A list admitted at once gives, item by item, what admitting it one by one in list order
// gives, and leaves the same pool: including an item whose context clashed with an entry an
// earlier item then evicted, so that its turn must look again.
TEST(Mempool, AListIsAdmittedAsOneByOne) {
  ChainFixture f;
  f.mine_many(3);
  const auto coins = split_coins(f, 8, 1'000'000);
  ASSERT_EQ(coins.size(), 8u);
  constexpr std::uint64_t SIZE = 400;
  // Room for two entries.
  const auto seeded = [&] {
    auto pool = std::make_unique<Mempool>(2 * SIZE);
    EXPECT_TRUE(pool->accept(sized_spend(f, coins[0], SIZE, 1), f.chain()).ok());
    EXPECT_TRUE(pool->accept(sized_spend(f, coins[1], SIZE, 5), f.chain()).ok());
    return pool;
  };
  const Transaction high = sized_spend(f, coins[2], SIZE, 50);
  Transaction broken = sized_spend(f, coins[3], SIZE, 100);
  broken.inputs[0].witness.signatures[0].signature[7] ^= 1;
  const std::vector<Transaction> list{
      high,                                                                      // evicts the rate-1 entry
      sized_spend(f, coins[0], SIZE, 20),                                        // its coin is free again
      high,                                                                      // already pooled
      sized_spend(f, coins[2], SIZE, 60),                                        // spends what `high` spends
      f.pay(OutPoint{txid(high), 0}, Coin{high.outputs[0], 0, false}, test::fixture_lock(7), 30'000),
      broken,                                                                    // its signature fails
      sized_spend(f, coins[4], SIZE - 1, 0),                                     // pays nothing
      sized_spend(f, coins[5], SIZE, 1),                                         // no room at its rate
      sized_spend(f, coins[6], SIZE, 70),                                        // evicts again
  };
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };

  auto one_by_one = seeded();
  std::vector<Result<Hash256, MempoolError>> expected;
  for (const Transaction& tx : list)
    expected.push_back(admit_with_checks(lock_chain, lock_pool, f.chain(), *one_by_one, tx, [](int) {}));
  // What the list is built to reach, so that the comparison below means something.
  ASSERT_TRUE(expected[1].ok()) << expected[1].error().text();
  EXPECT_EQ(expected[2].error(), MempoolError::already_in_pool());
  EXPECT_EQ(expected[3].error(), MempoolError::conflict());
  EXPECT_EQ(expected[4].error(), MempoolError::invalid(TxError(TxError::Kind::MissingInput, 0)));
  ASSERT_FALSE(expected[5].ok());
  EXPECT_EQ(expected[5].error().kind(), MempoolError::Kind::Invalid);
  EXPECT_EQ(expected[7].error(), MempoolError::full());
  ASSERT_TRUE(expected[8].ok());

  chain::SignaturePool workers(3);
  const ParallelFor spread = [&](std::size_t n, const std::function<void(std::size_t)>& job) { workers.run(n, job); };
  // Serial, spread, and spread with the tip moving (a block that touches none of the coins)
  // before the first locked end: every checked verdict then goes stale, and the items after
  // the first stale one must wait for its retry, the refused ones too (item 1's coin is
  // spent in the pool until item 0 evicts its spender).
  for (int run = 0; run < 3; ++run) {
    const ParallelFor* parallel = run == 0 ? nullptr : &spread;
    int settles = 0;
    const auto move_tip = [&](int) {
      if (run == 2 && ++settles == 1) f.mine();
    };
    auto pool = seeded();
    const auto got = admit_all_with_checks(lock_chain, lock_pool, f.chain(), *pool, list,
                                           parallel ? *parallel : ParallelFor{}, move_tip);
    ASSERT_EQ(got.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(got[i].ok(), expected[i].ok()) << i;
      if (got[i].ok()) {
        EXPECT_EQ(*got[i], *expected[i]) << i;
      } else {
        EXPECT_EQ(got[i].error(), expected[i].error()) << i << ": " << got[i].error().text();
      }
    }
    EXPECT_EQ(pool->txids(), one_by_one->txids());
    expect_consistent(*pool);
  }
}

// A list paying each of `count` fresh coins once, with a repeat of the payment `repeat_back`
// places earlier after every `repeat_every`th and a double spend of the coin `double_back`
// coins earlier after every `double_every`th.
std::vector<Transaction> list_with_clashes(ChainFixture& f, std::size_t count, std::size_t repeat_every,
                                           std::size_t repeat_back, std::size_t double_every,
                                           std::size_t double_back) {
  const auto coins = split_coins(f, count, 1'000'000);
  EXPECT_EQ(coins.size(), count);
  std::vector<Transaction> list;
  for (std::size_t i = 0; i < coins.size(); ++i) {
    list.push_back(f.pay(coins[i].first, coins[i].second, test::fixture_lock(WALLET), 10'000));
    if (i % repeat_every == repeat_every - 1) list.push_back(list[list.size() - repeat_back]);
    if (i % double_every == double_every - 1)
      list.push_back(f.pay(coins[i - double_back].first, coins[i - double_back].second, test::fixture_lock(7), 50'000));
  }
  return list;
}

// The results of admitting `list` one transaction after another into `pool`: what a list
// admission must give.
template <class ChainLock, class PoolLock>
std::vector<Result<Hash256, MempoolError>> admitted_one_by_one(ChainLock& lock_chain, PoolLock& lock_pool,
                                                               ChainFixture& f, Mempool& pool,
                                                               const std::vector<Transaction>& list) {
  std::vector<Result<Hash256, MempoolError>> results;
  for (const Transaction& tx : list)
    results.push_back(admit_with_checks(lock_chain, lock_pool, f.chain(), pool, tx, [](int) {}));
  return results;
}

// A list long enough to run in stretches, the end of each overlapping the next: repeats and
// double spends spread through it (some across stretches) come out as one by one.
TEST(Mempool, ALongListInStretchesIsAdmittedAsOneByOne) {
  ChainFixture f;
  f.mine_many(3);
  // Repeats and double spends, some across stretches.
  const std::vector<Transaction> list = list_with_clashes(f, 300, 37, 30, 53, 40);
  ASSERT_GT(list.size(), 300u);
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  Mempool one_by_one;
  const auto expected = admitted_one_by_one(lock_chain, lock_pool, f, one_by_one, list);
  const auto refused = std::count_if(expected.begin(), expected.end(), [](const auto& r) { return !r.ok(); });
  ASSERT_GE(refused, 10);

  // Workers that take the jobs in order, and workers that take them last first: then the
  // locked lane of a stretch is the last job to start, after every job that could help it.
  chain::SignaturePool workers(3);
  const ParallelFor in_order = [&](std::size_t n, const std::function<void(std::size_t)>& job) { workers.run(n, job); };
  const ParallelFor last_first = [](std::size_t n, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (std::size_t k = taken++; k < n; k = taken++) job(n - 1 - k);
      });
    for (std::thread& t : threads) t.join();
  };
  for (const ParallelFor* spread : {&in_order, &last_first}) {
    Mempool pool;
    const auto got = admit_all_with_checks(lock_chain, lock_pool, f.chain(), pool, list, *spread);
    ASSERT_EQ(got.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(got[i].ok(), expected[i].ok()) << i;
      if (!got[i].ok()) {
        EXPECT_EQ(got[i].error(), expected[i].error()) << i;
      }
    }
    EXPECT_EQ(pool.txids(), one_by_one.txids());
    expect_consistent(pool);
  }
}

// A store whose batched reads are slow, so that a list's coin reads are still under way on
// the other workers when the lane that holds the chain lock fails.
class SlowBatchReads final : public ForwardingStore {
 public:
  explicit SlowBatchReads(std::unique_ptr<chain::ChainStore> inner) : ForwardingStore(std::move(inner)) {}
  Result<std::vector<std::optional<Bytes>>, chain::StoreError> store_get_many(
      chain::ColumnFamily column, const std::vector<Bytes>& keys) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return m_inner->store_get_many(column, keys);
  }
};

// The locked end of a stretch fails (here the caller's hook for a decided result throws)
// while the other workers still read the next stretch's coins: the call throws, and lets go
// of both locks, instead of waiting for ever for coin reads that were never claimed.
TEST(Mempool, AListWhoseLockedEndFailsBesideCoinReadsEnds) {
  ChainFixture f;
  f.mine_many(3);
  std::vector<Transaction> list = split_spends(f, 1'000, 100'000);
  ASSERT_EQ(list.size(), 1'000u);
  f.chain().store = std::make_unique<SlowBatchReads>(std::move(f.chain().store));
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  chain::SignaturePool workers(3);
  const ParallelFor spread = [&](std::size_t n, const std::function<void(std::size_t)>& job) { workers.run(n, job); };
  for (int round = 0; round < 3; ++round) {
    Mempool pool;
    auto call = std::async(std::launch::async, [&] {
      EXPECT_THROW(admit_all_with_checks_to(lock_chain, lock_pool, f.chain(), pool, list, spread, [](int) {},
                                            [&](std::size_t, Result<Hash256, MempoolError>&&, const Hash256&) {
                                              throw std::runtime_error("no more");
                                            }),
                   std::runtime_error);
    });
    if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the list admission never ended";
      std::_Exit(1);  // its threads are stuck: end the test process
    }
    call.get();
    ASSERT_TRUE(std::unique_lock(chain_mutex, std::try_to_lock).owns_lock());
    ASSERT_TRUE(std::unique_lock(pool_mutex, std::try_to_lock).owns_lock());
  }
}

// A store whose batched reads fail, so that every context reads its own coins, and whose
// coin reads throw once `allowed` of them are made: a context of a later stretch then throws
// on whichever worker is making it, beside the lane that holds both locks.
class ThrowingCoinReads final : public ForwardingStore {
 public:
  explicit ThrowingCoinReads(std::unique_ptr<chain::ChainStore> inner) : ForwardingStore(std::move(inner)) {}
  std::atomic<std::size_t> allowed{SIZE_MAX};
  Result<std::optional<Bytes>, chain::StoreError> store_get(chain::ColumnFamily column, ByteSpan key) const override {
    if (column == chain::ColumnFamily::utxo && m_reads++ >= allowed.load()) throw std::runtime_error("no more");
    return m_inner->store_get(column, key);
  }
  Result<std::vector<std::optional<Bytes>>, chain::StoreError> store_get_many(chain::ColumnFamily,
                                                                              const std::vector<Bytes>&) const override {
    return Err{chain::StoreError{"no batched reads"}};
  }
  void count_from_zero() { m_reads = 0; }

 private:
  mutable std::atomic<std::size_t> m_reads{0};
};

// After a list admission that threw part way: what it decided is a prefix of the list, each
// admitted as one by one, and the pool holds exactly those; the workers are free again, so
// the same list then goes in, all but that prefix. Returns the prefix's length.
template <class LockChain, class LockPool>
std::size_t expect_a_decided_prefix_then_the_rest(
    const std::vector<std::optional<Result<Hash256, MempoolError>>>& decided, const std::vector<Transaction>& list,
    Mempool& pool, LockChain& lock_chain, LockPool& lock_pool, chain::Chain& chain, const ParallelFor& spread) {
  const auto settled = static_cast<std::size_t>(
      std::count_if(decided.begin(), decided.end(), [](const auto& d) { return d.has_value(); }));
  std::vector<Hash256> admitted;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(decided[i].has_value(), i < settled) << i;
    if (!decided[i]) continue;
    EXPECT_TRUE(decided[i]->ok()) << i << ": " << decided[i]->error().text();
    admitted.push_back(txid(list[i]));
  }
  std::sort(admitted.begin(), admitted.end());
  EXPECT_EQ(pool.txids(), admitted);
  expect_consistent(pool);
  const auto again = admit_all_with_checks(lock_chain, lock_pool, chain, pool, list, spread);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(again[i].ok(), i >= settled) << i;
  expect_consistent(pool);
  return settled;
}

// A context that throws while the others of its stretch are made beside it: the call throws
// it instead of hanging or letting the stretch's unmade contexts be checked, lets go of both
// locks, and what it decided is a prefix of the list, each as one by one.
TEST(Mempool, AListWhoseContextThrowsBesideTheLaneEnds) {
  ChainFixture f;
  f.mine_many(3);
  std::vector<Transaction> list = split_spends(f, 300, 1'000'000);
  ASSERT_EQ(list.size(), 300u);
  auto owned = std::make_unique<ThrowingCoinReads>(std::move(f.chain().store));
  ThrowingCoinReads& store = *owned;
  f.chain().store = std::move(owned);
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  chain::SignaturePool workers(3);
  const ParallelFor spread = [&](std::size_t n, const std::function<void(std::size_t)>& job) { workers.run(n, job); };
  for (std::size_t allowed : {std::size_t{0}, std::size_t{70}, std::size_t{200}}) {
    SCOPED_TRACE(allowed);
    Mempool pool;
    std::vector<std::optional<Result<Hash256, MempoolError>>> decided(list.size());
    store.count_from_zero();
    store.allowed = allowed;
    auto call = std::async(std::launch::async, [&] {
      EXPECT_THROW(admit_all_with_checks_to(lock_chain, lock_pool, f.chain(), pool, list, spread, [](int) {},
                                            [&](std::size_t i, Result<Hash256, MempoolError>&& r, const Hash256&) {
                                              EXPECT_FALSE(decided[i]) << i;
                                              decided[i].emplace(std::move(r));
                                            }),
                   std::runtime_error);
    });
    if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the list admission never ended";
      std::_Exit(1);  // its threads are stuck: end the test process
    }
    call.get();
    store.allowed = SIZE_MAX;
    ASSERT_TRUE(std::unique_lock(chain_mutex, std::try_to_lock).owns_lock());
    ASSERT_TRUE(std::unique_lock(pool_mutex, std::try_to_lock).owns_lock());
    const std::size_t settled =
        expect_a_decided_prefix_then_the_rest(decided, list, pool, lock_chain, lock_pool, f.chain(), spread);
    EXPECT_LT(settled, list.size());
    if (allowed == 0) {
      EXPECT_EQ(settled, 0u);
    }
  }
}

// A failure part way through a long list (here the hook before a stretch's locked end
// throws, on the workers): the call throws it instead of hanging or taking a worker down,
// what was decided before stands and is what one by one gives, and the pool holds exactly
// the items decided as admitted.
TEST(Mempool, AListThatFailsPartWayKeepsWhatItDecided) {
  ChainFixture f;
  f.mine_many(3);
  std::vector<Transaction> list = split_spends(f, 300, 1'000'000);
  ASSERT_EQ(list.size(), 300u);
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  chain::SignaturePool workers(3);
  const ParallelFor spread = [&](std::size_t n, const std::function<void(std::size_t)>& job) { workers.run(n, job); };
  for (int failing_settle : {1, 3}) {
    Mempool pool;
    std::vector<std::optional<Result<Hash256, MempoolError>>> decided(list.size());
    int settles = 0;
    const auto fail = [&](int) {
      if (++settles == failing_settle) throw std::runtime_error("no more");
    };
    EXPECT_THROW(admit_all_with_checks_to(lock_chain, lock_pool, f.chain(), pool, list, spread, fail,
                                          [&](std::size_t i, Result<Hash256, MempoolError>&& r, const Hash256&) {
                                            ASSERT_FALSE(decided[i]) << i;
                                            decided[i].emplace(std::move(r));
                                          }),
                 std::runtime_error);
    // Both locks were let go.
    ASSERT_TRUE(std::unique_lock(chain_mutex, std::try_to_lock).owns_lock());
    ASSERT_TRUE(std::unique_lock(pool_mutex, std::try_to_lock).owns_lock());
    // Decided in list order: a prefix of the list.
    const std::size_t settled =
        expect_a_decided_prefix_then_the_rest(decided, list, pool, lock_chain, lock_pool, f.chain(), spread);
    if (failing_settle == 1) EXPECT_EQ(settled, 0u);
    else EXPECT_GT(settled, 0u);
    EXPECT_LT(settled, list.size());
  }
}

// Each item's result is reported with the tip it was decided on: a tip that moves while a
// long list is being admitted splits the list into a run decided on the old tip and a run
// decided on the new one, in list order.
TEST(Mempool, AListReportsTheTipEachResultWasDecidedOn) {
  ChainFixture f;
  f.mine_many(3);
  std::vector<Transaction> list = split_spends(f, 300, 1'000'000);
  ASSERT_EQ(list.size(), 300u);
  list.push_back(list.front());  // a repeat, refused at the end
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  const Hash256 old_tip = f.chain().tip_id();
  int settles = 0;
  const auto move_tip = [&](int) {
    if (++settles == 3) f.mine();
  };
  chain::SignaturePool workers(3);
  const ParallelFor spread = [&](std::size_t n, const std::function<void(std::size_t)>& job) { workers.run(n, job); };
  Mempool pool;
  std::vector<Hash256> tips;
  const auto got = admit_all_with_checks(lock_chain, lock_pool, f.chain(), pool, list, spread, move_tip, &tips);
  const Hash256 new_tip = f.chain().tip_id();
  ASSERT_NE(new_tip, old_tip);
  ASSERT_EQ(tips.size(), list.size());
  for (std::size_t i = 0; i + 1 < list.size(); ++i) ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().text();
  EXPECT_EQ(got.back().error(), MempoolError::already_in_pool());
  const auto first_new = std::find(tips.begin(), tips.end(), new_tip);
  ASSERT_NE(first_new, tips.begin());
  ASSERT_NE(first_new, tips.end());
  EXPECT_TRUE(std::all_of(tips.begin(), first_new, [&](const Hash256& t) { return t == old_tip; }));
  EXPECT_TRUE(std::all_of(first_new, tips.end(), [&](const Hash256& t) { return t == new_tip; }));
  expect_consistent(pool);
}

// A long list through workers that take its jobs in very different ways: one thread alone,
// a few in order, many more jobs than threads, and workers that join only part way (so the
// first ones must carry the list alone and the late ones find it half done), with the coin
// reads slow (the signature checks run dry while the lane reads) and the tip moving before
// a stretch's locked end (every verdict after it goes stale and retries). Each time: every
// index decided exactly once and in list order, the results and the pool those of one by
// one, and the decisions after the move on the new tip.
TEST(Mempool, AListThroughAnyWorkersIsAdmittedAsOneByOne) {
  ChainFixture f;
  f.mine_many(3);
  // Repeats and double spends stretches apart.
  const std::vector<Transaction> list = list_with_clashes(f, 700, 97, 90, 131, 120);
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  Mempool one_by_one;
  const auto expected = admitted_one_by_one(lock_chain, lock_pool, f, one_by_one, list);
  ASSERT_GE(std::count_if(expected.begin(), expected.end(), [](const auto& r) { return !r.ok(); }), 10);

  std::atomic<std::size_t> decided_count{0};
  chain::SignaturePool pool_of_3(3);
  const ParallelFor in_order = [&](std::size_t n, const std::function<void(std::size_t)>& job) { pool_of_3.run(n, job); };
  const ParallelFor many_jobs = [&](std::size_t n, const std::function<void(std::size_t)>& job) {
    pool_of_3.run(n * 8, [&](std::size_t k) { if (k < n) job(k); });
  };
  // Worker t takes its job once t * 100 items are decided, or once another's job has ended.
  const ParallelFor late = [&](std::size_t n, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> ended{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min<std::size_t>(n, 6); ++t)
      threads.emplace_back([&, t] {
        while (decided_count.load() < t * 100 && ended.load() == 0) std::this_thread::yield();
        for (std::size_t k = t; k < n; k += 6) job(k);
        ++ended;
      });
    for (std::thread& th : threads) th.join();
  };
  struct Case {
    const char* name;
    const ParallelFor* parallel;
    bool slow_reads;
    int move_at_settle;  // 0: the tip stays
  };
  const ParallelFor alone{};
  const std::vector<Case> cases{
      {"alone", &alone, false, 0},          {"in order", &in_order, false, 2}, {"many jobs", &many_jobs, false, 0},
      {"late", &late, false, 3},            {"late, slow reads", &late, true, 0},
      {"in order, slow reads", &in_order, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.slow_reads && !dynamic_cast<SlowBatchReads*>(f.chain().store.get()))
      f.chain().store = std::make_unique<SlowBatchReads>(std::move(f.chain().store));
    int settles = 0;
    const auto between = [&](int) {
      if (++settles != c.move_at_settle) return;
      std::lock_guard g(chain_mutex);
      f.mine();
    };
    const Hash256 old_tip = f.chain().tip_id();
    decided_count = 0;
    Mempool pool;
    std::vector<std::optional<Result<Hash256, MempoolError>>> got(list.size());
    std::vector<Hash256> tips(list.size());
    std::vector<std::size_t> decided_order;
    // A hand-off lost between the workers leaves this call hanging: ctest's own time limit
    // ends the test then.
    admit_all_with_checks_to(lock_chain, lock_pool, f.chain(), pool, list, *c.parallel, between,
                             [&](std::size_t i, Result<Hash256, MempoolError>&& r, const Hash256& tip) {
                               EXPECT_FALSE(got[i]) << i << " decided twice";
                               got[i].emplace(std::move(r));
                               tips[i] = tip;
                               decided_order.push_back(i);
                               ++decided_count;
                             });
    ASSERT_EQ(decided_order.size(), list.size());
    EXPECT_TRUE(std::is_sorted(decided_order.begin(), decided_order.end()));
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_TRUE(got[i]) << i;
      ASSERT_EQ(got[i]->ok(), expected[i].ok()) << i;
      if (!got[i]->ok()) {
        EXPECT_EQ(got[i]->error(), expected[i].error()) << i;
      }
    }
    EXPECT_EQ(pool.txids(), one_by_one.txids());
    expect_consistent(pool);
    if (c.move_at_settle == 0) {
      EXPECT_EQ(f.chain().tip_id(), old_tip);
      EXPECT_TRUE(std::all_of(tips.begin(), tips.end(), [&](const Hash256& t) { return t == old_tip; }));
    } else {
      // The stretches settled before the move were decided on the old tip, the rest on the new.
      const Hash256 new_tip = f.chain().tip_id();
      ASSERT_NE(new_tip, old_tip);
      const auto first_new = std::find(tips.begin(), tips.end(), new_tip);
      EXPECT_NE(first_new, tips.begin());
      EXPECT_NE(first_new, tips.end());
      EXPECT_TRUE(std::all_of(tips.begin(), first_new, [&](const Hash256& t) { return t == old_tip; }));
      EXPECT_TRUE(std::all_of(first_new, tips.end(), [&](const Hash256& t) { return t == new_tip; }));
    }
  }
}

// Short lists, whose workers hand the jobs to one another a few microseconds apart, through
// workers that take their indices in any order, on any number of threads, late or one after
// another on the caller: every round ends, as one by one. A worker left waiting for a change
// no running thread will make hangs a round; the watchdog then ends the test with its round.
TEST(Mempool, ShortListsThroughAnyWorkersAlwaysEnd) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(3);
  const std::vector<Transaction> list = list_with_clashes(f, 80, 5, 2, 6, 3);
  // Every length up to 16, and lists the lane settles part by part as their checks come in
  // (runs of 32 or more, the rest at the end), the front of checked items moved by whichever
  // worker ends a check.
  std::vector<std::size_t> sizes;
  for (std::size_t n = 2; n <= 16; ++n) sizes.push_back(n);
  for (std::size_t n : {31, 32, 33, 64, 65, 97}) sizes.push_back(n);
  ASSERT_GE(list.size(), sizes.back());
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  std::vector<std::vector<Result<Hash256, MempoolError>>> expected;
  std::vector<std::vector<Hash256>> expected_ids;
  for (const std::size_t n : sizes) {
    Mempool one_by_one;
    const std::vector<Transaction> prefix(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    expected.push_back(admitted_one_by_one(lock_chain, lock_pool, f, one_by_one, prefix));
    expected_ids.push_back(one_by_one.txids());
  }
  ASSERT_TRUE(std::any_of(expected.back().begin(), expected.back().end(), [](const auto& r) { return !r.ok(); }));

  chain::SignaturePool many(7), one(1);
  std::atomic<std::uint64_t> seed{1};
  // A few microseconds' pause before an index, different each time: the threads then meet
  // the hand-offs in every order.
  const auto jitter = [&] {
    std::uint64_t x = seed.fetch_add(0x9e3779b97f4a7c15ULL);
    x ^= x >> 29;
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(x % 20'000);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  const ParallelFor pool_of_7 = [&](std::size_t n, const std::function<void(std::size_t)>& job) { many.run(n, job); };
  const ParallelFor pool_of_1 = [&](std::size_t n, const std::function<void(std::size_t)>& job) { one.run(n, job); };
  const ParallelFor slow_pool = [&](std::size_t n, const std::function<void(std::size_t)>& job) {
    many.run(n, [&](std::size_t i) {
      jitter();
      job(i);
    });
  };
  const ParallelFor on_the_caller = [](std::size_t n, const std::function<void(std::size_t)>& job) {
    for (std::size_t i = n; i-- > 0;) job(i);
  };
  // All indices but the last side by side; the last one only once the others have left.
  const ParallelFor one_late = [&](std::size_t n, const std::function<void(std::size_t)>& job) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i + 1 < n; ++i)
      threads.emplace_back([&, i] {
        jitter();
        job(i);
      });
    for (std::thread& t : threads) t.join();
    job(n - 1);
  };
  struct Case {
    const char* name;
    const ParallelFor* parallel;
  };
  const std::vector<Case> cases{{"pool of 7", &pool_of_7}, {"pool of 1", &pool_of_1}, {"slow pool", &slow_pool},
                                {"on the caller", &on_the_caller}, {"one late", &one_late}};
  constexpr int ROUNDS = 60;
  std::atomic<std::uint64_t> rounds_done{0};
  std::atomic<bool> finished{false};
  std::atomic<const char*> at_case{""};
  std::atomic<std::size_t> at_size{0};
  std::thread admitting([&] {
    for (int round = 0; round < ROUNDS; ++round) {
      for (const Case& c : cases) {
        at_case = c.name;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
          const std::size_t n = sizes[k];
          at_size = n;
          Mempool pool;
          const auto got = admit_all_with_checks(lock_chain, lock_pool, f.chain(), pool,
                                                 std::span<const Transaction>(list.data(), n), *c.parallel);
          const auto& want = expected[k];
          EXPECT_EQ(got.size(), want.size()) << c.name << " " << n;
          for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            EXPECT_EQ(got[i].ok(), want[i].ok()) << c.name << " " << n << " " << i;
            if (!got[i].ok() && !want[i].ok()) {
              EXPECT_EQ(got[i].error(), want[i].error()) << c.name << " " << n << " " << i;
            }
          }
          EXPECT_EQ(pool.txids(), expected_ids[k]) << c.name << " " << n;
          ++rounds_done;
        }
      }
    }
    finished = true;
  });
  // A round takes a millisecond or so; one that has not ended in a minute never will.
  auto last_seen = rounds_done.load();
  auto last_move = std::chrono::steady_clock::now();
  while (!finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = std::chrono::steady_clock::now();
    if (const auto seen = rounds_done.load(); seen != last_seen) {
      last_seen = seen;
      last_move = now;
    } else if (now - last_move > std::chrono::seconds(60)) {
      std::fprintf(stderr, "a list of %zu through \"%s\" never ended, after %llu lists\n", at_size.load(),
                   at_case.load(), static_cast<unsigned long long>(seen));
      std::abort();
    }
  }
  admitting.join();
  EXPECT_EQ(rounds_done.load(), static_cast<std::uint64_t>(ROUNDS) * cases.size() * sizes.size());
}

// A failed batched read of a list's coins: each item meets the failure where its own
// checks would read, so refusals that come before any read stay what they are.
TEST(Mempool, AListWhoseCoinReadFailsIsRefusedAsOneByOne) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(3);
  const auto coins = split_coins(f, 3, 1'000'000);
  const Transaction pooled = f.pay(coins[0].first, coins[0].second, test::fixture_lock(WALLET), 10'000);
  Transaction unknown_extension = f.pay(coins[1].first, coins[1].second, test::fixture_lock(WALLET), 10'000);
  unknown_extension.extensions = {TxExtension{9, {}}};
  const std::vector<Transaction> list{
      pooled,
      unknown_extension,
      f.pay(coins[2].first, coins[2].second, test::fixture_lock(WALLET), 10'000),
  };
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  const auto seeded = [&] {
    Mempool pool;
    EXPECT_TRUE(pool.accept(pooled, f.chain()).ok());
    return pool;
  };
  Mempool one_by_one = seeded();
  f.memory()->fail_get = true;
  std::vector<Result<Hash256, MempoolError>> expected;
  for (const Transaction& tx : list)
    expected.push_back(admit_with_checks(lock_chain, lock_pool, f.chain(), one_by_one, tx, [](int) {}));
  EXPECT_EQ(expected[0].error(), MempoolError::already_in_pool());
  EXPECT_EQ(expected[1].error(), MempoolError::not_relayed_because(not_relayed::EXTENSION));
  ASSERT_FALSE(expected[2].ok());
  EXPECT_EQ(expected[2].error().kind(), MempoolError::Kind::Chain);

  f.memory()->fail_get = false;
  Mempool pool = seeded();
  f.memory()->fail_get = true;
  const auto got = admit_all_with_checks(lock_chain, lock_pool, f.chain(), pool, list);
  f.memory()->fail_get = false;
  ASSERT_EQ(got.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_FALSE(got[i].ok()) << i;
    EXPECT_EQ(got[i].error(), expected[i].error()) << i << ": " << got[i].error().text();
  }
  EXPECT_EQ(pool.txids(), one_by_one.txids());
  expect_consistent(pool);
}

// The tip moving while a list's signatures are checked: verdicts go stale and retry, the
// third attempt finishing under the locks; an item whose coin a block spent meanwhile is
// refused on the pool's own terms, and the rest of the list is admitted.
TEST(Mempool, AListRetriesStaleVerdicts) {
  ChainFixture f;
  f.mine_many(3);
  const auto coins = split_coins(f, 3, 1'000'000);
  std::mutex chain_mutex, pool_mutex;
  auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  const std::vector<Transaction> list{
      f.pay(coins[0].first, coins[0].second, test::fixture_lock(WALLET), 10'000),
      f.pay(coins[1].first, coins[1].second, test::fixture_lock(WALLET), 10'000),
      f.pay(coins[2].first, coins[2].second, test::fixture_lock(WALLET), 10'000),
  };
  const Transaction rival = f.pay(coins[1].first, coins[1].second, test::fixture_lock(7), 20'000);
  Mempool pool;
  std::vector<int> attempts;
  const auto got = admit_all_with_checks(lock_chain, lock_pool, f.chain(), pool, list, ParallelFor{}, [&](int a) {
    attempts.push_back(a);
    std::lock_guard g(chain_mutex);
    test::BlockContents c;
    if (a == 1) c.transactions = {rival};
    f.mine(c);
  });
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].ok()) << got[0].error().text();
  EXPECT_EQ(got[1].error(), MempoolError::invalid(TxError(TxError::Kind::MissingInput, 0)));
  EXPECT_TRUE(got[2].ok()) << got[2].error().text();
  EXPECT_EQ(pool.txids().size(), 2u);
  expect_consistent(pool);
}

}  // namespace
}  // namespace qmar::mempool
