/*
 * Runs load_or_create_node_key against real files in temporary folders: first creation, reloading,
 * refusal of damaged, exposed or foreign files, sweeping of leftovers and simultaneous starts.
 * Cases plant files with put where they need them, call the loader, then compare the error's kind
 * and exact text or let expect_key_file_holds check what is on disk. KeyFileOps swaps the link
 * step for a stub, which brings out failures that an ordinary file system wouldn't give. The race
 * case forks real processes and releases them together through a pipe.
 */
#include "node/node_key.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/crypto.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using test::TempDir;
using Kind = NodeKeyFileError::Kind;

constexpr uid_t NOBODY = 65534;

// The result is dereferenced without a check, so the literal must be exactly 64 hex digits.
X25519Secret unhex32(std::string_view hex) { return *array_from_hex<32>(hex); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The explicit chmod is needed because the mode ofstream gives a new file depends on the umask.
// The stream is a temporary, so the content is flushed and closed before the mode changes.
void put(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting lets callers compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

void expect_key_file_holds(const std::string& folder, const StaticKeypair& pair) {
  std::string key_path = folder + "/node_key";
  std::string content = slurp(key_path);
  // Must stop here on a wrong size: the copy below writes every byte read into a 32-byte array.
  ASSERT_EQ(content.size(), 32u);
  X25519Secret secret;
  std::copy(content.begin(), content.end(), secret.begin());
  EXPECT_EQ(secret, pair.secret);
  EXPECT_EQ(x25519_public_key(secret), pair.public_key);
  struct stat st;
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so a stray one of those also fails.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
  EXPECT_EQ(entries(folder), std::vector<std::string>{"node_key"});
}

TEST(NodeKey, CreatedOnFirstStartAndLoadedAfter) {
  TempDir dir;
  // With the umask cleared, nothing trims the mode the loader asks for, so 0600 has to come from
  // the loader itself. The old value goes back before the first ASSERT, which could otherwise
  // leave the test with the umask still at 0.
  mode_t old_umask = ::umask(0);
  auto first = load_or_create_node_key(dir.path());
  ::umask(old_umask);
  ASSERT_TRUE(first.ok()) << first.error().text();
  expect_key_file_holds(dir.path(), *first);

  struct stat before;
  ASSERT_EQ(::stat((dir / "node_key").c_str(), &before), 0);
  auto second = load_or_create_node_key(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->secret, first->secret);
  EXPECT_EQ(second->public_key, first->public_key);
  struct stat after;
  ASSERT_EQ(::stat((dir / "node_key").c_str(), &after), 0);
  // The same inode and write time show that the second start only read the file, neither replacing
  // nor rewriting it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(NodeKey, KnownSecretIsLoaded) {
  TempDir dir;
  // RFC 7748 section 6.1, Bob's key pair.
  auto secret = unhex32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  put(dir / "node_key", std::string(secret.begin(), secret.end()));
  auto loaded = load_or_create_node_key(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // The file holds just the secret, so the public key has to be derived while loading.
  EXPECT_EQ(to_hex(loaded->public_key),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(NodeKey, WrongSizeIsDamagedAndLeftUntouched) {
  // 31 and 33 sit on either side of the right size. Zero is left out because an empty file takes
  // another path: it is replaced, not refused.
  for (std::size_t size : {1u, 31u, 33u, 100u}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string content(size, '\x5a');
    put(dir / "node_key", content);
    auto r = load_or_create_node_key(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::Damaged);
    EXPECT_EQ(r.error().text(), dir / "node_key" +
                                    " is damaged (it should hold 32 bytes); move it aside to give "
                                    "this node a new identity");
    EXPECT_EQ(slurp(dir / "node_key"), content);
  }
}

TEST(NodeKey, EmptyFileIsReplacedByANewKey) {
  TempDir dir;
  put(dir / "node_key", "");
  auto r = load_or_create_node_key(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().text();
  expect_key_file_holds(dir.path(), *r);
}

TEST(NodeKey, KeyReadableByOthersIsRefusedWithTheFix) {
  // Each mode gives group or others some access. 0602 grants others writing without reading, and
  // it is still refused as Exposed.
  for (mode_t mode : {0640, 0604, 0660, 0602}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    put(dir / "node_key", std::string(32, '\x01'), mode);
    auto r = load_or_create_node_key(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::File);
    EXPECT_EQ(r.error().file_error().kind(), PrivateFileError::Kind::Exposed);
    std::string path = dir / "node_key";
    EXPECT_EQ(r.error().text(), path +
                                    " can be read by other accounts on this PC; make it readable "
                                    "by this account only (chmod 600 -- '" +
                                    path + "')");
  }
}

TEST(NodeKey, ForeignOwnerIsRefusedBeforeExposure) {
  // Giving a file to another uid takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  // 0644 is wrong in two ways, owner and mode. Expecting the owner text for it as well fixes the
  // order of the two checks.
  for (mode_t mode : {0600, 0644}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string path = dir / "node_key";
    put(path, std::string(32, '\x01'), mode);
    ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
    auto r = load_or_create_node_key(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              path + " is owned by another account, which could have put it there or can change "
                     "who may read it; delete it (this account then makes a new one), or check who "
                     "else uses this computer");
  }
}

TEST(NodeKey, StaleTemporaryFilesAreSwept) {
  TempDir dir;
  const std::time_t now = std::time(nullptr);
  struct Temp {
    const char* name;
    long age;  // seconds since last write; negative is in the future
    bool kept;
  };
  // Only names starting with node_key.new- are candidates, even with nothing after the dash. At
  // 120 seconds a file is swept and at 10 it stays, as another process may still be writing it; a
  // time in the future (-600 means now + 600) doesn't count as old.
  const Temp temps[] = {
      {"node_key.new-00000000000000aa", 120, false},
      {"node_key.new-00000000000000bb", 10, true},
      {"node_key.new-00000000000000cc", -600, true},
      {"node_key.new-", 3600, false},
      {"other.new-00000000000000dd", 3600, true},
  };
  for (const Temp& t : temps) {
    std::string path = dir / t.name;
    put(path, "x");
    // Access time and write time, in that order. They are set after put, since writing the file
    // would reset the write time to now.
    struct timespec times[2] = {{now - t.age, 0}, {now - t.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  ASSERT_TRUE(load_or_create_node_key(dir.path()).ok());
  for (const Temp& t : temps) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(::access((dir / t.name).c_str(), F_OK) == 0, t.kept);
  }
}

// EPERM is what link reports on a file system without hard links.
OsStatus no_hard_links(const std::string&, const std::string&) { return Err{OsError(EPERM)}; }

// Claims that the key's name is already taken although no such file appears, so each attempt fails
// and a reload finds nothing.
OsStatus link_always_loses(const std::string&, const std::string&) { return Err{OsError(EEXIST)}; }

TEST(NodeKey, WithoutHardLinksTheKeyIsRenamedIntoPlace) {
  TempDir dir;
  KeyFileOps ops;
  ops.link = no_hard_links;
  auto r = load_or_create_node_key(dir.path(), ops);
  ASSERT_TRUE(r.ok()) << r.error().text();
  expect_key_file_holds(dir.path(), *r);
  // The second call must find the renamed key and load it, not rename a new one over it.
  auto again = load_or_create_node_key(dir.path(), ops);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->secret, r->secret);
}

TEST(NodeKey, GivesUpAfterFourKeys) {
  TempDir dir;
  KeyFileOps ops;
  ops.link = link_always_loses;
  auto r = load_or_create_node_key(dir.path(), ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::KeepsChanging);
  EXPECT_EQ(r.error().text(),
            dir / "node_key" + " keeps changing; is another node using this data folder?");
}

TEST(NodeKey, MissingFolderIsAnOsError) {
  TempDir dir;
  auto r = load_or_create_node_key(dir / "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::File);
  EXPECT_EQ(r.error().file_error().kind(), PrivateFileError::Kind::Io);
  EXPECT_TRUE(r.error().file_error().os_error().not_found());
}

// Starts two processes on one folder at the same moment; each reports the public key it
// ended with.
std::vector<std::string> race(const std::string& folder, const KeyFileOps& ops) {
  // Starting gate: nothing is ever written to it. Each child drops its own write end, so the reads
  // return only when the parent closes the last one, after both forks.
  int go[2];
  EXPECT_EQ(::pipe(go), 0);
  std::vector<int> results;
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    // One pipe per child. The parent closes its write end before the next fork, so the later child
    // doesn't inherit it and reading reaches the end once the owner exits.
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = test::fork_flushed();
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      (void)!::read(go[0], &c, 1);  // returns when the parent closes its end
      auto r = load_or_create_node_key(folder, ops);
      // A key is 64 hex digits, a failure starts with "error: ". The child then leaves through
      // _exit, which skips destructors and exit handlers that belong to the parent, such as that
      // of the caller's TempDir.
      std::string report = r.ok() ? to_hex(r->public_key) : "error: " + r.error().text();
      (void)!::write(out[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(out[1]);
    results.push_back(out[0]);
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::string> keys;
  for (int fd : results) {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    keys.push_back(got);
  }
  // Reaps both children; the caller runs 40 races, which would otherwise leave 80 zombies.
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  return keys;
}

TEST(NodeKey, TwoProcessesStartingTogetherEndWithOneKey) {
  for (bool hard_links : {true, false}) {
    KeyFileOps ops;
    if (!hard_links) ops.link = no_hard_links;
    // One round may happen to run the two starts one after the other, so the race is repeated.
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << "hard links " << hard_links << ", round " << round);
      TempDir dir;
      std::vector<std::string> keys = race(dir.path(), ops);
      ASSERT_EQ(keys.size(), 2u);
      // Two identical error reports would pass the equality check below; the length tells a key
      // from an error.
      EXPECT_EQ(keys[0].size(), 64u) << keys[0];
      EXPECT_EQ(keys[0], keys[1]);
      // A third load, with the default operations, shows that the key both reported is the one on
      // disk.
      auto loaded = load_or_create_node_key(dir.path());
      ASSERT_TRUE(loaded.ok());
      EXPECT_EQ(to_hex(loaded->public_key), keys[0]);
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"node_key"});
    }
  }
}

}  // namespace
}  // namespace qmar
