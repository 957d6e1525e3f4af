/*
 * Exercises the rules that accept or refuse node and delegation records, together with the stake
 * totals those records move. A fixture holds an in-memory registry view, a set of stakes and the
 * running amounts, signs records with test keys and passes them to apply_delegation_rules, so the
 * view and the amounts carry over from one call to the next. The order of steps inside a test
 * therefore matters: an accepted record uses up its sequence number, while the refused ones leave
 * the next valid number unchanged. Separate tests call the commission height, amount bookkeeping
 * and signer resolution functions directly.
 */
#include "consensus/delegation_rules.h"

#include <gtest/gtest.h>

#include "common/amount.h"
#include "consensus/tests/test_keys.h"

namespace qmar {
namespace {

using Kind = DelegationError::Kind;

// Registry held in plain maps that tests may also read and edit directly. Getters return copies
// and puts replace the whole value at once, so writes made before a later record fails stay
// visible. No method writes tombs or meta; a test sets those by hand.
struct MapView : DelegationView {
  std::map<OutPoint, DelegationEntry> entries;
  std::map<PublicKey33, HelperNodeRecord> nodes;
  std::map<PublicKey33, std::uint32_t> tombs;
  RegistryMeta meta;

  std::optional<DelegationEntry> get_delegation_entry(const OutPoint& s) const override {
    auto it = entries.find(s);
    return it == entries.end() ? std::nullopt : std::optional(it->second);
  }
  void put_delegation_entry(const OutPoint& s, const DelegationEntry& e) override { entries[s] = e; }
  std::optional<HelperNodeRecord> get_helper_node(const PublicKey33& k) const override {
    auto it = nodes.find(k);
    return it == nodes.end() ? std::nullopt : std::optional(it->second);
  }
  void put_helper_node(const PublicKey33& k, const HelperNodeRecord& r) override { nodes[k] = r; }
  std::optional<std::uint32_t> get_helper_node_tomb(const PublicKey33& k) const override {
    auto it = tombs.find(k);
    return it == tombs.end() ? std::nullopt : std::optional(it->second);
  }
  RegistryMeta registry_meta() const override { return meta; }
};

// Regtest: delegation from height 0, staking epoch 20 blocks, unlock delay 31. Stakes are
// voted by key 1 (stake A, 50 coins) and key 2 (stake B, 30 coins); the node's key is 9.
struct DelegationFixture {
  const NetworkParams& p = regtest_params();
  // The rules change view and amounts, while stakes is only read through the lookup in apply.
  MapView view;
  DelegationAmounts amounts;
  std::map<OutPoint, StakeEntry> stakes;
  // Goes into each record's signed digest and is also passed to the rules, so both sides must use
  // the same value for a signature to match.
  OutPoint binding;
  OutPoint stake_a, stake_b;
  PublicKey33 node = test::pubkey(9);
  // Height 100 is itself a multiple of the 20-block epoch, so the next epoch start is 120, not
  // 100.
  std::uint64_t height = 100;
  // Large enough that the concentration cap stays out of the way unless a test lowers it.
  std::uint64_t period_total = 1000 * COIN;

  DelegationFixture() {
    binding.txid.bytes.fill(0xbb);
    stake_a.txid.bytes.fill(0xa1);
    stake_b.txid.bytes.fill(0xb1);
    add_stake(stake_a, 1, 50 * COIN);
    add_stake(stake_b, 2, 30 * COIN);
    add_stake(OutPoint{Hash256{}, 9}, 9, 200 * COIN);  // the node's own stake
  }
  // Enters the stake in both the lookup map and the amounts, which have to agree. Use a fresh
  // outpoint for each call: a repeated one would replace the map entry but add to the amounts a
  // second time.
  void add_stake(const OutPoint& op, std::uint8_t key, Amount amount) {
    StakeEntry s;
    s.outpoint = op;
    s.amount = amount;
    s.voting_key = test::pubkey(key);
    stakes[op] = s;
    add_undelegated_stake(amounts, s);
  }
  // The signer is separate from the stake so that a test can sign with a key other than the
  // stake's voting key. The default expiry of 105 lies inside the window at height 100.
  DelegationRecord delegation(const OutPoint& stake, std::uint8_t signer, const PublicKey33& to, std::uint32_t seq,
                              std::uint32_t expiry = 105) const {
    DelegationRecord r;
    r.stake = stake;
    r.node_key = to;
    r.seq = seq;
    r.expiry = expiry;
    // Signing comes last because the digest is taken from r, whose fields must already hold their
    // final values.
    r.signature = *ecdsa_sign(test::secret(signer), delegation_digest(r, p.magic, binding));
    return r;
  }
  NodeRecord node_record(NodeAction action, std::uint32_t seq, std::uint16_t commission = 100,
                         std::uint8_t signer = 9) const {
    NodeRecord r;
    r.action = action;
    r.node_key = node;
    r.seq = seq;
    r.expiry = 110;
    // A retirement leaves the reward address, commission and host address at their defaults; the
    // other actions fill them in.
    if (action != NodeAction::Retire) {
      r.reward_address.bytes.fill(0x77);
      r.commission_bp = commission;
      r.address = Bytes{'h', 'o', 's', 't'};
    }
    r.signature = *ecdsa_sign(test::secret(signer), node_record_digest(r, p.magic, binding));
    return r;
  }
  // Each element is either one node record or a whole list of delegation records, which is why
  // tests wrap delegations in a vector. Passing params replaces only the rules' parameters; the
  // records stay signed with the regtest magic.
  Status<DelegationError> apply(std::vector<RegistryRecord> records, const NetworkParams* params = nullptr) {
    // Returns a pointer into the stakes map, or null for an unknown outpoint, which the rules
    // report as NotAStake.
    StakeLookup lookup = [this](const OutPoint& op) -> const StakeEntry* {
      auto it = stakes.find(op);
      return it == stakes.end() ? nullptr : &it->second;
    };
    DelegationContext ctx{params ? *params : p, height, period_total};
    return apply_delegation_rules(view, records, binding, lookup, amounts, ctx);
  }
  // Turns the result into text so that a failed expectation prints the error's name; compare it
  // with name(Kind).
  std::string outcome(std::vector<RegistryRecord> records) {
    auto r = apply(std::move(records));
    return r ? "ok" : r.error().debug();
  }
  static std::string name(Kind k) { return DelegationError(k).debug(); }
  // Uses up node sequence 1, so the next node record needs 2. ASSERT_TRUE in a helper returns from
  // the helper only, and the calling test runs on.
  void register_node() { ASSERT_TRUE(apply({node_record(NodeAction::Register, 1)})); }
};

TEST(DelegationRules, NodeRecordsRegisterUpdateRetire) {
  DelegationFixture f;
  EXPECT_EQ(f.outcome({f.node_record(NodeAction::Update, 1)}), f.name(Kind::UnknownNode));
  // A key with no earlier registration has to start at sequence 1.
  EXPECT_EQ(f.outcome({f.node_record(NodeAction::Register, 2)}), f.name(Kind::BadSequence));
  EXPECT_EQ(f.outcome({f.node_record(NodeAction::Register, 1, 100, 8)}), f.name(Kind::BadSignature));
  // The node's own stake is 200 coins, so this minimum is missed by a single unit; the equal
  // minimum set below is met.
  f.view.meta.min_self_stake = 200 * COIN + 1;
  EXPECT_EQ(f.outcome({f.node_record(NodeAction::Register, 1)}), f.name(Kind::BelowMinimum));
  f.view.meta.min_self_stake = 200 * COIN;
  f.register_node();
  const HelperNodeRecord& reg = f.view.nodes.at(f.node);
  EXPECT_TRUE(reg.is_new);
  EXPECT_EQ(reg.seq, 1u);
  EXPECT_EQ(reg.commission_bp, 100);
  EXPECT_EQ(f.outcome({f.node_record(NodeAction::Register, 2)}), f.name(Kind::AlreadyRegistered));

  // A raise at height 100: next epoch start 120, delay max(140, 31): from 260.
  ASSERT_TRUE(f.apply({f.node_record(NodeAction::Update, 2, 500)}));
  const HelperNodeRecord& up = f.view.nodes.at(f.node);
  EXPECT_EQ(up.commission_bp, 100);  // in force until the epoch step
  ASSERT_TRUE(up.pending_commission);
  EXPECT_EQ(*up.pending_commission, (PendingCommission{500, 260}));
  ASSERT_TRUE(up.pending_update);
  EXPECT_EQ(up.pending_update->address, (Bytes{'h', 'o', 's', 't'}));
  ASSERT_TRUE(f.apply({f.node_record(NodeAction::Update, 3, 50)}));  // a cut: from 120
  // The cut replaces the waiting raise {500, 260} instead of queueing behind it.
  EXPECT_EQ(*f.view.nodes.at(f.node).pending_commission, (PendingCommission{50, 120}));

  ASSERT_TRUE(f.apply({f.node_record(NodeAction::Retire, 4)}));
  // Retiring keeps the node in the registry with a flag set, yet a further update is refused as if
  // the node were unknown.
  EXPECT_TRUE(f.view.nodes.at(f.node).retiring);
  EXPECT_EQ(f.outcome({f.node_record(NodeAction::Update, 5)}), f.name(Kind::UnknownNode));

  // Registering again under a retired key continues its sequence.
  DelegationFixture t;
  // The tomb holds the last sequence used, so 1 is refused and 7 is accepted.
  t.view.tombs[t.node] = 6;
  EXPECT_EQ(t.outcome({t.node_record(NodeAction::Register, 1)}), t.name(Kind::BadSequence));
  EXPECT_EQ(t.outcome({t.node_record(NodeAction::Register, 7)}), "ok");
  DelegationFixture o;
  // No number follows the largest one. The record carries 0, the value a wrapped increment would
  // give, and must still be refused.
  o.view.tombs[o.node] = UINT32_MAX;
  EXPECT_EQ(o.outcome({o.node_record(NodeAction::Register, 0)}), o.name(Kind::Overflow));
}

TEST(DelegationRules, CommissionHeights) {
  const NetworkParams& p = regtest_params();
  EXPECT_EQ(commission_effective_height(100, 100, 500, p), 260u);
  // An unchanged commission is timed like a cut: it waits for the next epoch start only.
  EXPECT_EQ(commission_effective_height(100, 100, 100, p), 120u);
  EXPECT_EQ(commission_effective_height(119, 100, 50, p), 120u);
  // The next epoch start is strictly later than the height: 119 gives 120, but 120 itself gives
  // 140.
  EXPECT_EQ(commission_effective_height(120, 100, 50, p), 140u);
  EXPECT_EQ(commission_effective_height(119, 100, 101, p), 260u);  // S = 120
  // Sums saturate and an overflowing product gives the largest u64.
  EXPECT_EQ(commission_effective_height(UINT64_MAX - 3, 0, 1, p), UINT64_MAX);
}

TEST(DelegationRules, DelegationRecords) {
  DelegationFixture f;
  f.register_node();
  const std::uint64_t h = f.height;
  using Records = std::vector<DelegationRecord>;
  // The expiry window is [h, h + 20].
  struct Case {
    std::uint32_t expiry;
    std::string outcome;
  };
  // With h at 100, expiry 99 has passed and 121 is one beyond the limit. The edges 100 and 120 are
  // both accepted further down.
  for (const Case& c : {Case{static_cast<std::uint32_t>(h - 1), f.name(Kind::Expired)},
                        Case{static_cast<std::uint32_t>(h + 21), f.name(Kind::Expired)}}) {
    EXPECT_EQ(f.outcome({Records{f.delegation(f.stake_a, 1, f.node, 1, c.expiry)}}), c.outcome) << c.expiry;
  }
  EXPECT_EQ(f.outcome({Records{f.delegation(OutPoint{}, 1, f.node, 1)}}), f.name(Kind::NotAStake));
  EXPECT_EQ(f.outcome({Records{f.delegation(f.stake_a, 1, f.node, 2)}}), f.name(Kind::BadSequence));
  EXPECT_EQ(f.outcome({Records{f.delegation(f.stake_a, 2, f.node, 1)}}), f.name(Kind::BadSignature));
  // Key 1 is not a registered node either, so this result shows that the self-delegation check
  // comes before the node lookup.
  EXPECT_EQ(f.outcome({Records{f.delegation(f.stake_a, 1, test::pubkey(1), 1)}}), f.name(Kind::SelfDelegation));
  EXPECT_EQ(f.outcome({Records{f.delegation(f.stake_a, 1, test::pubkey(5), 1)}}), f.name(Kind::UnknownNode));

  ASSERT_EQ(f.outcome({Records{f.delegation(f.stake_a, 1, f.node, 1, static_cast<std::uint32_t>(h))}}), "ok");
  const DelegationEntry& e = f.view.entries.at(f.stake_a);
  EXPECT_EQ(e.seq, 1u);
  // The target waits in pending_key; node stays empty while the delegation is pending.
  EXPECT_FALSE(e.node);
  EXPECT_EQ(e.pending, PendingKind::Delegate);
  EXPECT_EQ(e.pending_key, f.node);
  // Pending: the stake still counts as self stake, and backs the node already.
  EXPECT_EQ(self_stake_of(f.amounts, test::pubkey(1)), 50 * COIN);
  EXPECT_EQ(f.amounts.backing.at(f.node), 50 * COIN);
  // The total includes the node's own stake: 200 + 50 coins.
  EXPECT_EQ(delegated_total_of(f.amounts, f.node), 250 * COIN);
  // Repeating the accepted record.
  EXPECT_EQ(f.outcome({Records{f.delegation(f.stake_a, 1, f.node, 1, static_cast<std::uint32_t>(h))}}),
            f.name(Kind::BadSequence));

  // A withdrawal needs no node and is never capped.
  f.period_total = 0;
  ASSERT_EQ(f.outcome({Records{f.delegation(f.stake_a, 1, PublicKey33{}, 2, static_cast<std::uint32_t>(h + 20))}}),
            "ok");
  EXPECT_EQ(f.view.entries.at(f.stake_a).pending, PendingKind::Withdraw);
  // A backing that falls to zero is removed from the map, not kept as a zero entry.
  EXPECT_FALSE(f.amounts.backing.count(f.node));

  // A retiring node takes no delegations.
  f.view.nodes.at(f.node).retiring = true;
  EXPECT_EQ(f.outcome({Records{f.delegation(f.stake_b, 2, f.node, 1)}}), f.name(Kind::UnknownNode));
}

TEST(DelegationRules, ConcentrationCapAndNotYetActive) {
  DelegationFixture f;
  f.register_node();
  // One active node counts as its own even share: cap = 2 x total. Total 100 coins, the
  // node holds 200 of its own: over the cap of 200 once 50 more back it.
  f.period_total = 100 * COIN;
  f.view.meta.active_nodes = 1;
  EXPECT_EQ(f.outcome({std::vector<DelegationRecord>{f.delegation(f.stake_a, 1, f.node, 1)}}), f.name(Kind::OverCap));
  DelegationFixture g;
  g.register_node();
  g.period_total = 125 * COIN;  // cap 250: exactly reached is allowed
  EXPECT_EQ(g.outcome({std::vector<DelegationRecord>{g.delegation(g.stake_a, 1, g.node, 1)}}), "ok");

  DelegationFixture m;
  // The record carries a regtest signature, but the activation check answers first.
  auto r = m.apply({m.node_record(NodeAction::Register, 1)}, &mainnet_params());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DelegationError(Kind::NotYetActive));
}

TEST(DelegationAmounts, BookkeepingAndChangeLog) {
  DelegationAmounts a;
  StakeEntry s;
  s.amount = 10;
  s.voting_key = test::pubkey(1);
  const PublicKey33 n = test::pubkey(5), m = test::pubkey(6);
  add_undelegated_stake(a, s);
  // Copied before the log starts, as the state that reverting must bring back.
  const DelegationAmounts base = a;
  start_registry_log(a);
  DelegationEntry moving;
  moving.node = n;
  moving.pending = PendingKind::Delegate;
  moving.pending_key = m;
  // Replacing an entry takes two steps: revert what the old entry contributed, then apply the new
  // one. Here the 10 units leave self stake and back both n, the current node, and m, the pending
  // one.
  apply_delegation_amount(a, s, DelegationEntry{}, AmountDirection::Revert);
  apply_delegation_amount(a, s, moving, AmountDirection::Apply);
  EXPECT_EQ(self_stake_of(a, s.voting_key), 0u);
  EXPECT_EQ(a.backing.at(n), 10u);
  EXPECT_EQ(a.backing.at(m), 10u);
  // A pending delegation to the node it already has counts once.
  DelegationEntry same = moving;
  same.pending_key = n;
  DelegationAmounts b;
  apply_delegation_amount(b, s, same, AmountDirection::Apply);
  EXPECT_EQ(b.backing, (std::map<PublicKey33, std::uint64_t>{{n, 10}}));
  // Revert stops at zero.
  apply_delegation_amount(b, s, same, AmountDirection::Revert);
  apply_delegation_amount(b, s, same, AmountDirection::Revert);
  EXPECT_TRUE(b.backing.empty());

  revert_registry_changes(a);
  EXPECT_EQ(a.self_stake, base.self_stake);
  EXPECT_EQ(a.backing, base.backing);
  stop_registry_log(a);
  EXPECT_FALSE(a.log);
  // The voting key already holds 10 again, so a plain sum would wrap round to 9; the total stays
  // at the largest value instead.
  s.amount = UINT64_MAX;
  add_undelegated_stake(a, s);
  EXPECT_EQ(delegated_total_of(a, s.voting_key), UINT64_MAX);
}

TEST(DelegationRules, SignerResolution) {
  MapView view;
  const PublicKey33 n = test::pubkey(5);
  HelperNodeRecord node;
  node.active = true;
  node.commission_bp = 300;
  node.reward_address.bytes.fill(0x44);
  view.nodes[n] = node;
  StakeEntry s;
  s.voting_key = test::pubkey(1);
  DelegationEntry e;
  e.node = n;
  // The same s is resolved repeatedly, so each call has to overwrite the signer, commission and
  // lock left by the one before.
  resolve_stake_signer(s, e, view);
  EXPECT_EQ(s.signing_key, n);
  EXPECT_EQ(s.commission_bp, 300);
  EXPECT_EQ(s.commission_lock, node.reward_address);
  view.nodes[n].degraded = true;  // votes under the node, pays no commission
  resolve_stake_signer(s, e, view);
  EXPECT_EQ(s.signing_key, n);
  EXPECT_EQ(s.commission_bp, 0);
  view.nodes[n].active = false;
  // With the node inactive, the stake signs with its own voting key and the earlier commission
  // lock is cleared.
  resolve_stake_signer(s, e, view);
  EXPECT_EQ(s.signing_key, s.voting_key);
  EXPECT_EQ(s.commission_lock, Hash256{});
  resolve_stake_signer(s, std::nullopt, view);
  EXPECT_EQ(s.signing_key, s.voting_key);
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

TEST(DelegationRules, ListsApplyInOrderAndStopAtTheFirstFailure) {
  DelegationFixture f;
  f.register_node();
  // Stake A is delegated, then stake B's record fails: A's entry stays written; the chain
  // undoes the amounts through the change log.
  start_registry_log(f.amounts);
  const DelegationAmounts before = f.amounts;
  // Stake B has no entry yet and would need sequence 1, so its 2 is refused after A has been
  // processed.
  auto r = f.apply({std::vector<DelegationRecord>{f.delegation(f.stake_a, 1, f.node, 1),
                                                  f.delegation(f.stake_b, 2, f.node, 2)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DelegationError(Kind::BadSequence));
  EXPECT_EQ(f.view.entries.at(f.stake_a).pending_key, f.node);
  EXPECT_FALSE(f.view.entries.count(f.stake_b));
  EXPECT_EQ(f.amounts.backing.at(f.node), 50 * COIN);
  revert_registry_changes(f.amounts);
  EXPECT_EQ(f.amounts.self_stake, before.self_stake);
  // Map equality compares keys too, so a leftover zero entry would not match a copy that lacks it.
  EXPECT_EQ(f.amounts.backing, before.backing);

  // An entry at the largest sequence can take no more records.
  DelegationFixture g;
  // As with tombs, sequence 0 is what a wrapped increment would expect; the result has to be
  // Overflow, not acceptance.
  g.view.entries[g.stake_a] = DelegationEntry{UINT32_MAX, std::nullopt, PendingKind::None, PublicKey33{}};
  EXPECT_EQ(g.outcome({std::vector<DelegationRecord>{g.delegation(g.stake_a, 1, PublicKey33{}, 0)}}),
            g.name(Kind::Overflow));
}

}  // namespace
}  // namespace qmar
