// Crash safety, checked for real: a writer process deposits envelopes in a loop and is
// killed with SIGKILL at random moments. After every kill the store must open, pass
// SQLite's integrity check, agree with its own totals, and hold every envelope whose
// deposit the writer saw acknowledged.
//
// The writer is this test binary started again (fork and exec, so that it starts with
// none of the parent's threads), told by the environment what to do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "relay/tests/relay_fixture.h"
#include "testing/killed_writer.h"

namespace qmar {
namespace {

using namespace test;

constexpr const char* PATH_VARIABLE = "QMAR_RELAY_WRITER_PATH";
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
  const std::optional<int> fd = killed_writer_report_fd();
  const char* start_text = std::getenv(START_VARIABLE);
  if (path == nullptr || !fd || start_text == nullptr) GTEST_SKIP() << "only run by RelayCrashSafety.KilledWriter";
  auto opened = open_relay_store(path, writer_limits(), T0);
  if (!opened.ok()) ::_exit(2);
  for (std::uint64_t n = std::strtoull(start_text, nullptr, 10);; ++n) {
    const Bytes env = envelope_n(n);
    if (deposit_envelope(**opened, sender(0), mailbox_n(n), env, 0, T0 + n / 100) != RelayOutcome::Stored) ::_exit(3);
    report_write(*fd, n);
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
    const KilledWriterRound writer = run_and_kill_writer(
        "RelayCrashSafety.WriterProcess", {{PATH_VARIABLE, path}, {START_VARIABLE, std::to_string(next)}}, 50'000, rng);
    ASSERT_TRUE(writer.started) << "the writer deposited nothing";
    EXPECT_TRUE(writer.killed) << "the writer ended on its own";
    const std::uint64_t acked = writer.last;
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
