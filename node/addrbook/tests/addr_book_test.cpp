/*
 * Drives the address book through its public calls with a fixed key, fixed times and chosen random
 * values, so slots, picks and shuffles come out the same on each run. Small helpers build
 * addresses, spread them over many network groups and search for pairs that share a slot. Each
 * test makes its own book, moves time forward by passing a later value, and checks both sides of a
 * limit where it can. Many end in check_invariants, which compares the entry map with the slot
 * map.
 */
#include "node/addrbook/addr_book.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qmar {
namespace {

constexpr std::uint16_t PORT = 8333;
constexpr std::uint64_t NOW = 1'800'000'000;

// Bytes 0 to 31 in order. The slot and hash numbers expected in SlotsWithAFixedKeyAreStable hold
// for this key alone.
ByteArray<32> fixed_key() {
  ByteArray<32> k{};
  std::iota(k.begin(), k.end(), 0);
  return k;
}

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = PORT) {
  return SocketAddress::ipv4({a, b, c, d}, port);
}
SocketAddress v6(std::initializer_list<std::uint8_t> head, std::uint8_t last, std::uint16_t port = PORT) {
  // The bytes between `head` and the last one stay zero, so {0x2a, 0x01} with last 1 gives
  // 2a01::1.
  ByteArray<16> ip{};
  std::copy(head.begin(), head.end(), ip.begin());
  ip[15] = last;
  return SocketAddress::ipv6(ip, port);
}
SocketAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  ByteArray<16> ip{};
  // Ten zero bytes and two 0xff bytes are the standard prefix of an IPv4-mapped IPv6 address.
  ip[10] = ip[11] = 0xff;
  ip[12] = a, ip[13] = b, ip[14] = c, ip[15] = d;
  return SocketAddress::ipv6(ip, PORT);
}

// Address number i spread over many /16s: 1.0.0.0 upwards, one per /16 step of `per_group`.
SocketAddress spread(std::uint32_t i, std::uint32_t per_group = 1) {
  // With per_group 1, i = 300 gives group 300 and host 0, so 12.44.0.1. With per_group 32, i = 33
  // gives group 1 and host 1, so 11.1.0.2. Hosts in a group are distinct up to 250; host 250 would
  // repeat host 0.
  std::uint32_t group = i / per_group, host = i % per_group;
  return v4(static_cast<std::uint8_t>(11 + group / 256), static_cast<std::uint8_t>(group % 256),
            static_cast<std::uint8_t>(host / 256), static_cast<std::uint8_t>(1 + host % 250));
}

AddrBook make_book(std::uint16_t rule = PORT) { return AddrBook(fixed_key(), rule); }

std::size_t new_from(const AddrBook& book, const Bytes& source) {
  std::size_t n = 0;
  // The bool adds 0 or 1. Tried entries are left out because the reporter quota counts new-table
  // entries alone.
  for (const auto& [a, e] : book.entries()) n += !e.tried && e.source == source;
  return n;
}

void check_invariants(const AddrBook& book) {
  // Equal sizes plus a slot that points back to each entry make the two maps one-to-one, so no
  // slot is left behind by a removed address. A failed ASSERT leaves this helper only; the calling
  // test goes on.
  ASSERT_EQ(book.slots().size(), book.entries().size());
  for (const auto& [a, e] : book.entries()) {
    auto s = book.slots().find(e.slot);
    ASSERT_NE(s, book.slots().end());
    EXPECT_EQ(s->second, a);
    EXPECT_EQ(e.tried, e.slot.table == 1);
  }
  EXPECT_LE(book.collisions().size(), ADDR_MAX_COLLISIONS);
}

// Two addresses that land in the same new-table slot when reported by `reporter`.
std::pair<SocketAddress, SocketAddress> same_new_slot(const AddrBook& book, const SocketAddress& reporter) {
  std::map<AddrSlot, SocketAddress> seen;
  Bytes src = address_group(reporter);
  // The loop has no bound but must end: one reporting group reaches at most 32 buckets of 64
  // positions, 2,048 slots, so a repeat comes by the 2,049th address. The address found first is
  // returned first.
  for (std::uint32_t i = 0;; ++i) {
    SocketAddress a = spread(i);
    auto [it, fresh] = seen.emplace(book.new_slot_of(a, src), a);
    if (!fresh) return {it->second, a};
  }
}

TEST(AddrBook, SlotsWithAFixedKeyAreStable) {
  AddrBook book = make_book();
  Bytes source{4, 5, 6};
  struct Case {
    SocketAddress address;
    AddrSlot new_slot, tried;
  };
  const Case cases[] = {
      {v4(1, 2, 3, 4), {0, 219, 47}, {1, 33, 1}},
      {v6({0x2a, 0x01, 0x04, 0xf8}, 1), {0, 78, 26}, {1, 27, 23}},
      // The mapped form has other key bytes but the same group as 1.2.3.4.
      {mapped(1, 2, 3, 4), {0, 219, 48}, {1, 31, 18}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(book.new_slot_of(c.address, source), c.new_slot) << c.address.to_string();
    EXPECT_EQ(book.tried_slot(c.address), c.tried) << c.address.to_string();
  }
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  // Checks the keyed hash by itself, so a failure here points to the hash and not to how slots are
  // derived from it.
  EXPECT_EQ(book.hash({ByteSpan(abc)}), 11461752284785802902ull);
}

TEST(AddrBook, GroupsAndKeyBytes) {
  EXPECT_EQ(address_group(v4(1, 2, 3, 4)), (Bytes{4, 1, 2}));
  EXPECT_EQ(address_group(mapped(1, 2, 3, 4)), (Bytes{4, 1, 2}));
  // The fifth byte, 9, is dropped: addresses that differ only after the first four bytes are one
  // group.
  EXPECT_EQ(address_group(v6({0x2a, 0x01, 0x04, 0xf8, 9}, 1)), (Bytes{6, 0x2a, 0x01, 0x04, 0xf8}));
  EXPECT_EQ(addr_key_bytes(v4(1, 2, 3, 4, 0x1234)), (Bytes{1, 2, 3, 4, 0x34, 0x12}));
  EXPECT_EQ(addr_key_bytes(mapped(1, 2, 3, 4)).size(), 18u);
}

TEST(AddrBook, Routable) {
  struct Case {
    SocketAddress a;
    bool routable;
  };
  const Case cases[] = {
      {v4(1, 2, 3, 4), true},           {v4(1, 2, 3, 4, 0), false},       {v4(0, 1, 1, 1), false},
      {v4(10, 0, 0, 1), false},         {v4(100, 64, 0, 1), false},       {v4(100, 128, 0, 1), true},
      {v4(127, 0, 0, 1), false},        {v4(169, 254, 1, 1), false},      {v4(172, 16, 0, 1), false},
      {v4(172, 32, 0, 1), true},        {v4(192, 0, 2, 1), false},        {v4(192, 168, 1, 1), false},
      {v4(198, 51, 100, 1), false},     {v4(203, 0, 113, 1), false},      {v4(224, 0, 0, 1), false},
      {v4(255, 255, 255, 255), false},  {mapped(10, 0, 0, 1), false},     {mapped(8, 8, 8, 8), true},
      {v6({}, 0), false},               {v6({}, 1), false},               {v6({0x20, 0x01, 0x0d, 0xb8}, 1), false},
      {v6({0xfd}, 1), false},           {v6({0xfe, 0x80}, 1), false},     {v6({0xff, 0x02}, 1), false},
      {v6({0x2a, 0x01}, 1), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_routable(c.a), c.routable) << c.a.to_string();
}

TEST(AddrBook, InsertRulesAndTimes) {
  AddrBook book = make_book();
  SocketAddress reporter = v4(5, 6, 7, 8);
  auto added = book.insert_addresses({{v4(1, 2, 3, 4), NOW + 500},    // future: stored as now
                                      {v4(1, 2, 3, 5, 9999), NOW},    // wrong port
                                      {v4(10, 0, 0, 1), NOW},         // private
                                      {v4(1, 2, 3, 6), NOW - ADDR_MAX_AGE - 1},
                                      {v4(1, 2, 3, 7), NOW - ADDR_MAX_AGE}},
                                     reporter, NOW);
  // Two of the five get in. An age of exactly 30 days is still accepted and one second more is
  // refused.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0], (PeerAddressEntry{v4(1, 2, 3, 4), NOW}));
  EXPECT_EQ(book.find(v4(1, 2, 3, 7))->source, address_group(reporter));

  // A known address only has its time raised, never lowered, and is not added twice.
  book.insert_addresses({{v4(1, 2, 3, 7), NOW - 100}}, v4(9, 9, 9, 9), NOW);
  EXPECT_EQ(book.find(v4(1, 2, 3, 7))->time, NOW - 100);
  book.insert_addresses({{v4(1, 2, 3, 7), NOW - 5000}}, v4(9, 9, 9, 9), NOW);
  EXPECT_EQ(book.find(v4(1, 2, 3, 7))->time, NOW - 100);
  EXPECT_EQ(book.size(), 2u);

  // A peer's own report counts two hours older.
  auto from_peer = book.add_peer_addresses({{v4(2, 2, 3, 4), NOW + 99}}, reporter, NOW);
  ASSERT_EQ(from_peer.size(), 1u);
  // The future time is cut to now before the two hours come off. Taken off the claimed NOW + 99
  // instead, the result would be NOW - 7,101.
  EXPECT_EQ(from_peer[0].time, NOW - ADDR_PEER_REPORT_PENALTY);
  check_invariants(book);
}

TEST(AddrBook, RegtestTakesLoopbackOnAnyPort) {
  // Rule 0 lifts both limits at once, the fixed port and the ban on private addresses. The same
  // host on two ports is two entries, as the port is part of the map's key.
  AddrBook book = make_book(0);
  auto added = book.insert_addresses({{v4(127, 0, 0, 1, 1234), NOW}, {v4(127, 0, 0, 1, 5678), NOW}},
                                     v4(127, 0, 0, 1, 1), NOW);
  EXPECT_EQ(added.size(), 2u);
}

TEST(AddrBook, MappedAndPlainIpv4AreTwoEntriesOfOneGroup) {
  AddrBook book = make_book();
  book.insert_addresses({{v4(1, 2, 3, 4), NOW}, {mapped(1, 2, 3, 4), NOW}}, v4(5, 6, 7, 8), NOW);
  // The map sorts IPv4 before IPv6, so the two forms are different keys. Both carry the reporter's
  // group [4, 5, 6] as their source.
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book.find(v4(1, 2, 3, 4))->source, book.find(mapped(1, 2, 3, 4))->source);
}

TEST(AddrBook, ThirtyThirdAddressOfAGroupIsRefused) {
  for (bool ipv6 : {false, true}) {
    AddrBook book = make_book();
    std::vector<PeerAddressEntry> list;
    // The changing byte lies outside the group in both forms: the third byte for IPv4, the fifth
    // for IPv6. All 40 addresses therefore share one group, and the 8 above the quota leave room
    // for offers lost to a taken slot.
    for (std::uint8_t i = 0; i < 40; ++i)
      list.push_back({ipv6 ? v6({0x2a, 0x01, 0x04, 0xf8, i}, 1) : v4(44, 7, i, 1), NOW});
    std::size_t total = 0;
    // One reporter per address, so only the group quota binds (slots may still refuse some).
    for (std::size_t i = 0; i < list.size(); ++i)
      total += book.insert_addresses({list[i]}, v4(static_cast<std::uint8_t>(60 + i), 1, 1, 1), NOW).size();
    EXPECT_EQ(total, ADDR_MAX_PER_GROUP) << ipv6;
    check_invariants(book);
  }
}

TEST(AddrBook, OneReporterAddsAtMost512UntilSomeAreTried) {
  AddrBook book = make_book();
  SocketAddress reporter = v4(5, 6, 7, 8);
  Bytes src = address_group(reporter);
  std::vector<PeerAddressEntry> list;
  // One address per /16 keeps the group quota of 32 out of play, and the 2,048 slots this reporter
  // can reach exceed 512, so the reporter quota is what stops the count.
  for (std::uint32_t i = 0; i < 4000; ++i) list.push_back({spread(i), NOW});
  book.insert_addresses(list, reporter, NOW);
  EXPECT_EQ(new_from(book, src), ADDR_MAX_NEW_PER_SOURCE);
  std::vector<PeerAddressEntry> more;
  for (std::uint32_t i = 4000; i < 4100; ++i) more.push_back({spread(i), NOW});
  EXPECT_TRUE(book.insert_addresses(more, reporter, NOW).empty());

  // Addresses that became tried no longer count against their reporter.
  std::size_t moved = 0;
  // Walks a copy, because mark_address_good changes the book's entries during the loop. An address
  // whose tried slot is already taken is queued instead of moved, so `moved` counts the ones that
  // really became tried.
  for (const auto& [a, e] : AddrBook::Entries(book.entries())) {
    if (moved == 20) break;
    book.mark_address_good(a, NOW);
    moved += book.find(a)->tried;
  }
  ASSERT_GT(moved, 0u);
  EXPECT_FALSE(book.insert_addresses(more, reporter, NOW).empty());
  EXPECT_LE(new_from(book, src), ADDR_MAX_NEW_PER_SOURCE);
  check_invariants(book);
}

TEST(AddrBook, FloodFromOneGroupKeepsTheOtherEntries) {
  AddrBook book = make_book();
  // An honest book: addresses from many reporters in many groups.
  std::vector<SocketAddress> honest;
  for (std::uint32_t i = 0; i < 600; ++i) {
    SocketAddress a = spread(i + 10'000);
    // Gives 600 different reporter groups, so no quota limits the honest entries. Those that lose
    // a slot to an earlier one are left out of `honest`.
    SocketAddress reporter = v4(static_cast<std::uint8_t>(1 + i % 200), static_cast<std::uint8_t>(i / 200), 0, 1);
    if (!book.insert_addresses({{a, NOW}}, reporter, NOW).empty()) honest.push_back(a);
  }
  ASSERT_GT(honest.size(), 500u);
  // Every host of one /16 floods the book, each with thousands of fresh addresses.
  for (std::uint32_t host = 0; host < 50; ++host) {
    SocketAddress attacker = v4(66, 66, static_cast<std::uint8_t>(host), 1);
    std::vector<PeerAddressEntry> flood;
    // At 32 addresses per /16 the flood stays within the group quota, and its range, 11.0 to
    // 17.26, does not touch the honest one, 50.16 to 52.103. What holds it back is that all 50
    // hosts report from the one group 66.66 and share a single quota of 512.
    for (std::uint32_t i = 0; i < 1000; ++i) flood.push_back({spread(host * 1000 + i, 32), NOW});
    book.add_peer_addresses(flood, attacker, NOW);
  }
  for (const SocketAddress& a : honest) EXPECT_NE(book.find(a), nullptr) << a.to_string();
  EXPECT_LE(new_from(book, address_group(v4(66, 66, 0, 1))), ADDR_MAX_NEW_PER_SOURCE);
  check_invariants(book);
}

TEST(AddrBook, AnOccupantWithTwoFailuresHoldsItsSlotAndWithThreeIsEvicted) {
  AddrBook book = make_book();
  SocketAddress reporter = v4(5, 6, 7, 8);
  auto [first, second] = same_new_slot(book, reporter);
  ASSERT_EQ(book.insert_addresses({{first, NOW}}, reporter, NOW).size(), 1u);
  book.record_dial_attempt(first, NOW);
  book.record_dial_attempt(first, NOW);
  EXPECT_TRUE(book.insert_addresses({{second, NOW}}, reporter, NOW).empty());
  // A third failure leaves the entry in the book, as a new entry is removed at the fourth. It is
  // the next insert that pushes it out.
  book.record_dial_attempt(first, NOW);
  auto added = book.insert_addresses({{second, NOW}}, reporter, NOW);
  EXPECT_EQ(added.size(), 1u);
  EXPECT_EQ(book.find(first), nullptr);
  check_invariants(book);
}

TEST(AddrBook, StaleOccupantIsEvicted) {
  AddrBook book = make_book();
  SocketAddress reporter = v4(5, 6, 7, 8);
  auto [first, second] = same_new_slot(book, reporter);
  // Stored at exactly the oldest age still accepted, so one second later it is too old to hold the
  // slot, although it has no failed dials.
  book.insert_addresses({{first, NOW - ADDR_MAX_AGE}}, reporter, NOW);
  EXPECT_EQ(book.insert_addresses({{second, NOW + 1}}, reporter, NOW + 1).size(), 1u);
  EXPECT_EQ(book.find(first), nullptr);
}

TEST(AddrBook, DialAttemptsRemoveAfterTheLimit) {
  AddrBook book = make_book();
  SocketAddress fresh = v4(1, 2, 3, 4), tried = v4(2, 3, 4, 5);
  book.insert_addresses({{fresh, NOW}}, v4(5, 6, 7, 8), NOW);
  // An address the book has not heard of goes straight into the tried table when its slot there is
  // free.
  book.mark_address_good(tried, NOW);
  ASSERT_TRUE(book.find(tried)->tried);
  // A new entry survives three failed dials and goes at the fourth; a tried one survives ten and
  // goes at the eleventh. The success in between sets the count back to 0, so the second run needs
  // the full eleven again.
  for (int i = 1; i <= 3; ++i) book.record_dial_attempt(fresh, NOW);
  EXPECT_EQ(book.find(fresh)->attempts, 3);
  book.record_dial_attempt(fresh, NOW);
  EXPECT_EQ(book.find(fresh), nullptr);
  for (int i = 1; i <= 10; ++i) book.record_dial_attempt(tried, NOW);
  ASSERT_NE(book.find(tried), nullptr);
  book.mark_address_good(tried, NOW);
  EXPECT_EQ(book.find(tried)->attempts, 0);
  for (int i = 1; i <= 11; ++i) book.record_dial_attempt(tried, NOW);
  EXPECT_EQ(book.find(tried), nullptr);
  check_invariants(book);
}

TEST(AddrBook, DialPickWaitsByAttempts) {
  AddrBook book = make_book();
  SocketAddress a = v4(1, 2, 3, 4);
  book.insert_addresses({{a, NOW}}, v4(5, 6, 7, 8), NOW);
  // An empty tried table: the new list whatever the bit says.
  EXPECT_EQ(book.pick_dial_address({}, {}, NOW, 0, false), a);
  EXPECT_EQ(book.pick_dial_address({}, {}, NOW, 1, false), a);
  book.record_dial_attempt(a, NOW);
  EXPECT_EQ(book.pick_dial_address({}, {}, NOW + 599, 0, false), std::nullopt);
  EXPECT_EQ(book.pick_dial_address({}, {}, NOW + 600, 0, false), a);
  book.record_dial_attempt(a, NOW + 600);
  // After the second attempt the wait is 1,200 s counted from that attempt: NOW + 600 + 1,200 =
  // NOW + 1,800. The first wait was 600 s.
  EXPECT_EQ(book.pick_dial_address({}, {}, NOW + 1799, 0, false), std::nullopt);
  EXPECT_EQ(book.pick_dial_address({}, {}, NOW + 1800, 0, false), a);
  // Exclusions by address and by group.
  EXPECT_EQ(book.pick_dial_address({a}, {}, NOW + 1800, 0, false), std::nullopt);
  EXPECT_EQ(book.pick_dial_address({}, {address_group(a)}, NOW + 1800, 0, false), std::nullopt);
}

TEST(AddrBook, DialPickChoosesTableByLowBitAndIndexByTheRest) {
  AddrBook book = make_book();
  SocketAddress n1 = v4(1, 2, 3, 4), n2 = v4(3, 2, 3, 4), t = v4(2, 3, 4, 5);
  book.insert_addresses({{n1, NOW}, {n2, NOW}}, v4(5, 6, 7, 8), NOW);
  book.mark_address_good(t, NOW);
  // An even value picks the tried table and an odd one the new table. The remaining bits are the
  // index in address order: 1 >> 1 = 0 gives n1, 3 >> 1 = 1 gives n2.
  EXPECT_EQ(book.pick_dial_address({}, {}, NOW, 0, false), t);
  EXPECT_EQ(book.pick_dial_address({}, {}, NOW, 1, false), n1);
  EXPECT_EQ(book.pick_dial_address({}, {}, NOW, 3, false), n2);
  // Plain IPv6 only when it is usable.
  AddrBook six = make_book();
  SocketAddress v = v6({0x2a, 0x01}, 1);
  six.insert_addresses({{v, NOW}}, v4(5, 6, 7, 8), NOW);
  EXPECT_EQ(six.pick_dial_address({}, {}, NOW, 0, false), std::nullopt);
  EXPECT_EQ(six.pick_dial_address({}, {}, NOW, 0, true), v);
}

TEST(AddrBook, FeelerWaitsTenMinutesEvenWithoutAttempts) {
  AddrBook book = make_book();
  SocketAddress a = v4(1, 2, 3, 4);
  book.insert_addresses({{a, NOW}}, v4(5, 6, 7, 8), NOW);
  // Never tried: last_try 0 is long ago.
  EXPECT_EQ(book.pick_feeler_address({}, NOW, 0, false), a);
  book.record_dial_attempt(a, NOW);
  EXPECT_EQ(book.pick_feeler_address({}, NOW + 599, 0, false), std::nullopt);
  EXPECT_EQ(book.pick_feeler_address({}, NOW + 600, 0, false), a);
  // Tried entries are no feeler candidates.
  AddrBook tried = make_book();
  // Marked 5,000 s back, so the ten-minute wait can't be what keeps it from being picked.
  tried.mark_address_good(a, NOW - 5000);
  EXPECT_EQ(tried.pick_feeler_address({}, NOW, 0, false), std::nullopt);
}

// Two addresses with the same tried slot.
std::pair<SocketAddress, SocketAddress> same_tried_slot(const AddrBook& book) {
  std::map<AddrSlot, SocketAddress> seen;
  // Ends for the same reason as the new-table search: there are 64 buckets of 64 tried positions,
  // so two of the first 4,097 addresses must share one.
  for (std::uint32_t i = 0;; ++i) {
    SocketAddress a = spread(i);
    auto [it, fresh] = seen.emplace(book.tried_slot(a), a);
    if (!fresh) return {it->second, a};
  }
}

TEST(AddrBook, TriedCollisionIsQueuedTestedAndResolved) {
  AddrBook book = make_book();
  auto [holder, newcomer] = same_tried_slot(book);
  // The holder's last connection is far enough back that it does not protect the slot; the next
  // test shows a holder that is protected.
  book.mark_address_good(holder, NOW - 20'000);
  book.insert_addresses({{newcomer, NOW}}, v4(5, 6, 7, 8), NOW);
  book.mark_address_good(newcomer, NOW);
  EXPECT_FALSE(book.find(newcomer)->tried);
  ASSERT_EQ(book.collisions().count(newcomer), 1u);
  // The feeler tests the holder first.
  EXPECT_EQ(book.pick_feeler_address({}, NOW, 0, false), holder);

  // Not yet: the holder was not tested and the newcomer has not waited 2,400 s.
  book.resolve_tried_collisions(NOW + 2'399);
  EXPECT_EQ(book.collisions().count(newcomer), 1u);
  book.resolve_tried_collisions(NOW + 2'400);
  EXPECT_TRUE(book.find(newcomer)->tried);
  EXPECT_TRUE(book.collisions().empty());
  // The holder goes back to the new table if its slot there allows.
  if (const AddrEntry* h = book.find(holder)) {
    EXPECT_FALSE(h->tried);
  }
  check_invariants(book);
}

TEST(AddrBook, RecentlyConnectedHolderKeepsTriedSlot) {
  AddrBook book = make_book();
  auto [holder, newcomer] = same_tried_slot(book);
  book.mark_address_good(holder, NOW - 100);
  book.insert_addresses({{newcomer, NOW}}, v4(5, 6, 7, 8), NOW);
  book.mark_address_good(newcomer, NOW);
  // The holder's last connection is then 10,100 s old and still wins. The newcomer leaves the
  // queue but stays in the new table, so nothing is lost by the refusal.
  book.resolve_tried_collisions(NOW + 10'000);
  EXPECT_TRUE(book.collisions().empty());
  EXPECT_TRUE(book.find(holder)->tried);
  EXPECT_FALSE(book.find(newcomer)->tried);
}

TEST(AddrBook, HolderTestedAfterQueueingIsReplacedAMinuteLater) {
  AddrBook book = make_book();
  auto [holder, newcomer] = same_tried_slot(book);
  book.mark_address_good(holder, NOW - 20'000);
  book.insert_addresses({{newcomer, NOW}}, v4(5, 6, 7, 8), NOW);
  book.mark_address_good(newcomer, NOW);
  book.record_dial_attempt(holder, NOW + 10);  // a feeler that did not get through
  // The failed test at NOW + 10 starts a 60 s wait, so NOW + 69 is too early and NOW + 70 is
  // enough, long before the 2,400 s that an untested holder gets.
  book.resolve_tried_collisions(NOW + 69);
  EXPECT_FALSE(book.find(newcomer)->tried);
  book.resolve_tried_collisions(NOW + 70);
  EXPECT_TRUE(book.find(newcomer)->tried);
}

TEST(AddrBook, CollisionQueueHoldsSixteen) {
  AddrBook book = make_book();
  // Fill tried slots, then make good newcomers that all collide.
  std::map<AddrSlot, SocketAddress> holders;
  std::vector<SocketAddress> colliders;
  for (std::uint32_t i = 0; colliders.size() < 20; ++i) {
    SocketAddress a = spread(i);
    AddrSlot t = book.tried_slot(a);
    // The first address to reach a tried slot becomes its holder, and later ones for that slot are
    // kept aside without entering the book. Marking them good only after the loop makes all 20
    // meet a taken slot, 4 more than the queue holds.
    if (!holders.count(t)) {
      holders.emplace(t, a);
      book.mark_address_good(a, NOW - 20'000);
    } else if (book.find(a) == nullptr) {
      colliders.push_back(a);
    }
  }
  for (const auto& c : colliders) book.mark_address_good(c, NOW);
  EXPECT_EQ(book.collisions().size(), ADDR_MAX_COLLISIONS);
  check_invariants(book);
}

TEST(AddrBook, SampleRoundsTimesAndKeepsTheWeek) {
  AddrBook book = make_book();
  const std::uint64_t base = 10'800 * 166'000;  // a multiple of 3 hours
  SocketAddress a = v4(1, 2, 3, 4), b = v4(2, 2, 3, 4), c = v4(3, 2, 3, 4);
  book.insert_addresses({{a, base + 10'799}}, v4(5, 6, 7, 8), base + 10'799);
  auto one = book.sample_addresses(1000, base + 10'799, 12345);
  ASSERT_EQ(one.size(), 1u);
  // The time is rounded down to a multiple of 10,800 s, so base + 10,799 is given out as base.
  EXPECT_EQ(one[0], (PeerAddressEntry{a, base}));
  EXPECT_TRUE(make_book().sample_addresses(1000, NOW, 1).empty());

  std::uint64_t now = base + 10'799 + ADDR_SAMPLE_MAX_AGE;
  book.insert_addresses({{b, now}, {c, now}}, v4(5, 6, 7, 8), now);
  // `a` is exactly seven days old here and still counts; one second later it does not. The age is
  // taken from the stored time, because the rounded one would already be 10,799 s over the limit.
  EXPECT_EQ(book.sample_addresses(1000, now, 7).size(), 3u);
  EXPECT_EQ(book.sample_addresses(1000, now + 1, 7).size(), 2u);
  EXPECT_EQ(book.sample_addresses(2, now, 7).size(), 2u);
}

TEST(AddrBook, SampleShuffleIsTheXorshiftDraw) {
  AddrBook book = make_book();
  std::vector<PeerAddressEntry> list;
  for (std::uint32_t i = 0; i < 5; ++i) list.push_back({spread(i), NOW});
  for (std::size_t i = 0; i < list.size(); ++i)
    book.insert_addresses({list[i]}, v4(static_cast<std::uint8_t>(60 + i), 1, 1, 1), NOW);
  ASSERT_EQ(book.size(), 5u);
  std::vector<SocketAddress> expected;
  for (const auto& [a, e] : book.entries()) expected.push_back(a);
  // Setting the low bit keeps the state from being zero, where xorshift would stay forever; 42
  // becomes 43. The swaps run from the last place down to the second, starting from address order,
  // so the order of inserting does not matter.
  std::uint64_t s = 42 | 1;
  for (std::size_t k = expected.size(); k >= 2; --k) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    std::swap(expected[k - 1], expected[s % k]);
  }
  auto got = book.sample_addresses(1000, NOW, 42);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].address, expected[i]);
}

TEST(AddrBook, UpkeepDropsEntriesOlderThanThirtyDays) {
  AddrBook book = make_book();
  book.insert_addresses({{v4(1, 2, 3, 4), NOW}, {v4(2, 2, 3, 4), NOW - 100}}, v4(5, 6, 7, 8), NOW);
  // The first entry is exactly 30 days old and stays, while the second is 100 s older and goes.
  book.upkeep(NOW + ADDR_MAX_AGE);
  EXPECT_EQ(book.size(), 1u);
  // Without this refresh the entry would be 30 days and 2 s old at the next upkeep and be dropped.
  book.refresh_connected(v4(1, 2, 3, 4), NOW + ADDR_MAX_AGE);
  book.upkeep(NOW + ADDR_MAX_AGE + 2);
  EXPECT_EQ(book.size(), 1u);
  EXPECT_EQ(book.find(v4(1, 2, 3, 4))->last_success, NOW + ADDR_MAX_AGE);
  check_invariants(book);
}

}  // namespace
}  // namespace qmar
