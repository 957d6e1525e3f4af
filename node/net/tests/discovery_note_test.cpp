/*
 * Runs single discovery rounds against a real node and looks at what they leave in its maps and in
 * DiscoveryState. The rig's thread starter keeps thread bodies without running them, so a dial or
 * visit shows up as a map entry and a started count, with no network traffic. Time reaches
 * discovery_round as an argument, while kept_peers_round is given none, so tests move the former
 * ahead without touching the rig's clock. The note tests set last_seed to the present when the
 * seed round must stay quiet, because a seed already being dialled gets no visit. The clock tests
 * plant times a day ahead and check that work still gets done.
 */
#include "node/net/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "node/net/kept_peers.h"
#include "node/net/tests/net_fixture.h"

namespace qmar {
namespace {

namespace fs = std::filesystem;

// Keeps the bodies of the threads it is asked to start, unrun: the test sees which dials a
// round made without any connection being tried.
class HeldThreads final : public ThreadStarter {
 public:
  Status<IoError> start(ThreadBody body) override {
    ++started;
    bodies.push_back(std::move(body));
    return {};
  }
  int started = 0;
  std::vector<ThreadBody> bodies;
};

struct DiscoveryRig {
  // The node is given pointers to the clock and the thread starter, so both are declared before it
  // and destroyed after it.
  ManualClock clock{1'800'000'000};
  HeldThreads threads;
  std::shared_ptr<Node> node;
  DiscoverySettings settings;
  fs::path folder;
  // The folder is named after the running test, so a test that needs several rigs gives each its
  // own scope; otherwise they would share files.
  DiscoveryRig() {
    StaticKeypair key = derive_static_keypair(X25519Secret{3});
    NodeOptions options;
    options.clock = &clock;
    options.threads = &threads;
    node = new_node(genesis_chain(), key, options).value();
    folder = fs::temp_directory_path() / ("discovery-note-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
    settings.peers_path = (folder / "peers.dat").string();
    settings.anchors_path = (folder / "anchors.dat").string();
    settings.seed_texts = {"127.0.0.1:29333"};
  }
  ~DiscoveryRig() { fs::remove_all(folder); }
  std::uint64_t now() const { return clock.unix_seconds(); }
  // Takes dial_mutex itself, so tests end their own lock on it before calling.
  bool visiting(const SocketAddress& a) {
    MutexLock lock(node->dial_mutex);
    return node->note_visits.contains(a);
  }
};

const SocketAddress SEED = SocketAddress::ipv4_loopback(29333);

TEST(DiscoveryNote, TheFirstLookComesWithinHalfAnHourOfTheStartThenHourly) {
  // The values sit around the wrap: 1,799 gives the latest look, 1,000 + 60 + 1,799 = 2,859, and
  // 1,800 falls back to 1,060, the same as 0.
  for (std::uint64_t r : {0ull, 1'799ull, 1'800ull, 123'456ull}) {
    DiscoveryState s = start_state(1'000, r);
    EXPECT_EQ(s.note_due, 1'000 + 60 + r % 1'800);
  }
  // A third argument replaces the whole delay: 1,000 + 3, with neither the 60 seconds nor the 77
  // added.
  EXPECT_EQ(start_state(1'000, 77, 3).note_due, 1'003u);
}

TEST(DiscoveryNote, APendingNoteMakesAVisitAndAnAddressBeingVisitedIsNotDialled) {
  DiscoveryRig rig;
  // A delay of 0 makes the note look due in the very first round.
  DiscoveryState state = start_state(rig.now(), 0, 0);
  // The seed round ran just now, so only the visit dials.
  state.last_seed = rig.now();
  discovery_round(rig.node, rig.settings, state, rig.now());
  EXPECT_TRUE(rig.visiting(SEED));
  EXPECT_EQ(state.note_due, rig.now() + NOTE_CHECK_INTERVAL);
  {
    MutexLock lock(rig.node->seed_mutex);
    EXPECT_TRUE(rig.node->seed_addresses.contains(SEED));
  }
  // The visit may have started a thread of its own, so the refused dial is measured against the
  // count taken after it.
  const int started = rig.threads.started;
  EXPECT_FALSE(dial_peer(rig.node, SEED));
  EXPECT_EQ(rig.threads.started, started);
}

TEST(DiscoveryNote, NoVisitOnceTheNoteWasDeliveredOrWithNotesOffOrSeedsNotAllowed) {
  {
    DiscoveryRig rig;
    rig.node->daily_note.mark_note_sent(SEED, rig.now());
    DiscoveryState state = start_state(rig.now(), 0, 0);
    state.last_seed = rig.now();
    discovery_round(rig.node, rig.settings, state, rig.now());
    EXPECT_FALSE(rig.visiting(SEED));
    EXPECT_EQ(state.note_due, rig.now());  // not due: looked at again next round
  }
  {
    DiscoveryRig rig;
    rig.node->daily_note.set_enabled(false);
    DiscoveryState state = start_state(rig.now(), 0, 0);
    state.last_seed = rig.now();
    discovery_round(rig.node, rig.settings, state, rig.now());
    EXPECT_FALSE(rig.visiting(SEED));
  }
  {
    DiscoveryRig rig;
    rig.settings.seeds_allowed = false;
    DiscoveryState state = start_state(rig.now(), 0, 0);
    // last_seed is left as start_state made it, the state in which the seed does get dialled when
    // seeds are allowed. No thread at all therefore rules out the seed dial as well as the visit.
    discovery_round(rig.node, rig.settings, state, rig.now());
    EXPECT_FALSE(rig.visiting(SEED));
    EXPECT_EQ(rig.threads.started, 0);
  }
}

TEST(DiscoveryNote, ASeedBeingDialledMeansNoVisitThisRound) {
  DiscoveryRig rig;
  DiscoveryState state = start_state(rig.now(), 0, 0);
  // The seed round comes first and dials the seed; the visit then waits.
  discovery_round(rig.node, rig.settings, state, rig.now());
  {
    MutexLock lock(rig.node->dial_mutex);
    EXPECT_TRUE(rig.node->dialling.contains(SEED));
  }
  EXPECT_FALSE(rig.visiting(SEED));
  // The look counts as done though no visit was made, so the next try comes a full interval later,
  // unlike the case where no note is pending.
  EXPECT_EQ(state.note_due, rig.now() + NOTE_CHECK_INTERVAL);
}

TEST(DiscoveryNote, AVisitEntryExpiresAfterFiftyNineSeconds) {
  DiscoveryRig rig;
  DiscoveryState state = start_state(rig.now(), 0, 0);
  state.last_seed = rig.now();
  discovery_round(rig.node, rig.settings, state, rig.now());
  ASSERT_TRUE(rig.visiting(SEED));
  // The entry was made at rig.now(), which stands still; only the time passed in moves. At an age
  // of 59 seconds it stays, at 60 it goes.
  discovery_round(rig.node, rig.settings, state, rig.now() + 59);
  EXPECT_TRUE(rig.visiting(SEED));
  discovery_round(rig.node, rig.settings, state, rig.now() + 60);
  EXPECT_FALSE(rig.visiting(SEED));
}

// A node whose wall clock read a day ahead (a machine that boots with a wrong clock) and
// was then put right: its timers hold times a day in the future.
TEST(DiscoveryClock, AClockSetBackHoldsUpNeitherTheSaveNorTheSeedsNorTheExpiries) {
  DiscoveryRig rig;
  const std::uint64_t ahead = rig.now() + 86'400;
  DiscoveryState state = start_state(ahead, 0, 0);
  state.last_outbound = ahead;
  state.last_seed = ahead;
  // A port other than the seed's, so entries the round makes for the seed cannot be mistaken for
  // the planted ones.
  const SocketAddress visited = SocketAddress::ipv4_loopback(29334);
  {
    // The lock ends with this block because the round changes these same maps.
    MutexLock lock(rig.node->dial_mutex);
    rig.node->note_visits[visited] = ahead;
    rig.node->feelers[visited] = ahead;
  }
  discovery_round(rig.node, rig.settings, state, rig.now());
  EXPECT_TRUE(fs::exists(rig.settings.peers_path));
  EXPECT_EQ(state.last_upkeep, rig.now());
  EXPECT_EQ(state.last_seed, rig.now());
  MutexLock lock(rig.node->dial_mutex);
  EXPECT_TRUE(rig.node->dialling.contains(SEED));
  // An entry stamped later than the present is dropped at once; waiting for it to age would keep
  // it for a day more.
  EXPECT_FALSE(rig.node->note_visits.contains(visited));
  EXPECT_FALSE(rig.node->feelers.contains(visited));
}

TEST(DiscoveryClock, AKeptPeerIsRedialledAfterTheClockWasSetBack) {
  DiscoveryRig rig;
  const SocketAddress peer = SocketAddress::ipv4_loopback(29335);
  KeptPeers kept;
  // The longest pause, counted from a clock a day ahead; and a pause still running.
  kept[peer] = KeptPeer{false, 0, KEPT_PEER_MAX_DELAY, rig.now() + 86'400 + KEPT_PEER_MAX_DELAY};
  const SocketAddress waiting = SocketAddress::ipv4_loopback(29336);
  // Exactly the longest pause away, the furthest a correct clock can set, so this one must still
  // wait. The other lies a day beyond that limit and is dialled at once.
  kept[waiting] = KeptPeer{false, 0, KEPT_PEER_MAX_DELAY, rig.now() + KEPT_PEER_MAX_DELAY};
  kept_peers_round(rig.node, kept);
  MutexLock lock(rig.node->dial_mutex);
  EXPECT_TRUE(rig.node->dialling.contains(peer));
  EXPECT_FALSE(rig.node->dialling.contains(waiting));
}

}  // namespace
}  // namespace qmar
