/*
 * Checks that an exclusive file lock has one holder at a time, within one process and between two,
 * and that it is free again once its holder drops it or dies. An attempt on a held lock comes back
 * with a would-block error instead of waiting.
 */
#include "platform/file_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

TEST(FileLock, OneHolderAtATimeInOneProcess) {
  test::TempDir dir;
  const std::string path = dir / ".lock";
  // With the umask cleared, the 0600 checked below can only come from the lock call itself.
  mode_t old_umask = ::umask(0);
  auto first = lock_file_exclusive(path);
  ::umask(old_umask);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->held());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = lock_file_exclusive(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().would_block()) << second.error().text();

  *first = FileLock();  // dropped: free again
  auto third = lock_file_exclusive(path);
  EXPECT_TRUE(third.ok());
}

// The link dangles, so following it would create `elsewhere`; the last check shows that this did
// not happen.
TEST(FileLock, LinkAtThePathIsRefused) {
  test::TempDir dir;
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / ".lock").c_str()), 0);
  auto lock = lock_file_exclusive(dir / ".lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(lock.error().is_link());
  EXPECT_NE(::access((dir / "elsewhere").c_str(), F_OK), 0);
}

// Another process holds the lock until it is killed; the system then releases it.
TEST(FileLock, HeldByAnotherProcessUntilItIsKilled) {
  test::TempDir dir;
  const std::string path = dir / ".lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = test::fork_flushed();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto lock = lock_file_exclusive(path);
    char c = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();  // held until killed
  }
  ::close(ready[1]);
  char c = 0;
  // Waits until the child has tried for the lock. If the child died first, the read would return 0
  // and fail the test rather than hang, because the parent has closed its own write end.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto refused = lock_file_exclusive(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().would_block());

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  // Once the child is reaped its descriptors are closed, so the next attempt can't race with its
  // exit.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  auto after = lock_file_exclusive(path);
  EXPECT_TRUE(after.ok());
}

}  // namespace
}  // namespace qmar
