// Crash safety, checked for real: a writer process deposits envelopes in a loop and is
// killed with SIGKILL at random moments. After every kill the store must open, pass
// SQLite's integrity check, agree with its own totals, and hold every envelope whose
// deposit the writer saw acknowledged.
//
// The writer is this test binary started again (fork and exec, so that it starts with
// none of the parent's threads), told by the environment what to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "relay/tests/relay_fixture.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using namespace test;

constexpr const char* PATH_VARIABLE = "QMAR_RELAY_WRITER_PATH";
constexpr const char* FD_VARIABLE = "QMAR_RELAY_WRITER_FD";
constexpr const char* START_VARIABLE = "QMAR_RELAY_WRITER_START";

// Limits that never refuse the writer: every deposit must be stored or the writer stops.
RelayLimits writer_limits() {
  RelayLimits l = relay_limits();
  l.sender_deposits_per_window = 4'000'000'000u;
  l.baseline_deposits = 1'000'000'000;
  return l;
}

// Deposit n: its own mailbox, an envelope of a size that varies, so pages of the log differ.
Hash256 mailbox_n(std::uint64_t n) {
  Encoder e;
  e.write_u64(n);
  return sha256(e.bytes());
}
Bytes envelope_n(std::uint64_t n) { return envelope_of(32 + (n * 7919) % 4'000, n); }

// The writer: runs until it is killed, telling the parent each deposit it has had stored.
TEST(RelayCrashSafety, WriterProcess) {
  const char* path = std::getenv(PATH_VARIABLE);
  const char* fd_text = std::getenv(FD_VARIABLE);
  const char* start_text = std::getenv(START_VARIABLE);
  if (path == nullptr || fd_text == nullptr || start_text == nullptr)
    GTEST_SKIP() << "only run by RelayCrashSafety.KilledWriter";
  const int fd = std::atoi(fd_text);
  auto opened = open_relay_store(path, writer_limits(), T0);
  if (!opened.ok()) ::_exit(2);
  for (std::uint64_t n = std::strtoull(start_text, nullptr, 10);; ++n) {
    const Bytes env = envelope_n(n);
    if (deposit_envelope(**opened, sender(0), mailbox_n(n), env, 0, T0 + n / 100) != RelayOutcome::Stored) ::_exit(3);
    if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(4);
  }
}

void expect_sound_store(const std::string& path, std::uint64_t acked_up_to) {
  auto opened = open_relay_store(path, writer_limits(), T0);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  RelayStore& store = **opened;
  {
    MutexLock lock(store.mutex());
    auto st = store.state().db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->step().value());
    const ByteSpan verdict = st->column_blob(0);
    EXPECT_EQ(std::string(verdict.begin(), verdict.end()), "ok");
  }
  EXPECT_EQ(file_totals(store), totals(store));
  // Every acknowledged deposit is there, whole.
  MutexLock lock(store.mutex());
  for (std::uint64_t n = 0; n <= acked_up_to; ++n) {
    auto st = store.state().db.prepare("SELECT envelope FROM items WHERE relay_id = ?1");
    ASSERT_TRUE(st.ok());
    st->bind(1, mailbox_n(n).span());
    ASSERT_TRUE(st->step().value()) << "deposit " << n << " was acknowledged but is gone";
    const ByteSpan got = st->column_blob(0);
    ASSERT_EQ(Bytes(got.begin(), got.end()), envelope_n(n)) << "deposit " << n;
  }
}

TEST(RelayCrashSafety, KilledWriter) {
  TempDir dir;
  const std::string path = dir / "relay.db";
  std::mt19937_64 rng(std::random_device{}());
  std::uint64_t next = 0;  // the next deposit a writer makes
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = fork_flushed();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::setenv(PATH_VARIABLE, path.c_str(), 1);
      ::setenv(FD_VARIABLE, std::to_string(fds[1]).c_str(), 1);
      ::setenv(START_VARIABLE, std::to_string(next).c_str(), 1);
      const char* argv[] = {"qmar_relay_tests", "--gtest_filter=RelayCrashSafety.WriterProcess", nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    bool any = false;
    std::uint64_t acked = 0;
    auto read_acks = [&](int timeout_ms) {
      pollfd p{fds[0], POLLIN, 0};
      while (::poll(&p, 1, timeout_ms) > 0) {
        std::uint64_t n;
        if (::read(fds[0], &n, sizeof n) != sizeof n) return false;
        acked = n;
        any = true;
        timeout_ms = 0;
      }
      return true;
    };
    // Wait for a first deposit of this round, then kill at a random moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!any && std::chrono::steady_clock::now() < deadline) {
      if (!read_acks(100)) break;
    }
    ASSERT_TRUE(any) << "the writer deposited nothing";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50'000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own";
    read_acks(0);
    ::close(fds[0]);
    expect_sound_store(path, acked);
    if (::testing::Test::HasFatalFailure()) return;
    // The next writer goes on after everything stored, acknowledged or not.
    auto opened = open_relay_store(path, writer_limits(), T0);
    ASSERT_TRUE(opened.ok());
    next = totals(**opened).items;
  }
  EXPECT_GT(next, 20u) << "the writers stored too little for the kills to mean much";
}

}  // namespace
}  // namespace qmar
