/*
 * Applies chain events to the service-node registry through a DelegationSession. Between epoch
 * boundaries, count_committee_duty gathers seats and carried votes; registry_epoch_update then
 * judges and clears those counts in steps whose order matters, since later ones read what earlier
 * ones wrote. Sequence numbers link the two sides: they live in node records, in the tombs bury
 * leaves and in delegation entries, and check_registry_records accepts a record only with the next
 * number. The commitments are built from a snapshot of the registry instead of the session.
 */
#include "node/chain/registry_updates.h"

#include <algorithm>
#include <map>
#include <variant>

#include "common/arith.h"
#include "common/arith.h"
#include "consensus/registry.h"

namespace qmar::chain {
namespace {

using Kind = DelegationError::Kind;

bool is_zero_key(const PublicKey33& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

// The expiry must lie between h and h + epoch_blocks, both ends included: at h 1000 with 100
// blocks an epoch, 1000 and 1100 pass while 999 and 1101 fail. A record dated too far ahead thus
// gets the same Expired error as a late one.
bool expired(std::uint32_t expiry, std::uint64_t h, std::uint64_t epoch_blocks) {
  return expiry < h || expiry > saturating_add(h, epoch_blocks);
}

// Removes a node into a tomb that keeps its sequence number.
void bury(DelegationSession& session, const PublicKey33& key, const HelperNodeRecord& record) {
  session.set_helper_node(key, std::nullopt);
  session.set_tomb(key, record.seq);
}

void release_if_any(DelegationSession& session, const std::set<PublicKey33>& keys, ReleaseMode mode) {
  if (!keys.empty()) release_delegations(session, keys, mode);
}

Status<DelegationError> check_delegation(const DelegationSession& session, const DelegationRecord& r,
                                         const OutPoint& binding, const TipCoinLookup& coins,
                                         const NetworkParams& params, std::uint64_t h) {
  if (expired(r.expiry, h, params.staking_epoch_blocks)) return Err{DelegationError(Kind::Expired)};
  // An empty lookup counts as a missing coin; a missing coin, a store failure and an output that
  // is no stake all end in NotAStake.
  auto coin = coins ? coins(r.stake) : Result<std::optional<Coin>, StoreError>(std::optional<Coin>());
  if (!coin.ok() || !coin->has_value() || !(*coin)->output.kind.is_stake())
    return Err{DelegationError(Kind::NotAStake)};
  const PublicKey33& voting_key = (*coin)->output.kind.stake.voting_key;
  const std::uint32_t seq = session.get_delegation_entry(r.stake).value_or(DelegationEntry{}).seq;
  // At the largest number seq + 1 would wrap to 0, so the stake takes no further record.
  if (seq == UINT32_MAX) return Err{DelegationError(Kind::Overflow)};
  if (r.seq != seq + 1) return Err{DelegationError(Kind::BadSequence)};
  if (!verify_record_signature(voting_key, delegation_digest(r, params.magic, binding), r.signature))
    return Err{DelegationError(Kind::BadSignature)};
  // An all-zero node key names no node, so the checks on a target are skipped; the sequence number
  // and the signature have passed by this point.
  if (is_zero_key(r.node_key)) return {};
  if (r.node_key == voting_key) return Err{DelegationError(Kind::SelfDelegation)};
  auto node = session.get_helper_node(r.node_key);
  if (!node || node->retiring) return Err{DelegationError(Kind::UnknownNode)};
  return {};
}

Status<DelegationError> check_node_record(const DelegationSession& session, const NodeRecord& r,
                                          const OutPoint& binding, const NetworkParams& params, std::uint64_t h) {
  if (expired(r.expiry, h, params.staking_epoch_blocks)) return Err{DelegationError(Kind::Expired)};
  auto node = session.get_helper_node(r.node_key);
  std::uint32_t expected = 1;
  if (!node) {
    if (r.action != NodeAction::Register) return Err{DelegationError(Kind::UnknownNode)};
    // A key with neither record nor tomb starts at 1. A tomb holds the number last used, so a tomb
    // at 7 asks for 8 and an earlier registration cannot be used again while the tomb lasts.
    if (auto tomb = session.get_tomb(r.node_key)) {
      if (*tomb == UINT32_MAX) return Err{DelegationError(Kind::Overflow)};
      expected = *tomb + 1;
    }
  } else {
    if (r.action == NodeAction::Register) return Err{DelegationError(Kind::AlreadyRegistered)};
    if (node->retiring) return Err{DelegationError(Kind::UnknownNode)};
    if (node->seq == UINT32_MAX) return Err{DelegationError(Kind::Overflow)};
    expected = node->seq + 1;
  }
  if (r.seq != expected) return Err{DelegationError(Kind::BadSequence)};
  // The node's own key signs here, whereas a delegation is signed by the stake's voting key.
  if (!verify_record_signature(r.node_key, node_record_digest(r, params.magic, binding), r.signature))
    return Err{DelegationError(Kind::BadSignature)};
  return {};
}

}  // namespace

void count_committee_duty(DelegationSession& session, const StakeSnapshot& snapshot, const Hash256& seed,
                          std::span<const BlockVote> votes) {
  for (const StakeEntry& seat : draw_vote_committee(snapshot, seed, DUTY_SEATS)) {
    // The node is read afresh for each seat and written back before the next, so two seats under
    // one node add up instead of overwriting each other.
    auto node = session.get_helper_node(seat.signing_key);
    if (!node) continue;
    node->seats = saturating_inc(node->seats);
    const bool voted = std::any_of(votes.begin(), votes.end(),
                                   [&](const BlockVote& v) { return v.stake == seat.outpoint; });
    if (voted) node->carried = saturating_inc(node->carried);
    session.set_helper_node(seat.signing_key, std::move(node));
  }
}

void drop_stake_delegation(DelegationSession& session, const OutPoint& stake) {
  if (session.get_delegation_entry(stake)) session.set_delegation_entry(stake, std::nullopt);
}

StakeEntry delegated_stake_view(const DelegationSession& session, StakeEntry stake) {
  resolve_stake_signer(stake, session.get_delegation_entry(stake.outpoint), session);
  return stake;
}

DelegationAmounts build_helper_node_totals(const DelegationSession& session, std::span<const StakeEntry> stakes) {
  DelegationAmounts totals;
  for (const StakeEntry& stake : stakes)
    apply_delegation_amount(totals, stake, session.get_delegation_entry(stake.outpoint).value_or(DelegationEntry{}),
                            AmountDirection::Apply);
  return totals;
}

// The amount must come out under the same entry it went in under, so call this before that entry
// is changed or dropped.
void remove_stake_from_totals(DelegationAmounts& totals, const DelegationSession& session, const StakeEntry& stake) {
  apply_delegation_amount(totals, stake, session.get_delegation_entry(stake.outpoint).value_or(DelegationEntry{}),
                          AmountDirection::Revert);
}

void release_delegations(DelegationSession& session, const std::set<PublicKey33>& keys, ReleaseMode mode) {
  for (auto& [stake, entry] : session.list_delegation_entries()) {
    bool changed = false;
    if (entry.node && keys.contains(*entry.node)) {
      entry.node.reset();
      changed = true;
    }
    if (mode == ReleaseMode::with_pending && entry.pending == PendingKind::Delegate &&
        keys.contains(entry.pending_key)) {
      entry.pending = PendingKind::None;
      entry.pending_key = PublicKey33{};
      changed = true;
    }
    // The entry is written back even when it has neither node nor pending move left, because
    // check_delegation continues from its sequence number.
    if (changed) session.set_delegation_entry(stake, entry);
  }
}

Status<DelegationError> registry_epoch_update(DelegationSession& session, std::span<const StakeEntry> stakes,
                                              std::uint64_t height, std::uint64_t minted,
                                              const NetworkParams& params) {
  // 1. Duty of the epoch that ends.
  for (auto& [key, node] : session.list_helper_nodes()) {
    // With fewer than four seats and no carried vote, neither branch runs and both the flag and
    // the count stand. So two failing epochs, a quiet one and another failing one still make a
    // count of 3; a single carried vote sets it back to 0.
    if (node.seats >= 4 && node.carried == 0) {
      node.degraded = true;
      node.degraded_epochs = saturating_inc(node.degraded_epochs);
    } else if (node.carried > 0) {
      node.degraded = false;
      node.degraded_epochs = 0;
    }
    node.seats = 0;
    node.carried = 0;
    session.set_helper_node(key, node);
  }

  // 2. Tombs last one epoch.
  for (const auto& [key, seq] : session.list_tombs()) session.set_tomb(key, std::nullopt);

  // 3. Retirements.
  {
    std::set<PublicKey33> retired;
    for (const auto& [key, node] : session.list_helper_nodes()) {
      if (!node.retiring) continue;
      // The old tombs went in step 2, so one written here lasts until the next boundary. Burying
      // before that step would lose the sequence number at once.
      bury(session, key, node);
      retired.insert(key);
    }
    // Pending moves to a retired key need no release here: step 6 finds no node for them and drops
    // them.
    release_if_any(session, retired, ReleaseMode::current_only);
  }

  // 4. Nodes degraded three epochs in a row lose their delegations but stay registered.
  {
    std::set<PublicKey33> failing;
    for (auto& [key, node] : session.list_helper_nodes()) {
      if (node.degraded_epochs < 3) continue;
      // The count starts over, so another release takes three more failing epochs. The degraded
      // flag stays set until a vote is carried.
      node.degraded_epochs = 0;
      session.set_helper_node(key, node);
      failing.insert(key);
    }
    // The node is still registered, so without with_pending step 6 would put a waiting move to it
    // in force at this same boundary.
    release_if_any(session, failing, ReleaseMode::with_pending);
  }

  // 5. Scheduled changes come into force.
  for (auto& [key, node] : session.list_helper_nodes()) {
    bool changed = false;
    if (node.pending_update) {
      node.reward_address = node.pending_update->reward_address;
      node.services = node.pending_update->services;
      node.address = std::move(node.pending_update->address);
      node.pending_update.reset();
      changed = true;
    }
    if (node.pending_commission && node.pending_commission->from <= height) {
      node.commission_bp = node.pending_commission->commission_bp;
      node.pending_commission.reset();
      changed = true;
    }
    if (changed) session.set_helper_node(key, node);
  }

  // 6. Pending delegations.
  for (auto& [stake, entry] : session.list_delegation_entries()) {
    if (entry.pending == PendingKind::None) continue;
    if (entry.pending == PendingKind::Withdraw) {
      entry.node.reset();
    } else if (session.get_helper_node(entry.pending_key)) {
      entry.node = entry.pending_key;
    }
    // A move to a node that is gone is cleared as well, and the entry then keeps the node it had.
    entry.pending = PendingKind::None;
    entry.pending_key = PublicKey33{};
    session.set_delegation_entry(stake, entry);
  }

  // 7. Nodes registered in the epoch are new no longer.
  for (auto& [key, node] : session.list_helper_nodes()) {
    if (!node.is_new) continue;
    node.is_new = false;
    session.set_helper_node(key, node);
  }

  // 8. Figures. One list of the entries serves every stake.
  const std::uint64_t epoch = params.staking_epoch_blocks == 0 ? 0 : height / params.staking_epoch_blocks;
  const std::uint64_t minimum = min_self_stake(minted);
  // Summed by voting key and looked up by node key in step 9, so a node's self-stake is the
  // undelegated stake that votes under its own key. Delegations put in force by step 6 are already
  // left out.
  std::map<PublicKey33, std::uint64_t> self_stake;
  {
    std::map<OutPoint, DelegationEntry> entries;
    for (auto& [stake, entry] : session.list_delegation_entries()) entries.emplace(stake, std::move(entry));
    for (const StakeEntry& stake : stakes) {
      auto it = entries.find(stake.outpoint);
      if (it != entries.end() && it->second.node) continue;  // delegated
      // A stake created at height 100 with an age of 50 blocks counts from height 150 on.
      if (saturating_add(stake.created_height, params.stake_age_blocks) > height) continue;  // too young
      std::uint64_t& sum = self_stake[stake.voting_key];
      const std::optional<std::uint64_t> more = checked_add(sum, stake.amount);
      // Steps 1 to 7 have already written to the session, and failing here does not undo them.
      if (!more) return Err{DelegationError(Kind::Overflow)};
      sum = *more;
    }
  }

  // 9. Qualification.
  std::uint32_t active = 0;
  {
    std::set<PublicKey33> removed;
    for (auto& [key, node] : session.list_helper_nodes()) {
      auto it = self_stake.find(key);
      const std::uint64_t self = it == self_stake.end() ? 0 : it->second;
      enum class Outcome { qualifies, stays_active, falls_short } outcome;
      // An active node is measured first against the minimum it last qualified under. Bonded at
      // 100 with 110 staked, it gets grace when the minimum rises to 120. Below its bonded minimum
      // it gets none, but still qualifies if the current minimum has dropped far enough.
      if (node.active && self >= node.bonded_minimum) {
        if (self >= minimum) {
          outcome = Outcome::qualifies;
        } else if (!node.grace_until) {
          // Set at epoch 10, this gives 12: the node stays active at epochs 10, 11 and 12 and
          // falls short at 13 unless it meets the minimum again.
          node.grace_until = saturating_add(epoch, 2);
          outcome = Outcome::stays_active;
        } else if (*node.grace_until < epoch) {
          outcome = Outcome::falls_short;
        } else {
          outcome = Outcome::stays_active;
        }
      } else {
        outcome = self >= minimum ? Outcome::qualifies : Outcome::falls_short;
      }
      switch (outcome) {
        case Outcome::qualifies:
          node.bonded_minimum = minimum;
          node.grace_until.reset();
          [[fallthrough]];
        case Outcome::stays_active:
          node.active = true;
          node.inactive_epochs = 0;
          active = saturating_inc(active);
          session.set_helper_node(key, node);
          break;
        case Outcome::falls_short:
          node.grace_until.reset();
          node.active = false;
          node.inactive_epochs = saturating_inc(node.inactive_epochs);
          // The record survives two epochs short of the minimum; the third in a row buries the
          // node. Any epoch spent active sets the count back to 0.
          if (node.inactive_epochs <= 2) {
            session.set_helper_node(key, node);
          } else {
            bury(session, key, node);
            removed.insert(key);
          }
          break;
      }
    }
    // Step 6 has already cleared the pending moves, so only current nodes are left to release.
    release_if_any(session, removed, ReleaseMode::current_only);
  }

  // 10. The counters.
  session.set_registry_meta(RegistryMeta{minimum, active});
  return {};
}

RegistrySnapshot take_registry_snapshot(const DelegationSession& session) {
  // These are four separate reads, so nothing may write to the session between them if the lists
  // are to agree.
  return RegistrySnapshot{session.list_helper_nodes(), session.list_delegation_entries(), session.list_tombs(),
                          session.get_registry_meta()};
}

RegistryOpening registry_commitments(const RegistrySnapshot& registry) {
  RegistryListBuilders builders;
  for (const auto& [key, node] : registry.nodes) builders.push_node(key, node);
  for (const auto& [stake, entry] : registry.entries) builders.push_pending(stake, entry);
  for (const auto& [key, seq] : registry.tombs) builders.push_tomb(key, seq);
  RegistryLists lists = finish_registry_lists(std::move(builders));
  return RegistryOpening{std::move(lists.nodes), std::move(lists.pending), std::move(lists.tombs), registry.meta};
}

RegistryAndFinalityCommitments registry_and_finality_commitments(const RegistrySnapshot& registry,
                                                                 const FinalityState& finality) {
  RegistryAndFinalityCommitments out;
  out.registry = registry_commitments(registry);
  // The root is computed from the opening stored just above, and the finality digest below
  // likewise needs out.finality filled first.
  const RegistryRootAndCount root = registry_root(out.registry);
  out.registry_root = root.root;
  out.registry_count = root.registry_count;
  out.finality = finality_list_roots(finality);
  out.ffg_root = finality_state_digest(finality.header(), out.finality);
  return out;
}

Status<DelegationError> check_registry_records(const DelegationSession& session,
                                               std::span<const RegistryRecord> records, const OutPoint& binding,
                                               const TipCoinLookup& coins, const NetworkParams& params,
                                               std::uint64_t next_height) {
  // A transaction without records passes at any height; the activation height binds only those
  // that carry some.
  if (records.empty()) return {};
  if (next_height < params.delegation_height) return Err{DelegationError(Kind::NotYetActive)};
  // Nothing is written between records, so each is held against the tip and not against the one
  // before it: with 4 stored for a stake, a 5 fits but a 6 following it does not.
  for (const RegistryRecord& item : records) {
    if (const auto* node = std::get_if<NodeRecord>(&item)) {
      QMAR_CHECK(check_node_record(session, *node, binding, params, next_height));
    } else {
      for (const DelegationRecord& r : std::get<std::vector<DelegationRecord>>(item))
        QMAR_CHECK(check_delegation(session, r, binding, coins, params, next_height));
    }
  }
  return {};
}

}  // namespace qmar::chain
