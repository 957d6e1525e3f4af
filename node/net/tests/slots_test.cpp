#include "node/net/slots.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qmar {
namespace {

using namespace std::chrono_literals;

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return SocketAddress::ipv4({a, b, c, d}, 40'000);
}
SocketAddress v6(std::uint16_t group, std::uint8_t host_byte, std::uint8_t low = 1) {
  ByteArray<16> ip{0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(group >> 8), static_cast<std::uint8_t>(group)};
  ip[7] = host_byte;
  ip[15] = low;
  return SocketAddress::ipv6(ip, 40'000);
}

// A socket the slot table can keep a second handle of, and cut off.
struct Sockets {
  TcpListener listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  std::vector<TcpStream> near;
  std::vector<TcpStream> far;
  TcpStream& next() {
    near.push_back(TcpStream::connect(listener.local_address().value(), Timeout(2s)).value());
    for (int i = 0; i < 2000; ++i) {
      if (auto a = listener.accept()) {
        far.push_back(std::move(a->stream));
        return far.back();
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no connection";
    return far.back();
  }
};

TEST(SlotTable, InboundCapsInAllAndPerAddress) {
  auto table = std::make_shared<SlotTable>();
  Sockets s;
  std::vector<SlotReservation> held;
  // 16 from one address are taken, the 17th is not (each released, so pending caps don't decide).
  for (int i = 0; i < 16; ++i) {
    auto r = table->reserve_inbound(v4(10, 0, 0, 1), s.next());
    ASSERT_TRUE(r) << i;
    r->release();
    held.push_back(std::move(*r));
  }
  EXPECT_FALSE(table->reserve_inbound(v4(10, 0, 0, 1), s.next()));
  // Two IPv6 peers that differ only in their last 64 bits share one key.
  for (int i = 0; i < 16; ++i) {
    auto r = table->reserve_inbound(v6(1, 0, static_cast<std::uint8_t>(i)), s.next());
    ASSERT_TRUE(r) << i;
    r->release();
    held.push_back(std::move(*r));
  }
  EXPECT_FALSE(table->reserve_inbound(v6(1, 0, 200), s.next()));
  EXPECT_TRUE(table->reserve_inbound(v6(1, 1, 200), s.next()));  // another /64
  // Ending one gives its address a slot back.
  held.front().end();
  EXPECT_TRUE(table->reserve_inbound(v4(10, 0, 0, 1), s.next()));

  // Fill up to 151 in all, from many addresses; the 152nd is granted, the 153rd not.
  while (table->counts().inbound < 151) {
    const std::uint64_t n = table->counts().inbound;
    auto r = table->reserve_inbound(v4(10, static_cast<std::uint8_t>(1 + n), 0, 1), s.next());
    ASSERT_TRUE(r);
    r->release();
    held.push_back(std::move(*r));
  }
  auto last = table->reserve_inbound(v4(11, 0, 0, 1), s.next());
  ASSERT_TRUE(last);
  EXPECT_FALSE(table->reserve_inbound(v4(12, 0, 0, 1), s.next()));
}

// A table made for fewer descriptors than a full set of connections stops at its own cap,
// counting pending and registered connections alike, and an ended one makes room again.
TEST(SlotTable, ALowerInboundCapIsTheOneEnforced) {
  auto table = std::make_shared<SlotTable>(5);
  Sockets s;
  std::vector<SlotReservation> held;
  for (int i = 0; i < 5; ++i) {
    auto r = table->reserve_inbound(v4(10, static_cast<std::uint8_t>(1 + i), 0, 1), s.next());
    ASSERT_TRUE(r) << i;
    if (i % 2 == 0) r->release();  // registered; the others stay pending
    held.push_back(std::move(*r));
  }
  EXPECT_FALSE(table->reserve_inbound(v4(10, 9, 0, 1), s.next()));
  EXPECT_EQ(table->counts().inbound, 5u);
  held[1].end();
  EXPECT_TRUE(table->reserve_inbound(v4(10, 9, 0, 1), s.next()));
  EXPECT_TRUE(table->reserve_outbound());  // outbound connections are not counted in it
}

TEST(SlotTable, FourPendingHandshakesPerGroupAndAFifthRefused) {
  auto table = std::make_shared<SlotTable>();
  Sockets s;
  std::vector<SlotReservation> pending;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    auto r = table->reserve_inbound(v4(10, 7, i, 1), s.next());
    ASSERT_TRUE(r) << int(i);
    pending.push_back(std::move(*r));
  }
  EXPECT_FALSE(table->reserve_inbound(v4(10, 7, 9, 9), s.next()));
  EXPECT_TRUE(table->reserve_inbound(v4(10, 8, 9, 9), s.next()));  // another /16
  pending[0].release();  // one handshake finished
  EXPECT_TRUE(table->reserve_inbound(v4(10, 7, 9, 9), s.next()));
}

TEST(SlotTable, ThirtyTwoPendingEvictTheOldestOfTheMostCrowdedGroup) {
  auto table = std::make_shared<SlotTable>();
  Sockets s;
  std::vector<SlotReservation> pending;
  // 8 groups of 4, the last group's slots the newest; group 10.3 holds slot 8..11.
  for (std::uint8_t g = 0; g < 8; ++g)
    for (std::uint8_t i = 0; i < 4; ++i) {
      auto r = table->reserve_inbound(v4(10, g, i, 1), s.next());
      ASSERT_TRUE(r);
      pending.push_back(std::move(*r));
    }
  ASSERT_EQ(table->counts().pending, 32u);
  // All groups hold 4: the group whose oldest slot is oldest (10.0, slot 0) loses slot 0.
  auto fresh = table->reserve_inbound(v4(10, 99, 0, 1), s.next());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(table->counts().pending, 32u);
  // The evicted connection was shut down: its far end reads the end of the stream.
  std::uint8_t byte;
  ASSERT_TRUE(s.near[0].set_read_timeout(Timeout(2s)).ok());
  EXPECT_EQ(s.near[0].recv(std::span(&byte, 1)).value_or(99), 0u);
  // Its reservation still counts its address until it ends.
  EXPECT_EQ(table->counts().inbound, 33u);
  pending[0].end();
  EXPECT_EQ(table->counts().inbound, 32u);
}

TEST(SlotTable, SixteenOutboundAndTheSeventeenthRefused) {
  auto table = std::make_shared<SlotTable>();
  std::vector<SlotReservation> held;
  for (int i = 0; i < 16; ++i) {
    auto r = table->reserve_outbound();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->is_pending());
    held.push_back(std::move(*r));
  }
  EXPECT_FALSE(table->reserve_outbound());
  held.pop_back();  // dropping a reservation ends it
  EXPECT_TRUE(table->reserve_outbound());
}

// ---- Admission ----

std::vector<PeerSummary> peers_of(int nodes_in, int nodes_out, std::uint8_t group_b = 0) {
  std::vector<PeerSummary> v;
  std::uint64_t id = 1;
  for (int i = 0; i < nodes_in; ++i)
    v.push_back(make_summary(v4(20, static_cast<std::uint8_t>(group_b + i), 0, 1), true, false, false, id++));
  for (int i = 0; i < nodes_out; ++i)
    v.push_back(make_summary(v4(30, static_cast<std::uint8_t>(i), 0, 1), false, false, false, id++));
  return v;
}

const ByteArray<32> KEY{7};

TEST(Admission, NodeCapsAndOutboundNeverEvicts) {
  using K = Admission::Kind;
  const PeerSummary out = make_summary(v4(40, 0, 0, 1), false, false, false);
  EXPECT_EQ(admit_by_group(out, peers_of(10, 21), KEY).kind, K::Admit);  // 31 node peers
  EXPECT_EQ(admit_by_group(out, peers_of(10, 22), KEY).kind, K::Refuse);  // 32: refused, nobody evicted
  EXPECT_EQ(admit_by_group(out, {}, KEY).kind, K::Admit);
}

TEST(Admission, AFullNodeEvictsAnInboundNodeUnlessTheGroupIsFull) {
  using K = Admission::Kind;
  // 24 inbound nodes in 24 groups: no room for an inbound node; a fresh group makes one go.
  const std::vector<PeerSummary> full = peers_of(24, 0);
  const PeerSummary in = make_summary(v4(40, 0, 0, 1), true, false, false);
  const Admission a = admit_by_group(in, full, KEY);
  EXPECT_EQ(a.kind, K::Evict);
  EXPECT_GE(a.evict, 1u);
  EXPECT_LE(a.evict, 24u);
  // Six inbound nodes already in the candidate's group: refused, with or without room.
  std::vector<PeerSummary> crowded;
  for (std::uint64_t i = 0; i < 6; ++i)
    crowded.push_back(make_summary(v4(50, 1, static_cast<std::uint8_t>(i), 1), true, false, false, i + 1));
  const PeerSummary same_group = make_summary(v4(50, 1, 99, 1), true, false, false);
  EXPECT_EQ(admit_by_group(same_group, crowded, KEY).kind, K::Refuse);
  crowded.pop_back();
  EXPECT_EQ(admit_by_group(same_group, crowded, KEY).kind, K::Admit);
}

TEST(Admission, ClientsFromOneAddress) {
  using K = Admission::Kind;
  std::vector<PeerSummary> v;
  for (std::uint64_t i = 0; i < 4; ++i) v.push_back(make_summary(v4(60, 0, 0, 1), true, true, false, i + 1));
  EXPECT_EQ(admit_by_group(make_summary(v4(60, 0, 0, 1), true, true, false), v, KEY).kind, K::Refuse);
  // A chat client from that address counts apart, up to 8.
  EXPECT_EQ(admit_by_group(make_summary(v4(60, 0, 0, 1), true, true, true), v, KEY).kind, K::Admit);
  for (std::uint64_t i = 0; i < 8; ++i) v.push_back(make_summary(v4(60, 0, 0, 1), true, true, true, 10 + i));
  EXPECT_EQ(admit_by_group(make_summary(v4(60, 0, 0, 1), true, true, true), v, KEY).kind, K::Refuse);
}

TEST(Admission, EvictionProtectsGroupsUsefulAndOldPeersAndTakesTheNewestOfTheBiggestGroup) {
  // 24 inbound nodes: 4 groups of 6 (ids 1..24, group g holds ids 6g+1 .. 6g+6).
  std::vector<PeerSummary> v;
  for (std::uint64_t id = 1; id <= 24; ++id)
    v.push_back(make_summary(v4(70, static_cast<std::uint8_t>((id - 1) / 6), static_cast<std::uint8_t>(id), 1), true,
                             false, false, id));
  const PeerSummary in = make_summary(v4(71, 0, 0, 1), true, false, false);
  const Admission a = admit_by_group(in, v, KEY);
  ASSERT_EQ(a.kind, Admission::Kind::Evict);
  // Each group's oldest (1, 7, 13, 19) is protected; of the 20 left the newer 10 remain,
  // 14..18 and 20..24: five each in groups 2 and 3, and on equal counts the group with the
  // newer peer loses its newest.
  EXPECT_EQ(a.evict, 24u);

  // Useful peers are protected: mark 24, 23, 22, 21 as useful and the next newest of group 3 goes.
  for (auto& p : v)
    if (p.peer_id >= 21) p.last_useful = 1'000 + p.peer_id;
  const Admission b = admit_by_group(in, v, KEY);
  ASSERT_EQ(b.kind, Admission::Kind::Evict);
  // Left after the group and usefulness steps: 2..6, 8..12, 14..18, 20; the newer half is
  // 11, 12, 14..18, 20, where group 2 is the biggest.
  EXPECT_EQ(b.evict, 18u);
}

TEST(Admission, WithOneUnprotectedCandidateLeftNobodyIsEvicted) {
  // 24 inbound nodes, the candidate's kind: 4 protected by group, 4 useful, 16 left... but
  // make only 5 inbound of the candidate's kind: then 1 is left after the group step.
  std::vector<PeerSummary> v = peers_of(0, 32);  // full of outbound nodes
  for (std::uint64_t i = 0; i < 5; ++i)
    v.push_back(make_summary(v4(80, static_cast<std::uint8_t>(i), 0, 1), true, false, false, 100 + i));
  v.erase(v.begin(), v.begin() + 5);  // 27 outbound + 5 inbound = 32 nodes: no room
  const PeerSummary in = make_summary(v4(81, 0, 0, 1), true, false, false);
  EXPECT_EQ(admit_by_group(in, v, KEY).kind, Admission::Kind::Refuse);
}

TEST(EvictionGroupHash, HashesTheKeyThenTheGroupBytes) {
  const AddressKey g4 = connection_group(v4(1, 2, 3, 4));
  Bytes in(KEY.begin(), KEY.end());
  for (std::uint8_t b : {1, 2, 0, 0}) in.push_back(b);
  EXPECT_EQ(eviction_group_hash(KEY, g4), sha256(in));
  const AddressKey g6 = connection_group(v6(0x1234, 5));
  EXPECT_EQ(group_bytes(g6).size(), 16u);
  EXPECT_EQ(group_bytes(g6)[5], 0x34);
  EXPECT_EQ(group_bytes(g6)[6], 0);
  // A mapped IPv4 address is that IPv4 address.
  ByteArray<16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 1;
  mapped[13] = 2;
  mapped[14] = 3;
  mapped[15] = 4;
  EXPECT_EQ(connection_group(SocketAddress::ipv6(mapped, 1)), g4);
  EXPECT_EQ(inbound_peer_key(SocketAddress::ipv6(mapped, 1)), inbound_peer_key(v4(1, 2, 3, 4)));
}

}  // namespace
}  // namespace qmar
