#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "node/chain/chain_finality.h"
#include "node/finality_pools/attestation_pool.h"
#include "node/net/block_intake.h"
#include "node/net/evidence_intake.h"
#include "node/net/finality_vote_intake.h"
#include "node/net/rebroadcast.h"
#include "node/net/tests/net_fixture.h"
#include "node/net/vote_intake.h"
#include "testing/chain/chain_fixture.h"
#include "wire/frame.h"

namespace qmar {
namespace {

using test::ChainFixture;

// A node over a staked chain (four stakes by default, finality keys 1 to `stakes`, voting
// keys 10 on) attested until finality has switched on, with peers that are records without
// connections.
class FinalityRig {
 public:
  explicit FinalityRig(std::uint8_t stakes = 4) : m_stakes(stakes) {
    fixture.mine_many(2);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> keys;
    for (std::uint8_t s = 1; s <= stakes; ++s) keys.emplace_back(std::uint8_t(9 + s), s);
    fixture.deposit_stakes(keys, 10 * COIN);
    fixture.mine_attested_to(std::max<std::uint64_t>(60, fixture.height() + 50));
    // A tip whose slot has a committee, so a vote for it fits the next block.
    while (!single_vote_at_tip_locked()) fixture.mine(fixture.attested_contents());
    // The node's clock stands at the tip: its blocks are recent.
    clock.set_unix_seconds(fixture.chain().entry(fixture.chain().tip_id())->header.time + 60);
    StaticKeypair key = derive_static_keypair(X25519Secret{9});
    NodeOptions options;
    options.clock = &clock;
    node = new_node(std::move(fixture.chain()), key, options).value();
  }
  ~FinalityRig() { node.reset(); }

  std::shared_ptr<Peer> add_peer(std::uint64_t id, bool client = false) {
    return add_registered_peer(*node, id, client);
  }

  // A vote of one committee member for the tip's slot, with the member's key.
  std::pair<Attestation, BlsKey48> single_vote() {
    MutexLock lock(node->chain_mutex);
    std::swap(node->chain, fixture.chain());
    auto got = single_vote_at_tip_locked();
    std::swap(node->chain, fixture.chain());
    return *got;
  }

  // The fixture's next attested block on the node's chain, made but not added.
  Block next_block() {
    MutexLock lock(node->chain_mutex);
    std::swap(node->chain, fixture.chain());
    Block b = fixture.make_block(fixture.attested_contents());
    std::swap(node->chain, fixture.chain());
    return b;
  }

  std::uint64_t tip_epoch() {
    MutexLock lock(node->chain_mutex);
    return node->chain.tip_height() / node->params.finality_epoch_blocks;
  }

  ChainFixture fixture;
  ManualClock clock;
  std::shared_ptr<Node> node;

 private:
  std::optional<std::pair<Attestation, BlsKey48>> single_vote_at_tip_locked() {
    for (std::uint8_t s = 1; s <= m_stakes; ++s) {
      std::set<std::uint8_t> silent;
      for (std::uint8_t other = 1; other <= m_stakes; ++other)
        if (other != s) silent.insert(other);
      if (auto a = fixture.attestation_for_slot(fixture.height(), silent)) return std::pair{*a, test::fixture_bls_key(s)};
    }
    return std::nullopt;
  }

  std::uint8_t m_stakes;
};

const IntakePermit GRANT = [] { return true; };

std::size_t pooled_signers(Node& node) {
  MutexLock lock(node.attestation_pool_mutex);
  return node.attestation_pool.total;
}

TEST(FinalityIntakeTest, MalformedBitFieldsCount) {
  FinalityRig rig;
  const auto [vote, key] = rig.single_vote();
  Attestation none = vote, two = vote, long_bits = vote, longest = vote;
  std::fill(none.participation_bits.begin(), none.participation_bits.end(), 0);
  two.participation_bits.assign(vote.participation_bits.size() + 1, 0);
  two.participation_bits[0] = 0b11;
  long_bits.participation_bits.assign(8193, 0);
  long_bits.participation_bits[0] = 1;
  longest.participation_bits.assign(8192, 0);
  longest.participation_bits[8191] = 0x80;
  for (const Attestation& a : {none, two, long_bits}) {
    auto got = accept_finality_vote(*rig.node, a, key, 1, GRANT);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FinalityVoteRefusalKind::Malformed);
    EXPECT_TRUE(finality_refusal_counts(got.error()));
  }
  // 8,192 bytes are scanned: the chain check decides, not the length.
  auto scanned = accept_finality_vote(*rig.node, longest, key, 1, GRANT);
  EXPECT_TRUE(scanned.ok() || scanned.error().kind != FinalityVoteRefusalKind::Malformed);
}

TEST(FinalityIntakeTest, AGoodVoteIsPooledAndRelayedOnce) {
  FinalityRig rig;
  auto origin = rig.add_peer(1), other = rig.add_peer(2), client = rig.add_peer(3, true);
  const auto [vote, key] = rig.single_vote();
  BlsKey48 stranger = test::fixture_bls_key(9);
  auto mismatch = accept_finality_vote(*rig.node, vote, stranger, 1, GRANT);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, FinalityVoteRefusalKind::KeyMismatch);
  EXPECT_FALSE(finality_refusal_counts(mismatch.error()));
  Attestation forged = vote;
  forged.signature[5] ^= 1;
  auto bad = accept_finality_vote(*rig.node, forged, key, 1, GRANT);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, FinalityVoteRefusalKind::BadSignature);
  EXPECT_TRUE(finality_refusal_counts(bad.error()));
  EXPECT_EQ(pooled_signers(*rig.node), 0u);

  EXPECT_TRUE(accept_finality_vote(*rig.node, vote, key, 1, GRANT).value());
  EXPECT_EQ(pooled_signers(*rig.node), 1u);
  EXPECT_FALSE(accept_finality_vote(*rig.node, vote, key, 2, GRANT).value());  // known: no relay
  EXPECT_EQ(origin->send_queue.queued_frames(), 0u);
  EXPECT_EQ(client->send_queue.queued_frames(), 0u);
  ASSERT_EQ(other->send_queue.queued_frames(), 1u);
  EXPECT_EQ(other->send_queue.next(),
            frame_message_current(finality_vote_message(vote, key), rig.node->magic()).value());
  ASSERT_EQ(votes_seen_for_key(*rig.node, key).size(), 1u);
  EXPECT_EQ(votes_seen_for_key(*rig.node, key)[0], vote.vote);
}

TEST(FinalityIntakeTest, TheSignersOwnVoteNeedsNoKey) {
  FinalityRig rig;
  auto peer = rig.add_peer(1);
  const auto [vote, key] = rig.single_vote();
  EXPECT_TRUE(accept_finality_vote(*rig.node, vote, std::nullopt, std::nullopt, GRANT).value());
  EXPECT_EQ(peer->send_queue.queued_frames(), 1u);
  EXPECT_EQ(votes_seen_for_key(*rig.node, key).size(), 1u);
}

TEST(FinalityIntakeTest, ConflictingVotesOffTheChainBecomeEvidenceRelayedToAll) {
  FinalityRig rig;
  auto origin = rig.add_peer(1), other = rig.add_peer(2), client = rig.add_peer(3, true);
  const Evidence e = rig.fixture.double_vote(2, rig.tip_epoch());
  auto as_attestation = [](const SignedFinalityVote& v) {
    Attestation a;
    a.vote = v.vote;
    a.participation_bits = {1};
    a.signature = v.signature;
    return a;
  };
  const BlsKey48 key = test::fixture_bls_key(2);
  // Neither vote fits this chain (their targets are made up), but both are recent and by an
  // epoch key: the first is filed and passed on, the second convicts.
  int permits = 0;
  const IntakePermit counting = [&] { return ++permits > 0; };
  EXPECT_TRUE(accept_finality_vote(*rig.node, as_attestation(e.first), key, 1, counting).value());
  EXPECT_EQ(other->send_queue.queued_frames(), 1u);
  EXPECT_EQ(pooled_signers(*rig.node), 0u);  // never aggregated into templates
  // The second vote is not filed (its key now has evidence), so it is not passed on itself.
  EXPECT_FALSE(accept_finality_vote(*rig.node, as_attestation(e.second), key, 1, counting).value());
  EXPECT_EQ(permits, 2);

  const Bytes evidence_frame = frame_message_current(Message(msg::Evidence{e}), rig.node->magic()).value();
  ASSERT_EQ(origin->send_queue.queued_frames(), 1u);  // evidence goes to the vote's sender too
  EXPECT_EQ(origin->send_queue.next(), evidence_frame);
  ASSERT_EQ(other->send_queue.queued_frames(), 2u);
  (void)other->send_queue.next();
  EXPECT_EQ(other->send_queue.next(), evidence_frame);
  EXPECT_EQ(client->send_queue.queued_frames(), 0u);
  {
    MutexLock lock(rig.node->evidence_pool_mutex);
    EXPECT_TRUE(finality_pools::evidence_already_covered(rig.node->evidence_pool, e, true, 0));
  }
  // The pool covers the key now: the same item from a peer is skipped without a permit.
  permits = 0;
  EXPECT_FALSE(accept_evidence(*rig.node, e, 1, counting).value());
  EXPECT_EQ(permits, 0);
}

TEST(FinalityIntakeTest, AVoteTooFarFromTheTipIsARuleRefusal) {
  FinalityRig rig;
  const Evidence far = rig.fixture.double_vote(2, rig.tip_epoch() + 3);
  Attestation a;
  a.vote = far.first.vote;
  a.participation_bits = {1};
  a.signature = far.first.signature;
  auto got = accept_finality_vote(*rig.node, a, test::fixture_bls_key(2), 1, GRANT);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FinalityVoteRefusalKind::Rule);
  EXPECT_FALSE(finality_refusal_counts(got.error()));
  // An unmatched vote whose signature fails counts.
  const Evidence near = rig.fixture.double_vote(2, rig.tip_epoch());
  a.vote = near.first.vote;
  auto forged = accept_finality_vote(*rig.node, a, test::fixture_bls_key(2), 1, GRANT);
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().kind, FinalityVoteRefusalKind::BadSignature);
}

// An item made while one of its keys was new, with that key's proof of possession, reaches
// the node after a deposit under the key is confirmed. The chain now refuses the proof, but
// the votes need it no more: the item is taken, pooled and passed on without it.
TEST(FinalityIntakeTest, EvidenceArrivingAfterADepositProvesItsNewKey) {
  FinalityRig rig;
  auto other = rig.add_peer(2);
  const std::uint8_t staked = 3, fresh = 50;
  const Evidence item = rig.fixture.double_vote_with_new_key(staked, fresh, rig.tip_epoch());
  Block with_deposit;
  {
    MutexLock lock(rig.node->chain_mutex);
    std::swap(rig.node->chain, rig.fixture.chain());
    test::BlockContents contents = rig.fixture.attested_contents();
    contents.transactions.push_back(
        rig.fixture.stake_deposit(rig.fixture.spendable(), rig.node->params.min_stake, 60, fresh, 100'000));
    with_deposit = rig.fixture.make_block(contents);
    std::swap(rig.node->chain, rig.fixture.chain());
  }
  auto added = accept_block(*rig.node, with_deposit, std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error().text();
  ASSERT_EQ(added->kind, chain::AddBlockOutcome::Kind::TipChanged);
  while (other->send_queue.queued_frames() > 0) (void)other->send_queue.next();

  auto taken = accept_evidence(*rig.node, item, 1, GRANT);
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_TRUE(*taken);
  Evidence without_proof = item;
  without_proof.proofs.clear();
  ASSERT_EQ(other->send_queue.queued_frames(), 1u);
  EXPECT_EQ(other->send_queue.next(),
            frame_message_current(Message(msg::Evidence{without_proof}), rig.node->magic()).value());
  MutexLock lock(rig.node->evidence_pool_mutex);
  EXPECT_TRUE(finality_pools::evidence_already_covered(rig.node->evidence_pool, item, true, 0));
}

TEST(FinalityIntakeTest, EvidenceIntakeCases) {
  FinalityRig rig;
  auto origin = rig.add_peer(1), other = rig.add_peer(2);
  const std::uint64_t epoch = rig.tip_epoch();
  const Evidence good = rig.fixture.double_vote(3, epoch);
  const Evidence outsider = rig.fixture.double_vote(77, epoch);  // no stake holds this key
  Evidence bad_signature = rig.fixture.double_vote(4, epoch);
  bad_signature.second.signature = bad_signature.first.signature;
  Evidence same_votes = rig.fixture.double_vote(4, epoch);
  same_votes.second = same_votes.first;

  int permits = 0;
  const IntakePermit counting = [&] { return ++permits > 0; };
  EXPECT_FALSE(accept_evidence(*rig.node, outsider, 1, counting).value());
  EXPECT_EQ(permits, 0);
  auto sig = accept_evidence(*rig.node, bad_signature, 1, counting);
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().text, "evidence signature");
  EXPECT_TRUE(evidence_refusal_counts(sig.error()));
  auto malformed = accept_evidence(*rig.node, same_votes, 1, counting);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().text, "malformed evidence");
  EXPECT_FALSE(accept_evidence(*rig.node, good, 1, [] { return false; }).value());  // no token

  EXPECT_TRUE(accept_evidence(*rig.node, good, 1, counting).value());
  EXPECT_EQ(origin->send_queue.queued_frames(), 0u);
  ASSERT_EQ(other->send_queue.queued_frames(), 1u);
  EXPECT_EQ(other->send_queue.next(), frame_message_current(Message(msg::Evidence{good}), rig.node->magic()).value());
  EXPECT_FALSE(accept_evidence(*rig.node, good, 2, counting).value());  // covered now
}

TEST(FinalityIntakeTest, ABlockCarryingAPooledVoteTakesItOut) {
  FinalityRig rig;
  const auto [vote, key] = rig.single_vote();
  ASSERT_TRUE(accept_finality_vote(*rig.node, vote, key, 1, GRANT).value());
  ASSERT_EQ(pooled_signers(*rig.node), 1u);
  const Block block = rig.next_block();
  ASSERT_FALSE(block.attestations.empty());
  ASSERT_TRUE(accept_block(*rig.node, block, std::nullopt).ok());
  EXPECT_EQ(pooled_signers(*rig.node), 0u);  // the block carries it now
  EXPECT_EQ(votes_seen_for_key(*rig.node, key).size(), 1u);
}

// The rig's next block a minute and a second after the tip (so that it differs from
// next_block's), with or without the attestations the fixture makes for it.
Block later_block(FinalityRig& rig, bool attested) {
  MutexLock lock(rig.node->chain_mutex);
  std::swap(rig.node->chain, rig.fixture.chain());
  test::BlockContents contents = rig.fixture.attested_contents();
  if (!attested) contents.attestations.clear();
  contents.time = rig.fixture.chain().entry(rig.fixture.chain().tip_id())->header.time + 61;
  Block b = rig.fixture.make_block(contents);
  std::swap(rig.node->chain, rig.fixture.chain());
  return b;
}

TEST(FinalityIntakeTest, AReorganisationPutsBackThePooledVotesItsDisconnectedBlockTookOut) {
  struct Case {
    bool rival_carries;  // the new branch carries the vote itself
    std::uint64_t pooled_after;
  };
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.rival_carries);
    FinalityRig rig, twin;
    ASSERT_EQ(twin.node->tip_id(), rig.node->tip_id());
    const auto [vote, key] = rig.single_vote();
    ASSERT_TRUE(accept_finality_vote(*rig.node, vote, key, 1, GRANT).value());
    const Block carrying = rig.next_block();
    ASSERT_TRUE(accept_block(*rig.node, carrying, std::nullopt).ok());
    ASSERT_EQ(pooled_signers(*rig.node), 0u);

    // A rival branch of two blocks on the same parent, built on the twin.
    std::vector<Block> rival;
    for (int i = 0; i < 2; ++i) {
      rival.push_back(later_block(twin, c.rival_carries && i == 0));
      ASSERT_TRUE(accept_block(*twin.node, rival.back(), std::nullopt).ok());
    }
    ASSERT_NE(block_id(rival[0]), block_id(carrying));
    for (const Block& b : rival) {
      auto added = accept_block(*rig.node, b, 2);
      ASSERT_TRUE(added.ok()) << added.error().text();
    }
    ASSERT_EQ(rig.node->tip_id(), block_id(rival[1]));
    EXPECT_EQ(pooled_signers(*rig.node), c.pooled_after);
    if (c.pooled_after == 0) continue;
    // Pooled as it first was, so the next template on the new branch carries it.
    MutexLock lock(rig.node->attestation_pool_mutex);
    const auto singles = finality_pools::collect_rebroadcast_attestations(rig.node->attestation_pool);
    ASSERT_EQ(singles.size(), 1u);
    EXPECT_EQ(singles[0].attestation, vote);
    EXPECT_EQ(singles[0].key, key);
  }
}

TEST(FinalityIntakeTest, ABlocksVoteConvictsAnEarlierVoteOfItsKey) {
  FinalityRig rig;
  auto peer = rig.add_peer(1);
  const Block block = rig.next_block();
  ASSERT_FALSE(block.attestations.empty());
  BlsKey48 key{};
  std::uint8_t scalar = 0;
  {
    MutexLock lock(rig.node->chain_mutex);
    auto checked = chain::check_attestation(rig.node->chain, block.attestations.front(), false);
    ASSERT_TRUE(checked.ok());
    key = checked->front().key;
  }
  for (std::uint8_t s = 1; s <= 4; ++s)
    if (test::fixture_bls_key(s) == key) scalar = s;
  ASSERT_NE(scalar, 0);
  // The same key's vote for the block's target epoch with another target, seen first.
  const Evidence made_up = rig.fixture.double_vote(scalar, block.attestations.front().vote.target_epoch);
  Attestation earlier;
  earlier.vote = made_up.first.vote;
  earlier.participation_bits = {1};
  earlier.signature = made_up.first.signature;
  ASSERT_TRUE(accept_finality_vote(*rig.node, earlier, key, 1, GRANT).value());
  while (peer->send_queue.queued_frames() > 0) (void)peer->send_queue.next();

  ASSERT_TRUE(accept_block(*rig.node, block, std::nullopt).ok());
  {
    MutexLock lock(rig.node->evidence_pool_mutex);
    EXPECT_TRUE(rig.node->evidence_pool.primary.contains(key) || rig.node->evidence_pool.secondary.contains(key));
  }
  // Frames of one kind share their type byte, after the four of the magic.
  const std::uint8_t evidence_type = frame_message_current(Message(msg::Evidence{made_up}), rig.node->magic()).value()[4];
  bool relayed_evidence = false;
  while (peer->send_queue.queued_frames() > 0) relayed_evidence |= (*peer->send_queue.next())[4] == evidence_type;
  EXPECT_TRUE(relayed_evidence);
}

TEST(FinalityIntakeTest, RebroadcastCarriesPooledEvidenceAndPooledVotes) {
  FinalityRig rig;
  auto peer = rig.add_peer(1), client = rig.add_peer(2, /*client=*/true);
  const std::uint64_t epoch = rig.tip_epoch();
  ASSERT_TRUE(accept_evidence(*rig.node, rig.fixture.double_vote(3, epoch), std::nullopt, GRANT).value());
  ASSERT_TRUE(accept_evidence(*rig.node, rig.fixture.double_vote(4, epoch), std::nullopt, GRANT).value());
  const auto [vote, key] = rig.single_vote();
  ASSERT_TRUE(accept_finality_vote(*rig.node, vote, key, std::nullopt, GRANT).value());
  while (peer->send_queue.queued_frames() > 0) (void)peer->send_queue.next();

  RebroadcastCursor cursor;
  const RebroadcastCounts counts = rebroadcast_pool(*rig.node, cursor);
  EXPECT_EQ(counts.evidence, 2u);
  EXPECT_EQ(counts.finality_votes, 1u);
  EXPECT_EQ(counts.held_back, 0u);
  EXPECT_EQ(peer->send_queue.queued_frames(), 3u);
  EXPECT_EQ(client->send_queue.queued_frames(), 0u);
}

TEST(FinalityIntakeTest, ACycleRebroadcastsAtMost64EvidenceItems) {
  // One more key with evidence than a cycle carries: each item is filed under its own key.
  FinalityRig rig(65);
  auto peer = rig.add_peer(1);
  const std::uint64_t epoch = rig.tip_epoch();
  std::set<Bytes> pooled;
  for (std::uint8_t s = 1; s <= 65; ++s) {
    const Evidence e = rig.fixture.double_vote(s, epoch);
    ASSERT_TRUE(accept_evidence(*rig.node, e, std::nullopt, GRANT).value()) << "key " << int(s);
    pooled.insert(frame_message_current(Message(msg::Evidence{e}), rig.node->magic()).value());
  }
  {
    MutexLock lock(rig.node->evidence_pool_mutex);
    ASSERT_EQ(rig.node->evidence_pool.primary.size(), 65u);
  }
  RebroadcastCursor cursor;
  for (int cycle = 0; cycle < 2; ++cycle) {
    while (peer->send_queue.queued_frames() > 0) (void)peer->send_queue.next();
    const RebroadcastCounts counts = rebroadcast_pool(*rig.node, cursor);
    EXPECT_EQ(counts.evidence, 64u) << "cycle " << cycle;
    EXPECT_EQ(counts.held_back, 0u);
    std::set<Bytes> sent;
    while (peer->send_queue.queued_frames() > 0) {
      Bytes frame = *peer->send_queue.next();
      EXPECT_TRUE(pooled.contains(frame)) << "only pooled items go out";
      sent.insert(std::move(frame));
    }
    EXPECT_EQ(sent.size(), 64u) << "cycle " << cycle << ": 64 different items";
  }
}

TEST(FinalityIntakeTest, TwentyFirstBadFinalityVoteBans) {
  FinalityRig rig;
  auto peer = rig.add_peer(1);
  auto limits = limits_for_peer(*rig.node, *peer);
  auto [vote, key] = rig.single_vote();
  msg::FinalityVote bad{vote, key};
  bad.attestation.participation_bits.assign(2, 0xff);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(take_finality_vote(*rig.node, *peer, 1, *limits, bad), SessionStep::Continue);
  EXPECT_EQ(take_finality_vote(*rig.node, *peer, 1, *limits, bad), SessionStep::End);
  EXPECT_TRUE(is_banned(*rig.node, peer_key_for(peer->address, peer->inbound)));
}

}  // namespace
}  // namespace qmar
