// Transaction intake on fixture chains: relay of an admitted transaction, the rejected set
// and its scope, the per-peer byte window, broken-signature strikes, and the three-attempt
// admission when the tip moves during the signature check.
#include "node/net/tx_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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
  // `count` payments, each of its own coin split off for it, with rising fees.
  std::vector<Transaction> payments(std::size_t count) {
    split(count);
    std::vector<Transaction> txs;
    for (std::size_t i = 0; i < count; ++i) txs.push_back(pay(i, 2'000 + 100 * i));
    return txs;
  }
  bool banned(const Peer& peer) { return is_banned(*node, peer_key_for(peer.address, peer.inbound)); }
  // Splits wallet coins into `count` wallet coins of `amount` each, confirmed in one block the
  // node takes; they become `coins`.
  void split(std::size_t count, Amount amount = 1'000'000) {
    std::vector<Transaction> txs;
    std::set<Hash256> ids;
    std::size_t made = 0;
    for (const auto& coin : source.spendable()) {
      if (made == count) break;
      if (coin.second.output.amount < amount + 1'000'000) continue;
      const std::size_t here = std::min<std::size_t>({count - made, 500, (coin.second.output.amount - 1'000'000) / amount});
      std::vector<TxOutput> outs(here, TxOutput{amount, test::fixture_lock(1), OutputKind::pay()});
      const Amount rest = coin.second.output.amount - here * amount - 1'000'000;
      if (rest > 0) outs.push_back(TxOutput{rest, test::fixture_lock(7), OutputKind::pay()});
      txs.push_back(source.spend({coin}, outs));
      ids.insert(txid(txs.back()));
      made += here;
    }
    if (made != count) throw std::runtime_error("too few wallet coins to split");
    test::BlockContents contents;
    contents.transactions = txs;
    auto accepted = accept_block(*node, mine(contents), std::nullopt);
    if (!accepted.ok()) throw std::runtime_error(accepted.error().text());
    coins.clear();
    for (const auto& c : source.spendable())
      if (ids.count(c.first.txid)) coins.push_back(c);
  }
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

// A transaction sent again while it is pooled, as it was or with its witness spoilt (the
// txid stays), is refused as already pooled without being checked again: no strike, nothing
// remembered, nothing relayed, and no admission run for it.
TEST(TxIntake, APooledTransactionSentAgainIsNotCheckedAgain) {
  TxRig rig;
  auto sender = rig.add_peer(1), other = rig.add_peer(2);
  std::atomic<std::size_t> admitted{0};
  // The fault hook runs once per admission (and throws nothing here): a count of them.
  rig.node->tx_intake->set_admission_fault([&](std::size_t n) { admitted += n; });
  const Transaction tx = rig.pay(0, 5'000);
  ASSERT_TRUE(take_peer_transaction(*rig.node, *sender, 1, *limits_for_peer(*rig.node, *sender), tx).ok());
  ASSERT_TRUE(rig.pooled(txid(tx)));
  ASSERT_EQ(admitted.load(), 1u);
  (void)drain_kinds(*other);

  const std::vector<std::pair<const char*, Transaction>> resent = {{"as it was", tx},
                                                                    {"its signature spoilt", rig.broken(0, 5'000)}};
  auto limits = limits_for_peer(*rig.node, *other);
  for (const auto& [name, again] : resent) {
    SCOPED_TRACE(name);
    ASSERT_EQ(txid(again), txid(tx));
    for (int i = 0; i < 12; ++i) {
      auto step = take_peer_transaction(*rig.node, *other, 2, *limits, again);
      ASSERT_TRUE(step.ok());
      EXPECT_EQ(*step, SessionStep::Continue);
    }
  }
  EXPECT_EQ(admitted.load(), 1u);
  EXPECT_FALSE(rig.banned(*other));
  EXPECT_EQ(rig.node->rejected_txs.size(), 0u);
  EXPECT_EQ(drain_kinds(*sender), std::vector<K>{});
  EXPECT_EQ(rig.pool_size(), 1u);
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
  // The queue's pool holds what one-by-one admission pooled, and is sound.
  void expect_same_pools() {
    MutexLock a_chain(alone.node->chain_mutex);
    MutexLock a_pool(alone.node->mempool_mutex);
    MutexLock q_chain(queued.node->chain_mutex);
    MutexLock q_pool(queued.node->mempool_mutex);
    EXPECT_EQ(queued.node->mempool.txids(), alone.node->mempool.txids());
    EXPECT_EQ(queued.node->mempool.consistency_fault(), "");
  }
};

// The admission's lock is handed to one caller at a time, whether it was free, let go while
// the caller waited awake, or held past that wait so that the caller slept on it, and
// whether the other callers admit or take it as the rest of the node does (a MutexLock,
// which admissions waiting awake leave it to): no caller finds another inside, and no count
// made under it is lost.
TEST(TxIntake, TheAdmissionLockKeepsOutEveryOtherCaller) {
  Mutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  long counted = 0;  // only under the lock
  constexpr int CALLERS = 8;
  constexpr int TAKES = 3'000;
  std::vector<std::thread> callers;
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([&, c] {
      for (int t = 0; t < TAKES; ++t) {
        const auto held = [&] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++counted;
          // Now and then a hold far longer than the others wait awake, so that they sleep on it.
          if ((t + c) % 500 == 0)
            for (int y = 0; y < 2'000; ++y) std::this_thread::yield();
          inside.fetch_sub(1);
        };
        if (c % 4 == 3) {
          MutexLock lock(mutex);
          held();
        } else {
          std::unique_lock<std::mutex> lock = lock_for_admission(mutex);
          if (!lock.owns_lock()) overlapped = true;
          held();
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counted, long{CALLERS} * TAKES);
  EXPECT_EQ(mutex.sleepers(), 0u);
}

// A thread that finds the mutex held and waits for it, through a MutexLock or its lock()
// again inside one, is counted among its sleepers while it waits, and only then: what an
// admission waiting awake reads to leave the lock to it.
TEST(TxIntake, AThreadWaitingForANodeMutexIsCountedWhileItWaits) {
  Mutex mutex;
  EXPECT_EQ(mutex.sleepers(), 0u);
  {
    MutexLock uncontended(mutex);
    EXPECT_EQ(mutex.sleepers(), 0u);
  }
  const auto wait_for_sleepers = [&](unsigned n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mutex.sleepers() != n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return mutex.sleepers() == n;
  };
  std::atomic<int> taken{0};
  mutex.lock();
  std::thread first([&] {
    MutexLock lock(mutex);
    ++taken;
  });
  EXPECT_TRUE(wait_for_sleepers(1));
  std::thread second([&] {
    MutexLock lock(mutex);
    ++taken;
  });
  EXPECT_TRUE(wait_for_sleepers(2));
  EXPECT_EQ(taken.load(), 0);
  mutex.unlock();
  second.join();
  first.join();
  EXPECT_EQ(taken.load(), 2);
  EXPECT_EQ(mutex.sleepers(), 0u);

  // Let go inside a MutexLock's scope and taken again while another holds it.
  std::atomic<bool> let_go{false}, held_here{false};
  std::thread again([&] {
    MutexLock lock(mutex);
    lock.unlock();
    let_go = true;
    while (!held_here) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
    ++taken;
  });
  while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mutex.lock();
  held_here = true;
  EXPECT_TRUE(wait_for_sleepers(1));
  mutex.unlock();
  again.join();
  EXPECT_EQ(taken.load(), 3);
  EXPECT_EQ(mutex.sleepers(), 0u);
}

// A list with a double spend, a child before its parent, a repeat, a broken signature and a
// fee below the floor gets, item by item, what admitting it one by one gives, and leaves the
// same pool: in pieces shorter than LIST_ADMISSION_FROM, admitted one by one on the
// caller's thread, and grown past it, admitted through the list admission.
TEST(TxIntakeQueue, AListGetsTheResultsOfOneByOne) {
  for (const bool long_list : {false, true}) {
    SCOPED_TRACE(long_list ? "long list" : "short list");
    TwinRigs rigs;
    rigs.alone.split(40);
    rigs.queued.split(40);
    ASSERT_EQ(rigs.alone.node->tip_id(), rigs.queued.node->tip_id());
    TxRig& r = rigs.alone;
    const Transaction parent = r.pay(1, 3'000);
    const Coin parent_coin{parent.outputs.at(0), r.source.height() + 1, false};
    const Transaction child = r.source.pay(OutPoint{txid(parent), 0}, parent_coin, test::fixture_lock(3), 2'000);
    const Transaction first = r.pay(0, 5'000);
    std::vector<Transaction> list{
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
    if (long_list) {
      // More of the same, a clash with an earlier item among them.
      for (std::size_t k = 7; list.size() < 2 * TxIntakeQueue::LIST_ADMISSION_FROM; ++k) {
        list.push_back(r.pay(k, 2'000 + k));
        if (k % 4 == 0) list.push_back(r.pay(k - 1, 2'500 + k));
      }
    }
    std::vector<std::string> one_by_one;
    std::vector<Hash256> alone_tips;
    for (const Transaction& tx : list) {
      Hash256 tip;
      one_by_one.push_back(outcome_text(admit_transaction(*r.node, tx, &tip)));
      alone_tips.push_back(tip);
    }
    std::size_t lists = 0;
    rigs.queued.node->tx_intake->set_list_observer([&](std::span<const Transaction* const>) { ++lists; });
    std::vector<Hash256> tips;
    std::vector<TxIntakeQueue::Outcome> results;
    // Short: the list in pieces, one after another, each below the list admission's size.
    const std::size_t piece = long_list ? list.size() : TxIntakeQueue::LIST_ADMISSION_FROM - 1;
    for (std::size_t at = 0; at < list.size(); at += piece) {
      const auto part = std::span<const Transaction>(list).subspan(at, std::min(piece, list.size() - at));
      std::vector<Hash256> part_tips;
      for (auto& r : rigs.queued.node->tx_intake->admit_all(*rigs.queued.node, part, &part_tips)) results.push_back(std::move(r));
      tips.insert(tips.end(), part_tips.begin(), part_tips.end());
    }
    rigs.queued.node->tx_intake->set_list_observer({});
    EXPECT_EQ(lists, long_list ? 1u : 0u);
    ASSERT_EQ(results.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(outcome_text(results[i]), one_by_one[i]) << i;
    EXPECT_EQ(tips, alone_tips);
    rigs.expect_same_pools();
  }
}

// Lets the callers go at once: each waits until all have started.
struct StartingGate {
  std::atomic<std::size_t> waiting{0};
  void pass(std::size_t callers) {
    ++waiting;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waiting.load() < callers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
};

// Many callers at once, their spends clashing over the same coins: each gets what admitting
// the transactions one by one in the order the pool decided them (the order their `then`s
// ran in) gives, on its own `then` too, and the pool ends the same. Faults thrown in the
// middle of the run fail only the admissions they hit, with the intake failure, and no
// `then` runs for those.
TEST(TxIntakeQueue, ManyCallersAtOnceGetTheResultsOfOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::size_t> failing;  // which admissions' faults throw, counting from 1
  };
  for (const Case& c : {Case{"no fault", {}}, Case{"faults in the middle", {6, 13, 14}}}) {
    SCOPED_TRACE(c.name);
    TwinRigs rigs;
    rigs.alone.split(12);
    rigs.queued.split(12);
    ASSERT_EQ(rigs.alone.node->tip_id(), rigs.queued.node->tip_id());
    TxRig& r = rigs.alone;
    std::vector<Transaction> txs;
    for (std::size_t k = 0; k < 12; ++k) {
      txs.push_back(r.pay(k, 2'000 + 10 * k));
      txs.push_back(r.pay(k, 3'000 + 10 * k));  // the same coin: one of the two gets in
      if (k % 3 == 0) txs.push_back(r.broken(k, 4'000));
      if (k % 4 == 1) txs.push_back(r.pay(k, 2'000 + 10 * k));  // a repeat
      if (k == 5) txs.push_back(r.pay(k, 1));                    // below the floor
    }
    TxIntakeQueue& queue = *rigs.queued.node->tx_intake;
    std::atomic<std::size_t> admissions{0};
    queue.set_admission_fault([&](std::size_t count) {
      EXPECT_EQ(count, 1u);
      const std::size_t n = ++admissions;
      if (std::find(c.failing.begin(), c.failing.end(), n) != c.failing.end()) throw std::runtime_error("fault");
    });
    std::mutex order_mutex;
    std::vector<std::pair<std::size_t, std::string>> order;  // caller, result, as the `then`s ran
    std::vector<std::string> returned(txs.size());
    std::vector<Hash256> tips(txs.size());
    // Whether the caller's `then` had run when its admit returned.
    std::vector<char> then_ran_first(txs.size(), 0);
    StartingGate gate;
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < txs.size(); ++i)
      callers.emplace_back([&, i] {
        const TxIntakeQueue::Then then = [&, i](const TxIntakeQueue::Outcome& result) {
          std::lock_guard lock(order_mutex);
          order.emplace_back(i, outcome_text(result));
        };
        gate.pass(txs.size());
        returned[i] = outcome_text(queue.admit(*rigs.queued.node, txs[i], &tips[i], then));
        std::lock_guard lock(order_mutex);
        then_ran_first[i] = std::any_of(order.begin(), order.end(), [i](const auto& o) { return o.first == i; }) ? 1 : 0;
      });
    for (std::thread& t : callers) t.join();
    queue.set_admission_fault({});

    const std::string failed =
        outcome_text(Err{mempool::MempoolError::chain(chain::ChainError::refused(INTAKE_FAILED_TEXT))});
    EXPECT_EQ(static_cast<std::size_t>(std::count(returned.begin(), returned.end(), failed)), c.failing.size());
    EXPECT_EQ(order.size() + c.failing.size(), txs.size());
    std::vector<bool> seen(txs.size(), false);
    std::size_t admitted = 0;
    for (const auto& [i, text] : order) {
      EXPECT_FALSE(seen[i]) << i;
      seen[i] = true;
      EXPECT_EQ(text, returned[i]) << i;
      EXPECT_TRUE(then_ran_first[i]) << i;
      EXPECT_EQ(tips[i], rigs.queued.node->tip_id()) << i;
      // The same transaction one by one on the twin, in the order the pool decided them.
      EXPECT_EQ(outcome_text(admit_transaction(*r.node, txs[i])), text) << i;
      admitted += text.rfind("admitted", 0) == 0 ? 1 : 0;
    }
    for (std::size_t i = 0; i < txs.size(); ++i) {
      if (seen[i]) continue;
      EXPECT_EQ(returned[i], failed) << i;
    }
    EXPECT_EQ(rigs.queued.pool_size(), admitted);
    rigs.expect_same_pools();
  }
}

// Peers sending at once: every admitted transaction is relayed once to the other peer, and
// refusals are remembered as before.
TEST(TxIntakeQueue, PeersSendingAtOnceAreRelayedAndRemembered) {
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
  StartingGate gate;
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < txs.size(); ++i)
    senders.emplace_back([&, i] {
      gate.pass(txs.size());
      ASSERT_TRUE(take_peer_transaction(*q.node, *sender, 1, *limits, txs[i]).ok());
    });
  for (std::thread& t : senders) t.join();

  EXPECT_EQ(q.pool_size(), 6u);
  EXPECT_NE(q.pooled(txid(txs[0])), q.pooled(txid(txs[6])));
  const auto kinds = drain_kinds(*other);
  EXPECT_EQ(static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), K::Transaction)), 6u);
  EXPECT_TRUE(q.node->rejected_txs.contains(q.node->tip_id(), wtxid(txs.back())));
  EXPECT_FALSE(q.node->rejected_txs.contains(q.node->tip_id(), wtxid(txs[0])));  // a conflict is not remembered
  EXPECT_FALSE(q.node->rejected_txs.contains(q.node->tip_id(), wtxid(txs[6])));
}

// Lists arriving while one is being admitted wait for it and are then admitted together, as
// one list: every caller gets what one-by-one admission of the lists in the queue's order
// gives.
TEST(TxIntakeQueue, ListsArrivingTogetherAreAdmittedAsOneList) {
  TwinRigs rigs;
  const std::size_t n = TxIntakeQueue::LIST_ADMISSION_FROM;
  rigs.alone.split(3 * n);
  rigs.queued.split(3 * n);
  TxRig& r = rigs.alone;
  std::vector<std::vector<Transaction>> lists(3);
  for (std::size_t k = 0; k < 3 * n; ++k) {
    // Every fifth spends a coin an earlier list spent already.
    const std::size_t coin = k >= n && k % 5 == 4 ? k - n : k;
    lists[k / n].push_back(r.pay(coin, 2'000 + k));
  }
  TxIntakeQueue& queue = *rigs.queued.node->tx_intake;
  std::mutex seen_mutex;
  std::vector<std::vector<const Transaction*>> seen;
  std::atomic<bool> first{true};
  queue.set_list_observer([&](std::span<const Transaction* const> list) {
    {
      std::lock_guard lock(seen_mutex);
      seen.emplace_back(list.begin(), list.end());
    }
    // Hold the first list until the other two have queued behind it.
    if (!first.exchange(false)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (queue.queued() < 2 * n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  std::vector<std::vector<TxIntakeQueue::Outcome>> results(3);
  std::vector<std::thread> callers;
  for (std::size_t l = 0; l < 3; ++l)
    callers.emplace_back([&, l] { results[l] = queue.admit_all(*rigs.queued.node, lists[l]); });
  for (std::thread& t : callers) t.join();
  queue.set_list_observer({});

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size(), n);
  EXPECT_EQ(seen[1].size(), 2 * n);
  std::map<const Transaction*, std::string> expected;
  for (const auto& list : seen)
    for (const Transaction* tx : list) expected[tx] = outcome_text(admit_transaction(*r.node, *tx));
  for (std::size_t l = 0; l < 3; ++l) {
    ASSERT_EQ(results[l].size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(outcome_text(results[l][i]), expected.at(&lists[l][i])) << l << " " << i;
  }
  rigs.expect_same_pools();
}

// A list whose admission fails as a whole is admitted one at a time, and an item whose own
// admission fails then too gets the intake failure as a chain error: the caller gets a
// result for every item, the failed one is neither pooled nor remembered, the queue takes
// transactions afterwards, and the failed one goes in when sent again.
TEST(TxIntakeQueue, EveryCallerGetsAResultWhenItsAdmissionFails) {
  TxRig rig;
  const std::size_t n = TxIntakeQueue::LIST_ADMISSION_FROM;
  const std::vector<Transaction> txs = rig.payments(n);
  TxIntakeQueue& queue = *rig.node->tx_intake;
  std::vector<std::size_t> admissions;
  queue.set_admission_fault([&](std::size_t count) {
    admissions.push_back(count);
    if (count > 1) throw std::bad_alloc();
    // The second one admitted alone after the list failed fails too.
    if (admissions.size() == 3) throw std::runtime_error("no");
  });
  const auto results = queue.admit_all(*rig.node, txs);
  queue.set_admission_fault({});

  EXPECT_EQ(admissions.size(), n + 1);
  EXPECT_EQ(admissions[0], n);
  ASSERT_EQ(results.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 1) {
      ASSERT_FALSE(results[i].ok());
      EXPECT_EQ(results[i].error(), mempool::MempoolError::chain(chain::ChainError::refused(INTAKE_FAILED_TEXT)));
      EXPECT_FALSE(remembered_refusal(results[i].error()));
      EXPECT_FALSE(rig.pooled(txid(txs[i])));
      continue;
    }
    EXPECT_TRUE(results[i].ok()) << i;
    EXPECT_TRUE(rig.pooled(txid(txs[i]))) << i;
  }
  EXPECT_EQ(rig.pool_size(), n - 1);

  auto other = rig.add_peer(2);
  auto again = submit_transaction(*rig.node, txs[1], std::nullopt);
  EXPECT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(drain_kinds(*other), std::vector<K>{K::Transaction});
  EXPECT_EQ(rig.pool_size(), n);
  MutexLock chain_lock(rig.node->chain_mutex);
  MutexLock pool_lock(rig.node->mempool_mutex);
  EXPECT_EQ(rig.node->mempool.consistency_fault(), "");
}

// A list whose hooks cannot even be copied (memory ran out) fails its caller and leaves the
// queue as it found it: the next list is admitted rather than waiting for good behind a
// list that never started.
TEST(TxIntakeQueue, AListThatCouldNotStartLeavesTheQueueFree) {
  TxRig rig;
  const std::size_t n = TxIntakeQueue::LIST_ADMISSION_FROM;
  const std::vector<Transaction> txs = rig.payments(n);
  TxIntakeQueue& queue = *rig.node->tx_intake;
  // An observer whose first copy throws, as a copy that can't get its memory does.
  struct FirstCopyFails {
    std::shared_ptr<std::atomic<bool>> armed;
    FirstCopyFails(std::shared_ptr<std::atomic<bool>> a) : armed(std::move(a)) {}
    FirstCopyFails(FirstCopyFails&&) = default;
    FirstCopyFails(const FirstCopyFails& other) : armed(other.armed) {
      if (armed->exchange(false)) throw std::bad_alloc();
    }
    void operator()(std::span<const Transaction* const>) const {}
  };
  queue.set_list_observer(FirstCopyFails{std::make_shared<std::atomic<bool>>(true)});
  EXPECT_THROW(queue.admit_all(*rig.node, txs), std::bad_alloc);
  EXPECT_EQ(queue.queued(), 0u);
  EXPECT_EQ(rig.pool_size(), 0u);

  // Waited for on a thread of its own, so that a queue left waiting fails the test rather
  // than holding it until the suite's time-out.
  auto done = std::make_shared<std::promise<std::vector<TxIntakeQueue::Outcome>>>();
  auto results = done->get_future();
  std::thread([done, &queue, &rig, &txs] { done->set_value(queue.admit_all(*rig.node, txs)); }).detach();
  if (results.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the list after the one that could not start never ended";
    std::_Exit(1);
  }
  const auto outcomes = results.get();
  queue.set_list_observer({});
  ASSERT_EQ(outcomes.size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(outcomes[i].ok()) << i << ": " << outcomes[i].error().text();
  EXPECT_EQ(rig.pool_size(), n);
}

// What a caller's `then` throws goes back to that caller alone, also when another caller's
// thread ran it: the first caller's `then` holds the line until the others are decided,
// and then runs theirs, which were lined up behind it.
TEST(TxIntakeQueue, AThenThatThrowsFailsOnlyItsOwnCaller) {
  TxRig rig;
  ASSERT_GE(rig.coins.size(), 4u);
  std::vector<Transaction> txs;
  for (std::size_t i = 0; i < 4; ++i) txs.push_back(rig.pay(i, 2'000 + 100 * i));
  TxIntakeQueue& queue = *rig.node->tx_intake;
  std::atomic<bool> first_running{false};
  std::mutex ran_mutex;
  std::vector<std::thread::id> ran_on(txs.size());
  std::vector<int> outcome(txs.size(), 0);  // 1 admitted, 2 threw
  const auto caller = [&](std::size_t i) {
    const TxIntakeQueue::Then then = [&, i](const TxIntakeQueue::Outcome& r) {
      {
        std::lock_guard lock(ran_mutex);
        ran_on[i] = std::this_thread::get_id();
      }
      if (i == 0) {
        first_running = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rig.pool_size() < txs.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      }
      if (i == 2) throw std::runtime_error("relay failed");
      EXPECT_TRUE(r.ok());
    };
    try {
      outcome[i] = queue.admit(*rig.node, txs[i], nullptr, then).ok() ? 1 : 0;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "relay failed");
      outcome[i] = 2;
    }
  };
  std::thread first_caller(caller, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!first_running && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const std::thread::id first_id = first_caller.get_id();
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < txs.size(); ++i) others.emplace_back(caller, i);
  for (std::thread& t : others) t.join();
  first_caller.join();
  EXPECT_EQ(outcome, (std::vector<int>{1, 1, 2, 1}));
  for (std::size_t i = 0; i < txs.size(); ++i) EXPECT_EQ(ran_on[i], first_id) << i;
  EXPECT_EQ(rig.pool_size(), txs.size());
}

}  // namespace
}  // namespace qmar
