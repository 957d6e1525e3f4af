/*
 * Runs the seed-server side of a session as plain function calls: the opening of an outbound
 * session, the work done before each later message, the answers a seed server gives, and the
 * dial-back that tests a port. What a session has asked or answered lives in its
 * SeedSessionFields, while the daily note, the pending visits and the reachability record belong
 * to the node and outlast a session. Incoming messages come from a reader callback and outgoing
 * ones are taken from the peer's send queue. Time moves only when a test moves the clock.
 */
#include "node/net/seed_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "node/net/tests/net_fixture.h"
#include "node/netstats/stats_counter.h"
#include "platform/socket.h"
#include "wire/frame.h"

namespace qmar {
namespace {

namespace fs = std::filesystem;

// Midday of day 20,000 since the epoch: an hour later is still the same day, and 43,200 seconds
// later is exactly the next midnight UTC.
constexpr std::uint64_t NOON = 20'000ull * 86'400 + 43'200;

// Every draw differs, so each day's note id does too.
OsStatus fixed_random(std::uint8_t* out, std::size_t size) {
  // The counter is shared by the whole process, so the bytes depend on how many draws came before.
  // Tests may compare two ids with each other but not with a fixed value.
  static std::uint8_t draws = 0;
  ++draws;
  // The first draw gives 0x52, 0x55, 0x58 and so on; the cast wraps past 255.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(0x51 + 3 * i + draws);
  return {};
}

// A regtest node with peer records without connections, on a clock the test moves; what a
// session sends stays in the peer's queue, where the test reads it back.
struct SeedRig {
  ManualClock clock{NOON};
  std::shared_ptr<Node> node;
  fs::path folder;
  SeedRig() {
    StaticKeypair key = derive_static_keypair(X25519Secret{7});
    NodeOptions options;
    options.clock = &clock;
    options.random = fixed_random;
    node = new_node(genesis_chain(), key, options).value();
    // The process id and test name keep tests that run at the same time out of each other's
    // folder. The name comes from the running test, so a rig can only be built inside one.
    folder = fs::temp_directory_path() / ("seed-session-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
  }
  ~SeedRig() { fs::remove_all(folder); }
  // The record is not added to the node's peer map; the functions under test get the peer passed
  // in. The defaults describe an ordinary node on protocol 31.
  std::shared_ptr<Peer> peer(bool inbound, SocketAddress address = SocketAddress::ipv4({10, 1, 0, 1}, 29333),
                             bool client = false, std::uint32_t protocol = 31) {
    PeerInit init;
    init.address = address;
    init.inbound = inbound;
    init.client = client;
    init.protocol = protocol;
    return std::make_shared<Peer>(std::move(init));
  }
  // Lists the address as a seed server's. Call it before the opening, which decides there whether
  // the peer is one.
  void seed(const SocketAddress& address) {
    MutexLock lock(node->seed_mutex);
    node->seed_addresses.insert(address);
  }
  // Makes the node a counting seed server. The node owns the counter and the returned reference
  // points into it. The lookup places each address in "us", which the day's record shows as "US".
  netstats::StatsCounter& counting() {
    auto opened = netstats::open_stats_counter(folder.string(), [](const IpAddress&) { return std::string("us"); },
                                               clock.unix_seconds());
    node->install_stats_counter(std::move(opened.value().counter));
    return *node->stats_counter();
  }
  std::uint64_t now() const { return clock.unix_seconds(); }
  void later(std::uint64_t seconds) { clock.set_unix_seconds(clock.unix_seconds() + seconds); }
};

// Everything queued on the peer so far, decoded.
std::vector<Message> sent(Peer& peer) {
  // Popping empties the queue, so each call returns only what was queued since the last one. The
  // tests rely on this when they expect an empty result after an earlier read.
  std::vector<Message> out;
  while (peer.send_queue.queued_frames() > 0) {
    Bytes frame = *peer.send_queue.next();
    ByteArray<FrameHeader::SIZE> head{};
    std::copy(frame.begin(), frame.begin() + FrameHeader::SIZE, head.begin());
    const FrameHeader header = FrameHeader::decode(head);
    out.push_back(decode_message(header.type_code, ByteSpan(frame).subspan(FrameHeader::SIZE), 31).value());
  }
  return out;
}

// Reduces messages to their kinds, so that one comparison checks both what was sent and in which
// order.
std::vector<MessageKind> kinds(const std::vector<Message>& messages) {
  std::vector<MessageKind> out;
  for (const Message& m : messages) out.push_back(m.kind());
  return out;
}

// For paths that must not wait for the peer. A read fails the test, and the closed error then lets
// the session end instead of reading on.
ReadMessage no_reads() {
  return []() -> Result<Message, FrameError> {
    ADD_FAILURE() << "nothing should be read";
    return Err{FrameError::closed()};
  };
}

// Reads from a script; the end of it is a closed connection.
struct Script {
  std::deque<Message> messages;
  std::size_t reads = 0;
  // The reader keeps a pointer to this script, so the script must outlive the session call that
  // uses it.
  ReadMessage reader() {
    return [this]() -> Result<Message, FrameError> {
      ++reads;
      if (messages.empty()) return Err{FrameError::closed()};
      Message m = std::move(messages.front());
      messages.pop_front();
      return m;
    };
  }
};

// A pong only counts with the nonce of the ping it answers, so the tests have to take it from the
// sent messages. If there is no ping, the test fails and 0 is returned.
std::uint64_t ping_nonce(const std::vector<Message>& messages) {
  for (const Message& m : messages)
    if (const auto* p = m.get_if<msg::Ping>()) return p->nonce;
  ADD_FAILURE() << "no ping";
  return 0;
}

// ---- the opening ----

TEST(SeedSession, AnOutboundSessionToANodeAsksForAddressesThenAdvertisesItsPort) {
  // The peer's address is not listed as a seed server's, so the session takes the ordinary path:
  // the port is advertised straight away and no note is sent.
  SeedRig rig;
  set_listen_port(*rig.node, true, 18444);
  auto peer = rig.peer(false);
  SeedSessionFields seed;
  AddressExchange exchange;
  ASSERT_EQ(open_outbound_node_session(*rig.node, *peer, seed, exchange, no_reads()).value(), SessionStep::Continue);
  EXPECT_FALSE(seed.seed_peer);
  EXPECT_TRUE(exchange.asked);
  EXPECT_EQ(kinds(sent(*peer)), (std::vector{MessageKind::GetAddresses, MessageKind::ListenPort}));
  MutexLock lock(rig.node->addr_book_mutex);
  EXPECT_EQ(rig.node->addr_book.size(), 1u);  // the good address
}

TEST(SeedSession, ASeedServerGetsTheNoteAndAReachabilityRequestInsteadOfThePort) {
  SeedRig rig;
  set_listen_port(*rig.node, true, 18444);
  auto peer = rig.peer(false);
  rig.seed(peer->address);
  SeedSessionFields seed;
  AddressExchange exchange;
  ASSERT_EQ(open_outbound_node_session(*rig.node, *peer, seed, exchange, no_reads()).value(), SessionStep::Continue);
  EXPECT_TRUE(seed.seed_peer);
  auto out = sent(*peer);
  // The order matters to the checks below, which pick messages by position. ListenPort is absent
  // because the port is first to be tested from outside.
  ASSERT_EQ(kinds(out), (std::vector{MessageKind::StatsNote, MessageKind::GetAddresses, MessageKind::CheckReachability}));
  EXPECT_EQ(out[0].get_if<msg::StatsNote>()->release, Bytes({'0', '.', '2', '.', '4'}));
  EXPECT_EQ(out[2].get_if<msg::CheckReachability>()->port, 18444);
  EXPECT_TRUE(seed.reachability_pending);
  // This time starts both the wait for the answer and the spacing to the next request.
  EXPECT_EQ(seed.reachability_asked_at, rig.now());
  // Sent without waiting for an answer: recorded at once.
  EXPECT_FALSE(rig.node->daily_note.note_pending_today(rig.now()));
  // A second session to the same seed server the same day sends no note.
  auto again = rig.peer(false);
  SeedSessionFields seed2;
  AddressExchange exchange2;
  ASSERT_TRUE(open_outbound_node_session(*rig.node, *again, seed2, exchange2, no_reads()).ok());
  // The note is recorded on the node and so is not repeated, while the reachability request goes
  // out again in the new session.
  EXPECT_EQ(kinds(sent(*again)), (std::vector{MessageKind::GetAddresses, MessageKind::CheckReachability}));
}

TEST(SeedSession, AnOlderOrUnlistedPeerIsNoSeedServerAndANodeWithoutAPortSaysNothingOfIt) {
  SeedRig rig;
  // Protocol 30 is the only thing wrong here: the address is listed as a seed server's, and the
  // peer is still treated as an ordinary node.
  auto old_peer = rig.peer(false, SocketAddress::ipv4({10, 1, 0, 1}, 29333), false, 30);
  rig.seed(old_peer->address);
  SeedSessionFields seed;
  AddressExchange exchange;
  ASSERT_TRUE(open_outbound_node_session(*rig.node, *old_peer, seed, exchange, no_reads()).ok());
  EXPECT_FALSE(seed.seed_peer);
  // listen_port 0: neither ListenPort nor CheckReachability.
  EXPECT_EQ(kinds(sent(*old_peer)), (std::vector{MessageKind::GetAddresses}));
}

TEST(SeedSession, AFeelerEndsAfterTheGoodAddressAndAFeelerThatIsAlsoANoteVisitEndsAsAVisit) {
  SeedRig rig;
  auto feeler = rig.peer(false);
  {
    MutexLock lock(rig.node->dial_mutex);
    // Feelers are known by address alone, with the time they were noted; the opening looks the
    // peer up here.
    rig.node->feelers[feeler->address] = rig.now();
  }
  SeedSessionFields seed;
  AddressExchange exchange;
  EXPECT_EQ(open_outbound_node_session(*rig.node, *feeler, seed, exchange, no_reads()).value(), SessionStep::End);
  // The session ends before anything is queued, so not even GetAddresses goes out.
  EXPECT_TRUE(sent(*feeler).empty());

  auto both = rig.peer(false, SocketAddress::ipv4({10, 2, 0, 1}, 29333));
  rig.seed(both->address);
  {
    MutexLock lock(rig.node->dial_mutex);
    rig.node->feelers[both->address] = rig.now();
    // With the address in both maps, the note visit has to win: ending as a feeler would skip the
    // note.
    rig.node->note_visits[both->address] = rig.now();
  }
  Script script;
  // The pong is matched by its nonce, which the test learns from the queue as it reads.
  bool answered = false;
  // Works because the ping is queued before the first read. A second read would report a closed
  // connection and turn the expected End into an error.
  ReadMessage reader = [&]() -> Result<Message, FrameError> {
    if (answered) return Err{FrameError::closed()};
    answered = true;
    return Message(msg::Pong{ping_nonce(sent(*both))});
  };
  EXPECT_EQ(open_outbound_node_session(*rig.node, *both, seed, exchange, reader).value(), SessionStep::End);
  MutexLock lock(rig.node->dial_mutex);
  EXPECT_FALSE(rig.node->note_visits.contains(both->address));
  EXPECT_TRUE(rig.node->feelers.contains(both->address));  // left to expire
}

TEST(SeedSession, ANoteVisitSendsTheNoteAndRecordsItOnlyWhenThePongComes) {
  SeedRig rig;
  auto peer = rig.peer(false);
  rig.seed(peer->address);
  {
    MutexLock lock(rig.node->dial_mutex);
    rig.node->note_visits[peer->address] = rig.now();
  }
  // 64 messages of other kinds and no pong: not recorded, the note stays pending.
  std::size_t reads = 0;
  // Answers each read with a Ping, a valid message that is never the awaited pong, so only the
  // limit on reads can end the visit.
  ReadMessage silent = [&]() -> Result<Message, FrameError> {
    ++reads;
    return Message(msg::Ping{reads});
  };
  SeedSessionFields seed;
  AddressExchange exchange;
  // Running out of reads is a normal end and not an error.
  EXPECT_EQ(open_outbound_node_session(*rig.node, *peer, seed, exchange, silent).value(), SessionStep::End);
  EXPECT_EQ(reads, NOTE_VISIT_READS);
  // A visit sends the note and a ping to confirm it, but asks for no addresses, as the exchange
  // confirms below.
  EXPECT_EQ(kinds(sent(*peer)), (std::vector{MessageKind::StatsNote, MessageKind::Ping}));
  EXPECT_TRUE(rig.node->daily_note.note_pending_today(rig.now()));
  EXPECT_FALSE(exchange.asked);

  // The next visit: a wrong nonce first, then the right one.
  {
    MutexLock lock(rig.node->dial_mutex);
    // Entered again, because the opening takes the entry out when it handles a visit.
    rig.node->note_visits[peer->address] = rig.now();
  }
  int step = 0;
  ReadMessage answering = [&]() -> Result<Message, FrameError> {
    ++step;
    // A pong with a foreign nonce is passed over and reading goes on. The first visit's ping was
    // already drained, so the nonce read in step 2 belongs to this visit.
    if (step == 1) return Message(msg::Pong{12345});
    if (step == 2) return Message(msg::Pong{ping_nonce(sent(*peer))});
    return Err{FrameError::closed()};
  };
  SeedSessionFields seed2;
  EXPECT_EQ(open_outbound_node_session(*rig.node, *peer, seed2, exchange, answering).value(), SessionStep::End);
  // The visit stops at the matching pong; a third read would have returned an error.
  EXPECT_EQ(step, 2);
  EXPECT_FALSE(rig.node->daily_note.note_pending_today(rig.now()));
}

// The pong settles the note, but an open reachability request keeps the visit reading until its
// result arrives. Three reads are expected: the pong, an unrelated message and the result.
TEST(SeedSession, ANoteVisitWithAPortWaitsForTheReachabilityAnswerAfterThePong) {
  SeedRig rig;
  set_listen_port(*rig.node, true, 18444);
  auto peer = rig.peer(false);
  rig.seed(peer->address);
  {
    MutexLock lock(rig.node->dial_mutex);
    rig.node->note_visits[peer->address] = rig.now();
  }
  int step = 0;
  std::uint64_t nonce = 0;
  ReadMessage reader = [&]() -> Result<Message, FrameError> {
    ++step;
    if (step == 1) {
      auto out = sent(*peer);
      // The request is queued ahead of the ping, so it is already on its way when the pong comes
      // back.
      EXPECT_EQ(kinds(out), (std::vector{MessageKind::StatsNote, MessageKind::CheckReachability, MessageKind::Ping}));
      nonce = ping_nonce(out);
      return Message(msg::Pong{nonce});
    }
    if (step == 2) return Message(msg::TipNotice{});  // dropped; the answer is still awaited
    if (step == 3) return Message(msg::ReachabilityResult{true});
    return Err{FrameError::closed()};
  };
  SeedSessionFields seed;
  AddressExchange exchange;
  EXPECT_EQ(open_outbound_node_session(*rig.node, *peer, seed, exchange, reader).value(), SessionStep::End);
  EXPECT_EQ(step, 3);
  MutexLock lock(rig.node->reachability_mutex);
  // Entry 0 is the IPv4 one, matching the peer's address; a positive result sets its state to 1.
  EXPECT_EQ(rig.node->reachability.family[0].state, 1);
}

TEST(SeedSession, AReadErrorDuringANoteVisitEndsTheSessionWithIt) {
  SeedRig rig;
  auto peer = rig.peer(false);
  rig.seed(peer->address);
  {
    MutexLock lock(rig.node->dial_mutex);
    rig.node->note_visits[peer->address] = rig.now();
  }
  // An empty script, so the very first read finds the connection closed. The error is handed to
  // the caller unchanged, and the unconfirmed note stays pending for another visit.
  Script script;
  SeedSessionFields seed;
  AddressExchange exchange;
  auto result = open_outbound_node_session(*rig.node, *peer, seed, exchange, script.reader());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), FrameError::Kind::Closed);
  EXPECT_TRUE(rig.node->daily_note.note_pending_today(rig.now()));
}

// ---- during a seed-server session ----

TEST(SeedSession, AnUnansweredRequestTimesOutAfterFourteenSecondsAndThePortIsAdvertised) {
  SeedRig rig;
  set_listen_port(*rig.node, true, 18444);
  auto peer = rig.peer(false);
  SeedSessionFields seed;
  // Sets by hand the state an opening leaves behind after it sent a request, so the timing can be
  // tested alone.
  seed.seed_peer = true;
  seed.reachability_pending = true;
  seed.reachability_port = 18444;
  seed.reachability_asked_at = rig.now();
  // Marks today's note as sent; otherwise it would show up among the messages checked below.
  rig.node->daily_note.mark_note_sent(peer->address, rig.now());
  // At exactly 14 seconds the request is still open; it expires at 15.
  rig.later(14);
  ASSERT_TRUE(before_seed_peer_message(*rig.node, *peer, seed).ok());
  EXPECT_TRUE(seed.reachability_pending);
  EXPECT_TRUE(sent(*peer).empty());
  rig.later(1);
  ASSERT_TRUE(before_seed_peer_message(*rig.node, *peer, seed).ok());
  EXPECT_FALSE(seed.reachability_pending);
  // Without an answer the port is advertised anyway, so a silent seed server does not keep it from
  // being announced.
  EXPECT_EQ(kinds(sent(*peer)), (std::vector{MessageKind::ListenPort}));
  // The next request only more than 599 s after the last one.
  rig.later(584);
  ASSERT_TRUE(before_seed_peer_message(*rig.node, *peer, seed).ok());
  EXPECT_TRUE(sent(*peer).empty());
  rig.later(1);
  ASSERT_TRUE(before_seed_peer_message(*rig.node, *peer, seed).ok());
  EXPECT_EQ(kinds(sent(*peer)), (std::vector{MessageKind::CheckReachability}));
}

TEST(SeedSession, AnOpeningWithoutARequestRunsTheTestAtTheFirstFrame) {
  SeedRig rig;
  set_listen_port(*rig.node, true, 18444);
  auto peer = rig.peer(false);
  rig.seed(peer->address);
  // A recent success: the opening does not ask.
  record_reachability(*rig.node, false, true, rig.now() - 10);
  SeedSessionFields seed;
  AddressExchange exchange;
  ASSERT_TRUE(open_outbound_node_session(*rig.node, *peer, seed, exchange, no_reads()).ok());
  // With a recent success on record there is nothing to test, so the port is advertised at once,
  // as to an ordinary node.
  EXPECT_EQ(kinds(sent(*peer)), (std::vector{MessageKind::StatsNote, MessageKind::GetAddresses, MessageKind::ListenPort}));
  // Zero stands for never asked in this session, so the 600-second spacing does not hold back the
  // first request.
  EXPECT_EQ(seed.reachability_asked_at, 0u);
  // An hour later the record is old; the first frame asks, not 600 s later.
  rig.later(3'600);
  rig.node->daily_note.mark_note_sent(peer->address, rig.now());
  ASSERT_TRUE(before_seed_peer_message(*rig.node, *peer, seed).ok());
  EXPECT_EQ(kinds(sent(*peer)), (std::vector{MessageKind::CheckReachability}));
}

// The rig starts at noon and has no listening port, so only notes can appear in the queue.
TEST(SeedSession, ASessionOpenAcrossMidnightSendsTheNewDaysNoteWithItsFirstMessage) {
  SeedRig rig;
  auto peer = rig.peer(false);
  rig.seed(peer->address);
  SeedSessionFields seed;
  AddressExchange exchange;
  ASSERT_TRUE(open_outbound_node_session(*rig.node, *peer, seed, exchange, no_reads()).ok());
  auto first = sent(*peer);
  ASSERT_EQ(first[0].kind(), MessageKind::StatsNote);
  // At 13:00 it is still the same day and nothing is due. The next step of twelve hours leads to
  // 01:00 of the following day.
  rig.later(3'600);
  ASSERT_TRUE(before_seed_peer_message(*rig.node, *peer, seed).ok());
  EXPECT_TRUE(sent(*peer).empty());
  rig.later(43'200);  // past midnight UTC
  ASSERT_TRUE(before_seed_peer_message(*rig.node, *peer, seed).ok());
  auto next = sent(*peer);
  ASSERT_EQ(kinds(next), (std::vector{MessageKind::StatsNote}));
  // The id is drawn anew for the new day, so the two notes cannot be matched by it.
  EXPECT_NE(next[0].get_if<msg::StatsNote>()->daily_id, first[0].get_if<msg::StatsNote>()->daily_id);
  // The note is recorded when it is sent, so the next message of the same day brings no second
  // one.
  ASSERT_TRUE(before_seed_peer_message(*rig.node, *peer, seed).ok());
  EXPECT_TRUE(sent(*peer).empty());
}

TEST(SeedSession, AReachabilityResultCountsOnlyWhilePendingAndForTheSamePort) {
  SeedRig rig;
  set_listen_port(*rig.node, true, 18444);
  auto peer = rig.peer(false);
  SeedSessionFields seed;
  // Nobody asked, so even a positive result must leave the record at its default; a peer cannot
  // set it by sending results unprompted.
  ASSERT_TRUE(take_reachability_result(*rig.node, *peer, seed, {true}).ok());
  {
    MutexLock lock(rig.node->reachability_mutex);
    EXPECT_EQ(rig.node->reachability.family[0], ReachabilityEntry{});
  }
  EXPECT_TRUE(sent(*peer).empty());

  seed.reachability_pending = true;
  seed.reachability_port = 18444;
  // The answer to an open request for the current port closes the request and releases the
  // advertisement that was held back for it.
  ASSERT_TRUE(take_reachability_result(*rig.node, *peer, seed, {true}).ok());
  EXPECT_FALSE(seed.reachability_pending);
  auto out = sent(*peer);
  ASSERT_EQ(kinds(out), (std::vector{MessageKind::ListenPort}));
  EXPECT_EQ(out[0].get_if<msg::ListenPort>()->port, 18444);

  // The advertised port changed meanwhile: nothing recorded, nothing sent.
  seed.reachability_pending = true;
  // The request was for 18445 while the node advertises 18444. The result still closes the
  // request, but a failure on the old port must not count against the new one.
  seed.reachability_port = 18445;
  ASSERT_TRUE(take_reachability_result(*rig.node, *peer, seed, {false}).ok());
  EXPECT_FALSE(seed.reachability_pending);
  EXPECT_TRUE(sent(*peer).empty());
  MutexLock lock(rig.node->reachability_mutex);
  EXPECT_EQ(rig.node->reachability.family[0].failures, 0);
}

TEST(SeedSession, ReachabilityRequestsFollowTheRecordsFailures) {
  SeedRig rig;
  const SocketAddress v4 = SocketAddress::ipv4({10, 1, 0, 1}, 29333);
  const std::uint64_t t = rig.now();
  // Port 0 means there is nothing to test, whatever the record says.
  EXPECT_FALSE(should_request_reachability(*rig.node, v4, 0, t));
  EXPECT_TRUE(should_request_reachability(*rig.node, v4, 18444, t));
  // One failure holds the next request back for 600 seconds and a second in a row for 3,600. With
  // failures at t and t + 600, requests are due again at t + 600 and t + 4,200. The first flag
  // selects the IPv4 entry, the second is the outcome.
  record_reachability(*rig.node, false, false, t);
  EXPECT_FALSE(should_request_reachability(*rig.node, v4, 18444, t + 599));
  EXPECT_TRUE(should_request_reachability(*rig.node, v4, 18444, t + 600));
  record_reachability(*rig.node, false, false, t + 600);
  EXPECT_FALSE(should_request_reachability(*rig.node, v4, 18444, t + 600 + 3'599));
  EXPECT_TRUE(should_request_reachability(*rig.node, v4, 18444, t + 600 + 3'600));
  // The IPv6 entry is its own.
  ByteArray<16> ip{0x20, 0x01, 0x0d, 0xb8};
  // At t + 601 IPv4 is still waiting after its second failure, yet IPv6 may ask at once.
  EXPECT_TRUE(should_request_reachability(*rig.node, SocketAddress::ipv6(ip, 29333), 18445, t + 601));
}

// ---- on a seed server ----

TEST(SeedSession, NotesAreCountedOncePerSessionAndDayFromInboundNodesOnly) {
  SeedRig rig;
  netstats::StatsCounter& counter = rig.counting();
  auto inbound = rig.peer(true);
  SeedSessionFields seed;
  const msg::StatsNote note{ByteArray<16>{1, 2, 3}, Bytes{'0', '.', '2', '.', '4'}};
  take_stats_note(*rig.node, *inbound, seed, note);
  // A different id in the same session and day changes nothing: the count stays at 1 and the
  // session keeps the first id. Otherwise one connection could raise the count by making up ids.
  take_stats_note(*rig.node, *inbound, seed, msg::StatsNote{ByteArray<16>{4}, note.release});
  EXPECT_EQ(counter.current_day().note_count, 1u);
  EXPECT_EQ(seed.note_seen_id, note.daily_id);
  EXPECT_TRUE(counter.current_day().countries.contains("US"));
  // Exactly midnight, which already belongs to the new day. The counter starts a fresh day, and
  // the same session may be counted once more.
  rig.later(43'200);
  take_stats_note(*rig.node, *inbound, seed, note);
  EXPECT_EQ(counter.current_day().note_count, 1u);  // the new day's first
  EXPECT_EQ(counter.current_day().day, rig.now() / 86'400);

  auto outbound = rig.peer(false);
  auto client = rig.peer(true, SocketAddress::ipv4({10, 3, 0, 1}, 5000), true);
  SeedSessionFields other;
  // Both calls share one set of session fields, so a note accepted from either peer would show in
  // the check below.
  take_stats_note(*rig.node, *outbound, other, note);
  take_stats_note(*rig.node, *client, other, note);
  EXPECT_FALSE(other.note_seen);
  EXPECT_EQ(counter.current_day().note_count, 1u);
}

TEST(SeedSession, WithoutACounterANoteIsRememberedAndNoCheckIsServed) {
  SeedRig rig;
  auto inbound = rig.peer(true);
  SeedSessionFields seed;
  take_stats_note(*rig.node, *inbound, seed, msg::StatsNote{ByteArray<16>{5}, {}});
  EXPECT_TRUE(seed.note_seen);
  EXPECT_TRUE(seed.note_counted);
  // Without a counter the node is not acting as a seed server: the request is dropped without an
  // error, a dial or a reply, and it does not count as answered.
  bool dialled = false;
  ASSERT_TRUE(answer_check_reachability(*rig.node, *inbound, seed, {18444}, [&](const SocketAddress&) {
                dialled = true;
                return true;
              }).ok());
  EXPECT_FALSE(dialled);
  EXPECT_FALSE(seed.check_answered);
  EXPECT_TRUE(sent(*inbound).empty());
}

TEST(SeedSession, ACheckIsAnsweredOncePerTenMinutesAndAReachableNoterCountsAsListener) {
  SeedRig rig;
  netstats::StatsCounter& counter = rig.counting();
  auto inbound = rig.peer(true);
  SeedSessionFields seed;
  // The note has to come first, because a listener is counted under the id from the session's
  // note.
  take_stats_note(*rig.node, *inbound, seed, msg::StatsNote{ByteArray<16>{8}, {}});
  std::vector<SocketAddress> dials;
  DialBack dial = [&](const SocketAddress& a) {
    dials.push_back(a);
    return true;
  };
  ASSERT_TRUE(answer_check_reachability(*rig.node, *inbound, seed, {18444}, dial).ok());
  ASSERT_EQ(dials.size(), 1u);
  // The dial goes to the address the peer connected from, with the port it asked about in place of
  // its source port. The peer chooses only the port, never the host.
  EXPECT_EQ(dials[0], inbound->address.with_port(18444));
  auto out = sent(*inbound);
  ASSERT_EQ(kinds(out), (std::vector{MessageKind::ReachabilityResult}));
  EXPECT_TRUE(out[0].get_if<msg::ReachabilityResult>()->reachable);
  // The expected sketch is built from the noted id alone, so equality shows that this id was
  // added.
  netstats::HllSketch listeners;
  netstats::hll_add(listeners, ByteArray<16>{8});
  EXPECT_EQ(counter.current_day().listeners, listeners);

  // At 599 seconds the request is dropped before the dial; at 600 it is served again.
  rig.later(599);
  ASSERT_TRUE(answer_check_reachability(*rig.node, *inbound, seed, {18444}, dial).ok());
  EXPECT_EQ(dials.size(), 1u);
  rig.later(1);
  // A failed dial is still answered, with reachable set to false. Only refused or dropped requests
  // get no reply.
  ASSERT_TRUE(answer_check_reachability(*rig.node, *inbound, seed, {18444}, [](const SocketAddress&) { return false; })
                  .ok());
  out = sent(*inbound);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].get_if<msg::ReachabilityResult>()->reachable);

  // A refused check (here: the same /16 within a minute, from another session) sends
  // nothing, and still counts as this session's answer.
  auto neighbour = rig.peer(true, SocketAddress::ipv4({10, 1, 7, 7}, 40000));
  SeedSessionFields seed2;
  ASSERT_TRUE(answer_check_reachability(*rig.node, *neighbour, seed2, {18444}, dial).ok());
  EXPECT_TRUE(sent(*neighbour).empty());
  EXPECT_TRUE(seed2.check_answered);
  // The group's minute is over by now, so only the session's own 600 seconds can be holding this
  // one back.
  rig.later(61);
  ASSERT_TRUE(answer_check_reachability(*rig.node, *neighbour, seed2, {18444}, dial).ok());
  EXPECT_TRUE(sent(*neighbour).empty());  // dropped: within 600 s of the refusal
}

// ---- the dial-back ----

TEST(ReachabilityCheck, OneCheckPerSixteenBitGroupAMinute) {
  SeedRig rig;
  int dials = 0;
  DialBack dial = [&](const SocketAddress&) {
    ++dials;
    return true;
  };
  const std::uint64_t t = rig.now();
  const SocketAddress a = SocketAddress::ipv4({10, 1, 0, 1}, 1);
  const SocketAddress b = SocketAddress::ipv4({10, 1, 200, 9}, 2);
  EXPECT_EQ(check_peer_reachability(*rig.node, a, 18444, t, dial), ReachabilityCheck::Reachable);
  // The refusal at t + 59 does not restart the minute, which runs from the last accepted check;
  // that is why t + 60 succeeds.
  EXPECT_EQ(check_peer_reachability(*rig.node, b, 18444, t + 59, dial), ReachabilityCheck::Refused);
  EXPECT_EQ(check_peer_reachability(*rig.node, b, 18444, t + 60, dial), ReachabilityCheck::Reachable);
  // A mapped address is its IPv4 address.
  ByteArray<16> mapped{};
  // Builds the IPv4-mapped form of 10.1.0.0. It falls in the group checked one second earlier, so
  // writing an IPv4 address as IPv6 gains no extra check.
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10;
  mapped[13] = 1;
  EXPECT_EQ(check_peer_reachability(*rig.node, SocketAddress::ipv6(mapped, 3), 18444, t + 61, dial),
            ReachabilityCheck::Refused);
  // Port 0 is answered without dialling, which is why the count stays at two.
  EXPECT_EQ(check_peer_reachability(*rig.node, a, 0, t + 500, dial), ReachabilityCheck::NotReachable);
  EXPECT_EQ(dials, 2);
}

TEST(ReachabilityCheck, IPv6PrefixesAreHeldToTwoPer48AndSixteenPer32) {
  SeedRig rig;
  // The dial fails each time, so NotReachable means that the check was let through and Refused
  // that a limit stopped it.
  DialBack dial = [](const SocketAddress&) { return false; };
  const std::uint64_t t = rig.now();
  // The prefix 2001:db8 fixes the /32, b4 and b5 choose the /48 within it, and b6 chooses the /64
  // within that.
  auto in = [](std::uint8_t b4, std::uint8_t b5, std::uint8_t b6) {
    ByteArray<16> ip{0x20, 0x01, 0x0d, 0xb8, b4, b5, 0, b6};
    return SocketAddress::ipv6(ip, 1);
  };
  EXPECT_EQ(check_peer_reachability(*rig.node, in(0, 0, 1), 1, t, dial), ReachabilityCheck::NotReachable);
  EXPECT_EQ(check_peer_reachability(*rig.node, in(0, 0, 2), 1, t, dial), ReachabilityCheck::NotReachable);
  EXPECT_EQ(check_peer_reachability(*rig.node, in(0, 0, 3), 1, t, dial), ReachabilityCheck::Refused);  // third /64 of a /48
  // Fourteen more /48s with one check each bring the /32 to 2 + 14 = 16. The refused third /64 did
  // not use up a place, or the last of these would be refused as well.
  for (std::uint8_t i = 1; i <= 14; ++i)
    EXPECT_EQ(check_peer_reachability(*rig.node, in(0, i, 1), 1, t, dial), ReachabilityCheck::NotReachable);
  EXPECT_EQ(check_peer_reachability(*rig.node, in(0, 15, 1), 1, t, dial), ReachabilityCheck::Refused);  // 17th of the /32
  // A neighbouring /32 has its own count, so the full one does not affect it.
  ByteArray<16> elsewhere{0x20, 0x01, 0x0d, 0xb9};
  EXPECT_EQ(check_peer_reachability(*rig.node, SocketAddress::ipv6(elsewhere, 1), 1, t, dial),
            ReachabilityCheck::NotReachable);
}

TEST(ReachabilityCheck, SixteenDialsAtOnceAtMost) {
  SeedRig rig;
  // Sets the number of running dials by hand, so the limit is reached without sixteen threads.
  rig.node->reachability_checks_in_flight.store(16);
  int dials = 0;
  DialBack dial = [&](const SocketAddress&) {
    ++dials;
    return true;
  };
  const SocketAddress a = SocketAddress::ipv4({10, 1, 0, 1}, 1);
  EXPECT_EQ(check_peer_reachability(*rig.node, a, 1, rig.now(), dial), ReachabilityCheck::Refused);
  // A refusal must leave the number as it was; a drift either way would shift the limit for good.
  EXPECT_EQ(rig.node->reachability_checks_in_flight.load(), 16u);
  // There is room for a dial now, so the refusal that follows can only come from the address
  // group.
  rig.node->reachability_checks_in_flight.store(15);
  // The refused one's key stays: the /16 waits its minute.
  EXPECT_EQ(check_peer_reachability(*rig.node, a, 1, rig.now(), dial), ReachabilityCheck::Refused);
  EXPECT_EQ(dials, 0);
}

TEST(ReachabilityCheck, TheRealDialTellsAnOpenPortFromAClosedOne) {
  SeedRig rig;
  // Port 0 lets the system pick a free port. The listener need not accept: the system completes
  // the connection for a listening socket by itself.
  TcpListener listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  const std::uint16_t open = listener.local_address().value().port();
  const SocketAddress peer = SocketAddress::ipv4_loopback(50000);
  // No dial function is passed, so the default one makes a real connection.
  EXPECT_EQ(check_peer_reachability(*rig.node, peer, open, rig.now()), ReachabilityCheck::Reachable);
  // A port just freed: nothing listens there.
  std::uint16_t closed = 0;
  {
    // The listener closes at the end of this block, which leaves a port number that was valid a
    // moment ago.
    TcpListener gone = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
    closed = gone.local_address().value().port();
  }
  // Both checks come from the same loopback address, so the second is placed 60 seconds later;
  // earlier it would be refused without a dial.
  EXPECT_EQ(check_peer_reachability(*rig.node, peer, closed, rig.now() + 60), ReachabilityCheck::NotReachable);
  // Each dial gives back its place, whether it succeeded or failed.
  EXPECT_EQ(rig.node->reachability_checks_in_flight.load(), 0u);
}

}  // namespace
}  // namespace qmar
