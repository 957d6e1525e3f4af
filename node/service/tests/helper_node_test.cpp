/*
 * Checks how the helper signer votes for the stakes its key signs for, first over services faked
 * by hand and then over a real node. A test builds a state from a key, a time and the last tip
 * seen, then calls run_service_node_pass, which reads the tip, peers, stakes and carried votes
 * through the services and offers signed votes through accept_vote. The state keeps counters and a
 * queue of signed votes between passes, so the order of passes and tip changes matters. The chain
 * tests build the same chain each time, which lets votes and block ids be compared exactly.
 */
#include "node/service/helper_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "common/amount.h"
#include "common/hash.h"
#include "common/tags.h"
#include "node/net/node.h"
#include "node/net/block_intake.h"
#include "node/net/vote_intake.h"
#include "node/service/node_helper_services.h"
#include "testing/chain/chain_fixture.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

// The network is part of the key pair: sign_block_vote takes no network of its own, and votes from
// a default key verify under the regtest magic. The chain tests pass the fixture's parameters
// instead; the public key comes out the same for both.
NodeKey key_of(std::uint8_t scalar, const NetworkParams& params = regtest_params()) {
  return make_node_key_pair(test::fixture_secret(scalar).bytes(), params);
}

// The id goes into both the txid and the index, so two ids give two distinct outpoints. Both keys
// start out equal, which lets a test change one and see which of them the signer goes by.
StakeEntry stake_signed_by(const PublicKey33& key, std::uint8_t id) {
  StakeEntry s;
  s.outpoint.txid = test::filled_hash(id);
  s.outpoint.index = id;
  s.amount = 10 * COIN;
  s.signing_key = key;
  s.voting_key = key;
  return s;
}

// A node as the signer sees it, set by hand.
class FakeServices final : public HelperNodeServices {
 public:
  bool stopping = false;
  // Equal to the header time of tip_now below, so the tip is zero seconds old until a test moves
  // one of the two.
  std::uint64_t now = 1'000'000;
  // Regtest by default, because peer_state starts without peers and a pass off regtest would then
  // sign nothing.
  bool regtest = true;
  HelperPeers peer_state;
  HelperTip tip_now{test::filled_hash(1), 1'000'000};
  std::vector<StakeEntry> committee;
  std::map<Hash256, std::set<SignedVoteRef>> carried_by_tip;  // what the walk finds per new tip
  // Votes taken so far, by stake and block. A change of tip doesn't empty it, so a test that needs
  // the old votes gone clears it by hand.
  std::set<SignedVoteRef> pooled;
  std::vector<BlockVote> accepted;
  bool view_fails = false;

  bool is_stopping() override { return stopping; }
  std::uint64_t unix_now() override { return now; }
  bool is_regtest() override { return regtest; }
  HelperPeers peers() override { return peer_state; }
  // A tip without an entry in carried_by_tip gets an empty set from operator[], so a test lists
  // just the tips whose blocks carry something.
  CarriedVotes carried_votes_since(const Hash256& last_tip) override {
    CarriedVotes c;
    c.tip = tip_now.id;
    c.moved = tip_now.id != last_tip;
    if (c.moved) c.carried = carried_by_tip[tip_now.id];
    return c;
  }
  std::optional<HelperTip> tip() override { return tip_now; }
  // Gives back the whole committee, including stakes whose votes are pooled already, so repeated
  // votes reach accept_vote and are turned down there.
  Result<HelperView, std::string> view() override {
    if (view_fails) return Err{std::string("chain data is corrupt: test")};
    return HelperView{tip_now.id, committee};
  }
  // A vote for a block other than the tip is refused before the pool is touched, and a repeat of
  // the same stake and block shows as a failed insert. The signature isn't checked here.
  bool accept_vote(const BlockVote& vote) override {
    if (vote.block != tip_now.id) return false;
    if (!pooled.insert(SignedVoteRef{vote.stake, vote.block}).second) return false;
    accepted.push_back(vote);
    return true;
  }
};

// The time matches the fake clock's start. Callers pass the current tip as the last one seen, so
// the first pass finds it unmoved and has no carried votes to look for.
HelperNodeState state_with(NodeKey key, const Hash256& tip) { return HelperNodeState(std::move(key), 1'000'000, tip); }

TEST(HelperNode, SignsOnlyStakesWhoseVotesVerifyUnderItsKey) {
  const NodeKey key = key_of(10);
  const StakeEntry ours = stake_signed_by(key.public_key(), 1);
  StakeEntry one_byte_off = stake_signed_by(key.public_key(), 2);
  // Index 32 is the last of the key's 33 bytes, so a comparison that stopped early would take this
  // stake for ours.
  one_byte_off.signing_key[32] ^= 1;
  // Its own voting key is ours, but its votes verify under a helper it delegated to.
  StakeEntry delegated_away = stake_signed_by(key_of(11).public_key(), 3);
  delegated_away.voting_key = key.public_key();

  const Hash256 block = test::filled_hash(9);
  const std::optional<BlockVote> vote = sign_block_vote(key, ours, block);
  ASSERT_TRUE(vote);
  EXPECT_EQ(vote->stake, ours.outpoint);
  EXPECT_EQ(vote->block, block);
  EXPECT_EQ(vote->choice, 1);
  EXPECT_EQ(vote->extra, 0u);
  EXPECT_TRUE(verify_block_vote(*vote, ours.signing_key, regtest_params().magic));
  EXPECT_FALSE(verify_block_vote(*vote, ours.signing_key, testnet_params().magic)) << "the network is signed in";
  // A stake under another key gives an empty optional, not a vote that would fail to verify later.
  EXPECT_FALSE(sign_block_vote(key, one_byte_off, block));
  EXPECT_FALSE(sign_block_vote(key, delegated_away, block));

  // The same vote the chain's own rules take: signed as the digest says, deterministically.
  const Hash256 digest = vote_signing_digest(regtest_params().magic, ours.outpoint, block, 1, 0);
  // The 1 and 0 in the digest are the choice and extra checked above. The raw secret signs it here
  // without the signer's code, so a random nonce or a changed digest would show as a different
  // signature.
  EXPECT_EQ(vote->signature, *ecdsa_sign(test::fixture_secret(10), digest));
}

TEST(HelperNode, ErasedKeySignsNothing) {
  NodeKey key = key_of(10);
  // Built before the key is erased, so the stake still names the key that used to sign for it.
  const StakeEntry ours = stake_signed_by(key.public_key(), 1);
  key.erase();
  EXPECT_FALSE(sign_block_vote(key, ours, test::filled_hash(9)));
}

TEST(HelperNode, FreshnessOfTheTip) {
  struct Case {
    std::uint64_t behind;
    bool signs;
  };
  // The limit of 1800 seconds is inclusive: with the clock at 1'000'000, a header time of 998'200
  // still gets a vote and 998'199 doesn't.
  for (const Case& c : {Case{0, true}, Case{1800, true}, Case{1801, false}, Case{100'000, false}}) {
    SCOPED_TRACE(c.behind);
    FakeServices s;
    HelperNodeState state = state_with(key_of(10), s.tip_now.id);
    s.committee = {stake_signed_by(state.key().public_key(), 1)};
    s.tip_now.header_time = s.now - c.behind;
    // True means the passes go on, not that a vote was made: the stale cases return it as well.
    EXPECT_TRUE(run_service_node_pass(state, s));
    EXPECT_EQ(s.accepted.size(), c.signs ? 1u : 0u);
    EXPECT_EQ(state.counters().passes, 1u) << "a pass that signs nothing still counts";
  }
  // A header time ahead of the clock counts as fresh, and so does a clock before 1970.
  for (std::uint64_t now : {std::uint64_t{999'000}, std::uint64_t{0}}) {
    // The header time stays at 1'000'000, so the clock is 1000 seconds behind it in the first
    // round and 1'000'000 in the second. An age taken by plain unsigned subtraction would wrap to
    // a huge number and make the tip look stale.
    FakeServices s;
    HelperNodeState state = state_with(key_of(10), s.tip_now.id);
    s.committee = {stake_signed_by(state.key().public_key(), 1)};
    s.now = now;
    EXPECT_TRUE(run_service_node_pass(state, s));
    EXPECT_EQ(s.accepted.size(), 1u);
  }
}

TEST(HelperNode, PeersNeededOffRegtest) {
  struct Case {
    bool regtest;
    HelperPeers peers;
    bool signs;
    std::uint64_t connected_bp_passes;
  };
  // Regtest signs without peers. Elsewhere a vote needs outbound_full, while connected_passes goes
  // up with `any` alone, so the third case counts as connected and still signs nothing.
  const Case cases[] = {
      {true, {}, true, 0},
      {false, {}, false, 0},
      {false, {/*any=*/true, /*outbound_full=*/false}, false, 1},  // only inbound peers or clients
      {false, {true, true}, true, 1},
  };
  for (const Case& c : cases) {
    FakeServices s;
    HelperNodeState state = state_with(key_of(10), s.tip_now.id);
    s.committee = {stake_signed_by(state.key().public_key(), 1)};
    s.regtest = c.regtest;
    s.peer_state = c.peers;
    EXPECT_TRUE(run_service_node_pass(state, s));
    EXPECT_EQ(s.accepted.size(), c.signs ? 1u : 0u);
    EXPECT_EQ(state.counters().connected_passes, c.connected_bp_passes);
    EXPECT_EQ(state.counters().votes_signed, c.signs ? 1u : 0u);
  }
}

TEST(HelperNode, DuplicatesAndRefusalsAreNotCounted) {
  FakeServices s;
  HelperNodeState state = state_with(key_of(10), s.tip_now.id);
  // Two stakes are under our key and the third is under another, so one tip can add two votes at
  // most.
  s.committee = {stake_signed_by(state.key().public_key(), 1), stake_signed_by(state.key().public_key(), 2),
                 stake_signed_by(key_of(11).public_key(), 3)};
  EXPECT_TRUE(run_service_node_pass(state, s));
  EXPECT_TRUE(run_service_node_pass(state, s));  // intake has both already
  // A view that fails costs this pass its votes but doesn't end the passes: the call still returns
  // true and the pass is counted.
  s.view_fails = true;
  EXPECT_TRUE(run_service_node_pass(state, s));
  const HelperNodeCounters c = state.counters();
  EXPECT_EQ(c.passes, 3u);
  EXPECT_EQ(c.votes_signed, 2u);
  EXPECT_EQ(state.queue().size(), 2u);
  EXPECT_EQ(c.public_key, key_of(10).public_key());
}

TEST(HelperNode, QueueKeepsTheNewest1024) {
  FakeServices s;
  HelperNodeState state = state_with(key_of(10), s.tip_now.id);
  // With 110 stakes and ten tips the signer makes 1100 votes, 76 more than the queue holds. No
  // carried votes are listed for these tips, so nothing but the limit takes entries out.
  for (std::uint8_t i = 0; i < 110; ++i) s.committee.push_back(stake_signed_by(state.key().public_key(), i));
  for (std::uint8_t t = 0; t < 10; ++t) {
    s.tip_now.id = test::filled_hash(static_cast<std::uint8_t>(100 + t));
    EXPECT_TRUE(run_service_node_pass(state, s));
  }
  // The counter keeps the full total; dropping old entries from the queue doesn't lower it.
  EXPECT_EQ(state.counters().votes_signed, 1100u);
  const std::deque<SignedVoteRef> queue = state.queue();
  ASSERT_EQ(queue.size(), 1024u);
  // The oldest 76 went: the queue starts in the first tip's votes, at its 77th stake.
  EXPECT_EQ(queue.front().block, test::filled_hash(100));
  EXPECT_EQ(queue.front().stake, s.committee[76].outpoint);
  EXPECT_EQ(queue.back().block, test::filled_hash(109));
  EXPECT_EQ(queue.back().stake, s.committee[109].outpoint);
}

TEST(HelperNode, VotesFoundInBlocksCountAsCarried) {
  FakeServices s;
  const Hash256 x = s.tip_now.id;
  HelperNodeState state = state_with(key_of(10), x);
  s.committee = {stake_signed_by(state.key().public_key(), 1), stake_signed_by(state.key().public_key(), 2)};
  EXPECT_TRUE(run_service_node_pass(state, s));
  ASSERT_EQ(state.queue().size(), 2u);

  // X's child carries one of the two votes (and a vote of somebody else's).
  const Hash256 child = test::filled_hash(2);
  s.tip_now.id = child;
  // With no committee the pass signs nothing on the child, so the queue shows just what is left of
  // the votes on x.
  s.committee.clear();
  // The refs name x and not the child, because the votes are on the parent of the block that
  // carries them. Two are listed but one of them was never queued here, so the count goes up by
  // one.
  s.carried_by_tip[child] = {SignedVoteRef{s.accepted[0].stake, x},
                             SignedVoteRef{stake_signed_by(key_of(11).public_key(), 7).outpoint, x}};
  EXPECT_TRUE(run_service_node_pass(state, s));
  EXPECT_EQ(state.counters().votes_carried, 1u);
  // The state takes over the tip that was walked; otherwise the next pass would see the child as
  // new again.
  EXPECT_EQ(state.last_tip(), child);
  ASSERT_EQ(state.queue().size(), 1u);
  EXPECT_EQ(state.queue().front().stake, s.accepted[1].stake);
  // The same tip again is not walked again.
  EXPECT_TRUE(run_service_node_pass(state, s));
  EXPECT_EQ(state.counters().votes_carried, 1u);
  const HelperNodeCounters c = state.counters();
  EXPECT_EQ(c.votes_signed, 2u);
}

TEST(HelperNode, AVoteSignedAgainAfterAReorganisationBackCountsOnce) {
  FakeServices s;
  const Hash256 x = s.tip_now.id;
  HelperNodeState state = state_with(key_of(10), x);
  s.committee = {stake_signed_by(state.key().public_key(), 1), stake_signed_by(state.key().public_key(), 2)};
  EXPECT_TRUE(run_service_node_pass(state, s));
  // Another branch takes the tip; the vote pool keeps only votes on the tip.
  s.tip_now.id = test::filled_hash(3);
  s.pooled.clear();
  EXPECT_TRUE(run_service_node_pass(state, s));
  // Back to x (say the other branch failed to connect further on): the pool holds nothing
  // for x, so intake takes the very same votes on x as new once more.
  s.tip_now.id = x;
  s.pooled.clear();
  EXPECT_TRUE(run_service_node_pass(state, s));
  // Entries 0 and 1 are on x, 2 and 3 on the other branch, and 4 and 5 repeat the first pair.
  // Intake took all six, but the signer counts and queues four; a second copy in the queue would
  // make one vote count twice when a block carries it.
  ASSERT_EQ(s.accepted.size(), 6u);
  EXPECT_EQ(s.accepted[4], s.accepted[0]) << "deterministic signatures: the same vote";
  EXPECT_EQ(state.counters().votes_signed, 4u);
  EXPECT_EQ(state.queue().size(), 4u);

  // x's child carries both votes on x: each counts once as carried.
  const Hash256 child = test::filled_hash(2);
  s.tip_now.id = child;
  s.committee.clear();
  s.carried_by_tip[child] = {SignedVoteRef{s.accepted[0].stake, x}, SignedVoteRef{s.accepted[1].stake, x}};
  EXPECT_TRUE(run_service_node_pass(state, s));
  EXPECT_EQ(state.counters().votes_carried, 2u);
  EXPECT_EQ(state.counters().votes_signed, 4u);
  EXPECT_EQ(state.queue().size(), 2u) << "the votes on the other branch's tip stay";
}

TEST(HelperNode, StopsWhenTheNodeStops) {
  FakeServices s;
  HelperNodeState state = state_with(key_of(10), s.tip_now.id);
  s.stopping = true;
  // The stop is seen before the pass is counted, and false tells the caller to run no more of
  // them.
  EXPECT_FALSE(run_service_node_pass(state, s));
  EXPECT_EQ(state.counters().passes, 0u);
}

TEST(HelperNode, RetainKeepsOrder) {
  auto ref = [](std::uint8_t i) { return SignedVoteRef{OutPoint{test::filled_hash(i), i}, test::filled_hash(0)}; };
  std::deque<SignedVoteRef> q = {ref(1), ref(2), ref(3), ref(4), ref(5)};
  // The result is the number of entries taken out of the queue, not the size of the set: 9 isn't
  // queued, so three refs remove two entries.
  EXPECT_EQ(retain_uncarried_votes(q, {ref(2), ref(4), ref(9)}), 2u);
  EXPECT_EQ(q, (std::deque<SignedVoteRef>{ref(1), ref(3), ref(5)}));
  EXPECT_EQ(retain_uncarried_votes(q, {}), 0u);
}

TEST(HelperNode, DigestOfARegistryEntry) {
  HelperNodeRecord r;
  r.seq = 3;
  r.reward_address = test::filled_hash(4);
  r.commission_bp = 250;
  r.services = 1;
  r.address = {'h', 'o', 's', 't'};
  const PublicKey33 key = key_of(10).public_key();
  const Hash256 digest = helper_node_digest(key, r);
  EXPECT_EQ(digest, helper_node_digest(key, r));

  // Against the tag written out by hand.
  Encoder e;
  encode_helper_node(r, e);
  // The digest covers a zero byte, the 33 bytes of the key and the encoded record, in that order.
  // Putting it together by hand pins the layout, which comparing helper_node_digest with itself
  // can't do.
  Bytes message{0x00};
  message.insert(message.end(), key.begin(), key.end());
  message.insert(message.end(), e.bytes().begin(), e.bytes().end());
  EXPECT_EQ(digest, tagged_hash("QMAR/sn-node/v1", message));

  // Each entry makes one change. A pending update that is present but left at its defaults must
  // alter the digest too, so the encoding has to tell it from none. A field added to the record
  // needs an entry here to be covered.
  std::vector<std::function<void(HelperNodeRecord&)>> changes = {
      [](HelperNodeRecord& x) { x.seq++; },
      [](HelperNodeRecord& x) { x.reward_address.bytes[0] ^= 1; },
      [](HelperNodeRecord& x) { x.commission_bp++; },
      [](HelperNodeRecord& x) { x.services++; },
      [](HelperNodeRecord& x) { x.address.push_back('!'); },
      [](HelperNodeRecord& x) { x.pending_update = PendingNodeUpdate{}; },
      [](HelperNodeRecord& x) { x.pending_commission = PendingCommission{1, 2}; },
      [](HelperNodeRecord& x) { x.is_new = true; },
      [](HelperNodeRecord& x) { x.retiring = true; },
      [](HelperNodeRecord& x) { x.active = true; },
      [](HelperNodeRecord& x) { x.bonded_minimum = 1; },
      [](HelperNodeRecord& x) { x.grace_until = 5; },
      [](HelperNodeRecord& x) { x.inactive_epochs = 1; },
      [](HelperNodeRecord& x) { x.seats = 1; },
      [](HelperNodeRecord& x) { x.carried = 1; },
      [](HelperNodeRecord& x) { x.degraded = true; },
      [](HelperNodeRecord& x) { x.degraded_epochs = 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change, so that none can hide behind an earlier one.
    HelperNodeRecord changed = r;
    changes[i](changed);
    EXPECT_NE(helper_node_digest(key, changed), digest) << "change " << i;
  }
  PublicKey33 other = key;
  other[5] ^= 1;
  EXPECT_NE(helper_node_digest(other, r), digest);
}

// ---- against a real node over a chain whose stakes vote ----

class ThreadsThatFail final : public ThreadStarter {
 public:
  // The body is dropped without being run. The text comes back at the end of the error that
  // StartedOnceSecondKeyErased expects.
  Status<IoError> start(ThreadBody) override { return Err{IoError(IoError::Kind::Other, "no threads today")}; }
};

struct StakedNode {
  std::vector<test::FixtureStake> stakes;
  std::vector<BlockVote> expected;  // the fixture's own votes on the tip, by every seat
  std::vector<Hash256> active;
  std::vector<std::vector<BlockVote>> carried;  // per height, the votes its block carries
  std::uint64_t tip_time = 0;
  // The node is given a pointer to this clock. It is declared before the node, so it is destroyed
  // after this struct lets the node go, and staked_node keeps the struct on the heap so the
  // address stays the same when it is returned.
  ManualClock clock;
  std::shared_ptr<Node> node;
};

// Four stakes, voting from height 20 on; the same chain every time it is built.
void build_staked_chain(test::ChainFixture& f, std::vector<test::FixtureStake>* stakes,
                        std::vector<std::vector<BlockVote>>* carried) {
  f.mine_many(2);
  auto made = f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
  if (stakes) *stakes = made;
  // Empty entries for the blocks made so far keep the index equal to the height: the next block
  // mined has height size() and is pushed to that place.
  if (carried) carried->resize(f.height() + 1);
  while (f.height() < 45) {
    test::BlockContents contents;
    // Asked for while the parent is still the tip. The same list is kept afterwards as what the
    // new block carries.
    contents.votes = f.accepting_votes();
    f.mine(contents);
    if (carried) carried->push_back(contents.votes);
  }
}

std::unique_ptr<StakedNode> staked_node(ThreadStarter* threads = nullptr) {
  auto out = std::make_unique<StakedNode>();
  test::ChainFixture f;
  build_staked_chain(f, &out->stakes, &out->carried);
  out->tip_time = f.chain().entry(f.chain().tip_id())->header.time;
  // Whatever the tests need from the fixture is read before its chain is moved into the node
  // further down.
  out->expected = f.committee_votes({1, 1, 1, 1, 1}, out->tip_time + 60);
  out->active = f.chain().active;
  // Sixty seconds past the tip's header, well inside the 1800 that count as fresh.
  out->clock.set_unix_seconds(out->tip_time + 60);
  NodeOptions options;
  options.clock = &out->clock;
  options.threads = threads;
  StaticKeypair identity;
  identity.secret[0] = 1;
  auto node = new_node(std::move(f.chain()), identity, options);
  if (!node.ok()) ADD_FAILURE() << node.error().text();
  out->node = std::move(node).value();
  return out;
}

TEST(HelperNodeOnChain, SignsTheVotesTheChainExpects) {
  auto staked = staked_node();
  ASSERT_EQ(staked->expected.size(), 4u);
  auto services = std::make_shared<NodeHelperServices>(staked->node);
  // The key needs the fixture's parameters, since the network goes into the signature and the node
  // must accept the vote.
  HelperNodeState state(key_of(10, test::fixture_params()), staked->tip_time + 60, staked->active.back());
  EXPECT_TRUE(run_service_node_pass(state, *services));
  EXPECT_EQ(state.counters().votes_signed, 1u);
  const std::deque<SignedVoteRef> queue = state.queue();
  ASSERT_EQ(queue.size(), 1u);
  const test::FixtureStake& ours = staked->stakes[0];
  ASSERT_EQ(ours.voting_scalar, 10);
  EXPECT_EQ(queue.front(), (SignedVoteRef{ours.outpoint, staked->active.back()}));
  bool found = false;
  for (const BlockVote& v : staked->expected) found |= v.stake == ours.outpoint;
  EXPECT_TRUE(found) << "the stake sits in the tip's committee";

  // In the node's vote pool, as intake takes a peer's vote.
  const std::vector<BlockVote> pooled = pooled_votes_for_tip(*staked->node);
  ASSERT_EQ(pooled.size(), 1u);
  EXPECT_EQ(pooled[0].stake, ours.outpoint);

  // Pooled now: the next pass signs it again for nobody.
  auto view = services->view();
  ASSERT_TRUE(view.ok());
  for (const StakeEntry& s : view->stakes) EXPECT_NE(s.outpoint, ours.outpoint);
  // The real view leaves out a stake once its vote is pooled, so four seats become three. The fake
  // returns them all and leaves the refusal to accept_vote.
  EXPECT_EQ(view->stakes.size(), 3u);
  EXPECT_TRUE(run_service_node_pass(state, *services));
  EXPECT_EQ(state.counters().votes_signed, 1u);

  // Its vote is the one the fixture's committee signs for that seat, byte for byte.
  for (const BlockVote& v : staked->expected) {
    if (v.stake != ours.outpoint) continue;
    // The outpoint and signing key are enough here: the amount and voting key don't enter the
    // digest, so leaving them at their defaults doesn't change the signature.
    StakeEntry entry;
    entry.outpoint = ours.outpoint;
    entry.signing_key = key_of(10).public_key();
    EXPECT_EQ(sign_block_vote(state.key(), entry, staked->active.back())->signature, v.signature);
  }
}

TEST(HelperNodeOnChain, VoteCarriedInTheNextBlockCounts) {
  auto staked = staked_node();
  // A twin of the node's chain makes the next block.
  test::ChainFixture twin;
  // The first fixture's chain was moved into the node, so a second one builds the same chain to
  // make a block on top. The tip check below ends the test if the two ever differ.
  build_staked_chain(twin, nullptr, nullptr);
  ASSERT_EQ(twin.chain().tip_id(), staked->active.back());

  auto services = std::make_shared<NodeHelperServices>(staked->node);
  HelperNodeState state(key_of(10, test::fixture_params()), staked->tip_time + 60, staked->active.back());
  EXPECT_TRUE(run_service_node_pass(state, *services));
  const std::vector<BlockVote> pooled = pooled_votes_for_tip(*staked->node);
  ASSERT_EQ(pooled.size(), 1u);

  test::BlockContents contents;
  contents.votes = twin.accepting_votes();
  ASSERT_NE(std::find(contents.votes.begin(), contents.votes.end(), pooled[0]), contents.votes.end())
      << "the block carries the very vote the signer made";
  const Block next = twin.make_block(contents);
  auto added = accept_block(*staked->node, next, std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error().text();
  ASSERT_EQ(staked->node->tip_id(), block_id(next));

  // The clock follows the new tip, which is again 60 seconds old and so fresh enough to sign.
  staked->clock.set_unix_seconds(next.header.time + 60);
  EXPECT_TRUE(run_service_node_pass(state, *services));
  const HelperNodeCounters c = state.counters();
  EXPECT_EQ(c.votes_carried, 1u);
  EXPECT_EQ(c.votes_signed, 2u) << "and a vote on the new tip";
  // The first vote left the queue as carried and the vote on the new block came in, so one of the
  // two signed remains.
  EXPECT_EQ(state.queue().size(), 1u);
  EXPECT_EQ(state.queue().front().block, block_id(next));
}

TEST(HelperNodeOnChain, WalkFindsWhatBlocksCarried) {
  auto staked = staked_node();
  NodeHelperServices services(staked->node);
  // `active` is indexed by height from 0, so its last index is the height of the tip.
  const std::uint64_t tip = staked->active.size() - 1;
  auto refs_of = [&](std::uint64_t from, std::uint64_t to) {
    std::set<SignedVoteRef> out;
    for (std::uint64_t h = from; h <= to; ++h)
      for (const BlockVote& v : staked->carried[h]) out.insert(SignedVoteRef{v.stake, v.block});
    return out;
  };
  const CarriedVotes same = services.carried_votes_since(staked->active[tip]);
  EXPECT_FALSE(same.moved);
  const CarriedVotes three = services.carried_votes_since(staked->active[tip - 3]);
  EXPECT_TRUE(three.moved);
  EXPECT_EQ(three.tip, staked->active[tip]);
  EXPECT_FALSE(three.carried.empty());
  // The walk covers the blocks after the last tip, without that block itself: from tip - 3 these
  // are tip - 2, tip - 1 and tip.
  EXPECT_EQ(three.carried, refs_of(tip - 2, tip));
  // A last tip that isn't an ancestor (a reorganisation): 16 blocks, no more.
  const CarriedVotes far = services.carried_votes_since(test::filled_hash(0xEE));
  EXPECT_TRUE(far.moved);
  // Sixteen blocks down from the tip are tip - 15 to tip; with the tip at 45 these are heights 30
  // to 45.
  EXPECT_EQ(far.carried, refs_of(tip - 15, tip));
}

TEST(HelperNodeOnChain, StartedOnceSecondKeyErased) {
  auto staked = staked_node();
  auto services = std::make_shared<NodeHelperServices>(staked->node);
  // Declared outside the block below because the node made there is given a pointer to it.
  ThreadsThatFail no_threads;
  // With threads that don't start, the state is still kept and the failure is reported.
  {
    auto failing = staked_node(&no_threads);
    NodeKey key = key_of(10, test::fixture_params());
    auto started = start_helper_node(*failing->node, std::make_shared<NodeHelperServices>(failing->node),
                                     std::move(key));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), "failed to spawn thread: no threads today");
    // helper_node is read under its mutex. The lock is declared after `failing`, so it is released
    // before the node that owns the mutex is let go.
    MutexLock lock(failing->node->helper_node_mutex);
    ASSERT_TRUE(failing->node->helper_node);
    EXPECT_EQ(failing->node->helper_node->counters().passes, 0u);
  }

  NodeKey first = key_of(10, test::fixture_params());
  auto started = start_helper_node(*staked->node, services, std::move(first));
  ASSERT_TRUE(started.ok());
  NodeKey second = key_of(11, test::fixture_params());
  auto again = start_helper_node(*staked->node, services, std::move(second));
  ASSERT_TRUE(again.ok());
  // A second start hands back the state of the first, so the node keeps one signer and its first
  // key. The key not taken is erased in the caller's own variable, which is why it can be looked
  // at after std::move.
  EXPECT_EQ(started->get(), again->get());
  EXPECT_EQ((*again)->key().public_key(), key_of(10).public_key());
  EXPECT_TRUE(second.erased());  // NOLINT(bugprone-use-after-move): it was not taken
  EXPECT_EQ(second.secret(), ByteArray<32>{});
  EXPECT_EQ((*started)->counters().started_at, staked->tip_time + 60);

  // The thread runs its passes until the node stops.
  for (int i = 0; i < 400 && (*started)->counters().votes_signed == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Up to 400 sleeps of 10 milliseconds give the thread about four seconds. Later passes can't
  // push the count past one, because the tip stays and the vote is pooled.
  EXPECT_EQ((*started)->counters().votes_signed, 1u);
  request_stop(*staked->node);
  // The signer's thread holds the node: it must have ended before the test does, or it may
  // close the node's store while the process tears down the store's library.
  EXPECT_TRUE(staked->node->threads.wait_until_none(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace qmar
