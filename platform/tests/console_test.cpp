#include "platform/console.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

// A pseudo-terminal: the prompt reads from its slave side, the test types and reads what
// was shown on its master side.
class ConsoleTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
    m = UniqueFd(master);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    slave = UniqueFd(::open(::ptsname(master), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(slave.valid());
  }

  // Everything the terminal has shown so far.
  std::string shown() const {
    std::string out;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  int master = -1;
  UniqueFd m, slave;
};

TEST_F(ConsoleTerminal, PasswordIsReadWithoutEchoAndEchoComesBack) {

  // The prompt drops input typed ahead, so the typist waits until echo is off (the master
  // side shows the terminal's mode).
  pid_t child = test::fork_flushed();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct termios mode;
    for (int i = 0; i < 5000; ++i) {
      if (::tcgetattr(master, &mode) == 0 && !(mode.c_lflag & ECHO)) break;
      ::usleep(1000);
    }
    (void)!::write(master, "hunter2 pass\r\n", 14);
    ::_exit(0);
  }
  auto got = read_password_from_terminal(slave.get(), "Password: ");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "hunter2 pass");

  std::string shown = ConsoleTerminal::shown();
  EXPECT_NE(shown.find("Password: "), std::string::npos);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;

  struct termios mode;
  ASSERT_EQ(::tcgetattr(slave.get(), &mode), 0);
  EXPECT_TRUE(mode.c_lflag & ECHO);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(ConsoleTerminal, AStopAskedDuringTheWaitEndsThePromptAndRestoresEcho) {

  // Half a line typed and never ended; the stop comes while the prompt waits, not before.
  int looks = 0;
  bool typed = false;
  auto stop_asked = [&] {
    if (!typed) {
      struct termios mode;
      if (::tcgetattr(master, &mode) == 0 && !(mode.c_lflag & ECHO)) typed = ::write(master, "hunt", 4) == 4;
    }
    return typed && ++looks > 2;
  };
  auto got = read_password_from_terminal(slave.get(), "Password: ", stop_asked);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ConsoleError::Kind::Interrupted);
  EXPECT_EQ(looks, 3);

  std::string shown = ConsoleTerminal::shown();
  std::erase(shown, '\r');  // the terminal's own output mapping may add one
  EXPECT_EQ(shown, "Password: \n") << "the prompt, then a line end so what follows starts on its own line";
  struct termios mode;
  ASSERT_EQ(::tcgetattr(slave.get(), &mode), 0);
  EXPECT_TRUE(mode.c_lflag & ECHO);
}

TEST(Console, NotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  auto got = read_password_from_terminal(r.get(), "Password: ");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ConsoleError::Kind::NotConsole);
}

}  // namespace
}  // namespace qmar
