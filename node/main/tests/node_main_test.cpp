#include "node/main/node_main.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "node/net/keep_alive.h"
#include "node/net/node.h"
#include "node/net/tests/net_fixture.h"

namespace qmar {
namespace {

int g_atexit_fd = -1;

void report_atexit() {
  const char note[] = "atexit ran";
  (void)!::write(g_atexit_fd, note, sizeof note - 1);
}

// Runs `child` in a forked process whose standard output is a pipe; returns the exit
// status and everything the child wrote there or through its atexit handler.
template <class F>
std::pair<int, std::string> run_in_child(F child) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  std::fflush(nullptr);  // what this process buffered must not be written twice
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    g_atexit_fd = out[1];
    std::atexit(report_atexit);
    child();
    std::_Exit(99);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, got};
}

TEST(EndProcess, FlushesBufferedOutputAndRunsNoExitHandlers) {
  for (int code : {0, 1}) {
    auto [status, output] = run_in_child([code] {
      // A pipe makes standard output fully buffered: without the flush this line is lost.
      std::fputs("stopped at height 0\n", stdout);
      // A thread that is still running when the process ends, as the services' are.
      static std::atomic<bool> spin{true};
      std::thread([] { while (spin.load()) std::this_thread::yield(); }).detach();
      end_process(code);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), code);
    EXPECT_EQ(output, "stopped at height 0\n");
  }
}

// What the stop decides at its deadline: nothing when every thread saw the stop, and when
// some did not, the exit code 3 after a warning that names them.
TEST(StopNodeThreads, ExitsWithThreeNamingTheThreadsThatOutlastTheWait) {
  struct Case {
    int stuck_threads;
    int stuck_sessions;
    std::optional<int> code;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {0, 0, std::nullopt, ""},
      {1, 0, EXIT_STOP_STUCK, "stopping: threads still running after 1 s: 1 stuck; ending the process without them\n"},
      {2, 1, EXIT_STOP_STUCK,
       "stopping: threads still running after 1 s: 2 stuck, 1 stuck session; ending the process without them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    StaticKeypair key = derive_static_keypair(X25519Secret{4});
    auto node = new_node(genesis_chain(), key).value();
    ASSERT_TRUE(start_broadcaster(node).ok());  // sees the stop, so is never named
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto stuck = [release] {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int i = 0; i < c.stuck_threads; ++i) ASSERT_TRUE(node->threads.start("stuck", stuck).ok());
    for (int i = 0; i < c.stuck_sessions; ++i) ASSERT_TRUE(node->connection_threads.start("stuck session", stuck).ok());

    std::vector<std::string> warned;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<int> code =
        stop_node_threads(*node, std::chrono::seconds(1), [&](const std::string& line) { warned.push_back(line); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(warned, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    if (c.code) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }

    release->store(true);
    EXPECT_EQ(stop_node_threads(*node, std::chrono::seconds(20), [&](const std::string& line) { warned.push_back(line); }),
              std::nullopt);
  }
}

// The code reaches the process's exit status, with the warning on standard error and the
// buffered output kept.
TEST(StopNodeThreads, AStuckStopEndsTheProcessWithThree) {
  auto [status, output] = run_in_child([] {
    StaticKeypair key = derive_static_keypair(X25519Secret{5});
    auto node = new_node(genesis_chain(), key).value();
    (void)node->threads.start("stuck", [] {
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::fputs("stopping\n", stdout);
    const auto to_stdout = [](const std::string& line) { std::fputs(line.c_str(), stdout); };
    if (std::optional<int> code = stop_node_threads(*node, std::chrono::seconds(1), to_stdout)) end_process(*code);
    end_process(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EXIT_STOP_STUCK);
  EXPECT_EQ(output, "stopping\nstopping: threads still running after 1 s: 1 stuck; ending the process without them\n");
}

}  // namespace
}  // namespace qmar
