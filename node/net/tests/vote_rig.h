// A node over a fixture chain whose tip votes with many stakes, for the vote tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "node/net/node.h"
#include "node/net/vote_intake.h"
#include "testing/chain/voting_chain.h"

namespace qmar {

// A node over a fixture chain whose tip votes with 30 stakes, with peers that are records
// without connections (what relay queues stays queued) and a clock set by hand.
class VoteRig {
 public:
  explicit VoteRig(std::uint8_t stakes = 30) {
    voting = test::make_voting_chain(fixture, stakes);
    clock.set_unix_seconds(tip_time());
    StaticKeypair key = derive_static_keypair(X25519Secret{9});
    NodeOptions options;
    options.clock = &clock;
    node = new_node(std::move(fixture.chain()), key, options).value();
  }
  ~VoteRig() {
    // The fixture's folder outlives the chain that reads it.
    node.reset();
  }

  std::shared_ptr<Peer> add_peer(std::uint64_t id, bool client = false) {
    PeerInit init;
    init.address = SocketAddress::ipv4({10, 0, 0, static_cast<std::uint8_t>(id)}, 1);
    init.client = client;
    return add_peer(id, std::move(init));
  }
  std::shared_ptr<Peer> add_peer(std::uint64_t id, PeerInit init) {
    init.protocol = 31;
    auto peer = std::make_shared<Peer>(std::move(init));
    MutexLock lock(node->peers_mutex);
    node->peers.emplace(id, peer);
    return peer;
  }

  std::uint64_t tip_time() {
    chain::Chain& c = node ? node->chain : fixture.chain();
    return c.entry(c.tip_id())->header.time;
  }
  std::vector<StakeEntry> committee() {
    MutexLock lock(node->chain_mutex);
    return *tip_vote_committee(*node).value().committee;
  }
  std::uint8_t scalar_of(const OutPoint& stake) {
    for (const test::FixtureStake& s : fixture.stakes())
      if (s.outpoint == stake) return s.voting_scalar;
    ADD_FAILURE() << "not a fixture stake";
    return 0;
  }
  BlockVote vote_for_seat(std::size_t seat, std::uint8_t choice = 1) {
    const StakeEntry e = committee().at(seat);
    return test::signed_vote(fixture.params(), scalar_of(e.outpoint), e.outpoint, node->tip_id(), choice);
  }
  // Mines one more block with the fixture on the node's own chain.
  void mine() {
    MutexLock lock(node->chain_mutex);
    std::swap(node->chain, fixture.chain());
    test::BlockContents contents;
    contents.votes = fixture.accepting_votes();
    fixture.mine(contents);
    std::swap(node->chain, fixture.chain());
  }

  test::ChainFixture fixture;
  bool voting = false;
  ManualClock clock;
  std::shared_ptr<Node> node;
};

}  // namespace qmar
