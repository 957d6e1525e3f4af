/*
 * Applies a transaction's registry records to the delegation state in order and keeps the stake
 * totals per key in step with it. apply_delegation_amount alone defines what an entry adds to the
 * totals, so a new entry is booked by reverting the old one and applying the next. While a log is
 * open, each such change records the earlier value: a caller starts the log, applies records, then
 * reverts or stops it. The log covers the totals only, not what was written through the
 * DelegationView. resolve_stake_signer then reads entries and nodes to decide who signs for a
 * stake.
 */
#include "consensus/delegation_rules.h"

#include <algorithm>
#include <variant>

#include "common/arith.h"

namespace qmar {

namespace {

using Kind = DelegationError::Kind;

// ceil(x / e) x e, saturating.
std::uint64_t round_up_to(std::uint64_t x, std::uint64_t e) {
  // A zero e would divide by zero, so x comes back unchanged. Otherwise 101 with e = 50 gives q =
  // 2 + 1 and 150, while 100 stays 100.
  if (e == 0) return x;
  const std::uint64_t q = x / e + (x % e != 0 ? 1 : 0);
  return saturating_mul(q, e);
}

bool is_zero_key(const PublicKey33& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

// Totals never wrap: adding stops at the largest u64 and taking away stops at 0.
void change(DelegationAmounts& amounts, std::uint8_t map, const PublicKey33& key, std::uint64_t amount,
            AmountDirection direction) {
  auto& m = map == SELF_STAKE_MAP ? amounts.self_stake : amounts.backing;
  auto it = m.find(key);
  const std::uint64_t before = it == m.end() ? 0 : it->second;
  const std::uint64_t after =
      direction == AmountDirection::Apply ? saturating_add(before, amount) : (before > amount ? before - amount : 0);
  // The log keeps the value from before, not the difference, so an undo is exact even where the
  // sum saturated. A key without an entry is logged as 0.
  if (amounts.log) amounts.log->push_back(AmountChange{map, key, before});
  // A zero total is stored as no entry, so a fully reverted key leaves no trace in the map.
  if (after == 0) {
    if (it != m.end()) m.erase(it);
  } else if (it == m.end()) {
    m.emplace(key, after);
  } else {
    it->second = after;
  }
}

// Expiry must lie in [h, h + e]. At height 100 with e = 50, 100 to 150 pass; a record dated
// further ahead is refused until the height comes within e of it.
bool expired(std::uint32_t expiry, std::uint64_t h, std::uint64_t e) { return expiry < h || expiry > saturating_add(h, e); }

// The first failing check decides the error, so reordering the checks changes what a bad record
// reports. All but the cap check run before anything is written.
Status<DelegationError> apply_delegation(DelegationView& state, const DelegationRecord& r, const OutPoint& binding,
                                         const StakeLookup& stakes, DelegationAmounts& amounts,
                                         const DelegationContext& ctx) {
  if (expired(r.expiry, ctx.height, ctx.params.staking_epoch_blocks)) return Err{DelegationError(Kind::Expired)};
  const StakeEntry* stake = stakes ? stakes(r.stake) : nullptr;
  if (!stake) return Err{DelegationError(Kind::NotAStake)};
  // A stake without an entry counts as seq 0 with no node, so its first record must carry seq 1.
  const DelegationEntry old = state.get_delegation_entry(r.stake).value_or(DelegationEntry{});
  // Without this, old.seq + 1 would wrap to 0 and let old sequence numbers start over.
  if (old.seq == UINT32_MAX) return Err{DelegationError(Kind::Overflow)};
  if (r.seq != old.seq + 1) return Err{DelegationError(Kind::BadSequence)};
  if (!verify_record_signature(stake->voting_key, delegation_digest(r, ctx.params.magic, binding), r.signature))
    return Err{DelegationError(Kind::BadSignature)};

  // The copy keeps the current node: a record changes only the pending side, and replaces whatever
  // was pending before.
  DelegationEntry next = old;
  next.seq = r.seq;
  const bool withdrawal = is_zero_key(r.node_key);
  if (withdrawal) {
    next.pending = PendingKind::Withdraw;
    next.pending_key = PublicKey33{};
  } else {
    // Such an entry would count the same amount as self stake and as backing of one key, doubling
    // it in delegated_total_of.
    if (r.node_key == stake->voting_key) return Err{DelegationError(Kind::SelfDelegation)};
    auto node = state.get_helper_node(r.node_key);
    if (!node || node->retiring) return Err{DelegationError(Kind::UnknownNode)};
    next.pending = PendingKind::Delegate;
    next.pending_key = r.node_key;
  }
  // For an undelegated stake of 500 moving its pending choice from A to B, the revert takes 500
  // off its self stake and off A, and the apply puts 500 back on self stake and on B.
  apply_delegation_amount(amounts, *stake, old, AmountDirection::Revert);
  apply_delegation_amount(amounts, *stake, next, AmountDirection::Apply);
  state.put_delegation_entry(r.stake, next);
  // The total already includes this stake, so the cap is tested against the result. The entry and
  // totals have been changed by now, so after OverCap the caller has to undo both.
  if (!withdrawal &&
      delegated_total_of(amounts, r.node_key) > concentration_cap(ctx.period_total, state.registry_meta().active_nodes))
    return Err{DelegationError(Kind::OverCap)};
  return {};
}

Status<DelegationError> apply_node_record(DelegationView& state, const NodeRecord& r, const OutPoint& binding,
                                          const DelegationAmounts& amounts, const DelegationContext& ctx) {
  const std::uint64_t e = ctx.params.staking_epoch_blocks;
  if (expired(r.expiry, ctx.height, e)) return Err{DelegationError(Kind::Expired)};
  auto record = state.get_helper_node(r.node_key);
  // A never-seen key starts at 1. A key with a tomb continues from its number, so a tomb of 7
  // requires 8 and records signed before it cannot be used again.
  std::uint32_t expected = 1;
  if (record) {
    if (r.action == NodeAction::Register) return Err{DelegationError(Kind::AlreadyRegistered)};
    if (record->retiring) return Err{DelegationError(Kind::UnknownNode)};
    if (record->seq == UINT32_MAX) return Err{DelegationError(Kind::Overflow)};
    expected = record->seq + 1;
  } else {
    if (r.action != NodeAction::Register) return Err{DelegationError(Kind::UnknownNode)};
    if (auto tomb = state.get_helper_node_tomb(r.node_key)) {
      if (*tomb == UINT32_MAX) return Err{DelegationError(Kind::Overflow)};
      expected = *tomb + 1;
    }
  }
  if (r.seq != expected) return Err{DelegationError(Kind::BadSequence)};
  if (!verify_record_signature(r.node_key, node_record_digest(r, ctx.params.magic, binding), r.signature))
    return Err{DelegationError(Kind::BadSignature)};

  HelperNodeRecord next;
  switch (r.action) {
    case NodeAction::Register:
      // Only the key's own undelegated stake counts here, not what others delegate to it.
      if (self_stake_of(amounts, r.node_key) < state.registry_meta().min_self_stake)
        return Err{DelegationError(Kind::BelowMinimum)};
      next = new_helper_node(r);
      break;
    case NodeAction::Update:
      // `record` is set here, since without one only a Register gets this far. The new terms go
      // into the pending fields, replacing earlier pending ones, and the current terms stay in
      // place.
      next = *record;
      next.seq = r.seq;
      next.pending_update = PendingNodeUpdate{r.reward_address, r.services, r.address};
      next.pending_commission = PendingCommission{
          r.commission_bp, commission_effective_height(ctx.height, record->commission_bp, r.commission_bp, ctx.params)};
      break;
    case NodeAction::Retire:
      next = *record;
      next.seq = r.seq;
      // The record stays stored with its flag set; later records for this key are refused while it
      // is there.
      next.retiring = true;
      break;
  }
  state.put_helper_node(r.node_key, next);
  return {};
}

}  // namespace

// A pending Delegate counts at once for the new node while the current holder keeps its amount:
// 500 at node A with B pending adds 500 to both. A pending Withdraw changes nothing while `node`
// is set.
void apply_delegation_amount(DelegationAmounts& amounts, const StakeEntry& stake, const DelegationEntry& entry,
                             AmountDirection direction) {
  const std::uint64_t a = stake.amount;
  if (!entry.node) {
    change(amounts, SELF_STAKE_MAP, stake.voting_key, a, direction);
    if (entry.pending == PendingKind::Delegate) change(amounts, BACKING_MAP, entry.pending_key, a, direction);
  } else {
    change(amounts, BACKING_MAP, *entry.node, a, direction);
    // When the pending node is the current one, a second change would count the stake twice.
    if (entry.pending == PendingKind::Delegate && entry.pending_key != *entry.node)
      change(amounts, BACKING_MAP, entry.pending_key, a, direction);
  }
}

void add_undelegated_stake(DelegationAmounts& amounts, const StakeEntry& stake) {
  apply_delegation_amount(amounts, stake, DelegationEntry{}, AmountDirection::Apply);
}

std::uint64_t self_stake_of(const DelegationAmounts& amounts, const PublicKey33& key) {
  auto it = amounts.self_stake.find(key);
  return it == amounts.self_stake.end() ? 0 : it->second;
}

std::uint64_t delegated_total_of(const DelegationAmounts& amounts, const PublicKey33& key) {
  auto it = amounts.backing.find(key);
  return saturating_add(it == amounts.backing.end() ? 0 : it->second, self_stake_of(amounts, key));
}

// Calling this with a log already open empties it, and the changes logged so far can no longer be
// undone.
void start_registry_log(DelegationAmounts& amounts) { amounts.log.emplace(); }

void revert_registry_changes(DelegationAmounts& amounts) {
  if (!amounts.log) return;
  // Newest first, because a key can be logged several times: with earlier values 0 then 500, only
  // the backward walk ends at 0. The log stays open, emptied.
  for (auto it = amounts.log->rbegin(); it != amounts.log->rend(); ++it) {
    auto& m = it->map == SELF_STAKE_MAP ? amounts.self_stake : amounts.backing;
    if (it->before == 0)
      m.erase(it->key);
    else
      m[it->key] = it->before;
  }
  amounts.log->clear();
}

void stop_registry_log(DelegationAmounts& amounts) { amounts.log.reset(); }

std::uint64_t commission_effective_height(std::uint64_t height, std::uint16_t current_bp, std::uint16_t new_bp,
                                          const NetworkParams& params) {
  const std::uint64_t e = params.staking_epoch_blocks;
  if (e == 0) return height;
  // A cut or an unchanged rate starts at the first epoch boundary after `height`: with e = 50, 105
  // gives 150 and 150 gives 200.
  if (new_bp <= current_bp) return round_up_to(saturating_add(height, 1), e);
  const std::uint64_t next_start = saturating_add(height - height % e, e);
  // A raise waits at least seven epochs from the next epoch start. At height 105 with e = 50 and
  // an unlock delay of 420, that is 150 + 420 = 570, rounded up to 600.
  const std::uint64_t delay = std::max(saturating_mul(7, e), params.unlock_delay_blocks);
  return round_up_to(saturating_add(next_start, delay), e);
}

// Each record runs against what the earlier ones left, so order matters. A failure stops the loop
// without undoing them, and an empty list passes at any height.
Status<DelegationError> apply_delegation_rules(DelegationView& state, std::span<const RegistryRecord> records,
                                               const OutPoint& binding, const StakeLookup& stakes,
                                               DelegationAmounts& amounts, const DelegationContext& context) {
  if (!records.empty() && context.height < context.params.delegation_height)
    return Err{DelegationError(Kind::NotYetActive)};
  for (const RegistryRecord& item : records) {
    if (const auto* node = std::get_if<NodeRecord>(&item)) {
      QMAR_CHECK(apply_node_record(state, *node, binding, amounts, context));
    } else {
      for (const DelegationRecord& r : std::get<std::vector<DelegationRecord>>(item))
        QMAR_CHECK(apply_delegation(state, r, binding, stakes, amounts, context));
    }
  }
  return {};
}

void resolve_stake_signer(StakeEntry& stake, const std::optional<DelegationEntry>& entry,
                          const DelegationView& state) {
  // The owner's key with no commission is the default and is set first, so every early return
  // leaves the stake signing for itself. A pending delegation has no effect here.
  stake.signing_key = stake.voting_key;
  stake.commission_bp = 0;
  stake.commission_lock = Hash256{};
  if (!entry || !entry->node) return;
  auto node = state.get_helper_node(*entry->node);
  if (!node || !node->active || node->retiring) return;
  stake.signing_key = *entry->node;
  // A degraded node still signs and keeps its reward address, but takes no commission.
  stake.commission_bp = node->degraded ? 0 : node->commission_bp;
  stake.commission_lock = node->reward_address;
}

}  // namespace qmar
