/*
 * Checks how a node judges the tips its peers report, and which committee seats it lists as still
 * owing a vote. The first tests ask about single block ids on a made-up chain with side branches,
 * then put the same chain in a node whose peer records go straight into its peer map, with no
 * connection. The last two take a node from a voting rig and from a plainly mined chain instead.
 */
#include "node/net/signer_views.h"

#include <gtest/gtest.h>

#include "node/net/tests/net_fixture.h"
#include "node/net/tests/vote_rig.h"

namespace qmar {
namespace {

// Ids are made up, not hashed from headers: byte 0 is the branch letter and bytes 1 to 8 hold the
// height, lowest byte first. So id_of('a', 29) starts with 'a', 29, 0.
Hash256 id_of(std::uint8_t branch, std::uint64_t height) {
  Hash256 id;
  id.bytes[0] = branch;
  for (int i = 0; i < 8; ++i) id.bytes[1 + i] = std::uint8_t(height >> (8 * i));
  return id;
}

void index_block(chain::Chain& c, const Hash256& id, const Hash256& parent, std::uint64_t height) {
  chain::IndexEntry e;
  e.height = height;
  e.header.parent = parent;
  c.index[id] = e;
}

// An active chain of 30 blocks (heights 0 to 29, tip 29) and side branches: 'b' forks off
// height 23 (6 below the tip) with 3 blocks, 'c' off height 22 with 3, 'd' hangs from a
// parent the index lacks, 'e' off height 23 runs 100 blocks past the tip's height.
chain::Chain branchy_chain() {
  chain::Chain c = genesis_chain();
  // Emptied so that position equals height in the active list: after the loop c.active[h] is
  // id_of('a', h).
  c.active.clear();
  for (std::uint64_t h = 0; h < 30; ++h) {
    index_block(c, id_of('a', h), h == 0 ? Hash256{} : id_of('a', h - 1), h);
    c.active.push_back(id_of('a', h));
  }
  for (std::uint64_t k = 1; k <= 3; ++k) {
    index_block(c, id_of('b', 23 + k), k == 1 ? id_of('a', 23) : id_of('b', 23 + k - 1), 23 + k);
    index_block(c, id_of('c', 22 + k), k == 1 ? id_of('a', 22) : id_of('c', 22 + k - 1), 22 + k);
  }
  index_block(c, id_of('d', 20), id_of('z', 19), 20);
  for (std::uint64_t k = 1; k <= 106; ++k)
    index_block(c, id_of('e', 23 + k), k == 1 ? id_of('a', 23) : id_of('e', 23 + k - 1), 23 + k);
  return c;
}

// The edge for both questions is six blocks below tip 29: height 23 is recent and 22 is not, and a
// branch leaving at 22 conflicts while one leaving at 23 does not. The fork point decides, so 'c'
// at height 25 conflicts although it is only 4 below the tip. An id the index lacks gives false
// for both.
TEST(SignerViewsTest, RecentTipsAndConflictingBranches) {
  const chain::Chain c = branchy_chain();
  struct Case {
    const char* name;
    Hash256 reported;
    bool recent, conflict;
  } cases[] = {
      {"the tip", id_of('a', 29), true, false},
      {"6 below on the active chain", id_of('a', 23), true, false},
      {"7 below on the active chain", id_of('a', 22), false, false},
      {"far behind on the active chain", id_of('a', 1), false, false},
      {"genesis", id_of('a', 0), false, false},
      {"not indexed", id_of('z', 5), false, false},
      {"forks 6 below the tip", id_of('b', 26), false, false},
      {"forks 7 below the tip", id_of('c', 25), false, true},
      {"first block of a fork 7 below", id_of('c', 23), false, true},
      {"parent not indexed", id_of('d', 20), false, true},
      {"long branch forking 6 below", id_of('e', 129), false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(tip_among_recent_blocks(c, k.reported), k.recent);
    EXPECT_EQ(shows_conflicting_branch(c, k.reported), k.conflict);
  }
}

struct PeerSpec {
  std::array<std::uint8_t, 4> ip;
  std::uint8_t key;
  Hash256 tip;
  bool inbound = false;
  bool client = false;
};

std::shared_ptr<Node> node_with_peers(const std::vector<PeerSpec>& specs) {
  StaticKeypair key = derive_static_keypair(X25519Secret{9});
  auto node = new_node(genesis_chain(), key).value();
  {
    MutexLock lock(node->chain_mutex);
    node->chain = branchy_chain();
  }
  std::uint64_t id = 1;
  for (const PeerSpec& s : specs) {
    PeerInit init;
    init.address = SocketAddress::ipv4(s.ip, 29333);
    // Only the first key byte is set; the seed test builds its keys the same way, so that they
    // compare equal.
    init.node_key[0] = s.key;
    init.inbound = s.inbound;
    init.client = s.client;
    init.protocol = 31;
    auto peer = std::make_shared<Peer>(std::move(init));
    peer->set_reported_tip(s.tip);
    MutexLock lock(node->peers_mutex);
    node->peers.emplace(id++, peer);
  }
  return node;
}

TEST(SignerViewsTest, GroupsCountOnceAndOnlyOutboundNodePeersCount) {
  const Hash256 tip = id_of('a', 29), old = id_of('a', 22), fork = id_of('c', 25);
  auto node = node_with_peers({
      {{10, 1, 0, 1}, 1, tip},
      {{10, 1, 0, 2}, 2, id_of('a', 24)},
      {{10, 1, 7, 3}, 3, tip},
      {{10, 2, 0, 1}, 4, tip},
      {{10, 3, 0, 1}, 5, old},                   // behind: no confirmation
      {{10, 4, 0, 1}, 6, tip, /*inbound=*/true},  // inbound: ignored
      {{10, 5, 0, 1}, 7, fork, false, /*client=*/true},
  });
  EXPECT_EQ(count_group_confirmations(*node), 2u);
  EXPECT_FALSE(peer_shows_conflicting_branch(*node));  // the fork is a client's
  EXPECT_EQ(count_seed_confirmations(*node), 0u);       // no seed keys on this network

  auto forked = node_with_peers({{{10, 1, 0, 1}, 1, tip}, {{10, 9, 0, 1}, 2, fork}});
  EXPECT_TRUE(peer_shows_conflicting_branch(*forked));
  auto inbound_fork = node_with_peers({{{10, 9, 0, 1}, 2, fork, /*inbound=*/true}});
  EXPECT_FALSE(peer_shows_conflicting_branch(*inbound_fork));
}

// Key 1 reports heights 29 and 25, both recent, over two connections and counts once. Key 2 is
// nine below the tip, key 3 is inbound and key 9 is not listed, which leaves 1.
TEST(SignerViewsTest, ASeedServerConnectedTwiceCountsOnce) {
  const Hash256 tip = id_of('a', 29);
  auto node = node_with_peers({
      {{10, 1, 0, 1}, 1, tip},
      {{10, 1, 0, 2}, 1, id_of('a', 25)},
      {{10, 2, 0, 1}, 2, id_of('a', 20)},  // a seed server, but behind
      {{10, 3, 0, 1}, 3, tip, /*inbound=*/true},
      {{10, 4, 0, 1}, 9, tip},  // not a seed server
  });
  {
    MutexLock lock(node->seed_keys_mutex);
    for (std::uint8_t k : {1, 2, 3}) {
      X25519Public key{};
      key[0] = k;
      node->seed_node_keys.push_back(key);
    }
  }
  EXPECT_EQ(count_seed_confirmations(*node), 1u);
}

// Seat 2's vote is accepted first, so the view skips committee[2] and keeps the others in
// committee order.
TEST(SignerViewsTest, HelperNodeIsOfferedTheOpenSeatsStillOwingAVote) {
  VoteRig rig;
  ASSERT_TRUE(rig.voting);
  const std::vector<StakeEntry> committee = rig.committee();
  ASSERT_TRUE(accept_vote(*rig.node, rig.vote_for_seat(2), std::nullopt).value());
  auto view = helper_node_view_of_tip(*rig.node);
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ(view->tip, rig.node->tip_id());
  ASSERT_EQ(view->owing.size(), 4u);  // five seats open at the tip's time, one has voted
  EXPECT_EQ(view->owing[0].outpoint, committee[0].outpoint);
  EXPECT_EQ(view->owing[1].outpoint, committee[1].outpoint);
  EXPECT_EQ(view->owing[2].outpoint, committee[3].outpoint);
  EXPECT_EQ(view->owing[3].outpoint, committee[4].outpoint);

  // 300 seconds after the tip ten more seats are open: 15 in all, less the one that voted, leaves
  // 14.
  rig.clock.set_unix_seconds(rig.tip_time() + 10 * 30);
  EXPECT_EQ(helper_node_view_of_tip(*rig.node)->owing.size(), 14u);
}

// Without voting the view still succeeds and names the tip; an empty owing list is a normal
// answer, not an error.
TEST(SignerViewsTest, HelperNodeViewWithoutVoting) {
  test::ChainFixture f;
  f.mine_many(3);
  StaticKeypair key = derive_static_keypair(X25519Secret{9});
  auto node = new_node(std::move(f.chain()), key).value();
  auto view = helper_node_view_of_tip(*node);
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ(view->tip, node->tip_id());
  EXPECT_TRUE(view->owing.empty());
  node.reset();
}

}  // namespace
}  // namespace qmar
