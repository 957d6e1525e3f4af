/*
 * Turns a planned tip change into one batch of store operations, then moves the in-memory Chain to
 * match. Each planned coin change is compared with the coin still in the store, so one walk yields
 * the coin and stake operations as well as the new fund totals. Delegation changes, the tip and
 * the totals join the same batch. Errors are returned only up to that write; afterwards trouble
 * with the fund totals is just warned about, since the Chain must follow the store.
 */
#include "node/chain/commit.h"

#include <cstdio>

#include "consensus/coin.h"
#include "consensus/stake.h"
#include "node/chain/chain_load.h"
#include "node/chain/delegation_index.h"
#include "node/chain/finality_cache.h"
#include "node/chain/meta_records.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

// The running fund totals, exact until a step would leave the u64 range.
class RunningFundTotals {
 public:
  RunningFundTotals(const FundTotals& start, const NetworkParams& params) : m_totals(start), m_params(params) {}

  void remove(const Coin& coin) { step(coin, false); }
  void add(const Coin& coin) { step(coin, true); }
  bool exact() const { return m_exact; }
  // Giving up is final: nothing sets the flag back, and step then returns at once, so totals() is
  // no longer a count to rely on.
  void give_up() { m_exact = false; }
  const FundTotals& totals() const { return m_totals; }

 private:
  void step(const Coin& coin, bool adding) {
    if (!m_exact) return;
    const TxOutput& out = coin.output;
    // One coin can count in two totals: a stake of 50 under the dev fund's lock raises both
    // dev_fund and staked by 50.
    const bool counted = out.kind.is_pay() || out.kind.is_stake() || out.kind.is_unbonding();
    if (counted && out.lock == m_params.dev_fund_lock) apply(m_totals.dev_fund, out.amount, adding);
    if (counted && out.lock == m_params.liquidity_pool_lock) apply(m_totals.liquidity_pool, out.amount, adding);
    if (out.kind.is_stake()) apply(m_totals.staked, out.amount, adding);
  }
  void apply(std::uint64_t& total, std::uint64_t amount, bool adding) {
    if (adding) {
      // Both range tests come before the arithmetic. Removing 7 from 5 would wrap to a huge
      // number; instead the total stays 5 and the flag drops.
      if (total > UINT64_MAX - amount) m_exact = false;
      else total += amount;
    } else {
      if (total < amount) m_exact = false;
      else total -= amount;
    }
  }

  FundTotals m_totals;
  const NetworkParams& m_params;
  bool m_exact = true;
};

void warn(const Chain& chain, const char* what, const std::string& detail) {
  if (chain.warnings == nullptr) return;
  std::fprintf(chain.warnings, "WARNING: %s (%s); they are recounted when the chain is next opened\n", what,
               detail.c_str());
  std::fflush(chain.warnings);
}

}  // namespace

Result<TipChange, ChainError> commit_state_changes(Chain& chain, TipPlan&& plan) {
  const NetworkParams& params = chain.network();
  std::vector<StoreOp> ops = std::move(plan.ops);
  RunningFundTotals funds(chain.fund_totals, params);
  // Stale totals are no base to count on: this commit recounts them.
  if (chain.fund_totals_stale) funds.give_up();

  // A stake coin's outpoint has its entry in "stakes" and no other one has: an entry is
  // written for a stake put, and deleted only where a stake is spent or replaced, so that a
  // long switch's batch is not twice as long as its coin changes.
  ops.reserve(ops.size() + plan.coin_changes.size() + 64);
  // The callback can only answer whether to go on, so the error leaves through this variable.
  std::optional<ChainError> failure;
  plan.coin_changes.for_each([&](const OutPoint& outpoint, const CoinChanges::Kept& change) {
    Bytes key = outpoint_key(outpoint);
    // The stored coin is read even for a deletion: its amount must leave the fund totals, and its
    // kind tells whether a stakes entry has to go too.
    auto stored = chain.store->store_get(ColumnFamily::utxo, key);
    if (!stored.ok()) {
      failure = ChainError(stored.error());
      return false;
    }
    bool was_stake = false;
    if (*stored) {
      auto old = decode_exact(**stored, decode_coin);
      if (!old.ok()) {
        failure = corrupt_from_decode_error(old.error());
        return false;
      }
      funds.remove(*old);
      was_stake = old->output.kind.is_stake();
    }
    if (change.deleted()) {
      if (was_stake) ops.push_back(delete_op(ColumnFamily::stakes, key));
      ops.push_back(delete_op(ColumnFamily::utxo, std::move(key)));
      return true;
    }
    ByteSpan encoded;
    const Coin coin = change.coin(&encoded);
    funds.add(coin);
    // A stake put overwrites the entry under the key; a coin of another kind needs a delete only
    // if a stake stood there before.
    if (change.stake()) {
      Encoder e;
      encode_stake_entry(stake_entry_from_output(outpoint, coin.output, coin.height), e);
      ops.push_back(put_op(ColumnFamily::stakes, key, std::move(e).take()));
    } else if (was_stake) {
      ops.push_back(delete_op(ColumnFamily::stakes, key));
    }
    ops.push_back(put_op(ColumnFamily::utxo, std::move(key), Bytes(encoded.begin(), encoded.end())));
    return true;
  });
  if (failure) return Err{std::move(*failure)};
  write_delegation_changes(std::move(plan.delegation), ops);
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(plan.tip)));
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TOTALS), encode_totals(plan.totals)));
  // Without an exact count the batch leaves the fund-totals record alone, and the recount below
  // writes it.
  if (funds.exact()) {
    ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS),
                         encode_fund_totals(plan.tip, funds.totals())));
  }
  std::uint64_t final_epoch = chain.final_epoch;
  if (auto it = plan.overlay.finality_records.find(plan.tip); it != plan.overlay.finality_records.end()) {
    const std::uint64_t e = it->second->state.finalized.epoch;
    // The final epoch only rises: with 7 known, a new tip whose record says 5 leaves 7 in memory
    // and in the store.
    if (e > chain.final_epoch) {
      final_epoch = e;
      ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::FFG_FINAL), encode_final_epoch(e)));
    }
  }

  if (plan.staged_toward) {
    ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::STAGED_SWITCH), encode_staged_switch(*plan.staged_toward)));
  } else if (chain.staged_switch) {
    ops.push_back(delete_op(ColumnFamily::meta, text_key(meta_key::STAGED_SWITCH)));
  }

  QMAR_CHECK(chain.store->store_write(ops));

  // The store now holds the new tip: memory follows it whatever happens below.
  FundTotals fund_totals = funds.totals();
  bool stale = false;
  if (!funds.exact()) {
    // The recount reads the store, so it can only run once the batch with the new coins is
    // written.
    auto recounted = read_fund_totals(*chain.store, params);
    if (!recounted.ok()) {
      stale = true;
      warn(chain, "the fund totals could not be recounted after a tip change", recounted.error().text());
    } else {
      fund_totals = *recounted;
      auto written = chain.store->store_write({put_op(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS),
                                                      encode_fund_totals(plan.tip, fund_totals))});
      if (!written.ok()) warn(chain, "the recounted fund totals could not be stored", written.error().text());
    }
  }

  chain.final_epoch = final_epoch;
  for (const auto& [id, record] : plan.overlay.finality_records) finality_cache_insert(chain.state_cache, id, record);
  // The active list is indexed by height. With the tip at 10 and the fork at 8, its size drops
  // from 11 to 9 and the new ids take heights 9 and up. A plain extension cuts nothing.
  if (chain.active.size() > plan.fork_height + 1) chain.active.resize(plan.fork_height + 1);
  chain.active.insert(chain.active.end(), plan.new_ids.begin(), plan.new_ids.end());
  chain.totals = plan.totals;
  // Stale totals keep their old value; the flag makes the next commit recount them.
  if (!stale) chain.fund_totals = fund_totals;
  chain.fund_totals_stale = stale;
  chain.staged_switch = plan.staged_toward;

  return TipChange{std::move(plan.connected), std::move(plan.disconnected)};
}

}  // namespace qmar::chain
