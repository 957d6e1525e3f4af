/*
 * Runs each round over a pipe between two processes. The child executes its own binary again with
 * the write end's number in its environment, and the writer looks that number up to know where to
 * report. The parent closes its copy of the write end, so a writer that ends early shows as end of
 * file.
 */
#include "testing/killed_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testing/test_util.h"

namespace qmar::test {

namespace {
constexpr const char* FD_VARIABLE = "QMAR_KILLED_WRITER_FD";
}  // namespace

std::optional<int> killed_writer_report_fd() {
  const char* text = std::getenv(FD_VARIABLE);
  if (text == nullptr) return std::nullopt;
  return std::atoi(text);
}

void report_write(int fd, std::uint64_t value) {
  // Eight bytes are few enough for a pipe to take whole, so a kill can't leave half a value
  // behind.
  if (::write(fd, &value, sizeof value) != sizeof value) ::_exit(4);
}

KilledWriterRound run_and_kill_writer(const std::string& writer_test,
                                      const std::vector<std::pair<std::string, std::string>>& environment,
                                      std::uint32_t max_delay_us, std::mt19937_64& rng) {
  KilledWriterRound round;
  int fds[2];
  if (::pipe(fds) != 0) return round;
  const std::string filter = "--gtest_filter=" + writer_test;
  const pid_t child = fork_flushed();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return round;
  }
  if (child == 0) {
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv(FD_VARIABLE, std::to_string(fds[1]).c_str(), 1);
    const char* argv[] = {"killed-writer", filter.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  bool reported = false;
  // Takes in every value already waiting: the time-out applies until the first one arrives, then
  // drops to 0. False means end of file or a failed read.
  auto read_reports = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0) {
      std::uint64_t value;
      if (::read(fds[0], &value, sizeof value) != sizeof value) return false;
      round.last = value;
      reported = true;
      timeout_ms = 0;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!reported && std::chrono::steady_clock::now() < deadline) {
    if (!read_reports(100)) break;
  }
  // The test for 0 also keeps the modulo defined; 1000 gives a sleep of 0 to 999 microseconds.
  if (reported && max_delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_delay_us));
  ::kill(child, SIGKILL);
  int status = 0;
  const bool reaped = ::waitpid(child, &status, 0) == child;
  round.killed = reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // The writer is reaped by now and can send no more, so this picks up the reports made between
  // the last poll and the kill.
  read_reports(0);
  ::close(fds[0]);
  round.started = reported;
  return round;
}

}  // namespace qmar::test
