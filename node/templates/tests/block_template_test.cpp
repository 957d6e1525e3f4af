// Templates on real regtest chains: each of the four algorithms, solved, becomes the tip;
// the time rules, the vote rules, the budgets, and the failures with their texts.
#include "node/templates/block_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <functional>
#include <optional>
#include <thread>

#include "common/secp256k1.h"
#include "consensus/block_commitments.h"
#include "consensus/delegation_records.h"
#include "consensus/filter.h"
#include "consensus/merkle.h"
#include "consensus/pow_rules.h"
#include "consensus/sighash.h"
#include "consensus/subsidy.h"
#include "node/chain/add_block.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_queries.h"
#include "node/chain/coin_views.h"
#include "node/chain/signature_pool.h"
#include "node/chain/tip_checks.h"
#include "node/chain/tip_choice.h"
#include "node/templates/tests/template_test_util.h"
#include "testing/chain/chain_fixture.h"

namespace qmar::templates {
namespace {

using test::BlockContents;
using test::ChainFixture;
using test_support::solve;

const Hash256 PAYOUT = test::fixture_lock(9);

std::uint64_t tip_time(ChainFixture& f) { return f.chain().entry(f.chain().tip_id())->header.time; }

Result<Block, MinerError> build(ChainFixture& f, const mempool::Mempool& pool, std::uint64_t now, std::uint8_t algo,
                                std::span<const BlockVote> votes = {}, const FinalityContent& finality = {}) {
  return build_block_template(f.chain(), pool, PAYOUT, now, votes, algo, finality);
}

// Spends `source` into `outputs` coins of `each` paying lock 1 and mines it: the coins many
// tests' pools spend one apiece.
Transaction mine_fan_out(ChainFixture& f, const std::pair<OutPoint, Coin>& source, std::uint32_t outputs, Amount each) {
  const Transaction fan_out =
      f.spend({source}, std::vector<TxOutput>(outputs, TxOutput{each, test::fixture_lock(1), OutputKind::pay()}));
  BlockContents contents;
  contents.transactions.push_back(fan_out);
  f.mine(contents);
  return fan_out;
}

// A template of `pool` built spread over the chain's workers and built on one thread: the same
// block, of `transactions` transactions with the coinbase, carrying the roots of its contents.
// Nothing when either build fails (the failure is reported).
std::optional<Block> built_both_ways(ChainFixture& f, const mempool::Mempool& pool, std::size_t transactions) {
  auto spread = build(f, pool, tip_time(f) + 60, 0);
  EXPECT_TRUE(spread.ok()) << spread.error().text();
  f.chain().serial_signatures = true;
  auto alone = build(f, pool, tip_time(f) + 60, 0);
  f.chain().serial_signatures = false;
  EXPECT_TRUE(alone.ok()) << alone.error().text();
  if (!spread.ok() || !alone.ok()) return std::nullopt;
  EXPECT_EQ(*spread, *alone);
  EXPECT_EQ(spread->transactions.size(), transactions);
  EXPECT_EQ(spread->header.merkle_root, block_merkle_root(*spread));
  const Hash256 parent_filter_root = f.chain().entry(f.chain().tip_id())->header.filter_root;
  EXPECT_EQ(spread->header.filter_root, filter_root(*spread, parent_filter_root));
  return std::move(*spread);
}

// Whether the chain's workers are free for the next batch: a template wakes them as it begins,
// and hands them back however it ends.
bool workers_free(ChainFixture& f) {
  const chain::SignaturePool* workers = chain::signature_pool_of(f.chain());
  return workers == nullptr || !workers->open();
}

// Solves the template and hands it to the chain; true when it became the tip.
bool solve_and_add(ChainFixture& f, Block block) {
  const std::uint64_t height = f.height() + 1;
  if (!solve(block, height, f.params())) return false;
  auto added = f.add(block);
  EXPECT_TRUE(added.ok()) << added.error().text();
  if (!added.ok()) return false;
  return added->kind == chain::AddBlockOutcome::Kind::TipChanged && f.chain().tip_id() == block_id(block);
}

TEST(BlockTemplate, ErrorTexts) {
  const struct {
    MinerError error;
    const char* text;
  } rows[] = {
      {MinerError::height_tag_overflow(), "block height no longer fits the coinbase height tag"},
      {MinerError::reward_overflow(), "reward total overflows"},
      {MinerError::waiting_for_votes(1, 3), "waiting for stake votes on the latest block (1 of 3 so far)"},
      {MinerError::chain_state("storage error: disk"), "could not read chain state: storage error: disk"},
      {MinerError::algorithm_capped(2),
       "algorithm 2 has 40 of the last 100 blocks while the cap is in force; wait, or mine another"},
      {MinerError::unsupported_algorithm(4), "unsupported proof-of-work algorithm 4"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.text(), row.text);
  const TemplateError capped = TemplateError::from(MinerError::algorithm_capped(1));
  EXPECT_TRUE(capped.is_algorithm_capped());
  EXPECT_EQ(capped.algorithm(), 1);
  EXPECT_EQ(capped.text(), MinerError::algorithm_capped(1).text());
  const TemplateError other = TemplateError::from(MinerError::unsupported_algorithm(4));
  EXPECT_FALSE(other.is_algorithm_capped());
  EXPECT_EQ(other.text(), "unsupported proof-of-work algorithm 4");
}

// Every algorithm's template, solved, is accepted by the chain and becomes the tip, carrying
// the pooled payment and the coinbase the rules expect.
TEST(BlockTemplate, EachAlgorithmSolvedBecomesTheTip) {
  ChainFixture f;
  f.mine_many(4);
  mempool::Mempool pool;
  auto coins = f.spendable();
  ASSERT_GE(coins.size(), 4u);
  for (std::uint8_t algo = 0; algo <= 3; ++algo) {
    SCOPED_TRACE(static_cast<int>(algo));
    const Transaction payment = f.pay(coins[algo].first, coins[algo].second, test::fixture_lock(7), 5000);
    ASSERT_TRUE(pool.accept(payment, f.chain()).ok());
    const std::uint64_t height = f.height() + 1;
    auto made = build(f, pool, tip_time(f) + 60, algo);
    ASSERT_TRUE(made.ok()) << made.error().text();
    const Block& block = *made;
    EXPECT_EQ(block.header.algo, algo);
    EXPECT_EQ(block.header.nonce, 0u);
    EXPECT_TRUE(block.pow_proof.is_none());
    EXPECT_EQ(block.header.merkle_root, block_merkle_root(block));
    EXPECT_EQ(block.header.parent, f.chain().tip_id());
    EXPECT_EQ(block.header.time, tip_time(f) + 60);
    // Below the first seed change the RandomX seed is the genesis block.
    EXPECT_EQ(block.header.extra, algo == 2 ? f.chain().active[0] : Hash256());
    ASSERT_EQ(block.transactions.size(), 2u);
    EXPECT_EQ(block.transactions[1], payment);
    const Transaction& coinbase = block.transactions[0];
    EXPECT_EQ(coinbase.lock, height);
    EXPECT_TRUE(coinbase.inputs.empty());
    const Amount total = block_subsidy(height, f.params()).finder + 5000;
    const FundShares shares = split_fund_shares(total);
    ASSERT_EQ(coinbase.outputs.size(), 3u);
    EXPECT_EQ(coinbase.outputs[0], (TxOutput{shares.dev, f.params().dev_fund_lock, OutputKind::pay()}));
    EXPECT_EQ(coinbase.outputs[1], (TxOutput{shares.lp, f.params().liquidity_pool_lock, OutputKind::pay()}));
    EXPECT_EQ(coinbase.outputs[2], (TxOutput{shares.rest, PAYOUT, OutputKind::pay()}));

    ASSERT_TRUE(solve_and_add(f, block));
    const chain::TipChange change{{block_id(block)}, {}};
    pool.update_for_tip(change.connected, change.disconnected, f.chain());
    EXPECT_EQ(pool.size(), 0u);
  }
}

// A template of hundreds of transactions (its decoding and roots spread over the chain's
// workers) is the one a chain checking alone builds, its roots are those of its contents,
// and it becomes the tip. Some spends carry a data output, which the filter leaves out, and
// the outputs reuse locks, the coinbase's payout lock among them, which it counts once.
TEST(BlockTemplate, ManyTransactionsSpreadOverWorkersGiveTheSameTemplate) {
  ChainFixture f;
  f.mine_many(3);
  const auto sources = f.spendable();
  ASSERT_FALSE(sources.empty());
  constexpr std::uint32_t SPENDS = 600;
  const Amount each = 50'000;
  const Transaction fan_out = mine_fan_out(f, sources[0], SPENDS, each);

  mempool::Mempool pool;
  for (std::uint32_t n = 0; n < SPENDS; ++n) {
    const OutPoint op{txid(fan_out), n};
    const Coin coin = **chain::get_coin(f.chain(), op);
    const Amount fee = 2'000 + 37 * n;
    std::vector<TxOutput> outputs{TxOutput{each - fee, test::fixture_lock(static_cast<std::uint8_t>(9 + n % 6)),
                                           OutputKind::pay()}};
    if (n % 7 == 0) outputs.push_back(TxOutput{0, Hash256(), OutputKind::data(Bytes{1, 2, static_cast<std::uint8_t>(n)})});
    ASSERT_TRUE(pool.accept(f.spend({{op, coin}}, outputs), f.chain()).ok()) << n;
  }

  // The selection's jobs handed out in any order, on one thread or several, give the list
  // chosen with no workers: the jobs that need another's work first never wait on it alone.
  const TemplateTransactions alone = select_template_transactions(pool, 1'000'000, 512);
  ASSERT_EQ(alone.transactions.size(), SPENDS);
  const std::vector<std::pair<const char*, ParallelFor>> orders = {
      {"in order", [](std::size_t n, const std::function<void(std::size_t)>& job) {
         for (std::size_t i = 0; i < n; ++i) job(i);
       }},
      {"last first", [](std::size_t n, const std::function<void(std::size_t)>& job) {
         for (std::size_t i = n; i-- > 0;) job(i);
       }},
      {"two threads from the end", [](std::size_t n, const std::function<void(std::size_t)>& job) {
         std::atomic<std::size_t> left{n};
         const auto take = [&] {
           // Past the first index the count wraps round and stops every taker.
           for (std::size_t i = left.fetch_sub(1); i > 0 && i <= n; i = left.fetch_sub(1)) job(i - 1);
         };
         std::thread other(take);
         take();
         other.join();
       }},
  };
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    const TemplateTransactions got = select_template_transactions(pool, 1'000'000, 512, order);
    EXPECT_EQ(got.transactions, alone.transactions);
    EXPECT_EQ(got.fees, alone.fees);
    EXPECT_EQ(got.fee_sum, alone.fee_sum);
    EXPECT_EQ(got.identities, alone.identities);
  }

  const std::optional<Block> spread = built_both_ways(f, pool, SPENDS + 1);
  ASSERT_TRUE(spread);
  EXPECT_TRUE(workers_free(f));
  const Block& block = *spread;
  ASSERT_EQ(block.transactions.size(), SPENDS + 1);
  // Highest rate first: the spends came in rising fees of equal sizes, data outputs aside.
  const std::vector<Hash256> best = pool.best_txids_by_fee_rate(SPENDS);
  for (std::size_t i = 0; i < best.size(); ++i) ASSERT_EQ(txid(block.transactions[i + 1]), best[i]) << i;
  ASSERT_TRUE(solve_and_add(f, block));
}

// Chosen transactions paying the same locks again and again (one payee throughout, two in
// turn, a lock back after three others or after four, locks alike but for their last byte,
// two outputs of one transaction alike)
// give their block's filter and roots, spread over the workers or not: a lock a run takes once
// for the filter is never confused with another, at whatever distance it comes back.
TEST(BlockTemplate, RepeatedPayeesGiveTheBlocksFilter) {
  ChainFixture f;
  f.mine_many(3);
  const auto sources = f.spendable();
  ASSERT_FALSE(sources.empty());
  constexpr std::uint32_t SPENDS = 300;
  const Amount each = 50'000;
  const Transaction fan_out = mine_fan_out(f, sources[0], SPENDS, each);
  // Locks alike but for their last byte: only the whole lock tells them apart, and those paid
  // once must all be in the filter.
  const auto near = [](std::uint32_t k) {
    Hash256 h;
    std::fill(h.bytes.begin(), h.bytes.end(), std::uint8_t{0x77});
    h.bytes[31] = static_cast<std::uint8_t>(k);
    return h;
  };
  const auto fixture = [](std::uint32_t k) { return test::fixture_lock(static_cast<std::uint8_t>(k)); };
  const std::vector<std::function<Hash256(std::uint32_t)>> payees = {
      [&](std::uint32_t) { return fixture(9); },
      [&](std::uint32_t n) { return fixture(9 + n % 2); },
      [&](std::uint32_t n) { return fixture(9 + n % 4); },
      [&](std::uint32_t n) { return fixture(9 + n % 5); },
      [&](std::uint32_t n) { return n < SPENDS / 2 ? fixture(9) : fixture(10 + n % 7); },
      [&](std::uint32_t n) { return n % 37 == 5 ? near(n) : near(0); },
  };
  for (std::size_t p = 0; p < payees.size(); ++p) {
    SCOPED_TRACE(p);
    mempool::Mempool pool;
    for (std::uint32_t n = 0; n < SPENDS; ++n) {
      const OutPoint op{txid(fan_out), n};
      const Coin coin = **chain::get_coin(f.chain(), op);
      const Amount fee = 2'000 + 37 * n;
      const Hash256 lock = payees[p](n);
      std::vector<TxOutput> outputs{TxOutput{each - fee - 1'000, lock, OutputKind::pay()}};
      outputs.push_back(TxOutput{1'000, n % 3 == 0 ? lock : test::fixture_lock(20), OutputKind::pay()});
      ASSERT_TRUE(pool.accept(f.spend({{op, coin}}, outputs), f.chain()).ok()) << n;
    }
    EXPECT_TRUE(built_both_ways(f, pool, SPENDS + 1));
  }
}

// Templates whose chosen transactions end around the edges of the merkle subtrees hashed
// beside the decoding (and a new stake among them, which the stake commitments take) carry
// the roots of their contents, spread over the workers or not, and the largest becomes the
// tip.
TEST(BlockTemplate, RootsHoldAroundTheSubtreeEdges) {
  ChainFixture f;
  f.mine_many(12);
  const auto sources = f.spendable();
  ASSERT_GE(sources.size(), 2u);
  constexpr std::uint32_t SPENDS = 514;
  const Amount each = 50'000;
  const Transaction fan_out = mine_fan_out(f, sources[0], SPENDS, each);
  std::vector<Transaction> spends;
  for (std::uint32_t n = 0; n < SPENDS; ++n) {
    const OutPoint op{txid(fan_out), n};
    spends.push_back(f.pay(op, **chain::get_coin(f.chain(), op), test::fixture_lock(static_cast<std::uint8_t>(10 + n % 3)),
                           2'000 + 11 * n));
  }
  const Transaction stake = f.stake_deposit(std::vector(sources.begin() + 1, sources.end()), f.params().min_stake, 20, 20, 10'000);

  for (const std::size_t count : {1u, 2u, 63u, 64u, 65u, 127u, 129u, 254u, 255u, 256u, 257u, 383u, 511u, 512u, 513u}) {
    SCOPED_TRACE(count);
    mempool::Mempool pool;
    for (std::size_t n = 0; n + 1 < count; ++n) ASSERT_TRUE(pool.accept(spends[n], f.chain()).ok()) << n;
    if (count % 2 == 1) {
      auto staked = pool.accept(stake, f.chain());
      ASSERT_TRUE(staked.ok()) << staked.error().text();
    } else {
      ASSERT_TRUE(pool.accept(spends[count - 1], f.chain()).ok());
    }
    const std::optional<Block> spread = built_both_ways(f, pool, count + 1);
    ASSERT_TRUE(spread);
    if (count == 513) {
      ASSERT_TRUE(solve_and_add(f, *spread));
    }
  }
}

// A payment of `coin` that also carries a delegation record of `stake` (a withdrawal, which
// needs no helper node, with sequence number 1), signed by the stake's voting key over the
// payment's first input.
Transaction pay_and_delegate(const ChainFixture& f, const std::pair<OutPoint, Coin>& coin,
                             const test::FixtureStake& stake, Amount fee) {
  Transaction tx = f.pay(coin.first, coin.second, test::fixture_lock(1), fee);
  tx.version = 3;
  DelegationRecord record;
  record.stake = stake.outpoint;
  record.seq = 1;
  record.expiry = static_cast<std::uint32_t>(f.height() + 20);
  record.signature = *ecdsa_sign(test::fixture_secret(stake.voting_scalar),
                                 delegation_digest(record, f.params().magic, tx.inputs.front().prevout));
  tx.extensions.push_back(TxExtension{DELEGATION_EXTENSION, encode_delegation_list({record})});
  const Hash256 digest = sighash_v1(f.params().magic, txid(tx), 0, coin.second.output);
  tx.inputs[0].witness.signatures[0].signature = *ecdsa_sign(test::fixture_secret(1), digest);
  return tx;
}

// A pooled transaction whose record the tip has come to refuse (the same stake's record got
// into a block the pool never heard of) is left out: the template's roots and fees are those
// of what it keeps, spread over the workers or not, and the chain takes it. The refused one pays the most, so it would have led the
// block: every root worked out before it was dropped is off.
TEST(BlockTemplate, ATransactionTheTipRefusesIsLeftOut) {
  ChainFixture f(test::FixtureStore::memory);
  const std::vector<test::FixtureStake> stakes = f.deposit_stakes({{10, 1}, {11, 2}}, 10 * COIN);
  ASSERT_EQ(stakes.size(), 2u);
  f.mine();
  const auto coins = f.spendable();
  ASSERT_GE(coins.size(), 4u);
  constexpr std::uint32_t SPENDS = 300;
  const Amount each = 50'000;
  const Transaction fan_out = mine_fan_out(f, coins[0], SPENDS, each);

  mempool::Mempool pool;
  const Transaction refused = pay_and_delegate(f, coins[1], stakes[0], 900'000);
  const Transaction mined_instead = pay_and_delegate(f, coins[2], stakes[0], 10'000);
  const Transaction kept_record = pay_and_delegate(f, coins[3], stakes[1], 10'000);
  ASSERT_TRUE(pool.accept(refused, f.chain()).ok());
  ASSERT_TRUE(pool.accept(kept_record, f.chain()).ok());
  Amount kept_fees = 10'000;
  for (std::uint32_t n = 0; n < SPENDS; ++n) {
    const OutPoint op{txid(fan_out), n};
    const Amount fee = 2'000 + 13 * n;
    ASSERT_TRUE(pool.accept(f.pay(op, **chain::get_coin(f.chain(), op), test::fixture_lock(static_cast<std::uint8_t>(10 + n % 4)), fee),
                            f.chain())
                    .ok())
        << n;
    kept_fees += fee;
  }
  // The other record of the same stake goes into a block behind the pool's back.
  BlockContents other;
  other.transactions.push_back(mined_instead);
  f.mine(other);
  ASSERT_FALSE(*chain::registry_records_hold_on_tip(f.chain(), refused));
  ASSERT_TRUE(*chain::registry_records_hold_on_tip(f.chain(), kept_record));

  const std::uint64_t when = tip_time(f) + 60;
  auto spread = build(f, pool, when, 0);
  ASSERT_TRUE(spread.ok()) << spread.error().text();
  f.chain().serial_signatures = true;
  auto alone = build(f, pool, when, 0);
  f.chain().serial_signatures = false;
  ASSERT_TRUE(alone.ok()) << alone.error().text();
  EXPECT_EQ(*spread, *alone);

  const Block& block = *spread;
  ASSERT_EQ(block.transactions.size(), SPENDS + 2);
  for (std::size_t i = 1; i < block.transactions.size(); ++i) {
    EXPECT_NE(txid(block.transactions[i]), txid(refused)) << i;
  }
  EXPECT_NE(std::find(block.transactions.begin(), block.transactions.end(), kept_record), block.transactions.end());
  EXPECT_EQ(block.header.merkle_root, block_merkle_root(block));
  const Hash256 parent_filter_root = f.chain().entry(f.chain().tip_id())->header.filter_root;
  EXPECT_EQ(block.header.filter_root, filter_root(block, parent_filter_root));
  Amount paid = 0;
  for (const TxOutput& o : block.transactions[0].outputs) paid += o.amount;
  EXPECT_EQ(paid, block_subsidy(f.height() + 1, f.params()).finder + kept_fees);
  ASSERT_TRUE(solve_and_add(f, block));
}

// Filter hashes from several lists come out in order whatever their spread: uniform, equal,
// one or a few repeated amid others, or all sharing their top bits (as hashes ground by whoever chose the elements could), which
// must not make the sort quadratic. What comes out is what went in, each element once with
// its own bytes: equal hashes give no licence to drop one element and repeat another.
TEST(BlockTemplate, FilterHashesSortWhateverTheirSpread) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::vector<std::function<std::uint64_t(std::size_t)>> spreads = {
      [&](std::size_t) { return next(); },
      [&](std::size_t) { return std::uint64_t{42}; },
      [&](std::size_t) { return (std::uint64_t{0xabcd} << 48) | (next() >> 16); },
      [&](std::size_t i) { return i % 3 == 0 ? ~std::uint64_t{0} : next() >> 40; },
      [&](std::size_t) { return next() % 5; },
      // One hash most of the time amid uniform ones (many outputs paying one lock): a crowded
      // bucket that comes in out of order.
      [&](std::size_t i) { return i % 16 == 0 ? next() : std::uint64_t{0x7123'4567'89ab'cdefull}; },
      // A few hashes many times over, ground to share their top bits, in no order.
      [&](std::size_t) { return (std::uint64_t{0x5a} << 56) | (next() % 7) << 20; },
  };
  for (std::size_t s = 0; s < spreads.size(); ++s) {
    for (const std::size_t count : {0u, 1u, 7u, 33u, 100u, 20'000u}) {
      SCOPED_TRACE(testing::Message() << s << " " << count);
      // Each element's bytes are its own: the place it went in at, so that the output can be
      // matched element by element against the input.
      std::vector<std::array<std::uint8_t, 8>> names(count);
      std::vector<std::vector<HashedFilterElement>> runs(5);
      using Item = std::pair<std::uint64_t, Bytes>;
      std::vector<Item> expected;
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t b = 0; b < 8; ++b) names[i][b] = static_cast<std::uint8_t>(i >> (8 * b));
        const std::uint64_t h = spreads[s](i);
        const ByteSpan bytes(names[i].data(), names[i].size());
        runs[i % runs.size()].push_back(HashedFilterElement{h, bytes});
        expected.emplace_back(h, Bytes(bytes.begin(), bytes.end()));
      }
      const std::vector<HashedFilterElement> sorted = sort_filter_hashes(runs);
      ASSERT_EQ(sorted.size(), count);
      EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), HashedFilterElement::before));
      std::vector<Item> got;
      for (const HashedFilterElement& e : sorted) got.emplace_back(e.hash, Bytes(e.bytes.begin(), e.bytes.end()));
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected);
    }
  }
}

// The merkle root from subtrees of aligned runs is merkle_root's, for counts around the runs'
// edges.
TEST(BlockTemplate, SpreadMerkleRootIsTheMerkleRoot) {
  const ParallelFor parallel = [](std::size_t n, const std::function<void(std::size_t)>& job) {
    for (std::size_t i = n; i-- > 0;) job(i);
  };
  std::vector<Hash256> items;
  for (std::size_t n : {0u, 1u, 2u, 255u, 256u, 257u, 511u, 512u, 513u, 767u, 1024u, 1025u, 3000u}) {
    while (items.size() < n) {
      Hash256 h;
      h.bytes[0] = static_cast<std::uint8_t>(items.size());
      h.bytes[1] = static_cast<std::uint8_t>(items.size() >> 8);
      items.push_back(h);
    }
    const std::span<const Hash256> some(items.data(), n);
    EXPECT_EQ(spread_merkle_root(some, parallel), merkle_root(some)) << n;
    EXPECT_EQ(spread_merkle_root(some, {}), merkle_root(some)) << n;
  }
}

TEST(BlockTemplate, UnknownAlgorithmIsRefused) {
  ChainFixture f;
  f.mine_many(1);
  mempool::Mempool pool;
  auto made = build(f, pool, tip_time(f) + 60, 4);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), MinerError::unsupported_algorithm(4));
}

// Without voting, a template late enough is pulled back to 599 s after the tip (while the
// algorithm is not capped), so that it still adds work; an hour and more after the tip it
// keeps its own time.
TEST(BlockTemplate, TimePulledBackWithoutVoting) {
  ChainFixture f;
  f.mine_many(12);
  mempool::Mempool pool;
  const std::uint64_t t = tip_time(f);
  const struct {
    std::uint64_t now;
    std::uint64_t time;
  } rows[] = {{t + 60, t + 60}, {t + 599, t + 599}, {t + 1000, t + 599}, {t + 3600, t + 599}, {t + 3601, t + 3601}};
  for (const auto& row : rows) {
    auto made = build(f, pool, row.now, 0);
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_EQ(made->header.time, row.time) << row.now - t;
  }
  // A clock behind the median time past gives the floor.
  const std::uint64_t floor = median_time_past(chain::collect_recent_headers(f.chain(), f.chain().tip_id(), 61)) + 1;
  auto early = build(f, pool, 0, 0);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->header.time, floor);
  ASSERT_TRUE(solve_and_add(f, *early));
}

// Finality data past the byte budget leaves room for nothing but the coinbase.
TEST(BlockTemplate, FinalityBytesEatTheTransactionBudget) {
  ChainFixture f;
  f.mine_many(2);
  mempool::Mempool pool;
  const auto coins = f.spendable();
  ASSERT_TRUE(pool.accept(f.pay(coins[0].first, coins[0].second, test::fixture_lock(7), 5000), f.chain()).ok());
  FinalityContent big;
  big.attestations.resize(1);
  big.attestations[0].participation_bits.assign(TEMPLATE_BYTE_BUDGET, 0);
  auto made = build(f, pool, tip_time(f) + 60, 0, {}, big);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->transactions.size(), 1u);
  EXPECT_EQ(made->attestations, big.attestations);
  auto plain = build(f, pool, tip_time(f) + 60, 0);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->transactions.size(), 2u);
}

// Evidence whose two votes name 64 keys each (one shared) with a proof of possession for
// each of the 127 keys: 129 of a block's signature checks, as much as one item may cost.
Evidence costly_evidence(std::uint8_t tag) {
  std::vector<BlsKey48> keys;
  for (int n = 1; n <= 127; ++n) keys.push_back(test::fixture_bls_key(static_cast<std::uint8_t>(n)));
  std::sort(keys.begin(), keys.end());
  Evidence e;
  e.first.keys.assign(keys.begin(), keys.begin() + 64);
  e.second.keys.assign(keys.begin() + 63, keys.end());
  for (int side = 0; side < 2; ++side) {
    FinalityVote& v = side == 0 ? e.first.vote : e.second.vote;
    v.target_epoch = 2;
    v.target_hash.bytes.fill(static_cast<std::uint8_t>(tag + side));
  }
  for (const BlsKey48& k : keys) e.proofs.push_back(InlineProof{k, {}});
  return e;
}

// Four items of 129 checks each are more than a block may carry (512): the template takes
// those that fit, in their order, and its finality data passes the block's checks.
TEST(BlockTemplate, FinalityDataStaysWithinTheSignatureBudget) {
  ChainFixture f;
  f.mine_many(2);
  mempool::Mempool pool;
  FinalityContent finality;
  for (std::uint8_t tag : {0x10, 0x20, 0x30, 0x40}) finality.evidence.push_back(costly_evidence(tag));
  ASSERT_EQ(f.params().max_block_evidence, 4u);
  for (const Evidence& e : finality.evidence) {
    const Evidence one[] = {e};
    ASSERT_TRUE(check_finality_data({}, one, 0, f.params()).ok()) << "each item alone is within the rules";
  }
  auto made = build(f, pool, tip_time(f) + 60, 0, {}, finality);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto checked = check_block_finality_data(*made, f.params());
  EXPECT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(made->evidence, std::vector<Evidence>(finality.evidence.begin(), finality.evidence.begin() + 3));
}

// An entry too big for what is left is skipped and the walk goes on to smaller ones; new
// stakes count against the signature budget.
TEST(BlockTemplate, SelectionSkipsWhatDoesNotFit) {
  ChainFixture f;
  f.mine_many(12);
  mempool::Mempool pool;
  const auto coins = f.spendable();
  ASSERT_GE(coins.size(), 3u);
  // Two inputs make the larger payment; it pays the higher rate, so it comes first.
  const Amount big_in = coins[0].second.output.amount + coins[1].second.output.amount;
  const Transaction big =
      f.spend({coins[0], coins[1]}, {TxOutput{big_in - 100'000, test::fixture_lock(7), OutputKind::pay()}});
  const Transaction small = f.pay(coins[2].first, coins[2].second, test::fixture_lock(7), 1000);
  ASSERT_TRUE(pool.accept(big, f.chain()).ok());
  ASSERT_TRUE(pool.accept(small, f.chain()).ok());
  ASSERT_EQ(pool.best_txids_by_fee_rate(2).front(), txid(big));

  const TemplateTransactions all = select_template_transactions(pool, 1'000'000, 512);
  ASSERT_EQ(all.transactions.size(), 2u);
  EXPECT_EQ(all.transactions[0], big);
  EXPECT_EQ(all.fee_sum, 101'000u);
  const TemplateTransactions room_for_small = select_template_transactions(pool, tx_size(big) - 1, 512);
  ASSERT_EQ(room_for_small.transactions.size(), 1u);
  EXPECT_EQ(room_for_small.transactions[0], small);
  EXPECT_EQ(room_for_small.fees, std::vector<Amount>{1000});
  EXPECT_TRUE(select_template_transactions(pool, tx_size(small) - 1, 512).transactions.empty());

  const auto more = f.spendable();
  mempool::Mempool stakes;
  const Transaction stake = f.stake_deposit(std::vector(more.begin() + 3, more.end()), f.params().min_stake, 20, 20, 10'000);
  ASSERT_TRUE(stakes.accept(stake, f.chain()).ok()) << stakes.accept(stake, f.chain()).error().text();
  EXPECT_TRUE(select_template_transactions(stakes, 1'000'000, 0).transactions.empty());
  EXPECT_EQ(select_template_transactions(stakes, 1'000'000, 1).transactions.size(), 1u);
}

// A chain whose tip's voter period votes, five stakes in its committees.
// A chain whose stakes (voting and finality key scalars) are voting at height 30 or more,
// with five of them accepting votes on the tip.
void start_voting(ChainFixture& f, const std::vector<std::pair<std::uint8_t, std::uint8_t>>& stakes) {
  f.set_follow_up([](chain::Chain& c, const Hash256& id) { return chain::choose_and_commit_tip(c, id); });
  f.mine_many(2);
  f.deposit_stakes(stakes, 10 * COIN);
  for (int guard = 0; guard < 80 && (f.accepting_votes().size() < 5 || f.height() < 30); ++guard) {
    BlockContents contents;
    contents.votes = f.accepting_votes();
    f.mine(contents);
  }
  ASSERT_TRUE(*chain::voting_active_at(f.chain(), f.chain().tip_id()));
}

class VotingTemplate : public ::testing::Test {
 protected:
  void SetUp() override { start_voting(f, {{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}}); }

  ChainFixture f;
  mempool::Mempool pool;
};

TEST_F(VotingTemplate, WaitsForThreeVotesUntilAnHourHasPassed) {
  const std::uint64_t t = tip_time(f);
  const std::vector<BlockVote> one = {f.committee_votes({1}, t + 100).at(0)};
  auto waiting = build(f, pool, t + 100, 0, one);
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(waiting.error(), MinerError::waiting_for_votes(1, 3));
  EXPECT_EQ(waiting.error().text(), "waiting for stake votes on the latest block (1 of 3 so far)");
  EXPECT_TRUE(workers_free(f));
  auto none = build(f, pool, t + 100, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), MinerError::waiting_for_votes(0, 3));

  // An hour on, the template goes ahead with the one vote, and the chain takes it.
  auto late = build(f, pool, t + 3600, 0, one);
  ASSERT_TRUE(late.ok()) << late.error().text();
  EXPECT_EQ(late->header.time, t + 3600);
  EXPECT_EQ(late->votes, one);
  ASSERT_TRUE(solve_and_add(f, *late));
}

TEST_F(VotingTemplate, EnoughVotesGoInSeatOrderAndPayTheVoters) {
  const std::uint64_t t = tip_time(f);
  std::vector<BlockVote> votes = f.committee_votes({1, 1, 1, 1, 1}, t + 60);
  ASSERT_EQ(votes.size(), 5u);
  std::vector<BlockVote> shuffled(votes.rbegin(), votes.rend());
  // A vote for another block is never taken.
  BlockVote stray = votes[0];
  stray.block.bytes[0] ^= 1;
  shuffled.insert(shuffled.begin(), stray);
  auto made = build(f, pool, t + 60, 0, shuffled);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->votes, votes);
  // Fund outputs, then one output per paid voter (and commission), then the finder.
  EXPECT_GT(made->transactions[0].outputs.size(), 3u);
  EXPECT_EQ(made->transactions[0].outputs.back().lock, PAYOUT);
  ASSERT_TRUE(solve_and_add(f, *made));
}

// Late with enough votes for the earlier time, the template takes that time.
TEST_F(VotingTemplate, PullsBackWhenTheEarlierCommitteeHasVoted) {
  const std::uint64_t t = tip_time(f);
  const std::vector<BlockVote> votes = f.committee_votes({1, 1, 1, 1, 1}, t + 599);
  auto made = build(f, pool, t + 2000, 0, votes);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->header.time, t + 599);
  ASSERT_TRUE(solve_and_add(f, *made));
}

// Three rejects among the first five seats cancel the parent: no pooled transaction and no
// evidence; rejects in later seats do not count.
TEST_F(VotingTemplate, ThreeRejectsCancelTheParent) {
  const auto coins = f.spendable();
  ASSERT_TRUE(pool.accept(f.pay(coins[0].first, coins[0].second, test::fixture_lock(7), 5000), f.chain()).ok());
  const std::uint64_t t = tip_time(f);
  FinalityContent finality;
  finality.evidence.push_back(f.double_vote(1, 1));
  const std::vector<BlockVote> rejecting = f.committee_votes({0, 1, 0, 1, 0}, t + 60);
  auto cancelling = build(f, pool, t + 60, 0, rejecting, finality);
  ASSERT_TRUE(cancelling.ok()) << cancelling.error().text();
  EXPECT_EQ(cancelling->transactions.size(), 1u);
  EXPECT_TRUE(cancelling->evidence.empty());
  EXPECT_TRUE(workers_free(f));

  auto accepting = build(f, pool, t + 60, 0, f.committee_votes({0, 0, 1, 1, 1}, t + 60));
  ASSERT_TRUE(accepting.ok()) << accepting.error().text();
  EXPECT_EQ(accepting->transactions.size(), 2u);

  ASSERT_TRUE(solve_and_add(f, *cancelling));
}

// A block that cancels its parent undoes the parent's transactions: their outputs are no
// coins any more and the coins they spent are back. The pool then holds no spend of the
// undone outputs, takes the undone transactions back, and the next template is one the
// chain takes.
TEST_F(VotingTemplate, ACancelledParentsTransactionsComeBackAndItsOutputsAreNotSpent) {
  const auto coins = f.spendable();
  ASSERT_FALSE(coins.empty());
  const Transaction undone = f.pay(coins[0].first, coins[0].second, test::fixture_lock(1), 5000);
  BlockContents contents;
  contents.transactions.push_back(undone);
  contents.votes = f.accepting_votes();
  const Block parent = f.mine(contents);
  ASSERT_EQ(f.chain().tip_id(), block_id(parent));
  const Coin made{undone.outputs[0], f.height(), false};
  const Transaction child_spend = f.pay(OutPoint{txid(undone), 0}, made, test::fixture_lock(1), 5000);
  ASSERT_TRUE(pool.accept(child_spend, f.chain()).ok());

  const std::uint64_t t = tip_time(f);
  auto cancelling = build(f, pool, t + 60, 0, f.committee_votes({0, 1, 0, 1, 0}, t + 60));
  ASSERT_TRUE(cancelling.ok()) << cancelling.error().text();
  ASSERT_EQ(cancelling->transactions.size(), 1u);
  ASSERT_TRUE(solve(*cancelling, f.height() + 1, f.params()));
  auto added = f.add(*cancelling);
  ASSERT_TRUE(added.ok()) << added.error().text();
  ASSERT_EQ(added->kind, chain::AddBlockOutcome::Kind::TipChanged);
  ASSERT_FALSE(*chain::get_coin(f.chain(), OutPoint{txid(undone), 0}));
  pool.update_for_tip(added->change.connected, added->change.disconnected, f.chain());

  EXPECT_FALSE(pool.entry(txid(child_spend))) << "a spend of an undone output stayed pooled";
  EXPECT_TRUE(pool.entry(txid(undone))) << "the undone transaction did not come back";
  EXPECT_EQ(pool.consistency_fault(), "");
  const std::uint64_t next = tip_time(f);
  auto made_next = build(f, pool, next + 60, 0, f.committee_votes({1, 1, 1, 1, 1}, next + 60));
  ASSERT_TRUE(made_next.ok()) << made_next.error().text();
  EXPECT_TRUE(solve_and_add(f, *made_next));
}

// An hour on with no vote at all, the finder's share scales to nothing; with no fees the rest
// after the fund shares is 0, and the coinbase carries no finder output.
TEST_F(VotingTemplate, NoRestGivesNoFinderOutput) {
  const std::uint64_t t = tip_time(f);
  auto made = build(f, pool, t + 3600, 0);
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_EQ(made->transactions.size(), 1u);
  const Transaction& coinbase = made->transactions[0];
  for (const TxOutput& out : coinbase.outputs) EXPECT_NE(out.lock, PAYOUT);
  Amount total = 0;
  for (const TxOutput& out : coinbase.outputs) total += out.amount;
  EXPECT_EQ(total, 0u);
  ASSERT_TRUE(solve_and_add(f, *made));
}

// Eight stakes, so that a block late enough after its parent has more than five seats.
class WideCommitteeTemplate : public ::testing::Test {
 protected:
  void SetUp() override { start_voting(f, {{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}, {15, 6}, {16, 7}, {17, 8}}); }

  ChainFixture f;
  mempool::Mempool pool;
};

// Rejects only count among the first five seats: three in seats 5 to 7 (seats 2 to 4 silent)
// do not cancel the parent, and the chain takes the template with its transaction.
TEST_F(WideCommitteeTemplate, RejectsInLaterSeatsDoNotCancel) {
  const auto coins = f.spendable();
  ASSERT_FALSE(coins.empty());
  ASSERT_TRUE(pool.accept(f.pay(coins[0].first, coins[0].second, test::fixture_lock(7), 5000), f.chain()).ok());
  const std::uint64_t t = tip_time(f);
  const std::uint64_t when = t + 3 * f.params().committee_growth_step;
  const std::vector<BlockVote> all = f.committee_votes({1, 1, 1, 1, 1, 0, 0, 0}, when);
  ASSERT_EQ(all.size(), 8u);
  const std::vector<BlockVote> late_rejects = {all[0], all[1], all[5], all[6], all[7]};
  auto made = build(f, pool, when, 0, late_rejects);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->votes, late_rejects);
  EXPECT_EQ(made->transactions.size(), 2u);

  // The same three rejects in seats 2 to 4 cancel it.
  const std::vector<BlockVote> early = f.committee_votes({1, 1, 0, 0, 0, 1, 1, 1}, when);
  auto cancelling = build(f, pool, when, 0, early);
  ASSERT_TRUE(cancelling.ok()) << cancelling.error().text();
  EXPECT_EQ(cancelling->transactions.size(), 1u);

  ASSERT_TRUE(solve_and_add(f, *made));
}

// A payment of a wallet coin back to the wallet that carries helper-node record `action` of
// key scalar `key` with sequence `seq`, valid up to `expiry`; with `stake`, it first deposits
// a stake of that much under the key (its self-stake).
Transaction with_node_record(ChainFixture& f, NodeAction action, std::uint8_t key, std::uint32_t seq,
                             std::uint64_t expiry, Amount stake = 0) {
  const std::vector<std::pair<OutPoint, Coin>> inputs = f.largest_coins_over(stake + COIN);
  Amount sum = 0;
  for (const auto& [op, coin] : inputs) sum += coin.output.amount;
  Transaction tx = stake > 0 ? f.stake_deposit(inputs, stake, key, 7, 10'000) : f.spend(inputs, {});
  if (stake == 0) tx.outputs = {TxOutput{sum - 10'000, test::fixture_lock(1), OutputKind::pay()}};
  tx.version = 3;
  NodeRecord record;
  record.action = action;
  record.node_key = test::fixture_pubkey(key);
  record.seq = seq;
  record.expiry = static_cast<std::uint32_t>(expiry);
  if (action != NodeAction::Retire) record.reward_address = test::fixture_lock(key);
  record.signature =
      *ecdsa_sign(test::fixture_secret(key), node_record_digest(record, f.params().magic, tx.inputs.front().prevout));
  tx.extensions.push_back(TxExtension{NODE_RECORD_EXTENSION, encode_node_record(record)});
  for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
    const Hash256 digest = sighash_v1(f.params().magic, txid(tx), i, inputs[i].second.output);
    tx.inputs[i].witness.signatures[0].signature = *ecdsa_sign(test::fixture_secret(1), digest);
  }
  return tx;
}

// At a staking epoch's first height the block's epoch step runs before its records: there a
// retired node's tomb ends, and a registration numbered after the tomb no longer holds. With
// block voting not yet on (fewer stakes than a committee needs), the template still checks
// its records against the state after that step, leaves the registration out, and the chain
// takes the block.
TEST(BlockTemplate, RecordsAreCheckedAfterTheEpochStepWithoutVoting) {
  ChainFixture f;
  const std::uint64_t epoch = f.params().staking_epoch_blocks;
  const Amount self_stake = RegistryMeta{}.min_self_stake;
  for (int guard = 0; guard < 400; ++guard) {
    Amount sum = 0;
    for (const auto& coin : f.spendable()) sum += coin.second.output.amount;
    if (sum > self_stake + 4 * COIN) break;
    f.mine();
  }
  const std::uint8_t key = 20;
  BlockContents registering;
  registering.transactions.push_back(with_node_record(f, NodeAction::Register, key, 1, f.height() + 5, self_stake));
  f.mine(registering);
  BlockContents retiring;
  retiring.transactions.push_back(with_node_record(f, NodeAction::Retire, key, 2, f.height() + 5));
  f.mine(retiring);
  // The epoch step buries the retiring node, leaving a tomb at its last sequence.
  do f.mine();
  while (f.height() % epoch != 0);
  while ((f.height() + 1) % epoch != 0) f.mine();
  ASSERT_FALSE(*chain::voting_active_at(f.chain(), f.chain().tip_id()));

  mempool::Mempool pool;
  const Transaction again = with_node_record(f, NodeAction::Register, key, 3, f.height() + 2);
  auto pooled = pool.accept(again, f.chain());
  ASSERT_TRUE(pooled.ok()) << "holds on the tip: " << pooled.error().text();
  auto made = build(f, pool, tip_time(f) + 60, 0);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->transactions.size(), 1u) << "the registration is left out";
  EXPECT_TRUE(solve_and_add(f, *made));
}

// The share cap: with three algorithms busy and one at 40 of the last 100 blocks, that one
// waits 600 s after the tip; the others go on.
TEST(BlockTemplate, CappedAlgorithmWaits) {
  ChainFixture f;
  mempool::Mempool pool;
  for (std::uint8_t algo : {std::uint8_t{1}, std::uint8_t{3}}) {
    for (int i = 0; i < 10; ++i) {
      auto made = build(f, pool, tip_time(f) + 60, algo);
      ASSERT_TRUE(made.ok()) << made.error().text();
      ASSERT_TRUE(solve_and_add(f, *made));
    }
  }
  for (int guard = 0; guard < 60; ++guard) {
    auto windows = chain::header_context(f.chain(), f.chain().tip_id());
    ASSERT_TRUE(windows.ok());
    if (algorithm_cap_exceeded(0, *windows)) break;
    f.mine();
  }
  const std::uint64_t t = tip_time(f);
  auto capped = build(f, pool, t + 60, 0);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), MinerError::algorithm_capped(0));
  EXPECT_TRUE(TemplateError::from(capped.error()).is_algorithm_capped());
  // Late enough, the capped algorithm may go (no pull-back to before the lapse).
  auto after = build(f, pool, t + 600, 0);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->header.time, t + 600);
  auto other = build(f, pool, t + 60, 1);
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_TRUE(solve_and_add(f, *other));
}

}  // namespace
}  // namespace qmar::templates
