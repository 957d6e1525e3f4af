#include "node/main/node_main.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace qmar
