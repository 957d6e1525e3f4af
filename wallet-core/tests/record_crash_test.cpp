// Saves of a signing record killed with SIGKILL at random moments: the record must always
// load, and never allow a vote that the last completed save forbids.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "consensus/finality_records.h"
#include "testing/temp_dir.h"
#include "wallet-core/ffg_signer.h"
#include "wallet-core/signing_record.h"

namespace qmar {
namespace {

const std::string PK = "a" + std::string(95, '5');

std::string vote_hex_for(std::uint64_t target) {
  FinalityVote v;
  v.source_epoch = target - 1;
  v.target_epoch = target;
  v.slot_height = target * 5;
  return to_hex(encode_finality_vote(v));
}

// The child's loop: each save raises the floors by one and names the new target; the
// target is reported on the pipe only after its save returned.
[[noreturn]] void save_forever(const std::string& path, Record r, int report_fd) {
  for (std::uint64_t target = r.max_target.value_or(0) + 1;; ++target) {
    r.max_target = target;
    r.max_source = target - 1;
    r.signed_votes[target] = vote_hex_for(target);
    while (r.signed_votes.size() > RECORD_SIGNED_KEPT) r.signed_votes.erase(r.signed_votes.begin());
    if (!write_signing_record(path, r).ok()) ::_exit(3);
    if (::write(report_fd, &target, sizeof target) != sizeof target) ::_exit(4);
  }
}

TEST(RecordCrash, KilledSavesNeverLoseAFloor) {
  test::TempDir dir;
  const std::string path = record_path_for(dir.path(), PK);
  std::mt19937 rng(std::random_device{}());
  std::uint64_t last_saved = 0;
  int kills_mid_run = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto loaded = load_signing_record(path, "regtest", PK);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    Record start = *loaded;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      save_forever(path, start, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 40000)(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself with " << WEXITSTATUS(status);
    std::uint64_t reported = 0, reported_now = 0;
    while (::read(fds[0], &reported, sizeof reported) == sizeof reported) reported_now = std::max(reported_now, reported);
    last_saved = std::max(last_saved, reported_now);
    ::close(fds[0]);

    auto after = load_signing_record(path, "regtest", PK);
    ASSERT_TRUE(after.ok()) << after.error().text();
    if (last_saved == 0) continue;
    ++kills_mid_run;
    // At most one save past what this child started from or reported (killed between a
    // rename and its report).
    ASSERT_TRUE(after->max_target.has_value());
    EXPECT_GE(*after->max_target, last_saved);
    EXPECT_LE(*after->max_target, std::max(start.max_target.value_or(0), reported_now) + 1);
    // Every vote the last saved record forbids is still forbidden.
    for (std::uint64_t t : {last_saved, last_saved > 1 ? last_saved - 1 : 1}) {
      FinalityVote other;
      other.source_epoch = 0;
      other.target_epoch = t;
      other.slot_height = 1;
      EXPECT_EQ(record_verdict(*after, other, to_hex(encode_finality_vote(other))), RecordVerdict::Refused) << t;
    }
  }
  EXPECT_GT(kills_mid_run, 0);
  RecordProperty("saves", std::to_string(last_saved));
}

}  // namespace
}  // namespace qmar
