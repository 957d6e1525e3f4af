// The pool of transactions waiting for a block: admission against the tip, the fee floor,
// the registry claims, eviction by fee rate, the upkeep after a tip change and the queries.
//
// It is an engine: it owns no lock, thread or clock. The node keeps one behind its mempool
// lock, always taken after the chain lock; every call that reads the chain is made with
// both held, except verify_checked_transaction, which works on its context alone so that
// signatures are checked with no lock held.
#pragma once

#include <algorithm>
#include <atomic>
#include <compare>
#include <iterator>
#include <cstdint>
#include <functional>
#include <mutex>
#include <exception>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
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
#include "node/chain/add_block.h"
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

  // After the tip changed to include the blocks `connected` and drop `disconnected` (by id,
  // in the change's order). Each block is read back from the store in its turn, but for
  // `held`, a block the caller holds decoded already. A connected block that cannot be read
  // leaves every entry checked against the new tip; a disconnected one leaves its
  // transactions out of the pool.
  void update_for_tip(std::span<const Hash256> connected, std::span<const Hash256> disconnected, chain::Chain& chain,
                      const chain::HeldBlock& held = {});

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

// The coins of a transaction's inputs, read under the chain lock (the caller's hold), one
// per input in input order, for checked_transaction_context's `read_now`. Read before the
// pool's lock is taken, they keep the pool's readers (templates, relay) and the other
// admissions' pool steps waiting only for the context itself: the reads were most of the
// pool lock's hold. Each is a read of its own: a batched read of two keys held the chain
// lock a little longer than two reads. Nothing when a read fails or finds no coin, so that the context reads
// each coin itself and meets the failure where its own checks would; nothing either for one
// input, or more than MAX_INPUTS_READ_AHEAD, where the context's own reads stop at the first
// refused input rather than read every coin of a large spend that fails early.
inline constexpr std::size_t MAX_INPUTS_READ_AHEAD = 16;
inline std::optional<std::vector<std::optional<Coin>>> read_input_coins(const chain::Chain& chain,
                                                                        const Transaction& tx) {
  if (tx.inputs.size() < 2 || tx.inputs.size() > MAX_INPUTS_READ_AHEAD) return std::nullopt;
  std::vector<std::optional<Coin>> coins;
  coins.reserve(tx.inputs.size());
  for (const TxInput& in : tx.inputs) {
    auto read = chain::get_coin(chain, in.prevout);
    if (!read) return std::nullopt;
    coins.push_back(std::move(read).value());
    // A coin the chain lacks (spent, never made, or a pooled parent's) ends the read-ahead:
    // the context reads it again and decides there, and the rest of a spend that may be
    // refused at that input is not read for nothing.
    if (!coins.back()) return std::nullopt;
  }
  return coins;
}

// The admission the peer and RPC paths run: the context under both locks (its coins read
// before the pool's lock is taken, see read_input_coins), the verification
// with none, then, under the chain lock, the recheck; a stale verdict retries, at most three
// attempts, the third finishing under the locks. `between` (for tests) runs after each
// verification with no lock held. The result goes to `decided` (the result, the tip it was
// decided on) as it is decided, still under the chain lock, so that callers admitting side
// by side learn the order the pool decided them in; nothing goes to it when the call throws
// before deciding.
template <class ChainLock, class PoolLock, class Between, class Decided>
void admit_with_checks_to(ChainLock&& lock_chain, PoolLock&& lock_pool, chain::Chain& chain, Mempool& pool,
                          const Transaction& tx, Between&& between, Decided&& decided) {
  using Outcome = Result<Hash256, MempoolError>;
  const ContextFreeChecks known = context_free_checks(tx);
  for (int attempt = 1;; ++attempt) {
    std::optional<TxCheckContext> context;
    {
      auto chain_guard = lock_chain();
      const std::optional<std::vector<std::optional<Coin>>> read = read_input_coins(chain, tx);
      auto pool_guard = lock_pool();
      auto made = pool.checked_transaction_context(tx, chain, &known, read ? read->data() : nullptr);
      if (!made) return decided(Outcome(Err{std::move(made).error()}), chain.tip_id());
      context = std::move(made).value();
    }
    CheckedTx checked = verify_checked_transaction(std::move(*context), tx, &known);
    between(attempt);
    auto chain_guard = lock_chain();
    auto current = verdict_is_current(checked, tx, chain, known);
    if (!current) return decided(Outcome(Err{MempoolError::chain(std::move(current).error())}), chain.tip_id());
    if (!*current && attempt < 3) continue;
    auto pool_guard = lock_pool();
    return decided(pool.accept(tx, chain, &checked, &known, *current), chain.tip_id());
  }
}

template <class ChainLock, class PoolLock, class Between>
Result<Hash256, MempoolError> admit_with_checks(ChainLock&& lock_chain, PoolLock&& lock_pool, chain::Chain& chain,
                                                Mempool& pool, const Transaction& tx, Between&& between) {
  std::optional<Result<Hash256, MempoolError>> out;
  admit_with_checks_to(lock_chain, lock_pool, chain, pool, tx, between,
                       [&out](Result<Hash256, MempoolError>&& r, const Hash256&) { out.emplace(std::move(r)); });
  return std::move(*out);
}

// Admits a list of transactions with the results admit_with_checks gives admitting them one
// after another in list order. The phases run for many at once, spread over `parallel`: the
// context-free checks and the signature checks with no lock held, the contexts under both
// locks, and, while the signatures of later items of the list are being checked, the locked
// end of the items checked so far in turn (the rechecks under the chain lock and the
// acceptances in list order under both) and the contexts of the stretches ahead. An item its context refused is
// looked at again in its turn, since the acceptances before it may have evicted what it
// clashed with; should it pass then, its full check runs under the locks. Stale verdicts
// retry, at most three attempts, the third finishing under the locks.
// `parallel` (none: one thread does all) must serve this call alone while it runs, the
// phases under the chain lock included: the chain's own signature workers will not do.
// `between` (for tests) runs with no lock held before each locked end of an attempt.
// Each result goes to `decided` (index, result, the tip it was decided on: what a caller
// remembering refusals by tip keys them under) as soon as it is decided, under the chain
// lock and on any of the workers, each index once; should the call throw, what was decided
// by then stands.
template <class ChainLock, class PoolLock, class Between, class Decided>
void admit_all_with_checks_to(ChainLock&& lock_chain, PoolLock&& lock_pool, chain::Chain& chain, Mempool& pool,
                              std::span<const Transaction> txs, const ParallelFor& parallel, Between&& between,
                              Decided&& decided) {
  using Outcome = Result<Hash256, MempoolError>;
  // A job that throws does not take its worker down: the first failure is thrown again once
  // every job of the batch is over.
  const auto spread = [&](std::size_t n, const std::function<void(std::size_t)>& job) {
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const std::function<void(std::size_t)> guarded = [&](std::size_t i) {
      try {
        job(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    };
    if (parallel && n > 1) {
      parallel(n, guarded);
    } else {
      for (std::size_t i = 0; i < n; ++i) guarded(i);
    }
    if (failure) std::rethrow_exception(failure);
  };
  struct Item {
    std::size_t index = 0;
    std::optional<Result<TxCheckContext, MempoolError>> context;
    std::optional<CheckedTx> checked;
  };
  std::vector<ContextFreeChecks> known(txs.size());
  // Under the chain lock: the result stands on the tip as it is now.
  const auto decide = [&](std::size_t i, Outcome outcome) { decided(i, std::move(outcome), chain.tip_id()); };

  // The coins of a run of items are read in one batched store read, which the store serves
  // far faster than one read per input; the runs can be read side by side, all under one
  // hold of the chain lock. Read under that hold, those are the coins each context would
  // have read itself. A failed batch leaves its items to read one by one, so that each meets
  // its error in the order its own checks would.
  constexpr std::size_t RUN = 16;
  using RunRead = std::optional<std::vector<std::optional<Coin>>>;
  struct Reads {
    std::span<const std::size_t> indexes;
    std::vector<RunRead> runs;
  };
  const auto reads_for = [&](std::span<const std::size_t> indexes) {
    Reads r;
    r.indexes = indexes;
    r.runs.resize((indexes.size() + RUN - 1) / RUN);
    return r;
  };
  // Under the chain lock.
  const auto read_run = [&](Reads& reads, std::size_t r) {
    const std::size_t begin = r * RUN;
    const std::size_t end = std::min(reads.indexes.size(), begin + RUN);
    std::vector<OutPoint> outpoints;
    outpoints.reserve(2 * (end - begin));
    for (std::size_t k = begin; k < end; ++k)
      for (const TxInput& in : txs[reads.indexes[k]].inputs) outpoints.push_back(in.prevout);
    auto read = chain::get_coins(chain, outpoints);
    if (read) reads.runs[r].emplace(std::move(read).value());
  };
  // Under both locks, after the reads of `reads`: the contexts of the items of run r.
  const auto contexts_of_run = [&](const Reads& reads, std::size_t r, std::span<Item> items) {
    const std::size_t begin = r * RUN;
    const std::size_t end = std::min(reads.indexes.size(), begin + RUN);
    const RunRead& read = reads.runs[r];
    std::size_t at = 0;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = reads.indexes[k];
      const std::optional<Coin>* read_now = read ? read->data() + at : nullptr;
      at += txs[i].inputs.size();
      items[k].index = i;
      items[k].context.emplace(pool.checked_transaction_context(txs[i], chain, &known[i], read_now));
    }
  };
  // Takes both locks and makes the contexts of `indexes`, its runs spread over the workers.
  const auto make_contexts = [&](std::span<const std::size_t> indexes) {
    Reads reads = reads_for(indexes);
    std::vector<Item> items(indexes.size());
    auto chain_guard = lock_chain();
    auto pool_guard = lock_pool();
    spread(reads.runs.size(), [&](std::size_t r) {
      read_run(reads, r);
      contexts_of_run(reads, r, items);
    });
    return items;
  };
  const auto verify = [&](Item& item) {
    if (item.context->ok())
      item.checked = verify_checked_transaction(std::move(*item.context).value(), txs[item.index], &known[item.index]);
    item.context.reset();
  };
  using Currents = std::vector<std::optional<Result<bool, chain::ChainError>>>;
  // Under the chain lock: whether each checked verdict still applies.
  const auto currents_of = [&](std::span<const Item> items) {
    Currents current(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (items[k].checked)
        current[k].emplace(verdict_is_current(*items[k].checked, txs[items[k].index], chain, known[items[k].index]));
    }
    return current;
  };
  // Under both locks: the acceptances of one attempt for `items`, in their order; stale
  // verdicts go to `stale`, and once one has, so does every item after it in the list
  // (refused contexts too): one by one, each is decided on the pool the earlier ones left, so
  // none may be decided before an earlier one still waiting for its retry.
  const auto decide_items = [&](std::span<Item> items, Currents& current, int attempt,
                                std::vector<std::size_t>& stale) {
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
  // The locked end of one attempt: the rechecks under the chain lock, then the acceptances.
  const auto settle = [&](std::vector<Item>& items, int attempt, std::vector<std::size_t>& stale) {
    between(attempt);
    auto chain_guard = lock_chain();
    Currents current = currents_of(items);
    auto pool_guard = lock_pool();
    decide_items(items, current, attempt, stale);
  };

  // The first attempt is one pipeline over the list, cut into stretches. Every worker takes
  // whatever job is ready, the locked ones first: the lane (one worker at a time, holding
  // both locks) settles the items whose signatures are checked, in list order, and opens the
  // contexts of a stretch once its context-free checks are done, which the others then help
  // make (reading its coins too) under the lane's hold; then a signature check of an item
  // whose context is made; then a context-free check. No stretch ends with the workers
  // meeting: a worker done with its share takes the next stretch's jobs, and one that the
  // machine holds up delays only the settling of the items after its own, while the others
  // go on beyond it. The workers meet once, at the end of the list.
  //
  // The lane settles the checked front of the list as it grows, SETTLE_RUN items or more a
  // hold (or what is left of a stretch), rather than a whole stretch once its last signature
  // is checked. Settling a stretch of thousands at once held the lane for 10 to 40 ms, in
  // which it made no contexts: the others ran out of signatures to check and waited, and
  // the list's last stretches were settled one after another after the last check, with
  // every other worker idle. Settled as they are checked, the settling keeps up with the
  // checks (it takes a few microseconds an item, the checks of an item over the workers
  // about as long), and what is left after the last check is the last few items.
  //
  // The stretches start small, so that the signature checks start soon, and shrink towards
  // the end, so that the contexts of the last ones are made soon before their checks; each
  // settling is a hold of its own (with `between` before it), so a hold stays short beside
  // the node's other users of the locks.
  std::vector<std::size_t> bounds{0};
  {
    const std::size_t n = txs.size();
    const std::size_t smallest = std::clamp<std::size_t>(n / 40, 64, 256);
    const std::size_t largest = std::clamp<std::size_t>(n / 4, smallest, 4096);
    std::vector<std::size_t> head, tail;
    for (std::size_t a = smallest; a < largest; a *= 4) head.push_back(a);
    for (std::size_t b = smallest; b < largest; b *= 2) tail.push_back(b);
    const auto sum = [](const std::vector<std::size_t>& v) { return std::accumulate(v.begin(), v.end(), std::size_t{0}); };
    if (sum(head) + sum(tail) > n) {
      head.clear();
      tail.clear();
    }
    for (std::size_t a : head) bounds.push_back(bounds.back() + a);
    const std::size_t middle_start = bounds.back();
    const std::size_t middle = n - sum(tail) - middle_start;
    const std::size_t pieces = (middle + largest - 1) / largest;
    for (std::size_t k = 1; k <= pieces; ++k) bounds.push_back(middle_start + middle * k / pieces);
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) bounds.push_back(bounds.back() + *it);
  }
  const std::size_t stretches = bounds.size() - 1;
  const auto first_of = [&](std::size_t s) { return bounds[std::min(s, stretches)]; };
  // The list's indices in list order, for the stretches' spans of them: a position in the
  // first attempt is the index itself, which the jobs below rely on (the context-free checks
  // are claimed by index, the contexts by position).
  std::vector<std::size_t> order(txs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto indexes_of = [&](std::size_t s) {
    return std::span<const std::size_t>(order).subspan(first_of(s), first_of(s + 1) - first_of(s));
  };
  std::vector<std::size_t> stale;
  if (stretches > 0) {
    const std::size_t n = txs.size();
    std::vector<Item> items(n);
    std::vector<std::uint32_t> stretch_of(n);
    for (std::size_t s = 0; s < stretches; ++s)
      std::fill(stretch_of.begin() + static_cast<std::ptrdiff_t>(first_of(s)),
                stretch_of.begin() + static_cast<std::ptrdiff_t>(first_of(s + 1)), static_cast<std::uint32_t>(s));
    // Per stretch, how many of its items have their context-free checks done; per item,
    // whether its signature checks are.
    std::vector<std::atomic<std::size_t>> free_checked(stretches);
    std::unique_ptr<std::atomic<bool>[]> verified(new std::atomic<bool>[n]);
    for (std::size_t i = 0; i < n; ++i) verified[i].store(false, std::memory_order_relaxed);
    // The items below are checked (every one of them); raised by whichever worker finds the
    // item at it checked, after marking its own.
    std::atomic<std::size_t> checked_front{0};
    // The least a hold settles short of a stretch's end: a hold costs the lane its locks and
    // the wakes after it, a few microseconds, against a few microseconds an item settled.
    constexpr std::size_t SETTLE_RUN = 32;
    // The contexts are made a few stretches ahead of the settling at most: a context made
    // long before its turn is more likely to meet a moved tip and go stale.
    constexpr std::size_t AHEAD = 3;
    // A list this short is done in a few rounds of its workers.
    constexpr std::size_t SHORT_LIST = 256;
    std::atomic<std::size_t> next_free{0};      // the next item to take for its context-free checks
    std::atomic<std::size_t> next_verify{0};    // the next item to take for its signature checks
    std::atomic<std::size_t> contexts_made{0};  // the items below have their contexts
    std::atomic<std::size_t> settled_items{0};  // the items below are settled
    std::atomic<std::size_t> settled{0};        // stretches settled whole
    std::atomic<std::size_t> made{0};           // stretches whose contexts are made
    std::atomic<bool> lane_busy{false};
    std::atomic<bool> failed{false};
    // Bumped whenever a waiting worker may find a job: contexts made, a stretch's context-free
    // checks done, the checked front at a stretch's end, coin reads opened, the end, a
    // failure. Not when the lane is let go having made no contexts: what it may have left
    // for the lane is taken by the worker letting it go, which looks for the lane again
    // first, or by a worker that moved the checked front on after it, which found the lane
    // busy only while the lane had not looked at the front yet (the store letting the lane
    // go and both loads are sequentially consistent). A bump wakes every sleeper, and the
    // lane lets go hundreds of times a long list. A worker reads it before
    // it looks for anything, the end and a failure included, and sleeps only while it still
    // holds what it read: every change it did not see is followed by a bump it will. Four
    // bytes, so that a sleeper sleeps on this very word (a wider one sleeps on a shared stand-
    // in); it would take four billion bumps between one worker's read and its sleep to wrap.
    std::atomic<std::uint32_t> progress{0};
    const auto bump = [&] {
      progress.fetch_add(1);
      progress.notify_all();
    };
    // The runs of coin reads the lane has opened to the others, under its hold of both locks:
    // whoever claims a run reads its coins and makes its items' contexts, so a stretch's
    // contexts are made side by side, as a list's first ones are. A reader counts itself in
    // before it looks whether reads are open, and the lane closes them and waits for every
    // reader counted in to leave before it lets go of the locks.
    Reads* open_reads = nullptr;
    std::span<Item> open_items;
    std::size_t open_runs = 0;
    std::atomic<bool> reading{false};
    std::atomic<std::size_t> next_run{0};
    std::atomic<std::size_t> readers{0};
    const auto read_claimed = [&] {
      bool any = false;
      for (std::size_t r = next_run++; r < open_runs; r = next_run++) {
        any = true;
        try {
          read_run(*open_reads, r);
        } catch (...) {
          // Unread, its items read their own coins.
        }
        try {
          contexts_of_run(*open_reads, r, open_items);
        } catch (...) {
          // Marked before the reader leaves: the lane, done waiting for the readers, finds
          // the stretch's contexts unfinished and makes none of them available.
          failed.store(true);
          throw;
        }
      }
      return any;
    };
    const auto help_read = [&] {
      if (!reading.load()) return false;
      struct Leave {
        std::atomic<std::size_t>& readers;
        ~Leave() {
          readers.fetch_sub(1);
          readers.notify_all();
        }
      };
      readers.fetch_add(1);
      Leave leave{readers};
      return reading.load() && read_claimed();
    };
    // The items the next hold may settle: from the first unsettled one up to the checked
    // front, within the stretch it belongs to; empty while fewer than SETTLE_RUN of them are
    // ready short of the stretch's end.
    const auto settle_span = [&](std::size_t s) -> std::pair<std::size_t, std::size_t> {
      const std::size_t from = settled_items.load();
      const std::size_t to = std::min(checked_front.load(), first_of(s + 1));
      if (to <= from || (to < first_of(s + 1) && to - from < SETTLE_RUN)) return {from, from};
      return {from, to};
    };
    const auto settle_ready = [&](std::size_t s) {
      const auto [from, to] = settle_span(s);
      return s < stretches && to > from;
    };
    const auto contexts_ready = [&](std::size_t c, std::size_t s) {
      return c < stretches && c < s + AHEAD && free_checked[c].load() == first_of(c + 1) - first_of(c);
    };
    const auto lane_has_work = [&] {
      const std::size_t s = settled.load();
      return settle_ready(s) || contexts_ready(made.load(), s);
    };
    // One locked pass of the lane: settles the checked items it can, then makes the contexts
    // of the next stretch if it can, in one hold of the locks.
    const auto lane_pass = [&] {
      // A lane that fails marks the failure before it lets the lane go, so that no other
      // worker takes the lane up and settles on after it.
      struct Release {
        std::atomic<bool>& busy;
        std::atomic<bool>& failed;
        const std::atomic<std::size_t>& made;
        const std::atomic<std::size_t>& settled;
        std::size_t stretches;
        const decltype(bump)& wake;
        std::size_t made_before = made.load();
        int unwinding = std::uncaught_exceptions();
        ~Release() {
          if (std::uncaught_exceptions() > unwinding) failed.store(true);
          busy.store(false);
          if (failed.load() || made.load() != made_before || settled.load() == stretches) wake();
        }
      } release{lane_busy, failed, made, settled, stretches, bump};
      if (failed.load()) return;
      const std::size_t s = settled.load();
      const bool settle = settle_ready(s);
      if (!settle && !contexts_ready(made.load(), s)) return;
      if (settle) between(1);
      auto chain_guard = lock_chain();
      std::optional<decltype(lock_pool())> pool_guard;
      if (settle) {
        // Only this lane moves the settled front, so the span read again is at least the one
        // found ready.
        const auto [from, to] = settle_span(s);
        const std::span<Item> settling = std::span<Item>(items).subspan(from, to - from);
        Currents current = currents_of(settling);
        pool_guard.emplace(lock_pool());
        decide_items(settling, current, 1, stale);
        for (Item& item : settling) item.checked.reset();
        settled_items.store(to);
        if (to == first_of(s + 1)) {
          settled.store(s + 1);
          if (s + 1 == stretches) return;
        }
      } else {
        pool_guard.emplace(lock_pool());
      }
      const std::size_t c = made.load();
      if (!contexts_ready(c, settled.load())) return;
      Reads reads = reads_for(indexes_of(c));
      {
        struct Close {
          std::atomic<bool>& reading;
          std::atomic<std::size_t>& next_run;
          std::atomic<std::size_t>& readers;
          std::size_t runs;
          ~Close() {
            reading.store(false);
            next_run.store(runs);
            for (std::size_t in = readers.load(); in != 0; in = readers.load()) readers.wait(in);
          }
        };
        open_reads = &reads;
        open_items = std::span<Item>(items).subspan(first_of(c), first_of(c + 1) - first_of(c));
        open_runs = reads.runs.size();
        next_run.store(0);
        Close close{reading, next_run, readers, open_runs};
        reading.store(true);
        bump();
        read_claimed();
      }
      if (failed.load()) return;
      made.store(c + 1);
      contexts_made.store(first_of(c + 1));
    };
    const auto claim_verify = [&]() -> std::optional<std::size_t> {
      std::size_t v = next_verify.load();
      while (v < contexts_made.load())
        if (next_verify.compare_exchange_weak(v, v + 1)) return v;
      return std::nullopt;
    };
    const auto count_done = [&](std::atomic<std::size_t>& done, std::size_t s) {
      if (done.fetch_add(1) + 1 == first_of(s + 1) - first_of(s)) bump();
    };
    // Marks item v checked and moves the checked front over it and the checked items after
    // it. The mark is made before the front is read, and the front moved before the next
    // item's mark is read (all sequentially consistent): of a worker marking an item just past
    // the front and one moving the front up to it, one always sees the other's write, so no
    // checked item is left beyond a front that stopped short of it. A bump when the front
    // reaches the end of a stretch, the end of the list among them.
    const auto mark_checked = [&](std::size_t v) {
      verified[v].store(true);
      std::size_t front = checked_front.load();
      while (front < n && verified[front].load()) {
        if (checked_front.compare_exchange_weak(front, front + 1)) {
          ++front;
          if (front == first_of(stretch_of[front - 1] + 1)) bump();
        }
      }
    };
    const int awake_pauses = n < SHORT_LIST ? 4000 : 0;
    const auto work = [&](std::size_t) {
      try {
        for (;;) {
          const std::uint32_t seen = progress.load();
          if (failed.load() || settled.load() == stretches) return;
          if (help_read()) continue;
          if (!lane_busy.load() && lane_has_work() && !lane_busy.exchange(true)) {
            lane_pass();
            continue;
          }
          if (const auto v = claim_verify()) {
            verify(items[*v]);
            mark_checked(*v);
            continue;
          }
          if (const std::size_t i = next_free++; i < n) {
            known[i] = context_free_checks(txs[i]);
            count_done(free_checked[stretch_of[i]], stretch_of[i]);
            continue;
          }
          // Nothing to take: a job under way on another worker ends with a bump. In a short
          // list the next job is most often a few microseconds away (its contexts, its last
          // check), where a worker put to sleep takes far longer to be woken and put back on
          // a core: so there the worker first waits awake a while, pausing between looks.
          // In a long one a worker runs dry only at its start and end, for longer, and a
          // worker pausing beside the lane's core slowed the lane more than the wakes cost.
          bool moved = false;
          for (int spin = 0; spin < awake_pauses && !moved; spin += 8) {
            for (int k = 0; k < 8; ++k) {
#if defined(__x86_64__) || defined(__i386__)
              __builtin_ia32_pause();
#endif
            }
            moved = progress.load() != seen;
          }
          if (!moved) progress.wait(seen);
        }
      } catch (...) {
        failed.store(true);
        bump();
        throw;
      }
    };
    // As many workers as the list can keep busy: a short list's jobs follow one another
    // (context-free checks, contexts, signatures, settling), and every worker more only
    // wakes to find nothing.
    spread(std::clamp<std::size_t>(n, 1, std::max(1u, std::thread::hardware_concurrency())), work);
  }

  for (int attempt = 2; !stale.empty(); ++attempt) {
    std::vector<Item> retried = make_contexts(stale);
    spread(retried.size(), [&](std::size_t k) { verify(retried[k]); });
    std::vector<std::size_t> again;
    settle(retried, attempt, again);
    stale = std::move(again);
  }
}

// admit_all_with_checks_to, the results in list order; `decided_tips`, when given, receives
// the tip each was decided on.
template <class ChainLock, class PoolLock, class Between>
std::vector<Result<Hash256, MempoolError>> admit_all_with_checks(ChainLock&& lock_chain, PoolLock&& lock_pool,
                                                                 chain::Chain& chain, Mempool& pool,
                                                                 std::span<const Transaction> txs,
                                                                 const ParallelFor& parallel, Between&& between,
                                                                 std::vector<Hash256>* decided_tips) {
  using Outcome = Result<Hash256, MempoolError>;
  std::vector<std::optional<Outcome>> results(txs.size());
  if (decided_tips) decided_tips->assign(txs.size(), Hash256());
  admit_all_with_checks_to(lock_chain, lock_pool, chain, pool, txs, parallel, between,
                           [&](std::size_t i, Outcome&& outcome, const Hash256& tip) {
                             results[i].emplace(std::move(outcome));
                             if (decided_tips) (*decided_tips)[i] = tip;
                           });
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
