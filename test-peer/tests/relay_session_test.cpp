// The chat relay as peers see it: a node with a relay store answers status, posts, fetches
// and removals on a real encrypted session; owner proofs open a mailbox only on the
// connection they were made for.
#include <gtest/gtest.h>

#include "node/net/relay_requests.h"
#include "relay/deposit.h"
#include "relay/relay_store.h"
#include "test-peer/tests/session_fixture.h"
#include "testing/temp_dir.h"
#include "wire/envelope.h"
#include "wire/room_post.h"

namespace qmar::session_test {
namespace {

// Drives a live loopback node over encrypted test sessions and checks its relay answers. RelayNode
// installs a store built from these limits, its peers send requests, and answer_of picks the reply
// out of the incoming stream. Mailbox ids and owner proofs need the salt from a status reply, so
// that request comes first. The stamp bits set here must agree with the 18 that the mailbox test
// mines and expects.
RelayLimits limits() {
  RelayLimits l;
  l.retention_secs = 30 * 86'400;
  l.max_total_bytes = 1024ull * 1'048'576;
  l.max_total_items = 4'000'000;
  l.max_mailbox_items = 1'000;
  l.max_mailbox_bytes = 4'194'304;
  l.max_idle_mailbox_bytes = 1'048'576;
  l.fetch_window_secs = 604'800;
  l.baseline_deposits = 1'000;
  l.max_room_items = 5'000;
  l.room_budget_bytes = 8'388'608;
  l.stamp_bits = 18;
  l.sender_deposits_per_window = 120;
  l.sender_room_posts_per_window = 6;
  l.network = Network::regtest;
  return l;
}

// Tries nonces upward from zero and returns the first that reaches the wanted bits; zero bits
// gives nonce 0. The envelope is hashed once, outside the loop, which has no upper bound. The
// stamp depends on both target and envelope, so changing either means mining again.
std::uint64_t mine(const Hash256& to, ByteSpan envelope, std::uint32_t bits) {
  const Hash256 h = hash_envelope(envelope);
  for (std::uint64_t nonce = 0;; ++nonce)
    if (count_stamp_bits(to, h, nonce) >= bits) return nonce;
}

// Skips messages of other kinds, up to ten reads of at most 10 s each. A failure is recorded
// without stopping the test, and the caller gets a default T: an empty RelayItems may then satisfy
// a later check, but the test still fails.
template <class T>
T answer_of(TestPeer& peer) {
  // Pings from the node's keep-alive may come first.
  for (int i = 0; i < 10; ++i) {
    Result<Message, FrameError> m = peer.read(10s);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().debug());
    if (!m.ok()) return T{};
    if (const T* body = m->template get_if<T>()) return *body;
  }
  ADD_FAILURE() << "no answer of the kind asked for";
  return T{};
}

// Members are destroyed in reverse order, so the node stops before the directory holding its
// database goes away.
struct RelayNode {
  test::TempDir dir;
  TestNode node;
  RelayNode() {
    auto store = open_relay_store(dir / "relay.db", limits(), node.node->unix_now());
    EXPECT_TRUE(store.ok());
    if (store.ok()) node.node->install_relay_store(std::move(store).value());
  }
  // The argument is the last byte of the peer's own 127.0.0.x address, so different values look
  // like different hosts to the node.
  TestPeer peer(std::uint8_t from) {
    TestPeer p = TestPeer::dial(node.address, loopback(from)).value();
    EXPECT_TRUE(p.open_session(node.magic()).ok());
    return p;
  }
};

// The signed message includes the connection's handshake hash, which ties the proof to one
// session.
OwnerProof proof_for(const Ed25519Seed& seed, const Hash256& salt, const Hash256& handshake) {
  OwnerProof p;
  p.key = ed25519_public_key(seed);
  p.signature = ed25519_sign(seed, build_relay_open_message(salt, handshake, p.key));
  return p;
}

TEST(RelaySession, AMailboxEnvelopeIsPostedAndFetchedOnlyOnItsConnection) {
  RelayNode r;
  TestPeer peer = r.peer(2);
  ASSERT_TRUE(peer.send(Message(msg::GetRelayStatus{})).ok());
  const msg::RelayStatus status = answer_of<msg::RelayStatus>(peer);
  ASSERT_TRUE(status.status.has_value());
  EXPECT_EQ(status.status->session_value, peer.handshake_hash());
  EXPECT_EQ(status.status->stamp_bits, 18u);
  const Hash256 salt = status.status->relay_salt;

  Ed25519Seed seed;
  seed.fill(0x42);
  const Hash256 mailbox = derive_relay_id(salt, derive_mailbox_address(ed25519_public_key(seed)));
  const Bytes envelope(700, 0x33);
  ASSERT_TRUE(peer.send(Message(msg::RelayPost{mailbox, envelope, mine(mailbox, envelope, 18)})).ok());
  const msg::RelayPostResult posted = answer_of<msg::RelayPostResult>(peer);
  EXPECT_EQ(posted.relay_id, mailbox);
  EXPECT_EQ(posted.envelope_hash, hash_envelope(envelope));
  EXPECT_EQ(posted.outcome, 0u);

  const OwnerProof proof = proof_for(seed, salt, peer.handshake_hash());
  ASSERT_TRUE(peer.send(Message(msg::RelayFetch{{proof}, 0})).ok());
  const msg::RelayItems items = answer_of<msg::RelayItems>(peer);
  ASSERT_EQ(items.items.size(), 1u);
  EXPECT_EQ(items.items[0].envelope, envelope);
  EXPECT_FALSE(items.more);

  // The same proof on a second connection opens nothing.
  TestPeer other = r.peer(3);
  ASSERT_NE(other.handshake_hash(), peer.handshake_hash());
  ASSERT_TRUE(other.send(Message(msg::RelayFetch{{proof}, 0})).ok());
  EXPECT_TRUE(answer_of<msg::RelayItems>(other).items.empty());
  // No answer is read for this request.
  ASSERT_TRUE(other.send(Message(msg::RelayRemove{proof, {hash_envelope(envelope)}})).ok());

  // Removed on its own connection, it is gone.
  ASSERT_TRUE(peer.send(Message(msg::RelayRemove{proof, {hash_envelope(envelope)}})).ok());
  // Sent without waiting in between, so the empty result relies on the node handling one
  // connection's requests in order.
  ASSERT_TRUE(peer.send(Message(msg::RelayFetch{{proof}, 0})).ok());
  EXPECT_TRUE(answer_of<msg::RelayItems>(peer).items.empty());
}

TEST(RelaySession, ARoomPostThatBreaksARuleGetsItsOutcomeAndIsNotStored) {
  RelayNode r;
  TestPeer peer = r.peer(2);
  const Hash256 room = derive_chat_room_id(2, 1);
  RoomMessage post;
  post.network = 2;
  post.channel = 1;
  post.kind = ROOM_KIND_TEXT;
  post.time = r.node.node->unix_now();
  post.text = "hello";
  Ed25519Seed seed;
  seed.fill(9);
  post.author = ed25519_public_key(seed);
  post.signature = ed25519_sign(seed, room_message_signed_bytes(post));
  Bytes forged = encode_room_message(post);
  // Altered after signing and encoding, so the bytes no longer match what the author produced.
  forged.back() ^= 1;
  // Rooms ask for 22 bits, not the mailbox's 18. Mining over the altered bytes keeps the stamp
  // good, so the refusal must come from the content.
  ASSERT_TRUE(peer.send(Message(msg::RelayPost{room, forged, mine(room, forged, 22)})).ok());
  EXPECT_EQ(answer_of<msg::RelayPostResult>(peer).outcome, static_cast<std::uint8_t>(RelayOutcome::Rejected));
  OwnerProof room_entry;
  // A room is fetched by putting its id in the key field, with no signature set.
  room_entry.key = room.bytes;
  ASSERT_TRUE(peer.send(Message(msg::RelayFetch{{room_entry}, 0})).ok());
  EXPECT_TRUE(answer_of<msg::RelayItems>(peer).items.empty());
  // A stamp below the room's work is refused before anything else.
  const Bytes fine = encode_room_message(post);
  ASSERT_TRUE(peer.send(Message(msg::RelayPost{room, fine, 0})).ok());
  const std::uint8_t weak = answer_of<msg::RelayPostResult>(peer).outcome;
  // Nonce 0 could reach 22 bits by luck, and the post's time changes between runs, so that case is
  // let through.
  EXPECT_TRUE(weak == static_cast<std::uint8_t>(RelayOutcome::StampTooWeak) ||
              count_message_stamp_bits(room, fine, 0) >= 22);
}

TEST(RelaySession, ANodeWithoutARelaySaysSo) {
  TestNode a;
  TestPeer peer = TestPeer::dial(a.address, loopback(2)).value();
  ASSERT_TRUE(peer.open_session(a.magic()).ok());
  ASSERT_TRUE(peer.send(Message(msg::GetRelayStatus{})).ok());
  EXPECT_FALSE(answer_of<msg::RelayStatus>(peer).status.has_value());
  const Bytes envelope(100, 1);
  // Nothing was mined for this nonce, yet the expected outcome is the missing relay, not a weak
  // stamp.
  ASSERT_TRUE(peer.send(Message(msg::RelayPost{Hash256{}, envelope, 0})).ok());
  EXPECT_EQ(answer_of<msg::RelayPostResult>(peer).outcome, static_cast<std::uint8_t>(RelayOutcome::NoRelay));
  ASSERT_TRUE(peer.send(Message(msg::RelayFetch{{}, 0})).ok());
  const msg::RelayItems items = answer_of<msg::RelayItems>(peer);
  EXPECT_TRUE(items.items.empty());
  EXPECT_FALSE(items.more);
}

}  // namespace
}  // namespace qmar::session_test
