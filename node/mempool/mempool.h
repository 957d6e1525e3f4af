// The pool of transactions waiting for a block: admission against the tip, the fee floor,
// the registry claims, eviction by fee rate, the upkeep after a tip change and the queries.
//
// It is an engine: it owns no lock, thread or clock. The node keeps one behind its mempool
// lock, always taken after the chain lock; every call that reads the chain is made with
// both held, except verify_checked_transaction, which works on its context alone so that
// signatures are checked with no lock held.
#pragma once

#include <algorithm>
#include <compare>
#include <iterator>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/amount.h"
#include "common/hash.h"
#include "common/result.h"
#include "common/secp256k1.h"
#include "consensus/block.h"
#include "consensus/checked_block.h"
#include "consensus/coin.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "consensus/transaction.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/chain_queries.h"
#include "node/mempool/rate_index.h"

namespace qmar::mempool {

inline constexpr std::uint64_t MEMPOOL_LIMIT_BYTES = 20'000'000;

// The policy texts of MempoolError::NotRelayed.
namespace not_relayed {
inline constexpr const char* EXTENSION = "an extension no upgrade has given rules";
inline constexpr const char* OUTPUT_KIND = "an output kind no upgrade has given rules";
inline constexpr const char* TOO_MANY_STAKES = "more new stakes than half a block's signature checks";
inline constexpr const char* SPENDS_EXTENSION = "spends an output kind no upgrade has given rules";
inline constexpr const char* WITNESS_VERSION = "a witness version no upgrade has given rules";
inline constexpr const char* REGISTRY = "a delegation or service-node record that doesn't hold on the tip";
}  // namespace not_relayed

class MempoolError {
 public:
  enum class Kind : std::uint8_t {
    AlreadyInPool,
    Conflict,
    FeeTooLow,
    Full,
    NotRelayed,
    Invalid,
    BurnedFinalityKey,
    Chain,
  };

  static MempoolError already_in_pool() { return MempoolError(Kind::AlreadyInPool); }
  static MempoolError conflict() { return MempoolError(Kind::Conflict); }
  static MempoolError fee_too_low(std::uint64_t fee, std::uint64_t min);
  static MempoolError full() { return MempoolError(Kind::Full); }
  static MempoolError not_relayed_because(const char* why);
  static MempoolError invalid(TxError error);
  static MempoolError burned_finality_key() { return MempoolError(Kind::BurnedFinalityKey); }
  static MempoolError chain(chain::ChainError error);

  Kind kind() const { return m_kind; }
  bool is(Kind k) const { return m_kind == k; }
  std::uint64_t fee() const { return m_fee; }
  std::uint64_t min() const { return m_min; }
  // The policy sentence of NotRelayed; nullptr for the others.
  const char* policy() const { return m_policy; }
  // The wrapped errors of Invalid and Chain; nullptr for every other kind.
  const TxError* tx_error() const { return m_kind == Kind::Invalid ? &m_tx : nullptr; }
  const chain::ChainError* chain_error() const { return m_kind == Kind::Chain ? &m_chain : nullptr; }

  std::string text() const;

  friend bool operator==(const MempoolError& a, const MempoolError& b);

 private:
  explicit MempoolError(Kind k) : m_kind(k) {}

  Kind m_kind = Kind::AlreadyInPool;
  std::uint64_t m_fee = 0;
  std::uint64_t m_min = 0;
  const char* m_policy = nullptr;
  TxError m_tx;
  chain::ChainError m_chain;
};

// A registry item a pooled transaction acts on: a delegated stake, or a helper node's key.
// Ordered by kind (delegations first), then content.
struct ClaimKey {
  std::variant<OutPoint, PublicKey33> item;

  friend auto operator<=>(const ClaimKey&, const ClaimKey&) = default;
  friend bool operator==(const ClaimKey&, const ClaimKey&) = default;
};

// The claims of the transaction's delegation and helper-node records, in extension and
// record order; none when the records do not decode.
std::vector<ClaimKey> claim_keys(const Transaction& tx);

// A pooled transaction as handed out: decoded, with its fee and size.
struct MempoolEntry {
  Transaction tx;
  std::uint64_t fee = 0;
  std::uint64_t size = 0;  // of the full encoding
};

// A pooled transaction as the pool keeps it: its full encoding, decoded only when it is read.
// A decoded transaction is several times its encoding in memory (each output carries room for
// a whole stake record), and a full pool must stay near its byte limit.
struct PooledEntry {
  Bytes encoded;
  Hash256 wtxid;  // kept, so that a template's merkle root needs no hashing of its own
  std::uint64_t fee = 0;
  std::uint32_t stake_outputs = 0;  // what the entry costs of a block's signature checks
  bool registry = false;            // carries delegation or helper-node records

  std::uint64_t size() const { return encoded.size(); }
  Transaction tx() const;
};

// One entry in the pool's fee-rate order.
// Its fee, size and stake count are the entry's, kept in the index so that a walk which only
// weighs entries need not reach them.
struct RatedEntry {
  const Hash256* txid = nullptr;
  const PooledEntry* entry = nullptr;
  std::uint64_t fee = 0;
  std::uint64_t size = 0;
  std::uint32_t stake_outputs = 0;
};

// What check_mempool_admission yields.
struct Admission {
  std::vector<ClaimKey> claims;
  Hash256 txid;
  std::uint64_t size = 0;
  std::uint64_t min_fee = 0;
  // Every input's coin as read from the tip's coin set, in input order: the later steps under
  // the same lock hold use these instead of reading the store again.
  std::vector<std::pair<OutPoint, Coin>> coins;
};

// What the admission checks learn of a transaction without the chain: its id, its size and
// the verdict of the context-free consensus checks. The submission protocol works it out
// once, with no lock held, and the admission steps under the locks use it in its place in
// their order. It must be of the very transaction it is handed in with.
struct ContextFreeChecks {
  Hash256 txid;
  Hash256 wtxid;
  std::uint64_t size = 0;
  std::optional<TxError> error;
  Bytes encoded;                     // the full encoding, as the pool keeps it
  std::vector<Hash256> input_locks;  // lock_hash of each input's revealed condition
  // The witness keys the checks parsed, by key: the signature checks reuse the parses.
  std::vector<std::pair<PublicKey33, ParsedSecpKey>> parsed_keys;
};
ContextFreeChecks context_free_checks(const Transaction& tx);

// Made under the locks, checked outside them.
struct TxCheckContext {
  std::vector<std::pair<OutPoint, Coin>> coins;  // every input's coin, in input order
  const NetworkParams* params = nullptr;
  Hash256 wtxid;
  Hash256 tip;
  std::uint64_t tip_height = 0;
};

struct CheckedTx {
  std::vector<std::pair<OutPoint, Coin>> coins;
  std::variant<TxError, Amount> outcome;  // the consensus verdict, or the fee
  Hash256 wtxid;
  Hash256 tip;
  bool checked = false;  // the verdict is about this very transaction
};

class Mempool {
 public:
  explicit Mempool(std::uint64_t limit_bytes = MEMPOOL_LIMIT_BYTES) : m_limit_bytes(limit_bytes) {}

  // The checks before anything tip-dependent and costly; changes nothing.
  // `coins_now`, when given, are every input's coin as read from the tip under the lock
  // hold this call runs in, in input order: the admission takes them instead of reading.
  // `read_now`, when given, holds one read per input (nothing: the coin is missing), made
  // the same way; a caller admitting many reads their coins in one batch.
  Result<Admission, MempoolError> check_admission(const Transaction& tx, chain::Chain& chain,
                                                  const ContextFreeChecks* known = nullptr,
                                                  const std::vector<std::pair<OutPoint, Coin>>* coins_now = nullptr,
                                                  const std::optional<Coin>* read_now = nullptr) const;
  // Whether the newcomer fits, or eviction could start making room.
  bool has_room_for(std::uint64_t size, std::uint64_t fee) const;
  // Admits the transaction, evicting lower-rate entries when it must; the pool is left as it
  // was on every refusal.
  // `checked_is_current`: recheck_context found `checked` current under this same chain-lock
  // hold, so its coins are the tip's and are not read again.
  Result<Hash256, MempoolError> accept(const Transaction& tx, chain::Chain& chain,
                                       const CheckedTx* checked = nullptr, const ContextFreeChecks* known = nullptr,
                                       bool checked_is_current = false);
  std::optional<MempoolEntry> remove(const Hash256& txid);

  // The first half of the three-attempt check, under both locks. `read_now` as for
  // check_admission.
  Result<TxCheckContext, MempoolError> checked_transaction_context(const Transaction& tx, chain::Chain& chain,
                                                                   const ContextFreeChecks* known = nullptr,
                                                                   const std::optional<Coin>* read_now = nullptr) const;

  // After the tip changed to include `connected` and drop `disconnected`.
  void update_for_tip(std::span<const Block> connected, std::span<const Block> disconnected, chain::Chain& chain);

  // Queries.
  std::vector<Hash256> best_txids_by_fee_rate(std::size_t n) const;
  std::optional<std::uint64_t> entry_fee(const Hash256& txid) const;
  std::optional<Transaction> transaction(const Hash256& txid) const;
  const PooledEntry* entry(const Hash256& txid) const;
  std::vector<Hash256> txids() const;
  // Every entry in the pool's fee-rate order (highest first, equal rates by txid).
  std::vector<RatedEntry> entries_by_fee_rate() const;
  // The same walk, handing each entry to `visit` until it returns false; a walk stopped early
  // costs only what it visited.
  template <class Visit>
  void for_each_by_fee_rate(Visit&& visit) const;

  std::size_t size() const { return m_entries.size(); }
  std::uint64_t total_bytes() const { return m_total_bytes; }
  std::uint64_t limit_bytes() const { return m_limit_bytes; }
  // The size of the pool's smallest entry (0 when empty): a walk that has less room left
  // than this can take nothing more.
  std::uint64_t smallest_entry_size() const { return m_sizes.empty() ? 0 : m_sizes.begin()->first; }
  // What the pool's own structures take in memory, by its own count: each allocation as the
  // allocator rounds it, with its header.
  std::uint64_t usage_bytes() const { return m_usage_bytes + m_by_rate.usage_bytes(); }
  const std::map<OutPoint, Hash256>& spent() const { return m_spent; }
  const std::map<ClaimKey, Hash256>& claims() const { return m_claims; }

  // The indexes agree with the entries; the text of the first disagreement, or empty.
  std::string consistency_fault() const;

 private:
  // The rate index points into the entry map, whose nodes stay put: the walk in rate order
  // reads the entries without a lookup, and a record costs two pointers where a txid copy
  // would take 32 bytes.
  static RateRecord rate_record(const Hash256& txid, const PooledEntry& e) {
    return RateRecord{e.fee, e.size(), RateRecord::prefix_of(txid), &txid, &e, e.stake_outputs};
  }

  void insert(const Hash256& txid, const Transaction& tx, std::uint64_t fee, std::uint64_t size,
              const std::vector<ClaimKey>& claims, const ContextFreeChecks* known);
  static std::uint64_t entry_usage(const PooledEntry& e, std::size_t inputs, std::size_t claims);

  std::map<Hash256, PooledEntry> m_entries;
  std::map<OutPoint, Hash256> m_spent;
  std::map<ClaimKey, Hash256> m_claims;
  RateIndex m_by_rate;
  std::map<std::uint64_t, std::uint64_t> m_sizes;  // entry size to the number of entries of that size
  std::uint64_t m_total_bytes = 0;
  std::uint64_t m_usage_bytes = 0;
  std::uint64_t m_limit_bytes;
};

template <class Visit>
void Mempool::for_each_by_fee_rate(Visit&& visit) const {
  m_by_rate.by_rate_highest_first([&](const RateRecord& r) {
    return visit(RatedEntry{r.txid, r.entry, r.fee, r.size, r.stake_outputs});
  });
}

// The tip-dependent checks: the consensus check (or a current CheckedTx's verdict), burned
// finality keys of new stakes, unbonding coins still locked. Returns the fee.
// `known_coins`, when given, are the inputs' coins read from the tip under the lock hold
// this call runs in (every input's, in input order).
Result<Amount, MempoolError> check_against_tip(const Transaction& tx, chain::Chain& chain,
                                               const CheckedTx* checked = nullptr,
                                               const std::vector<std::pair<OutPoint, Coin>>* known_coins = nullptr,
                                               const Hash256* tx_wtxid = nullptr);

// The signature-heavy check over the context; needs no lock. `known`, when given, holds the
// ids and size of this very transaction, worked out before.
CheckedTx verify_checked_transaction(TxCheckContext context, const Transaction& tx,
                                     const ContextFreeChecks* known = nullptr);

// Whether the verdict still applies on the chain as it stands: the same transaction, the same
// tip, and every looked-up coin unchanged.
// `tx_wtxid`, when given, is the transaction's witness id, worked out before.
Result<bool, chain::ChainError> recheck_context(const CheckedTx& checked, const Transaction& tx,
                                                const chain::Chain& chain, const Hash256* tx_wtxid = nullptr);

// recheck_context for a verdict on a context the caller made itself, with `known` of the
// same transaction. The context's coins were read under the tip the verdict names; the coin
// set is the tip's and changes only with it (a tip left and taken again has the same coins),
// so while that tip stands they would read back unchanged and are not read again.
inline Result<bool, chain::ChainError> verdict_is_current(const CheckedTx& checked, const Transaction& tx,
                                                          const chain::Chain& chain, const ContextFreeChecks& known) {
  if (checked.checked && checked.wtxid == known.wtxid && checked.tip == chain.tip_id()) return true;
  return recheck_context(checked, tx, chain, &known.wtxid);
}

// The admission the peer and RPC paths run: the context under both locks, the verification
// with none, then, under the chain lock, the recheck; a stale verdict retries, at most three
// attempts, the third finishing under the locks. `between` (for tests) runs after each
// verification with no lock held.
template <class ChainLock, class PoolLock, class Between>
Result<Hash256, MempoolError> admit_with_checks(ChainLock&& lock_chain, PoolLock&& lock_pool, chain::Chain& chain,
                                                Mempool& pool, const Transaction& tx, Between&& between) {
  const ContextFreeChecks known = context_free_checks(tx);
  for (int attempt = 1;; ++attempt) {
    std::optional<TxCheckContext> context;
    {
      auto chain_guard = lock_chain();
      auto pool_guard = lock_pool();
      auto made = pool.checked_transaction_context(tx, chain, &known);
      if (!made) return Err{std::move(made).error()};
      context = std::move(made).value();
    }
    CheckedTx checked = verify_checked_transaction(std::move(*context), tx, &known);
    between(attempt);
    auto chain_guard = lock_chain();
    auto current = verdict_is_current(checked, tx, chain, known);
    if (!current) return Err{MempoolError::chain(std::move(current).error())};
    if (!*current && attempt < 3) continue;
    auto pool_guard = lock_pool();
    return pool.accept(tx, chain, &checked, &known, *current);
  }
}

// Admits a list of transactions with the results admit_with_checks gives admitting them one
// after another in list order. The phases run for many at once, spread over `parallel`: the
// context-free checks and the signature checks with no lock held, the contexts under both
// locks, and, while the signatures of the next stretch of the list are being checked, the
// rechecks under the chain lock and the acceptances in list order under both. An item its
// context refused is looked at again in its turn, since the acceptances before it may have
// evicted what it clashed with; should it pass then, its full check runs under the locks.
// Stale verdicts retry, at most three attempts, the third finishing under the locks.
// `parallel` (none: one thread does all) must serve this call alone while it runs, the
// phases under the chain lock included: the chain's own signature workers will not do.
// `between` (for tests) runs with no lock held before each locked end of an attempt.
// `decided_tips`, when given, receives for each transaction the tip its result was decided on
// (what a caller remembering refusals by tip keys them under).
template <class ChainLock, class PoolLock, class Between>
std::vector<Result<Hash256, MempoolError>> admit_all_with_checks(ChainLock&& lock_chain, PoolLock&& lock_pool,
                                                                 chain::Chain& chain, Mempool& pool,
                                                                 std::span<const Transaction> txs,
                                                                 const ParallelFor& parallel, Between&& between,
                                                                 std::vector<Hash256>* decided_tips) {
  using Outcome = Result<Hash256, MempoolError>;
  const auto spread = [&](std::size_t n, const std::function<void(std::size_t)>& job) {
    if (parallel && n > 1) {
      parallel(n, job);
    } else {
      for (std::size_t i = 0; i < n; ++i) job(i);
    }
  };
  struct Item {
    std::size_t index = 0;
    std::optional<Result<TxCheckContext, MempoolError>> context;
    std::optional<CheckedTx> checked;
  };
  std::vector<ContextFreeChecks> known(txs.size());
  std::vector<std::optional<Outcome>> results(txs.size());
  if (decided_tips) decided_tips->assign(txs.size(), Hash256());
  // Under the chain lock: the result stands on the tip as it is now.
  const auto decide = [&](std::size_t i, Outcome outcome) {
    results[i].emplace(std::move(outcome));
    if (decided_tips) (*decided_tips)[i] = chain.tip_id();
  };

  // `spread_them`: over the workers; else on the calling thread (itself one of them).
  // Each run of items reads the coins of all its inputs in one batched store read, which the
  // store serves far faster than one read per input; the runs spread over the workers. Read
  // under the same lock hold, those are the coins each context would have read itself. A
  // failed batch leaves its items to read one by one, so that each meets its error in the
  // order its own checks would.
  const auto make_contexts = [&](std::span<const std::size_t> indexes, bool spread_them) {
    constexpr std::size_t RUN = 16;
    std::vector<Item> items(indexes.size());
    auto chain_guard = lock_chain();
    auto pool_guard = lock_pool();
    const std::function<void(std::size_t)> make_run = [&](std::size_t r) {
      const std::size_t begin = r * RUN;
      const std::size_t end = std::min(items.size(), begin + RUN);
      std::vector<OutPoint> outpoints;
      for (std::size_t k = begin; k < end; ++k)
        for (const TxInput& in : txs[indexes[k]].inputs) outpoints.push_back(in.prevout);
      auto read = chain::get_coins(chain, outpoints);
      std::size_t at = 0;
      for (std::size_t k = begin; k < end; ++k) {
        const Transaction& tx = txs[indexes[k]];
        const std::optional<Coin>* read_now = read ? read->data() + at : nullptr;
        at += tx.inputs.size();
        items[k].index = indexes[k];
        items[k].context.emplace(pool.checked_transaction_context(tx, chain, &known[indexes[k]], read_now));
      }
    };
    const std::size_t runs = (items.size() + RUN - 1) / RUN;
    if (spread_them) {
      spread(runs, make_run);
    } else {
      for (std::size_t r = 0; r < runs; ++r) make_run(r);
    }
    return items;
  };
  const auto verify = [&](Item& item) {
    if (item.context->ok())
      item.checked = verify_checked_transaction(std::move(*item.context).value(), txs[item.index], &known[item.index]);
    item.context.reset();
  };
  // The locked end of one attempt for `items`, in their order; stale verdicts go to `stale`,
  // and once one has, so does every item after it in the list (refused contexts too): one by
  // one, each is decided on the pool the earlier ones left, so none may be decided before an
  // earlier one still waiting for its retry.
  const auto settle = [&](std::vector<Item>& items, int attempt, std::vector<std::size_t>& stale) {
    between(attempt);
    auto chain_guard = lock_chain();
    std::vector<std::optional<Result<bool, chain::ChainError>>> current(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (items[k].checked)
        current[k].emplace(verdict_is_current(*items[k].checked, txs[items[k].index], chain, known[items[k].index]));
    }
    auto pool_guard = lock_pool();
    for (std::size_t k = 0; k < items.size(); ++k) {
      const std::size_t i = items[k].index;
      const Transaction& tx = txs[i];
      if (!stale.empty()) {
        stale.push_back(i);
        continue;
      }
      if (!items[k].checked) {
        auto again = pool.checked_transaction_context(tx, chain, &known[i]);
        if (!again) {
          decide(i, Err{std::move(again).error()});
        } else {
          decide(i, pool.accept(tx, chain, nullptr, &known[i]));
        }
        continue;
      }
      if (!current[k]->ok()) {
        decide(i, Err{MempoolError::chain(std::move(*current[k]).error())});
        continue;
      }
      const bool now_current = current[k]->value();
      if (!now_current && attempt < 3) {
        stale.push_back(i);
        continue;
      }
      decide(i, pool.accept(tx, chain, &*items[k].checked, &known[i], now_current));
    }
  };

  // The first attempt runs stretch by stretch: the contexts of a stretch made under the locks
  // on all workers, then, while they check its signatures and the context-free checks of the
  // next, one of them settles the stretch before under the locks. Only the first stretch's
  // context-free checks and the last one's settling stand alone: those two are short.
  std::vector<std::size_t> bounds{0};
  if (txs.size() <= 256) {
    bounds.push_back(txs.size());
  } else {
    const std::size_t edge = txs.size() / 16;
    const std::size_t middle = txs.size() - 2 * edge;
    for (std::size_t k = 0; k <= 4; ++k) bounds.push_back(edge + middle * k / 4);
    bounds.push_back(txs.size());
  }
  const std::size_t stretches = bounds.size() - 1;
  const auto first_of = [&](std::size_t s) { return bounds[std::min(s, stretches)]; };
  std::vector<std::size_t> order(txs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  spread(first_of(1), [&](std::size_t i) { known[i] = context_free_checks(txs[i]); });
  std::vector<std::size_t> stale;
  std::vector<Item> settling;
  for (std::size_t s = 0; s < stretches; ++s) {
    std::vector<Item> items =
        make_contexts(std::span<const std::size_t>(order).subspan(first_of(s), first_of(s + 1) - first_of(s)), true);
    const std::size_t lead = settling.empty() ? 0 : 1;
    const std::size_t next = first_of(s + 1);
    const std::size_t next_count = first_of(s + 2) - next;
    spread(lead + items.size() + next_count, [&](std::size_t j) {
      if (j < lead) return settle(settling, 1, stale);
      j -= lead;
      if (j < items.size()) return verify(items[j]);
      j -= items.size();
      known[next + j] = context_free_checks(txs[next + j]);
    });
    settling = std::move(items);
  }
  if (!settling.empty()) settle(settling, 1, stale);

  for (int attempt = 2; !stale.empty(); ++attempt) {
    std::vector<Item> retried = make_contexts(stale, true);
    spread(retried.size(), [&](std::size_t k) { verify(retried[k]); });
    std::vector<std::size_t> again;
    settle(retried, attempt, again);
    stale = std::move(again);
  }

  std::vector<Outcome> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

template <class ChainLock, class PoolLock, class Between>
std::vector<Result<Hash256, MempoolError>> admit_all_with_checks(ChainLock&& lock_chain, PoolLock&& lock_pool,
                                                                 chain::Chain& chain, Mempool& pool,
                                                                 std::span<const Transaction> txs,
                                                                 const ParallelFor& parallel, Between&& between) {
  return admit_all_with_checks(lock_chain, lock_pool, chain, pool, txs, parallel, between, nullptr);
}

template <class ChainLock, class PoolLock>
std::vector<Result<Hash256, MempoolError>> admit_all_with_checks(ChainLock&& lock_chain, PoolLock&& lock_pool,
                                                                 chain::Chain& chain, Mempool& pool,
                                                                 std::span<const Transaction> txs,
                                                                 const ParallelFor& parallel = {}) {
  return admit_all_with_checks(lock_chain, lock_pool, chain, pool, txs, parallel, [](int) {}, nullptr);
}

}  // namespace qmar::mempool
