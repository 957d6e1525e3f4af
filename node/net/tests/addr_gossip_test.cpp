#include "node/net/addr_gossip.h"

#include <gtest/gtest.h>

#include "node/net/seed_session.h"

#include "node/net/tests/net_fixture.h"

namespace qmar {
namespace {

// The node's keys (and so the address book's slots) are fixed, so that where addresses
// collide is the same on every run.
OsStatus fixed_random(std::uint8_t* out, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(0x3c + 7 * i);
  return {};
}

// A regtest node with peer records without connections, on a clock the test moves.
struct GossipRig {
  ManualClock clock{1'800'000'000};
  std::shared_ptr<Node> node;
  GossipRig() {
    StaticKeypair key = derive_static_keypair(X25519Secret{9});
    NodeOptions options;
    options.clock = &clock;
    options.random = fixed_random;
    node = new_node(genesis_chain(), key, options).value();
  }
  std::shared_ptr<Peer> add(std::uint64_t id, bool inbound, bool client = false) {
    PeerInit init;
    init.address = SocketAddress::ipv4({10, 0, 0, static_cast<std::uint8_t>(id)}, 40'000);
    init.inbound = inbound;
    init.client = client;
    init.protocol = 31;
    auto peer = std::make_shared<Peer>(std::move(init));
    MutexLock lock(node->peers_mutex);
    node->peers.emplace(id, peer);
    return peer;
  }
  std::uint64_t now() const { return clock.unix_seconds(); }
  std::size_t book_size() {
    MutexLock lock(node->addr_book_mutex);
    return node->addr_book.size();
  }
  PeerLimits limits() { return PeerLimits(now(), clock.monotonic()); }
};

msg::Addresses list_of(std::uint32_t count, std::uint64_t time, std::uint32_t first = 0) {
  msg::Addresses m;
  for (std::uint32_t i = first; i < first + count; ++i)
    m.entries.push_back({SocketAddress::ipv4({127, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1},
                                             static_cast<std::uint16_t>(1000 + i)),
                         time});
  return m;
}

TEST(AddrGossip, AnAnsweredRequestTakesAThousandAndForwardsNone) {
  GossipRig rig;
  auto from = rig.add(1, false), other = rig.add(2, true), third = rig.add(3, true);
  PeerLimits limits = rig.limits();
  AddressExchange ex;
  ex.asked = true;
  AddressIntake in = take_addresses(*rig.node, *from, 1, ex, limits, list_of(1000, rig.now()));
  EXPECT_FALSE(ex.asked);
  // The thousand fall in four /16s, and one network group holds at most 32 addresses.
  EXPECT_EQ(in.added.size(), 4 * ADDR_MAX_PER_GROUP);
  EXPECT_TRUE(in.relayed.empty());
  EXPECT_EQ(other->send_queue.queued_frames() + third->send_queue.queued_frames(), 0u);
}

TEST(AddrGossip, AFloodingPeerIsHeldToItsTokensAndTheTenEntryLimit) {
  GossipRig rig;
  auto flooder = rig.add(1, true);
  rig.add(2, true);
  PeerLimits limits = rig.limits();
  AddressExchange ex;
  // Unasked lists of more than 10 entries are dropped and cost nothing.
  EXPECT_TRUE(take_addresses(*rig.node, *flooder, 1, ex, limits, list_of(11, rig.now())).added.empty());
  EXPECT_EQ(rig.book_size(), 0u);
  // 100 tokens: ten lists of ten. Spread the entries over groups so only the tokens bind.
  std::size_t added = 0, added_late = 0;
  for (std::uint32_t round = 0; round < 12; ++round) {
    msg::Addresses m;
    for (std::uint32_t i = 0; i < 10; ++i)
      m.entries.push_back({SocketAddress::ipv4({127, static_cast<std::uint8_t>(round * 10 + i), 0, 1}, 7), rig.now()});
    const std::size_t n = take_addresses(*rig.node, *flooder, 1, ex, limits, m).added.size();
    (round < 10 ? added : added_late) += n;
  }
  // A few of the first hundred may meet a taken slot; the rest are held to the tokens.
  EXPECT_GT(added, 90u);
  EXPECT_EQ(added_late, 0u);
  // A second later one token is back: a list of two finds one, and nothing is added.
  rig.clock.advance(std::chrono::seconds(1));
  msg::Addresses two;
  two.entries = {{SocketAddress::ipv4({127, 200, 0, 1}, 7), rig.now()}, {SocketAddress::ipv4({127, 201, 0, 1}, 7), rig.now()}};
  EXPECT_TRUE(take_addresses(*rig.node, *flooder, 1, ex, limits, two).added.empty());
  EXPECT_EQ(rig.book_size(), added);
}

TEST(AddrGossip, FreshNewAddressesGoToTwoOtherNodePeers) {
  GossipRig rig;
  auto from = rig.add(1, true);
  auto a = rig.add(2, true), b = rig.add(3, false), c = rig.add(4, true), client = rig.add(5, true, true);
  PeerLimits limits = rig.limits();
  AddressExchange ex;
  AddressIntake in = take_addresses(*rig.node, *from, 1, ex, limits, list_of(1, rig.now()));
  ASSERT_EQ(in.relayed.size(), 1u);
  EXPECT_EQ(a->send_queue.queued_frames() + b->send_queue.queued_frames() + c->send_queue.queued_frames(), 2u);
  EXPECT_EQ(client->send_queue.queued_frames() + from->send_queue.queued_frames(), 0u);
  // Known already: not forwarded again. Old news (over 600 s): stored, not forwarded.
  EXPECT_TRUE(take_addresses(*rig.node, *from, 1, ex, limits, list_of(1, rig.now())).relayed.empty());
  AddressIntake old = take_addresses(*rig.node, *from, 1, ex, limits, list_of(1, rig.now() - 601, 5));
  EXPECT_EQ(old.added.size(), 1u);
  EXPECT_TRUE(old.relayed.empty());
}

TEST(AddrGossip, RequestsAreAnsweredOncePerInboundSession) {
  GossipRig rig;
  auto in = rig.add(1, true), out = rig.add(2, false);
  {
    MutexLock lock(rig.node->addr_book_mutex);
    rig.node->addr_book.mark_address_good(SocketAddress::ipv4({127, 0, 0, 9}, 5), rig.now());
  }
  PeerLimits limits = rig.limits();
  AddressExchange ex;
  auto answer = answer_get_addresses(*rig.node, *in, ex, limits, 7);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->entries.size(), 1u);
  EXPECT_FALSE(answer_get_addresses(*rig.node, *in, ex, limits, 7).has_value());
  AddressExchange ex2;
  EXPECT_FALSE(answer_get_addresses(*rig.node, *out, ex2, limits, 7).has_value());
}

TEST(AddrGossip, ListenPortIsTakenOnceFromAnInboundNode) {
  GossipRig rig;
  auto in = rig.add(1, true), out = rig.add(2, false);
  AddressExchange ex, ex_out;
  EXPECT_EQ(take_listen_port(*rig.node, *out, 2, ex_out, msg::ListenPort{9000}).added.size(), 0u);
  auto first = take_listen_port(*rig.node, *in, 1, ex, msg::ListenPort{9000});
  ASSERT_EQ(first.added.size(), 1u);
  EXPECT_EQ(first.added[0].address, in->address.with_port(9000));
  EXPECT_TRUE(take_listen_port(*rig.node, *in, 1, ex, msg::ListenPort{9001}).added.empty());
}

TEST(AddrGossip, AFeelerSessionEndsInTheOpeningAndIsRecorded) {
  GossipRig rig;
  auto out = rig.add(1, false);
  {
    MutexLock lock(rig.node->dial_mutex);
    rig.node->feelers[out->address] = rig.now();
  }
  SeedSessionFields seed;
  AddressExchange ex;
  auto no_reads = []() -> Result<Message, FrameError> { return Err{FrameError::closed()}; };
  EXPECT_EQ(open_outbound_node_session(*rig.node, *out, seed, ex, no_reads).value(), SessionStep::End);
  EXPECT_FALSE(ex.asked);
  EXPECT_EQ(open_outbound_node_session(*rig.node, *out, seed, ex, no_reads).value(), SessionStep::Continue);
  EXPECT_TRUE(ex.asked);
  MutexLock lock(rig.node->addr_book_mutex);
  const AddrEntry* e = rig.node->addr_book.find(out->address);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->tried);
}

}  // namespace
}  // namespace qmar
