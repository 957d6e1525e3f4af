#include "node/chain/chain_load.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/arith.h"
#include "consensus/block_commitments.h"
#include "consensus/coin.h"
#include "consensus/genesis.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {

namespace {

Result<std::optional<Bytes>, ChainError> get_meta(const ChainStore& store, std::string_view key) {
  auto value = store.store_get(ColumnFamily::meta, as_bytes(key));
  if (!value.ok()) return Err{ChainError(value.error())};
  return std::move(value).value();
}

template <class T>
Result<T, ChainError> decoded(DecodeResult<T>&& result) {
  if (!result.ok()) return Err{corrupt_from_decode_error(result.error())};
  return std::move(result).value();
}

// The walk from the tip down to height 0. Every step must lower the height by exactly one,
// so a damaged index (a loop of parent ids, a height that jumps) cannot keep it going:
// it ends after at most tip height + 1 steps.
Result<std::vector<Hash256>, ChainError> walk_active_chain(const BlockIndex& index,
                                                          const Hash256& tip) {
  auto it = index.find(tip);
  if (it == index.end()) return Err{ChainError::corrupt(corrupt_text::ACTIVE_CHAIN_GAP)};
  std::uint64_t expected = it->second.height;
  std::vector<Hash256> active;
  active.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, index.size()) + 1));
  Hash256 id = tip;
  while (true) {
    if (it == index.end() || it->second.height != expected) {
      return Err{ChainError::corrupt(corrupt_text::ACTIVE_CHAIN_GAP)};
    }
    active.push_back(id);
    if (expected == 0) break;
    id = it->second.header.parent;
    it = index.find(id);
    --expected;
  }
  std::reverse(active.begin(), active.end());
  return active;
}

bool add_checked(std::uint64_t& total, std::uint64_t amount) {
  const std::optional<std::uint64_t> sum = checked_add(total, amount);
  if (!sum) return false;
  total = *sum;
  return true;
}

// Tip choice failures after which adoption looks again at the index as it now stands:
// the candidate's branch was found invalid. Anything else ends the load.
bool restarts_adoption(const ChainError& error) {
  switch (error.kind()) {
    case ChainError::Kind::InvalidParent:
    case ChainError::Kind::KnownInvalid:
      return true;
    case ChainError::Kind::Invalid: {
      BlockError::Kind kind = error.block_error()->kind;
      return kind != BlockError::Kind::TimeTooNew && kind != BlockError::Kind::PowEngine;
    }
    default:
      return false;
  }
}

struct Candidate {
  Hash256 id;
  U512 work;
  std::uint64_t height;
};

// Whether column "index" holds no record: the scan stops at the first one, so a store that
// indexes many blocks is not read through to learn that it indexes some.
Result<bool, ChainError> index_is_empty(const ChainStore& store) {
  bool empty = true;
  auto scanned = store.store_view()->view_scan(ColumnFamily::index, [&](ByteSpan, ByteSpan) {
    empty = false;
    return ScanNext::stop;
  });
  if (!scanned.ok()) return Err{ChainError(scanned.error())};
  return empty;
}

// Every stored index entry by block id, decoded one record at a time from a view, so the
// stored bytes of a long chain's index are never held beside the decoded index. A damaged
// record or a failed read fails the whole read.
Result<BlockIndex, ChainError> read_block_index(const ChainStore& store) {
  BlockIndex index;
  (void)QMAR_TRY(scan_records(*store.store_view(), ColumnFamily::index,
                              [&](ByteSpan key, ByteSpan value) -> Result<void, ChainError> {
                                Hash256 id = QMAR_TRY(decoded(decode_exact(key, [](Decoder& d) { return d.read_hash(); })));
                                IndexEntry entry = QMAR_TRY(decoded(decode_index_entry_exact(value)));
                                index.insert_or_assign(id, std::move(entry));
                                return {};
                              }));
  return index;
}

}  // namespace

std::vector<StoreOp> genesis_records(const NetworkParams& params) {
  Block genesis = build_genesis_block(params);
  Hash256 id = block_id(genesis);
  Encoder votes;
  votes.write_len(0);  // no block votes
  encode_block_commitments(build_block_commitments(genesis), votes);
  votes.write_u8(0);  // cancels_parent
  std::vector<StoreOp> ops;
  ops.push_back(put_op(ColumnFamily::blocks, id_key(id), encode_block(genesis)));
  ops.push_back(put_op(ColumnFamily::index, id_key(id), index_entry_bytes(genesis_index_entry(genesis))));
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(id)));
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TOTALS), encode_totals(ChainTotals{})));
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::FORMAT), encode_format(STORE_FORMAT)));
  ops.push_back(put_op(ColumnFamily::serve, serve_votes_key(id), std::move(votes).take()));
  return ops;
}

Result<Chain, ChainError> load_chain_state(std::unique_ptr<ChainStore> store,
                                           const NetworkParams& params, const ChainHooks& hooks) {
  const Hash256 genesis_id = genesis_block_id(params);

  // A store without a tip is new: it starts at genesis. One that lost its tip but still
  // indexes blocks is damaged, and is not set back to genesis over the coins and records
  // of a later tip: it is refused below as missing its tip.
  if (!QMAR_TRY(get_meta(*store, meta_key::TIP)).has_value() && QMAR_TRY(index_is_empty(*store))) {
    QMAR_CHECK(store->store_write(genesis_records(params)));
  }

  auto format = QMAR_TRY(get_meta(*store, meta_key::FORMAT));
  if (!format || decode_format(*format) != STORE_FORMAT) return Err{ChainError::outdated_data()};

  BlockIndex index = QMAR_TRY(read_block_index(*store));

  auto tip_bytes = QMAR_TRY(get_meta(*store, meta_key::TIP));
  if (!tip_bytes) return Err{ChainError::corrupt(corrupt_text::MISSING_TIP)};
  Hash256 tip = QMAR_TRY(decoded(decode_tip(*tip_bytes)));

  auto totals_bytes = QMAR_TRY(get_meta(*store, meta_key::TOTALS));
  if (!totals_bytes) return Err{ChainError::corrupt(corrupt_text::MISSING_TOTALS)};
  ChainTotals totals = QMAR_TRY(decoded(decode_totals(*totals_bytes)));

  std::uint64_t final_epoch = 0;
  if (auto bytes = QMAR_TRY(get_meta(*store, meta_key::FFG_FINAL))) {
    final_epoch = QMAR_TRY(decoded(decode_final_epoch(*bytes)));
  }
  std::optional<FinalityConflict> conflict;
  if (auto bytes = QMAR_TRY(get_meta(*store, meta_key::FFG_CONFLICT))) {
    conflict = QMAR_TRY(decoded(decode_finality_conflict_exact(*bytes)));
  }

  // A damaged value is no reason to refuse the store: it only says where a switch in stages
  // was going, and adoption finds the best tip without it.
  std::optional<StagedSwitch> staged_switch;
  if (auto bytes = QMAR_TRY(get_meta(*store, meta_key::STAGED_SWITCH))) {
    if (auto record = decode_staged_switch(*bytes); record.ok()) staged_switch = *record;
  }

  std::vector<Hash256> active = QMAR_TRY(walk_active_chain(index, tip));
  if (active.front() != genesis_id) return Err{ChainError::wrong_chain()};

  FundTotals fund_totals;
  auto fund_bytes = QMAR_TRY(get_meta(*store, meta_key::FUND_TOTALS));
  if (fund_bytes && fund_bytes->size() >= 33 &&
      std::equal(tip.bytes.begin(), tip.bytes.end(), fund_bytes->begin())) {
    fund_totals = QMAR_TRY(decoded(decode_fund_totals(ByteSpan(*fund_bytes).subspan(32))));
  } else {
    fund_totals = QMAR_TRY(read_fund_totals(*store, params));
    QMAR_CHECK(store->store_write(
        {put_op(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS), encode_fund_totals(tip, fund_totals))}));
  }

  Chain chain(std::move(store), params);
  chain.active = std::move(active);
  chain.index = std::move(index);
  chain.totals = totals;
  chain.fund_totals = fund_totals;
  chain.final_epoch = final_epoch;
  chain.conflict = conflict;
  chain.staged_switch = staged_switch;

  if (hooks.offer_tip) QMAR_CHECK(adopt_best_known_tip(chain, hooks.offer_tip));
  return chain;
}

Result<Chain, ChainError> create_chain(const std::string& path, const NetworkParams& params,
                                       const ChainHooks& hooks, const StoreSettings& settings) {
  auto store = open_store(path, settings);
  if (!store.ok()) return Err{ChainError(store.error())};
  return load_chain_state(std::move(store).value(), params, hooks);
}

// Called from a commit under the chain lock whenever the running totals cannot be trusted,
// so it reads the coins one record at a time from a view: memory stays flat however many
// coins there are, where a copy of the whole column would grow with them.
Result<FundTotals, ChainError> read_fund_totals(const ChainStore& store, const NetworkParams& params) {
  FundTotals totals;
  auto count = [&](ByteSpan key, ByteSpan value) -> Result<void, ChainError> {
    Coin coin = QMAR_TRY(decoded(decode_exact(value, decode_coin)));
    (void)QMAR_TRY(decoded(decode_exact(key, read_outpoint)));
    const TxOutput& out = coin.output;
    std::uint64_t counted =
        out.kind.is_pay() || out.kind.is_stake() || out.kind.is_unbonding() ? out.amount : 0;
    bool ok = true;
    if (out.lock == params.dev_fund_lock) ok = ok && add_checked(totals.dev_fund, counted);
    if (ok && out.lock == params.liquidity_pool_lock) ok = add_checked(totals.liquidity_pool, counted);
    if (ok && out.kind.is_stake()) ok = add_checked(totals.staked, out.amount);
    if (!ok) return Err{ChainError::corrupt(corrupt_text::FUND_TOTAL_OVERFLOW)};
    return {};
  };
  (void)QMAR_TRY(scan_records(*store.store_view(), ColumnFamily::utxo, count));
  return totals;
}

Result<void, ChainError> adopt_best_known_tip(Chain& chain, const OfferTip& offer_tip) {
  // A switch that went in stages and was stopped between two of them is carried on first.
  // Tip choice took it against the tip it started from; the best-first order below could
  // otherwise take the node back to that tip (when it has more work than a branch that won
  // by the work-share rule), only to switch once more when that branch grows. A record with
  // its route goes on by it (choose_and_commit_tip), and may end back on the tip the switch
  // started from; one of the 32-byte form is offered from where the chain stands.
  if (chain.staged_switch) {
    const Hash256 target = chain.staged_switch->target;
    const IndexEntry* entry = chain.entry(target);
    if (entry != nullptr && !entry->invalid && target != chain.tip_id()) {
      auto offered = offer_tip(chain, target);
      if (!offered.ok()) {
        if (!restarts_adoption(offered.error())) return Err{std::move(offered).error()};
        entry = chain.entry(target);
        if (entry != nullptr && !entry->invalid) QMAR_CHECK(flag_blocks_invalid(chain, {target}));
      }
    }
  }
  while (true) {
    const IndexEntry* tip = chain.entry(chain.tip_id());
    if (tip == nullptr) return Err{ChainError::corrupt(corrupt_text::TIP_NOT_INDEXED)};
    const U512 tip_work = tip->chain_work;
    const std::uint64_t tip_height = tip->height;

    std::unordered_set<Hash256, BlockIdHasher> parents;
    for (const auto& [id, entry] : chain.index) {
      if (!entry.invalid) parents.insert(entry.header.parent);
    }
    std::vector<Candidate> candidates;
    for (const auto& [id, entry] : chain.index) {
      if (entry.invalid || parents.contains(id)) continue;
      if (entry.chain_work > tip_work || (entry.chain_work == tip_work && entry.height > tip_height)) {
        candidates.push_back(Candidate{id, entry.chain_work, entry.height});
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.work != b.work) return a.work > b.work;
      if (a.height != b.height) return a.height > b.height;
      return a.id < b.id;
    });

    bool restart = false;
    for (const Candidate& candidate : candidates) {
      const IndexEntry* entry = chain.entry(candidate.id);
      if (entry == nullptr || entry->invalid) continue;
      auto offered = offer_tip(chain, candidate.id);
      if (offered.ok()) {
        if (offered.value() == TipOffer::Switched) return {};
        continue;
      }
      if (!restarts_adoption(offered.error())) return Err{std::move(offered).error()};
      // Tip choice flags what it finds invalid. Should a candidate come back unflagged, it
      // is flagged here: otherwise it would be offered again on every round for ever.
      entry = chain.entry(candidate.id);
      if (entry != nullptr && !entry->invalid) QMAR_CHECK(flag_blocks_invalid(chain, {candidate.id}));
      restart = true;
      break;
    }
    if (!restart) return {};
  }
}

}  // namespace qmar::chain
