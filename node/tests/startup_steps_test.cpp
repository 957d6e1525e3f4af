/*
 * Checks the steps of a node's start: settling the data folder, locking it, loading the node key
 * and writing the RPC cookie. Failures come back as a StartError, and the cases look at its chain
 * or printed form, including whether a context was put in front. The lock has to be taken before
 * the key is loaded, which keeps a second node from making a key in a folder already in use.
 * TempDir and ScopedHomeEnv steer the steps away from the account's own folders.
 */
#include "node/startup_steps.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "node/data_folder.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using test::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets XDG_DATA_HOME and HOME for one test and puts them back afterwards.
class ScopedHomeEnv {
 public:
  // Null means unset. Both old values are saved before either variable changes. The environment
  // belongs to the whole process, so the object must live until the calls under test are done.
  ScopedHomeEnv(const char* xdg, const char* home) {
    save("XDG_DATA_HOME", m_xdg);
    save("HOME", m_home);
    set("XDG_DATA_HOME", xdg);
    set("HOME", home);
  }
  // A variable that was unset before is removed again, not left as an empty string.
  ~ScopedHomeEnv() {
    set("XDG_DATA_HOME", m_xdg ? m_xdg->c_str() : nullptr);
    set("HOME", m_home ? m_home->c_str() : nullptr);
  }

 private:
  // Copies the text, because a later setenv may invalidate the pointer getenv returned. An unset
  // variable leaves the optional empty.
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = ::getenv(name)) into = v;
  }
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> m_xdg, m_home;
};

TEST(StartupSteps, GivenFolderIsCreatedThenFine) {
  TempDir dir;
  std::string path = dir / "node";
  auto first = settle_data_folder(path, "regtest");
  ASSERT_TRUE(first.ok()) << format_start_error(first.error());
  // A given folder is used as it stands; the network name is appended only to the default folder.
  EXPECT_EQ(first->path, path);
  EXPECT_TRUE(first->notices.empty());
  auto again = settle_data_folder(path, "regtest");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->notices.empty());
}

TEST(StartupSteps, DefaultFolderUnderXdgDataHome) {
  TempDir dir;
  // HOME names a folder that doesn't exist, so falling back to it instead of XDG_DATA_HOME would
  // show up in the path.
  ScopedHomeEnv env(dir.path().c_str(), "/nonexistent-home");
  auto r = settle_data_folder(std::nullopt, "testnet");
  ASSERT_TRUE(r.ok()) << format_start_error(r.error());
  EXPECT_EQ(r->path, dir.path() + "/quillmar/node/testnet");
  struct stat st;
  ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StartupSteps, NoUsableHomeFailsAskingForDatadir) {
  // A relative XDG_DATA_HOME is not accepted as a base, and with HOME unset no other is left.
  ScopedHomeEnv env("relative", nullptr);
  auto r = settle_data_folder(std::nullopt, "regtest");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(format_start_error(r.error()),
            "Error: no home or application data folder for this account; give one with "
            "--datadir\n");
}

TEST(StartupSteps, ReadableFolderWarnsAndChangeableFolderIsRefusedWithoutContext) {
  TempDir dir;
  std::string path = dir / "d";
  ASSERT_EQ(::mkdir(path.c_str(), 0750), 0);
  // mkdir's mode is cut by the umask (077 would turn 0750 into 0700), so chmod sets it exactly.
  ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  auto warned = settle_data_folder(path, "regtest");
  ASSERT_TRUE(warned.ok());
  ASSERT_EQ(warned->notices.size(), 1u);
  EXPECT_EQ(warned->notices[0], "WARNING: the data folder " + path +
                                    " can be read (not changed) by other accounts on this PC; to "
                                    "make it this account's only: chmod 700 -- '" +
                                    path + "'\n");
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  auto refused = settle_data_folder(path, "regtest");
  ASSERT_FALSE(refused.ok());
  // One link only: the refusal explains itself and carries no "creating data directory" context.
  EXPECT_EQ(refused.error().chain().size(), 1u);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(refused.error().text().rfind("the data folder " + path + " can be changed by other", 0),
            0u);
}

TEST(StartupSteps, FileInTheWayFailsInTheCreatingContext) {
  TempDir dir;
  std::string path = dir / "file";
  std::ofstream(path) << "x";
  auto r = settle_data_folder(path, "regtest");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(format_start_error(r.error()), "Error: creating data directory " + path +
                                               "\n\nCaused by:\n    File exists (os error 17)\n");
}

TEST(StartupSteps, NodeKeyFailureIsReportedInItsContext) {
  TempDir dir;
  // One byte short of a key, which is enough to count as damaged.
  std::ofstream(dir / "node_key") << std::string(31, 'k');
  auto r = load_node_identity(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(format_start_error(r.error()),
            "Error: reading the node key in " + dir.path() + "\n\nCaused by:\n    " + dir.path() +
                "/node_key is damaged (it should hold 32 bytes); move it aside to give this node "
                "a new identity\n");
  // With the damaged file out of the way, the same call makes a new key, as the message promises.
  ASSERT_EQ(::unlink((dir / "node_key").c_str()), 0);
  auto made = load_node_identity(dir.path());
  ASSERT_TRUE(made.ok());
}

TEST(StartupSteps, CookieHoldsAFreshTokenWithoutLineEnd) {
  TempDir dir;
  auto first = write_rpc_cookie(dir.path());
  ASSERT_TRUE(first.ok()) << format_start_error(first.error());
  std::string content = slurp(dir / ".cookie");
  // The file must equal the returned token byte for byte, so a trailing newline would fail here.
  EXPECT_EQ(content, *first);
  ASSERT_EQ(content.size(), 64u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = write_rpc_cookie(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  // The second token replaces the first instead of being added after it.
  EXPECT_EQ(slurp(dir / ".cookie"), *second);
}

TEST(StartupSteps, CookieFailureIsReportedInTheWritingContext) {
  TempDir dir;
  std::string cookie = dir / ".cookie";
  ASSERT_EQ(::mkdir(cookie.c_str(), 0700), 0);  // a folder where the file should go
  auto r = write_rpc_cookie(dir.path());
  ASSERT_FALSE(r.ok());
  // Just the context's wording is compared; for the cause it is enough that there is one.
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[0], "writing " + cookie);
}

// A node (another process here) holds the data folder. A second start on it stops at the
// lock with one clear message naming the folder, before the node key is looked at: an empty
// key file, which the second start would otherwise replace by a key of its own while the
// first node makes one too, stays as it is. Once the first node is gone (killed, so nothing
// of it ran on the way out) the folder starts normally.
TEST(StartupSteps, SecondNodeOnAFolderStopsAtItsLockBeforeTheKey) {
  TempDir dir;
  const std::string folder = dir.path();
  { std::ofstream(dir / "node_key"); }  // empty: the branch that replaces a key file

  // Tells the parent when the child has tried the lock. Without this wait the parent could get
  // there first and take the lock itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t first = test::fork_flushed();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::close(ready[0]);
    auto lock = lock_data_folder_for_start(folder);
    char c = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child keeps the lock object alive until it is killed. pause returns after a handled
    // signal, hence the loop.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Gives 0 instead of blocking if the child died early, since the parent has already closed its
  // own write end.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto second = lock_data_folder_for_start(folder);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(),
            std::vector<std::string>{"the data folder " + folder +
                                     " is in use by another node; stop that node first, or choose "
                                     "another folder with --datadir"});
  // Still empty, so the refused start made no key.
  EXPECT_EQ(slurp(dir / "node_key"), "");

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  int status = 0;
  // Waiting comes before the next attempt: once the child is reaped, its descriptors are closed
  // and the lock is gone. Right after kill it might still be held.
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  auto again = lock_data_folder_for_start(folder);
  ASSERT_TRUE(again.ok()) << format_start_error(again.error());
  auto key = load_node_identity(folder);
  ASSERT_TRUE(key.ok());
  // The empty file has now been replaced by a full key, which shows that the branch guarded by the
  // lock really was open.
  EXPECT_EQ(slurp(dir / "node_key").size(), 32u);
}

TEST(StartupSteps, DataFolderLockFailureOtherThanInUseNamesTheFolder) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / ".lock").c_str(), 0700), 0);  // not a file that can be locked
  auto r = lock_data_folder_for_start(dir.path());
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().chain().size(), 2u);
  // Unlike the "in use" refusal, which is a single link, other lock failures get a context naming
  // the folder, with the system's text behind it.
  EXPECT_EQ(r.error().chain()[0], "locking data directory " + dir.path());
  EXPECT_EQ(r.error().chain()[1], OsError(EISDIR).text());
}

}  // namespace
}  // namespace qmar
