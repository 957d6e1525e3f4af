// Every message kind sent malformed, and the rest of the misbehaviour table, against a node
// on loopback: each gets its answer (dropped, closed or banned, for the right time), and the
// node serves a well-behaved peer afterwards.
#include "test-peer/misbehaviour.h"

#include <gtest/gtest.h>

#include "node/net/address_keys.h"
#include "test-peer/regtest_blocks.h"
#include "test-peer/tests/session_fixture.h"

namespace qmar {
namespace {

using namespace session_test;

TEST(Misbehaviour, EveryCaseGetsItsAnswerAndTheNodeGoesOn) {
  TestNode a;
  const std::vector<Block> blocks = make_regtest_blocks(2);
  const std::vector<MisbehaviourCase> table = misbehaviour_table(a.magic(), blocks);
  ASSERT_GE(table.size(), MESSAGE_KIND_COUNT + 20);
  std::uint8_t last = 10;
  for (const MisbehaviourCase& c : table) {
    SCOPED_TRACE(c.name);
    const SocketAddress from = loopback(last++);
    const Answer got = play_case(a.address, from, a.magic(), c);
    EXPECT_EQ(answer_name(got), std::string(answer_name(c.expected)));
    const std::optional<std::uint64_t> until = a.node->bans.until(inbound_peer_key(from));
    if (c.expected == Answer::Banned) {
      ASSERT_TRUE(until.has_value());
      EXPECT_GE(*until, a.node->unix_now() + c.ban_seconds - 30);
      EXPECT_LE(*until, a.node->unix_now() + c.ban_seconds);
    } else {
      EXPECT_FALSE(until.has_value());
    }
  }
  // Still there for a peer that behaves.
  TestPeer peer = TestPeer::dial(a.address, loopback(last)).value();
  ASSERT_TRUE(peer.open_session(a.magic()).ok());
  ASSERT_TRUE(peer.confirm_registered().ok());
  EXPECT_EQ(a.node->active_length(), 1u);  // none of the blocks got in
}

}  // namespace
}  // namespace qmar
