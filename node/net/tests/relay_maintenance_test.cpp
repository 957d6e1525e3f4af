#include "node/net/relay_maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node/net/tests/net_fixture.h"
#include "testing/temp_dir.h"

namespace qmar {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t T0 = 1'700'000'000;

RelayLimits limits() {
  RelayLimits l;
  l.retention_secs = 86'400;
  l.max_total_bytes = 1 << 30;
  l.max_total_items = 4'000'000;
  l.max_mailbox_items = 1'000;
  l.max_mailbox_bytes = 4 << 20;
  l.max_idle_mailbox_bytes = 1 << 20;
  l.fetch_window_secs = 604'800;
  l.baseline_deposits = 1'000;
  l.max_room_items = 5'000;
  l.room_budget_bytes = 8 << 20;
  l.sender_deposits_per_window = 120;
  l.sender_room_posts_per_window = 6;
  l.network = Network::regtest;
  return l;
}

// Counts the threads it is asked for and runs them on real threads.
class CountingThreads final : public ThreadStarter {
 public:
  Status<IoError> start(ThreadBody body) override {
    ++started;
    std::thread(std::move(body)).detach();
    return {};
  }
  std::atomic<int> started{0};
};

struct RelayNode {
  ManualClock clock{T0};
  CountingThreads threads;
  std::shared_ptr<Node> node;
  RelayNode() {
    NodeOptions options;
    options.clock = &clock;
    options.threads = &threads;
    StaticKeypair key = derive_static_keypair(X25519Secret{4, 5, 6});
    node = new_node(genesis_chain(), key, options).value();
  }
};

std::uint64_t ring_minute(RelayStore& store) {
  MutexLock lock(store.mutex());
  return store.state().ring.current_minute;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(RelayMaintenanceThread, NoStoreNoThread) {
  RelayNode r;
  ASSERT_TRUE(start_relay_maintenance(r.node).ok());
  EXPECT_EQ(r.threads.started.load(), 0);
  EXPECT_EQ(r.node->relay_store(), nullptr);
}

TEST(RelayMaintenanceThread, RunsEveryThirtySecondsAndEndsAtTheStopWithoutWaitingAPeriod) {
  test::TempDir dir;
  RelayNode r;
  auto store = open_relay_store(dir / "relay.db", limits(), T0);
  ASSERT_TRUE(store.ok());
  r.node->install_relay_store(std::move(store).value());
  RelayStore& s = *r.node->relay_store();
  // A second store is dropped, the first stays.
  test::TempDir other;
  r.node->install_relay_store(open_relay_store(other / "relay.db", limits(), T0).value());
  EXPECT_EQ(r.node->relay_store(), &s);

  ASSERT_TRUE(start_relay_maintenance(r.node).ok());
  EXPECT_EQ(r.threads.started.load(), 1);
  // The thread reads the clock when it starts; give it the time to.
  std::this_thread::sleep_for(500ms);
  // Nothing before 30 s have passed; then the ring follows the wall clock.
  r.clock.set_unix_seconds(T0 + 600);
  r.clock.advance(29s);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(ring_minute(s), T0 / 60);
  r.clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return ring_minute(s) == (T0 + 630) / 60; }))
      << ring_minute(s) << " " << r.clock.unix_seconds() / 60 << " " << r.clock.monotonic().time_since_epoch().count();

  // Stopped while it sleeps: the thread ends without the clock moving on (a stop waits
  // for it), with no sweep after the stop.
  r.clock.set_unix_seconds(T0 + 6'000);
  request_stop(*r.node);
  EXPECT_TRUE(r.node->threads.wait_until_none(20s)) << threads_still_running(*r.node);
  EXPECT_EQ(ring_minute(s), (T0 + 630) / 60);
}

}  // namespace
}  // namespace qmar
