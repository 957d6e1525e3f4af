// Header sync against a peer of ours that shows the node one branch and then, asked for the
// same headers with their proofs, sends others, or proofs that fail.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "consensus/pow_rules.h"
#include "node/chain/chain_load.h"
#include "node/chain/chain_queries.h"
#include "node/chain/memory_store.h"
#include "test-peer/tests/session_fixture.h"
#include "testing/chain/chain_fixture.h"

namespace qmar {
namespace {

using namespace session_test;

// The chain the test peer claims to have, mined once per binary. Destroyed as the process
// ends, so that its folder goes with it.
const chain::Chain& claimed_chain() {
  static test::ChainFixture fixture(test::FixtureStore::memory);
  if (fixture.height() < 12) fixture.mine_many(12 - fixture.height());
  return fixture.chain();
}

struct SyncNode {
  std::shared_ptr<Node> node;
  SocketAddress address;
  LogLines logs;
  SyncNode() {
    NodeOptions options;
    options.log = logs.sink();
    StaticKeypair key = generate_static_keypair().value();
    auto c = chain::load_chain_state(std::make_unique<chain::MemoryStore>(), test::fixture_params()).value();
    node = new_node(std::move(c), key, options).value();
    address = listen_on(node, SocketAddress::ipv4_loopback(0)).value();
  }
  ~SyncNode() { EXPECT_TRUE(stop_and_wait(*node, 20s)) << "a connection thread outlived the stop"; }
};

// Reads until a message of kind T arrives (answering pings); nothing when the session ends
// or none comes in time.
template <class T>
std::optional<T> read_until(TestPeer& peer) {
  for (int i = 0; i < 50; ++i) {
    auto m = peer.read(std::chrono::seconds(10));
    if (!m.ok()) return std::nullopt;
    if (const auto* ping = m->get_if<msg::Ping>()) {
      (void)peer.send(Message(msg::Pong{ping->nonce}));
      continue;
    }
    if (const T* t = m->get_if<T>()) return *t;
  }
  return std::nullopt;
}

std::vector<HeaderWithProof> claimed(std::uint64_t from, std::uint64_t to) {
  const chain::Chain& a = claimed_chain();
  std::vector<HeaderWithProof> out;
  for (std::uint64_t h = from; h <= to; ++h) out.push_back(HeaderWithProof{a.entry(a.active[h])->header, PowProof{}});
  return out;
}

std::vector<HeaderWithProofDigest> digests_of(const std::vector<HeaderWithProof>& hs) {
  std::vector<HeaderWithProofDigest> out;
  for (const HeaderWithProof& h : hs) out.push_back(HeaderWithProofDigest{h.header, pow_proof_digest(h.pow_proof)});
  return out;
}

// Opens a session and answers the node's first headers request with `branch`; returns the
// proofs request that follows.
std::optional<msg::GetProvenHeadersNumbered> show_branch(TestPeer& peer, const SyncNode& n,
                                                        const std::vector<HeaderWithProof>& branch) {
  if (!peer.open_session(n.node->magic()).ok()) return std::nullopt;
  auto asked = read_until<msg::GetHeaders>(peer);
  if (!asked) return std::nullopt;
  if (!peer.send(Message(msg::Headers{asked->request, digests_of(branch)})).ok()) return std::nullopt;
  return read_until<msg::GetProvenHeadersNumbered>(peer);
}

TEST(HeaderSyncSession, ProvingOtherHeadersThanItShowedRestartsSyncFromTheTip) {
  SyncNode n;
  TestPeer peer = TestPeer::dial(n.address, loopback(21)).value();
  const std::vector<HeaderWithProof> branch = claimed(1, 10);
  auto proofs = show_branch(peer, n, branch);
  ASSERT_TRUE(proofs.has_value()) << "a branch with more work than the tip is fetched with its proofs";
  std::vector<HeaderWithProof> other = branch;
  other[4].header.nonce ^= 1;  // height 5 is not the header the branch phase recorded
  ASSERT_TRUE(peer.send(Message(msg::ProvenHeadersNumbered{proofs->request, other})).ok());
  // Kind 2: the pre-sync is dropped and header sync starts again from the node's own tip.
  auto again = read_until<msg::GetHeaders>(peer);
  ASSERT_TRUE(again.has_value()) << "the session goes on with a fresh headers request";
  EXPECT_EQ(again->locator.front(), n.node->tip_id());
  EXPECT_FALSE(is_banned(*n.node, peer_key_for(loopback(21), /*inbound=*/true)));
}

TEST(HeaderSyncSession, AProofOfWorkThatFailsBansThePeerFor24Hours) {
  SyncNode n;
  TestPeer peer = TestPeer::dial(n.address, loopback(22)).value();
  std::vector<HeaderWithProof> branch = claimed(1, 10);
  BlockHeader& bad = branch.back().header;
  do {
    ++bad.nonce;
  } while (check_hash_against_bits(header_hash(bad), bad.bits, test::fixture_params()).ok());
  auto proofs = show_branch(peer, n, branch);
  ASSERT_TRUE(proofs.has_value());
  ASSERT_TRUE(peer.send(Message(msg::ProvenHeadersNumbered{proofs->request, branch})).ok());
  EXPECT_TRUE(peer.wait_for_close(std::chrono::seconds(20)));
  const PeerKey key = peer_key_for(loopback(22), /*inbound=*/true);
  ASSERT_TRUE(wait_until([&] { return n.node->bans.until(key).has_value(); }));
  EXPECT_GE(*n.node->bans.until(key), n.node->unix_now() + 86'400 - 60);
}

}  // namespace
}  // namespace qmar
