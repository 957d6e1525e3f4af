// Crash tests that kill a real writer: the test binary is started again (fork and exec, so
// the writer has none of the parent's threads) to run one writer test, which reports each
// write it finished through a pipe; the parent kills it with SIGKILL at a random moment
// after its first report and then checks what the store kept.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qmar::test {

// The writer side: the pipe to report to, when this process was started as a writer.
std::optional<int> killed_writer_report_fd();
// Reports one finished write; a writer whose parent is gone ends at once.
void report_write(int fd, std::uint64_t value);

struct KilledWriterRound {
  bool started = false;     // the writer could be started and reported at least once
  std::uint64_t last = 0;   // the last value it reported
  bool killed = false;      // it was still running when the kill came
};

// Starts `writer_test` (a gtest name, run through --gtest_filter) with `environment` added,
// waits up to 60 s for its first report, waits a random time below `max_delay_us`, kills it
// and collects every report it made.
KilledWriterRound run_and_kill_writer(const std::string& writer_test,
                                      const std::vector<std::pair<std::string, std::string>>& environment,
                                      std::uint32_t max_delay_us, std::mt19937_64& rng);

}  // namespace qmar::test
