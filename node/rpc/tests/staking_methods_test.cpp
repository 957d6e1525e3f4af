// The staking and helper-node queries: the registry totals with their edge cases, the
// signer's counters, and the chain-backed answers on a chain that stakes.
#include "node/rpc/staking_methods.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "common/address.h"
#include "common/amount.h"
#include "consensus/stake_root.h"
#include "node/net/node.h"
#include "testing/chain/chain_fixture.h"
#include "testing/test_util.h"

namespace qmar::rpc {
namespace {

// Keys made from different bytes differ in the last 32 bytes only. The first is set to 0x02, the
// prefix of a compressed public key.
PublicKey33 key(std::uint8_t b) {
  PublicKey33 k{};
  k.fill(b);
  k[0] = 0x02;
  return k;
}

// The id goes into both the txid and the index, so stakes with different ids have different
// outpoints. One owner key serves for voting and for signing.
StakeEntry stake(std::uint8_t id, Amount amount, const PublicKey33& owner) {
  StakeEntry s;
  s.outpoint.txid = test::filled_hash(id);
  s.outpoint.index = id;
  s.amount = amount;
  s.voting_key = owner;
  s.signing_key = owner;
  return s;
}

// A pending key is stored together with its kind. Without a key only Withdraw is recorded, as a
// withdrawal names no target; the default kind is then ignored, so delegated(k, std::nullopt)
// would have nothing pending.
DelegationEntry delegated(std::optional<PublicKey33> node, std::optional<PublicKey33> pending,
                          PendingKind kind = PendingKind::Delegate) {
  DelegationEntry e;
  e.seq = 1;
  e.node = node;
  if (pending) {
    e.pending = kind;
    e.pending_key = *pending;
  } else if (kind == PendingKind::Withdraw) {
    e.pending = kind;
  }
  return e;
}

// The first two fields are sums of units, the last two are numbers of stakes.
struct Totals {
  std::uint64_t self, claimed, delegated, pending;
};

Totals totals_of(const Json& node) {
  return {node["self_stake_units"].get<std::uint64_t>(), node["claimed_units"].get<std::uint64_t>(),
          node["delegated_stakes"].get<std::uint64_t>(), node["pending_stakes"].get<std::uint64_t>()};
}

// Compares field by field, so that a failure shows which total is wrong.
void expect_totals(const Json& node, Totals want) {
  const Totals got = totals_of(node);
  EXPECT_EQ(got.self, want.self);
  EXPECT_EQ(got.claimed, want.claimed);
  EXPECT_EQ(got.delegated, want.delegated);
  EXPECT_EQ(got.pending, want.pending);
}

// The amounts are chosen so that each sum shows which stakes went into it: 109 can only be 100 + 3
// + 6. A stake counts as claimed both for the node it is delegated to and for the one it is moving
// to, so stake 1 adds its 100 to K and to P.
TEST(ServiceNodes, WhatEachStakeCountsFor) {
  const PublicKey33 k = key(0x11), p = key(0x22), n = key(0x33), idle = key(0x44), stranger = key(0x55);
  std::vector<std::pair<PublicKey33, HelperNodeRecord>> nodes;
  // The stranger's key is left out of the registered nodes, so the stake delegated to it has no
  // row to be counted in.
  for (const PublicKey33& x : {k, p, n, idle}) nodes.push_back({x, HelperNodeRecord{}});
  const std::vector<StakeEntry> stakes = {
      stake(1, 100, stranger),   // delegated to K, moving to P
      stake(2, 20, n),           // N's own, not delegated
      stake(3, 3, stranger),     // delegated to K, pending to K again: counted once
      stake(4, 4'000, n),        // N's own with a pending delegation to N itself (see below)
      stake(5, 50, stranger),    // not delegated, pending to P
      stake(6, 6, stranger),     // delegated to K, withdrawing
      stake(7, 7, stranger),     // delegated to an unregistered key: not shown anywhere
  };
  const std::vector<std::pair<OutPoint, DelegationEntry>> entries = {
      {stakes[0].outpoint, delegated(k, p)},
      {stakes[2].outpoint, delegated(k, k)},
      // The rules refuse a delegation to the stake's own key, so this state never comes from
      // valid records; if it is ever there, the stake is still claimed once.
      {stakes[3].outpoint, delegated(std::nullopt, n)},
      {stakes[4].outpoint, delegated(std::nullopt, p)},
      {stakes[5].outpoint, delegated(k, std::nullopt, PendingKind::Withdraw)},
      {stakes[6].outpoint, delegated(stranger, std::nullopt, PendingKind::None)},
  };
  const Json out = service_nodes_array(nodes, entries, stakes, "rqmar");
  ASSERT_EQ(out.size(), 4u);
  // K has three delegated stakes, the withdrawing one included. Nothing is pending for it, because
  // stake 3's pending key names the node it is already delegated to.
  expect_totals(out[0], {0, 100 + 3 + 6, 3, 0});          // K
  // Stakes 1 and 5 are both on their way to P: they count as pending and as claimed, but not yet
  // as delegated.
  expect_totals(out[1], {0, 100 + 50, 0, 2});             // P
  // N's own stakes count as self stake and as claimed. The pending delegation to itself adds
  // neither a second 4'000 nor a pending stake.
  expect_totals(out[2], {20 + 4'000, 20 + 4'000, 0, 0});  // N
  expect_totals(out[3], {0, 0, 0, 0});                    // a node no stake names
  EXPECT_EQ(out[0]["node_key"], to_hex(k));
}

TEST(ServiceNodes, RecordFieldsAndSums) {
  HelperNodeRecord r;
  r.seq = 4;
  r.reward_address = test::filled_hash(7);
  r.commission_bp = 300;
  r.services = 9;
  // The address is raw bytes, and 0xFF can't occur in UTF-8. The answer has to be valid text, so
  // the byte comes out as the replacement character U+FFFD.
  r.address = {'n', 'o', 'd', 'e', 0xFF, '.', 'e', 'x'};
  r.pending_commission = PendingCommission{500, 260};
  r.is_new = true;
  r.degraded = true;
  r.degraded_epochs = 2;
  r.inactive_epochs = 1;
  r.seats = 12;
  r.carried = 11;
  const PublicKey33 k = key(0x11);
  // The true sum, UINT64_MAX + 5, doesn't fit. A wrapping addition would show 4 units instead of
  // the maximum.
  const std::vector<StakeEntry> stakes = {stake(1, UINT64_MAX, k), stake(2, 5, k)};
  const Json out = service_nodes_array({{k, r}}, {}, stakes, "rqmar");
  ASSERT_EQ(out.size(), 1u);
  const Json& n = out[0];
  EXPECT_EQ(n["address"], "node\xEF\xBF\xBD.ex");
  EXPECT_EQ(n["pending_commission"], Json::parse(R"({"commission_bp":500,"from":260})"));
  EXPECT_EQ(n["reward_address"], *encode_address("rqmar", r.reward_address));
  EXPECT_EQ(n["self_stake_units"], UINT64_MAX) << "sums saturate";
  EXPECT_EQ(n["claimed_units"], UINT64_MAX);
  // Every key, each once, in byte order.
  const std::vector<std::string> keys = {"active", "address", "carried", "claimed_units", "commission_bp",
                                         "degraded", "degraded_epochs", "delegated_stakes", "inactive_epochs",
                                         "new", "node_key", "pending_commission", "pending_stakes", "retiring",
                                         "reward_address", "seats", "self_stake_units", "seq", "services"};
  std::vector<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) seen.push_back(it.key());
  EXPECT_EQ(seen, keys);
  // Position 1 is right after the opening brace, so the written text too starts with the first
  // keys in byte order, not just the iteration above.
  EXPECT_EQ(n.dump().find("\"active\":false,\"address\""), 1u);

  // With no change pending the key stays in the object and its value is null.
  r.pending_commission.reset();
  EXPECT_TRUE(service_nodes_array({{k, r}}, {}, {}, "rqmar")[0]["pending_commission"].is_null());
}

// Shares are given in basis points, as count * 10'000 / total, rounded down. The checks cover a
// total of zero, ordinary counts, a clock before the start time and a product too large for 64
// bits.
TEST(ServiceInfo, Quotients) {
  HelperNodeCounters c;
  c.public_key = key(0x03);
  c.started_at = 1000;
  // Asked at the very second of the start, with no passes and no votes, both shares have a zero
  // divisor and are answered as 0.
  const Json fresh = service_info_object(c, 1000);
  EXPECT_EQ(fresh, Json::parse(R"({"carried_bp":0,"connected_bp":0,"node_key":")" + to_hex(c.public_key) +
                               R"(","started_at":1000,"uptime_secs":0,"votes_carried":0,"votes_signed":0})"));
  c.passes = 3;
  c.connected_passes = 2;
  c.votes_signed = 7;
  c.votes_carried = 5;
  const Json later = service_info_object(c, 1600);
  EXPECT_EQ(later["uptime_secs"], 600);
  // 2 * 10'000 / 3 is 6666.67 and 5 * 10'000 / 7 is 7142.86; both are cut, not rounded to the
  // nearest.
  EXPECT_EQ(later["connected_bp"], 6666);
  EXPECT_EQ(later["carried_bp"], 7142);
  EXPECT_EQ(service_info_object(c, 10)["uptime_secs"], 0) << "a clock set back";
  c.votes_signed = UINT64_MAX;
  c.votes_carried = UINT64_MAX;
  // The product is held at UINT64_MAX and then divided by UINT64_MAX, which leaves 1 and not the
  // 10'000 of a full share.
  EXPECT_EQ(service_info_object(c, 0)["carried_bp"], 1) << "the product saturates before the division";
}

TEST(Utf8Lossy, ReplacesEachBadSequence) {
  struct Case {
    std::string in, out;
  };
  // The UTF-8 form of U+FFFD. Some inputs below are split into two literals because a hex escape
  // takes in every hex digit after it: "\xFFb" would be read as one escape.
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},
      {"\xE2\x82", R},                      // a cut-short three-byte form is one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xC0\xAF", R + R},                  // overlong: each byte
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// ---- against a node over a chain that stakes ----

struct StakedNode {
  // The chain's height right after the stakes were deposited, before any blocks were added to
  // reach the wanted height.
  std::uint64_t deposit_height = 0;
  // Block hashes of the active chain, the tip's last.
  std::vector<Hash256> active;
  std::shared_ptr<Node> node;
};

// Four stakes deposited, then blocks up to `height`.
StakedNode node_at(std::uint64_t height) {
  test::ChainFixture f;
  f.mine_many(2);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
  StakedNode out;
  out.deposit_height = f.height();
  while (f.height() < height) {
    test::BlockContents contents;
    // Each further block carries the votes the fixture makes for the chain as it stands, so they
    // are asked for anew every time.
    contents.votes = f.accepting_votes();
    f.mine(contents);
  }
  // Has to be copied before the chain is moved into the node below.
  out.active = f.chain().active;
  StaticKeypair identity;
  identity.secret[0] = 7;
  identity.public_key[0] = 0xAB;
  identity.public_key[31] = 0x01;
  out.node = new_node(std::move(f.chain()), identity).value();
  return out;
}

// Goes through the dispatcher, as a real request would, so parameter checks are tested too. The
// parameters are given as JSON text.
CallResult call(const StakedNode& n, const char* method, const char* params = "[]") {
  return dispatch_rpc_method(n.node, method, parse_json(params)->get<Params>());
}

TEST(StakingQueries, StakeRootAtTheEdges) {
  // The tip is at 33, so 33 is the last height with an answer and 34 the first that is refused.
  const StakedNode n = node_at(33);
  auto at_tip = call(n, "getstakeroot", "[33]");
  ASSERT_TRUE(at_tip.ok()) << at_tip.error().message;
  EXPECT_EQ((*at_tip)["height"], 33);
  EXPECT_EQ((*at_tip)["count"], 4);
  EXPECT_EQ((*at_tip)["active"], true);
  {
    // The chain is read under its mutex, and the expected values are taken straight from it. The
    // lock ends with this block, before the next query is dispatched.
    MutexLock lock(n.node->chain_mutex);
    auto root = chain::stake_root_of_period(n.node->chain, 33);
    ASSERT_TRUE(root.ok() && root->has_value());
    EXPECT_EQ((*at_tip)["root"], format_hash_hex(stake_root_digest(**root)));
    EXPECT_EQ((*at_tip)["top"], format_hash_hex((*root)->top));
    EXPECT_EQ((*at_tip)["total_units"], (*root)->total_units);
    EXPECT_EQ((*at_tip)["rest_count"], (*root)->rest_count);
  }
  EXPECT_EQ(call(n, "getstakeroot", "[34]").error(), (RpcError{"height is beyond the chain tip", -1}));
  // A height on the chain whose root counts no stakes is a normal answer with zeros, not an error.
  auto first = call(n, "getstakeroot", "[9]");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["count"], 0);
  EXPECT_EQ((*first)["total_units"], 0);
  EXPECT_EQ((*first)["active"], false);
  // A negative number, a fraction, a string and a missing parameter all get the same error.
  for (const char* bad : {"[-1]", "[1.5]", "[\"5\"]", "[]"})
    EXPECT_EQ(call(n, "getstakeroot", bad).error(), (RpcError{"parameter 0 (height) must be a number", -32602}))
        << bad;
}

TEST(StakingQueries, StakeInfoEligibilityStartsOneBlockEarly) {
  // A stake made at height h with an age of a is eligible for the block at h + a, so from
  // tip height h + a - 1 on.
  const std::uint64_t age = test::fixture_params().stake_age_blocks;
  // The deposit height is the fixture's choice, so a first chain is built just to learn it; the
  // two tips under test are then placed relative to it.
  const StakedNode probe = node_at(0);
  const std::uint64_t h = probe.deposit_height;
  // At the first tip the next block is h + age - 1, one short of the age. At the second it is h +
  // age, and all four stakes become eligible together.
  for (std::uint64_t tip : {h + age - 2, h + age - 1}) {
    SCOPED_TRACE(tip);
    const StakedNode n = node_at(tip);
    auto info = call(n, "getstakeinfo");
    ASSERT_TRUE(info.ok()) << info.error().message;
    // The stakes and their sum, four of 10 coins each, are the same at both tips; only the
    // eligible figures change.
    EXPECT_EQ((*info)["stakes"], 4);
    EXPECT_EQ((*info)["staked_units"], 40 * COIN);
    EXPECT_EQ((*info)["eligible_stakes"], tip == h + age - 1 ? 4 : 0);
    EXPECT_EQ((*info)["eligible_units"], tip == h + age - 1 ? 40 * COIN : 0);
    // The epoch is that of the next block, not of the tip, in line with eligibility.
    EXPECT_EQ((*info)["epoch"], (tip + 1) / test::fixture_params().staking_epoch_blocks);
    EXPECT_EQ((*info)["stake_age_blocks"], age);
    EXPECT_EQ((*info)["min_voting_stakes"], test::fixture_params().min_voting_stakes);
    EXPECT_EQ((*info)["first_voting_height"], 20);
  }
}

// Nothing is mined here, so the answers are those for height 0 with no stakes: zeros and empty
// lists, while the network's limits are still given.
TEST(StakingQueries, WithoutStakesOrHelper) {
  test::ChainFixture f;
  StaticKeypair identity;
  identity.public_key[0] = 0xAB;
  const std::shared_ptr<Node> node = new_node(std::move(f.chain()), identity).value();
  auto info = dispatch_rpc_method(node, "getstakeinfo", {});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["stakes"], 0);
  EXPECT_EQ((*info)["staked_units"], 0);
  EXPECT_EQ((*info)["voting_active"], false);
  EXPECT_EQ((*info)["staking_apr_basis_points"], 0);
  EXPECT_EQ((*info)["min_stake_units"], regtest_params().min_stake);
  EXPECT_EQ((*info)["unlock_delay_blocks"], regtest_params().unlock_delay_blocks);
  EXPECT_EQ((*info)["voting_start_height"], 0);

  auto nodes = dispatch_rpc_method(node, "getservicenodes", {});
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(*nodes, Json::parse(R"({"active_count":0,"height":0,"min_self_stake_units":10000000000,"nodes":[]})"));

  // The node was made without a helper role, which is an error for this query and not an object of
  // zeros.
  EXPECT_EQ(dispatch_rpc_method(node, "getserviceinfo", {}).error(),
            (RpcError{"this node isn't running as a helper node", -1}));
  // The two parameters are ignored. The 32 key bytes come out as hex in eight groups of eight
  // digits, so the first byte, 0xAB, opens the first group.
  auto key = dispatch_rpc_method(node, "getnodekey", parse_json("[1, 2]")->get<Params>());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "ab000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000");
}

TEST(StakingQueries, PooledVotesAreThoseForTheTip) {
  const StakedNode n = node_at(33);
  const Hash256 tip = n.active.back();
  // With no votes pooled the tip is still named, beside an empty list.
  EXPECT_EQ(*call(n, "getpooledvotes"), Json::parse(R"({"block":")" + hex_string(tip) + R"(","votes":[]})"));
  BlockVote reject;
  reject.stake = OutPoint{test::filled_hash(3), 1};
  reject.block = tip;
  reject.choice = 0;
  reject.extra = 9;
  // The same txid with another index is another stake, so the pool takes both votes and each
  // insert returns true.
  BlockVote accept = reject;
  accept.stake.index = 2;
  accept.choice = 1;
  accept.extra = 0;
  {
    // The pool is filled under its mutex, which is released before the query is dispatched.
    MutexLock lock(n.node->vote_pool_mutex);
    ASSERT_TRUE(n.node->vote_pool.insert_first(reject));
    ASSERT_TRUE(n.node->vote_pool.insert_first(accept));
  }
  auto pooled = call(n, "getpooledvotes", "[1]");  // parameters are ignored
  ASSERT_TRUE(pooled.ok()) << pooled.error().message;
  EXPECT_EQ((*pooled)["block"], hex_string(tip));
  ASSERT_EQ((*pooled)["votes"].size(), 2u);
  // Collected into a set, so the test doesn't depend on the order of the votes. The size check
  // above is what would catch a vote listed twice.
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>> got;
  for (const Json& v : (*pooled)["votes"])
    got.emplace(v["stake_txid"].get<std::string>(), v["stake_index"].get<std::uint64_t>(),
                v["choice"].get<std::uint64_t>(), v["extra"].get<std::uint64_t>());
  const std::string txid = hex_string(test::filled_hash(3));
  EXPECT_EQ(got, (std::set<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>>{
                     {txid, 1, 0, 9}, {txid, 2, 1, 0}}));

  // Votes on another block than the tip are no answer's.
  {
    MutexLock lock(n.node->vote_pool_mutex);
    // Keeps only votes for the tip's parent. Both pooled votes name the tip itself, so none is
    // left.
    n.node->vote_pool.retain_tip_votes(n.active[n.active.size() - 2]);
  }
  EXPECT_EQ((*call(n, "getpooledvotes"))["votes"], Json::array());
}

}  // namespace
}  // namespace qmar::rpc
