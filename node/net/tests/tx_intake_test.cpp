// Transaction intake on fixture chains: relay of an admitted transaction, the rejected set
// and its scope, the per-peer byte window, broken-signature strikes, and the three-attempt
// admission when the tip moves during the signature check.
#include "node/net/tx_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "node/net/block_intake.h"
#include "node/net/tests/intake_rig.h"

namespace qmar {
namespace {

using test::IntakeRig;
using test::drain_kinds;
using K = MessageKind;

struct TxRig : IntakeRig {
  std::vector<std::pair<OutPoint, Coin>> coins;
  TxRig() {
    feed(4);
    coins = source.spendable();
  }
  Transaction pay(std::size_t coin, Amount fee) const {
    return source.pay(coins.at(coin).first, coins.at(coin).second, test::fixture_lock(2), fee);
  }
  Transaction broken(std::size_t coin, Amount fee) const {
    Transaction tx = pay(coin, fee);
    tx.inputs.at(0).witness.signatures.at(0).signature[5] ^= 0x40;
    return tx;
  }
  bool banned(const Peer& peer) { return is_banned(*node, peer_key_for(peer.address, peer.inbound)); }
};

TEST(TxIntake, AnAdmittedTransactionIsRelayedToEveryOtherFullPeer) {
  TxRig rig;
  auto sender = rig.add_peer(1), other = rig.add_peer(2), client = rig.add_peer(3, /*client=*/true);
  auto limits = limits_for_peer(*rig.node, *sender);
  const Transaction tx = rig.pay(0, 5'000);
  auto step = take_peer_transaction(*rig.node, *sender, 1, *limits, tx);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(*step, SessionStep::Continue);
  EXPECT_TRUE(rig.pooled(txid(tx)));
  EXPECT_EQ(sender->last_useful.load(), rig.clock.unix_seconds());
  EXPECT_EQ(drain_kinds(*sender), std::vector<K>{});
  EXPECT_EQ(drain_kinds(*other), std::vector<K>{K::Transaction});
  EXPECT_EQ(drain_kinds(*client), std::vector<K>{});

  // Already pooled: not remembered, no relay.
  ASSERT_TRUE(take_peer_transaction(*rig.node, *other, 2, *limits_for_peer(*rig.node, *other), tx).ok());
  EXPECT_EQ(rig.node->rejected_txs.size(), 0u);
  EXPECT_EQ(drain_kinds(*sender), std::vector<K>{});
}

TEST(TxIntake, TheEleventhBrokenSignatureBansForTenMinutes) {
  TxRig rig;
  auto peer = rig.add_peer(1);
  auto limits = limits_for_peer(*rig.node, *peer);
  for (Amount fee = 1'000; fee < 1'010; ++fee) {
    auto step = take_peer_transaction(*rig.node, *peer, 1, *limits, rig.broken(0, fee));
    ASSERT_TRUE(step.ok());
    ASSERT_EQ(*step, SessionStep::Continue);
  }
  EXPECT_FALSE(rig.banned(*peer));
  EXPECT_EQ(rig.node->rejected_txs.size(), 10u);
  auto step = take_peer_transaction(*rig.node, *peer, 1, *limits, rig.broken(0, 2'000));
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(*step, SessionStep::End);
  EXPECT_TRUE(rig.banned(*peer));
  EXPECT_EQ(rig.lines().back(), "banning 10.0.0.1:1 for 10 minutes: it sent transactions with broken signatures\n");
}

TEST(TxIntake, ARefusedTransactionIsNotCheckedAgainUntilTheTipChanges) {
  TxRig rig;
  auto peer = rig.add_peer(1);
  auto limits = limits_for_peer(*rig.node, *peer);
  const Transaction bad = rig.broken(0, 1'000);
  // Sent eleven times: checked once, so one strike and no ban.
  for (int i = 0; i < 11; ++i) {
    auto step = take_peer_transaction(*rig.node, *peer, 1, *limits, bad);
    ASSERT_TRUE(step.ok());
    EXPECT_EQ(*step, SessionStep::Continue);
  }
  EXPECT_FALSE(rig.banned(*peer));
  // Nine more distinct ones make ten strikes; after a tip change the first counts again.
  for (Amount fee = 2'000; fee < 2'009; ++fee) ASSERT_TRUE(take_peer_transaction(*rig.node, *peer, 1, *limits, rig.broken(1, fee)).ok());
  EXPECT_FALSE(rig.banned(*peer));
  ASSERT_TRUE(accept_block(*rig.node, rig.mine(), std::nullopt).ok());
  EXPECT_EQ(rig.node->rejected_txs.size(), 0u);
  auto step = take_peer_transaction(*rig.node, *peer, 1, *limits, bad);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(*step, SessionStep::End);
}

TEST(TxIntake, ALowFeeIsRememberedButAFullOrDuplicateRefusalIsNot) {
  EXPECT_TRUE(remembered_refusal(mempool::MempoolError::fee_too_low(1, 2)));
  EXPECT_TRUE(remembered_refusal(mempool::MempoolError::not_relayed_because(mempool::not_relayed::EXTENSION)));
  EXPECT_TRUE(remembered_refusal(mempool::MempoolError::invalid(TxError::Kind::BadSignature)));
  EXPECT_TRUE(remembered_refusal(mempool::MempoolError::burned_finality_key()));
  EXPECT_FALSE(remembered_refusal(mempool::MempoolError::already_in_pool()));
  EXPECT_FALSE(remembered_refusal(mempool::MempoolError::conflict()));
  EXPECT_FALSE(remembered_refusal(mempool::MempoolError::full()));
  EXPECT_FALSE(remembered_refusal(mempool::MempoolError::chain(chain::ChainError::store("x"))));
  EXPECT_TRUE(broken_signature_refusal(mempool::MempoolError::invalid(TxError::Kind::BadPubkey)));
  EXPECT_TRUE(broken_signature_refusal(mempool::MempoolError::invalid(TxError::Kind::BadDepositSignature)));
  EXPECT_FALSE(broken_signature_refusal(mempool::MempoolError::fee_too_low(1, 2)));

  TxRig rig;
  auto peer = rig.add_peer(1);
  auto limits = limits_for_peer(*rig.node, *peer);
  ASSERT_TRUE(take_peer_transaction(*rig.node, *peer, 1, *limits, rig.pay(0, 0)).ok());
  EXPECT_EQ(rig.node->rejected_txs.size(), 1u);
  EXPECT_EQ(rig.pool_size(), 0u);
}

TEST(TxIntake, TransactionsPastSixteenMebibytesAMinuteAreDroppedUnchecked) {
  TxRig rig;
  auto peer = rig.add_peer(1);
  auto limits = limits_for_peer(*rig.node, *peer);
  const Transaction tx = rig.pay(0, 5'000);
  const std::uint64_t now = rig.clock.unix_seconds();
  ASSERT_TRUE(limits->charge_tx_window(now, 16'777'216 - tx_size(tx) + 1));
  ASSERT_TRUE(take_peer_transaction(*rig.node, *peer, 1, *limits, tx).ok());
  EXPECT_EQ(rig.pool_size(), 0u);
  EXPECT_EQ(rig.node->rejected_txs.size(), 0u);
  rig.clock.set_unix_seconds(now + 60);  // a new window
  ASSERT_TRUE(take_peer_transaction(*rig.node, *peer, 1, *limits, tx).ok());
  EXPECT_TRUE(rig.pooled(txid(tx)));
}

TEST(TxIntake, ATipMovingOnEveryAttemptStillAdmitsOnTheThird) {
  TxRig rig;
  const Transaction tx = rig.pay(0, 5'000);
  std::vector<int> attempts;
  auto admitted = admit_transaction(*rig.node, tx, nullptr, [&](int attempt) {
    attempts.push_back(attempt);
    ASSERT_TRUE(accept_block(*rig.node, rig.mine(), std::nullopt).ok());
  });
  ASSERT_TRUE(admitted.ok()) << admitted.error().text();
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(rig.pooled(txid(tx)));
}

TEST(TxIntake, ASpendConfirmedDuringTheCheckIsRefusedOnItsOwnTerms) {
  TxRig rig;
  const Transaction ours = rig.pay(0, 5'000);
  const Transaction theirs = rig.pay(0, 6'000);  // the same coin
  Hash256 seen;
  auto admitted = admit_transaction(*rig.node, ours, &seen, [&](int attempt) {
    if (attempt != 1) return;
    test::BlockContents contents;
    contents.transactions.push_back(theirs);
    ASSERT_TRUE(accept_block(*rig.node, rig.mine(contents), std::nullopt).ok());
  });
  ASSERT_FALSE(admitted.ok());
  EXPECT_EQ(seen, rig.node->tip_id());
  EXPECT_FALSE(rig.pooled(txid(ours)));
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// Blocks, peer transactions and RPC reads at once: no lock is taken out of order (a wrong
// order would hang here), and the pool ends consistent and valid on the tip.
TEST(TxIntake, BlocksAndTransactionsFromSeveralThreadsAtOnce) {
  TxRig rig;
  rig.feed(20);
  rig.coins = rig.source.spendable();
  ASSERT_GE(rig.coins.size(), 20u);
  std::vector<Block> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(rig.source.mine());
  rig.clock.set_unix_seconds(blocks.back().header.time);
  std::vector<Transaction> txs;
  for (std::size_t i = 0; i < 20; ++i) txs.push_back(rig.pay(i, 1'000 + i));
  auto peer = rig.add_peer(1);
  auto limits = limits_for_peer(*rig.node, *peer);

  std::thread blocks_thread([&] {
    for (const Block& b : blocks) ASSERT_TRUE(accept_block(*rig.node, b, std::nullopt).ok());
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (std::size_t i = t; i < txs.size(); i += 4)
        ASSERT_TRUE(take_peer_transaction(*rig.node, *peer, 1, *limits, txs[i]).ok());
    });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      (void)rig.node->tip_id();
      (void)rig.pool_size();
    }
  });
  blocks_thread.join();
  for (std::thread& s : senders) s.join();
  reader.join();

  EXPECT_EQ(rig.pool_size(), txs.size());
  MutexLock lock(rig.node->chain_mutex);
  MutexLock pool(rig.node->mempool_mutex);
  EXPECT_EQ(rig.node->mempool.consistency_fault(), "");
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

std::string outcome_text(const TxIntakeQueue::Outcome& r) {
  return r.ok() ? "admitted " + format_hash_hex(*r) : "refused: " + r.error().text();
}

// Two nodes fed the same chain: one admits one by one, the other through the queue.
struct TwinRigs {
  TxRig alone;
  TxRig queued;
  TwinRigs() {
    alone.feed(10);
    queued.feed(10);
    alone.coins = alone.source.spendable();
    queued.coins = queued.source.spendable();
  }
};

// A list with a double spend, a child before its parent, a repeat, a broken signature and a
// fee below the floor gets, item by item, what admitting it one by one gives, and leaves the
// same pool.
TEST(TxIntakeQueue, AListGetsTheResultsOfOneByOne) {
  TwinRigs rigs;
  ASSERT_EQ(rigs.alone.node->tip_id(), rigs.queued.node->tip_id());
  TxRig& r = rigs.alone;
  ASSERT_GE(r.coins.size(), 8u);
  const Transaction parent = r.pay(1, 3'000);
  const Coin parent_coin{parent.outputs.at(0), r.source.height() + 1, false};
  const Transaction child = r.source.pay(OutPoint{txid(parent), 0}, parent_coin, test::fixture_lock(3), 2'000);
  const Transaction first = r.pay(0, 5'000);
  const std::vector<Transaction> list{
      first,
      r.pay(0, 6'000),  // the same coin again
      child,            // before its parent
      parent,
      r.broken(2, 2'000),
      r.pay(3, 2'000),
      r.pay(3, 2'000),  // a repeat
      r.pay(4, 1),      // below the floor
      r.pay(2, 4'000),  // the coin the broken one failed to spend
      r.pay(5, 7'000),
      r.pay(6, 1'500),
      r.pay(5, 9'000),  // outbids nothing: the coin is taken
  };
  std::vector<std::string> one_by_one;
  std::vector<Hash256> alone_tips;
  for (const Transaction& tx : list) {
    Hash256 tip;
    one_by_one.push_back(outcome_text(admit_transaction(*r.node, tx, &tip)));
    alone_tips.push_back(tip);
  }
  std::vector<Hash256> tips;
  const auto results = rigs.queued.node->tx_intake->admit_all(*rigs.queued.node, list, &tips);
  ASSERT_EQ(results.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(outcome_text(results[i]), one_by_one[i]) << i;
  EXPECT_EQ(tips, alone_tips);
  MutexLock a_chain(rigs.alone.node->chain_mutex);
  MutexLock a_pool(rigs.alone.node->mempool_mutex);
  MutexLock q_chain(rigs.queued.node->chain_mutex);
  MutexLock q_pool(rigs.queued.node->mempool_mutex);
  EXPECT_EQ(rigs.queued.node->mempool.txids(), rigs.alone.node->mempool.txids());
  EXPECT_EQ(rigs.queued.node->mempool.consistency_fault(), "");
}

// Peers sending at once: while one admission is under way the others gather, and are then
// admitted as one list. Every sender gets what one-by-one admission in the queue's order
// gives, each admitted transaction is relayed once to the other peer, and refusals are
// remembered as before.
TEST(TxIntakeQueue, TransactionsArrivingTogetherAreAdmittedAsOneList) {
  TwinRigs rigs;
  TxRig& q = rigs.queued;
  ASSERT_GE(q.coins.size(), 8u);
  std::vector<Transaction> txs;
  for (std::size_t i = 0; i < 6; ++i) txs.push_back(q.pay(i, 2'000 + 100 * i));
  txs.push_back(q.pay(0, 9'000));     // a double spend of the first
  txs.push_back(q.broken(7, 2'000));  // remembered as refused
  auto sender = q.add_peer(1);
  auto other = q.add_peer(2);
  auto limits = limits_for_peer(*q.node, *sender);

  std::mutex seen_mutex;
  std::vector<std::vector<const Transaction*>> lists;
  std::atomic<bool> first_list{true};
  q.node->tx_intake->set_list_observer([&](std::span<const Transaction* const> list) {
    {
      std::lock_guard lock(seen_mutex);
      lists.emplace_back(list.begin(), list.end());
    }
    // Hold the first admission until every other sender has queued behind it.
    if (first_list.exchange(false)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (q.node->tx_intake->queued() + list.size() < txs.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < txs.size(); ++i)
    senders.emplace_back([&, i] { ASSERT_TRUE(take_peer_transaction(*q.node, *sender, 1, *limits, txs[i]).ok()); });
  for (std::thread& t : senders) t.join();
  q.node->tx_intake->set_list_observer({});

  EXPECT_TRUE(std::any_of(lists.begin(), lists.end(), [](const auto& list) { return list.size() > 1; }));
  std::vector<const Transaction*> order;
  for (const auto& list : lists) order.insert(order.end(), list.begin(), list.end());
  ASSERT_EQ(order.size(), txs.size());

  // The same arrivals one by one, in the queue's order, on the twin.
  TxRig& a = rigs.alone;
  std::size_t admitted = 0;
  for (const Transaction* tx : order) {
    const auto one = admit_transaction(*a.node, *tx);
    admitted += one.ok() ? 1 : 0;
    EXPECT_EQ(q.pooled(txid(*tx)), one.ok()) << outcome_text(one);
  }
  EXPECT_EQ(q.pool_size(), admitted);
  EXPECT_EQ(admitted, 6u);
  const auto kinds = drain_kinds(*other);
  EXPECT_EQ(static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), K::Transaction)), admitted);
  EXPECT_TRUE(q.node->rejected_txs.contains(q.node->tip_id(), wtxid(txs.back())));
  EXPECT_FALSE(q.node->rejected_txs.contains(q.node->tip_id(), wtxid(txs[6])));  // a conflict is not remembered
}

// Holds the first admission the queue runs until `waiting` more callers have queued behind
// it, so that they are gathered into one list.
void hold_first_until_queued(TxIntakeQueue& queue, std::size_t waiting) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  queue.set_list_observer([&queue, waiting, first](std::span<const Transaction* const>) {
    if (!first->exchange(false)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (queue.queued() < waiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
}

// A list whose admission fails as a whole is admitted one at a time, and an item whose own
// admission fails then too gets the intake failure as a chain error: every caller returns
// with a result, the failed one is neither pooled nor remembered nor relayed, the queue
// takes transactions afterwards, and the failed one goes in when sent again.
TEST(TxIntakeQueue, EveryCallerGetsAResultWhenItsAdmissionFails) {
  TxRig rig;
  rig.feed(4);
  rig.coins = rig.source.spendable();
  ASSERT_GE(rig.coins.size(), 5u);
  std::vector<Transaction> txs;
  for (std::size_t i = 0; i < 5; ++i) txs.push_back(rig.pay(i, 2'000 + 100 * i));
  TxIntakeQueue& queue = *rig.node->tx_intake;
  auto other = rig.add_peer(2);
  hold_first_until_queued(queue, txs.size() - 1);
  std::mutex fault_mutex;
  std::vector<std::size_t> admissions;
  bool list_failed = false;
  queue.set_admission_fault([&](std::size_t count) {
    std::lock_guard lock(fault_mutex);
    admissions.push_back(count);
    if (count > 1) {
      list_failed = true;
      throw std::bad_alloc();
    }
    // The first one admitted alone after the list failed fails too.
    if (list_failed && std::count(admissions.begin(), admissions.end(), 1u) == 2) throw std::runtime_error("no");
  });

  std::vector<std::optional<TxIntakeQueue::Outcome>> results(txs.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < txs.size(); ++i)
    senders.emplace_back([&, i] { results[i].emplace(submit_transaction(*rig.node, txs[i], std::nullopt)); });
  for (std::thread& t : senders) t.join();
  queue.set_list_observer({});
  queue.set_admission_fault({});

  ASSERT_GE(admissions.size(), 3u);
  EXPECT_EQ(admissions[0], 1u);
  EXPECT_EQ(admissions[1], txs.size() - 1);
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < txs.size(); ++i) {
    ASSERT_TRUE(results[i]) << i;
    if (results[i]->ok()) {
      EXPECT_TRUE(rig.pooled(txid(txs[i]))) << i;
      continue;
    }
    failed.push_back(i);
    EXPECT_EQ(results[i]->error(), mempool::MempoolError::chain(chain::ChainError::refused(INTAKE_FAILED_TEXT)));
    EXPECT_FALSE(remembered_refusal(results[i]->error()));
    EXPECT_FALSE(rig.pooled(txid(txs[i])));
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(rig.pool_size(), txs.size() - 1);
  const auto kinds = drain_kinds(*other);
  EXPECT_EQ(static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), K::Transaction)), txs.size() - 1);

  auto again = submit_transaction(*rig.node, txs[failed[0]], std::nullopt);
  EXPECT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(rig.pool_size(), txs.size());
  MutexLock chain_lock(rig.node->chain_mutex);
  MutexLock pool_lock(rig.node->mempool_mutex);
  EXPECT_EQ(rig.node->mempool.consistency_fault(), "");
}

// What a caller's `then` throws goes back to that caller alone: the others gathered into
// the same list get their results and have their own `then`s run.
TEST(TxIntakeQueue, AThenThatThrowsFailsOnlyItsOwnCaller) {
  TxRig rig;
  ASSERT_GE(rig.coins.size(), 4u);
  std::vector<Transaction> txs;
  for (std::size_t i = 0; i < 4; ++i) txs.push_back(rig.pay(i, 2'000 + 100 * i));
  TxIntakeQueue& queue = *rig.node->tx_intake;
  hold_first_until_queued(queue, txs.size() - 1);
  std::atomic<int> thens{0};
  std::vector<int> outcome(txs.size(), 0);  // 1 admitted, 2 threw
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < txs.size(); ++i)
    senders.emplace_back([&, i] {
      const TxIntakeQueue::Then then = [&, i](const TxIntakeQueue::Outcome& r) {
        ++thens;
        if (i == 2) throw std::runtime_error("relay failed");
        EXPECT_TRUE(r.ok());
      };
      try {
        outcome[i] = queue.admit(*rig.node, txs[i], nullptr, then).ok() ? 1 : 0;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "relay failed");
        outcome[i] = 2;
      }
    });
  for (std::thread& t : senders) t.join();
  queue.set_list_observer({});
  EXPECT_EQ(outcome, (std::vector<int>{1, 1, 2, 1}));
  EXPECT_EQ(thens.load(), 4);
  EXPECT_EQ(rig.pool_size(), txs.size());
}

}  // namespace
}  // namespace qmar
