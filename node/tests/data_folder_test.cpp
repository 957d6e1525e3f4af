/*
 * Tests where the node keeps its data and how it guards that place, against the real file system
 * in temporary folders. The path is first worked out from the environment; the folder is then
 * created owner-only or, if it exists, judged as fine, worth a warning or refused; last comes the
 * cookie file. A refused folder is a normal outcome with a text, while a failed call returns an
 * error. Tests that change the umask or the environment put them back, since the whole process
 * shares both.
 */
#include "node/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace qmar {
namespace {

using test::TempDir;
using Kind = FolderOutcome::Kind;

// An owner other than the account under test. chown takes the bare number, and only tests that run
// as root use it.
constexpr uid_t NOBODY = 65534;

// The mask drops the file type and keeps the setuid, setgid and sticky bits, so an exact match
// with 0700 also shows that none of those is set.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A missing file reads as an empty string, so comparing with expected text fails for it as well.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DataFolder, DefaultFromTheEnvironment) {
  using Opt = std::optional<std::string>;
  // XDG_DATA_HOME counts only as an absolute path; empty, relative and unset values fall back to
  // HOME, which must be absolute too. With rel and home/a neither serves, and there is no default
  // folder.
  struct Case {
    Opt xdg;
    Opt home;
    Opt expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/a", "/x/data/quillmar/node/regtest"},
      {"/x/data/", "/home/a", "/x/data/quillmar/node/regtest"},
      {"rel/data", "/home/a", "/home/a/.local/share/quillmar/node/regtest"},
      {"", "/home/a", "/home/a/.local/share/quillmar/node/regtest"},
      {std::nullopt, "/home/a", "/home/a/.local/share/quillmar/node/regtest"},
      {std::nullopt, "/", "/.local/share/quillmar/node/regtest"},
      {"rel", "home/a", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " " + c.home.value_or("<unset>"));
    EXPECT_EQ(find_default_data_folder("regtest", c.xdg, c.home), c.expected);
  }
  EXPECT_EQ(find_default_data_folder("mainnet", std::nullopt, "/h"),
            "/h/.local/share/quillmar/node/mainnet");
  EXPECT_EQ(join_old_data_folder("testnet"), "data/testnet");
}

TEST(DataFolder, DefaultReadsXdgThenHome) {
  std::optional<std::string> old_xdg, old_home;
  // Copied into a string at once, because the later setenv and unsetenv calls may invalidate what
  // getenv returned.
  if (const char* v = ::getenv("XDG_DATA_HOME")) old_xdg = v;
  if (const char* v = ::getenv("HOME")) old_home = v;
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/z", 1);
  EXPECT_EQ(find_default_data_folder("testnet"), "/home/z/.local/share/quillmar/node/testnet");
  ::unsetenv("HOME");
  EXPECT_EQ(find_default_data_folder("testnet"), std::nullopt);
  if (old_xdg) ::setenv("XDG_DATA_HOME", old_xdg->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  // Needs no else branch: HOME is already unset at this point.
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
}

TEST(DataFolder, OldFolderNoticeOnlyWhenNewIsMissingAndOldExists) {
  TempDir dir;
  std::string data = dir / "new/regtest";
  std::string old = dir / "data/regtest";
  EXPECT_EQ(old_data_folder_notice(data, old), std::nullopt);
  ASSERT_EQ(::mkdir((dir / "data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
  EXPECT_EQ(old_data_folder_notice(data, old),
            "Node data now lives in " + data + " (ADR 0086). The folder used before, " + old +
                ", is left as it is and no longer read; to keep using it, start with --datadir " +
                old + "\n");
  // The parent folder new does not exist yet either, so this call has to create it as well.
  ASSERT_TRUE(create_data_folder(data).ok());
  EXPECT_EQ(old_data_folder_notice(data, old), std::nullopt);
}

TEST(DataFolder, CreatedOwnerOnlyThenFine) {
  TempDir dir;
  // With umask 0 nothing is masked out, so 0700 has to come from the code under test. It is
  // restored before the first ASSERT, which could leave the test early.
  mode_t old_umask = ::umask(0);
  std::string path = dir / "a/b/regtest";
  auto first = create_data_folder(path);
  ::umask(old_umask);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->kind, Kind::created);
  EXPECT_EQ(mode_of(path), 0700u);
  auto second = create_data_folder(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (FolderOutcome{Kind::fine, {}}));
}

// A path typed with a trailing slash (as shell completion gives it) names the same folder:
// that folder is made owner-only, not as one of its ordinary ancestors.
TEST(DataFolder, TrailingSlashStillCreatesTheFolderOwnerOnly) {
  TempDir dir;
  mode_t old_umask = ::umask(0);
  std::string path = dir / "a/b/regtest/";
  auto first = create_data_folder(path);
  ::umask(old_umask);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->kind, Kind::created);
  EXPECT_EQ(mode_of(dir / "a/b/regtest"), 0700u);
}

TEST(DataFolder, ExistingFolderVerdicts) {
  TempDir dir;
  // A path with a quote and shell characters, to show the command stays safe to paste.
  std::string path = dir / "it's $x";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // Inside single quotes the shell leaves $ alone, but a quote has to close the string, be escaped
  // and open it again, so it's becomes it'\''s. The -- ends chmod's options.
  std::string command = "chmod 700 -- '" + dir.path() + "/it'\\''s $x'";

  // Set with chmod, as the umask could trim a mode given to mkdir. Group read and search in 0750
  // gives a warning; group write in 0770 is refused further down.
  ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  auto warned = create_data_folder(path);
  ASSERT_TRUE(warned.ok());
  EXPECT_EQ(*warned, (FolderOutcome{Kind::warning,
                                    "the data folder " + path +
                                        " can be read (not changed) by other accounts on this PC; "
                                        "to make it this account's only: " +
                                        command}));

  ASSERT_EQ(::chmod(path.c_str(), 0770), 0);
  auto refused = create_data_folder(path);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused,
            (FolderOutcome{Kind::refused,
                           "the data folder " + path +
                               " can be changed by other accounts on this PC, who could put a node "
                               "key of their own in it; make it this account's only (" +
                               command + ") or choose another with --datadir"}));
}

TEST(DataFolder, ForeignOwnedFolderIsRefusedEvenWhenPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir dir;
  std::string path = dir / "d";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
  // Mode 0700 alone would pass, so ownership must be what refuses it.
  auto r = check_owner_only_folder(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (FolderOutcome{Kind::refused,
                               "the data folder " + path +
                                   " is owned by another account, which can change who may use it "
                                   "and put a node key of its own in it; choose another with "
                                   "--datadir"}));
}

TEST(DataFolder, FileInTheWayIsAnAlreadyExistsFailure) {
  TempDir dir;
  std::string path = dir / "file";
  std::ofstream(path) << "x";
  auto r = create_data_folder(path);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().already_exists());
}

TEST(Cookie, WrittenOwnerOnlyAndReplacedWhole) {
  TempDir dir;
  std::string path = dir / ".cookie";
  std::string token(64, 'a');
  ASSERT_TRUE(write_cookie_file(path, as_bytes(token)).ok());
  EXPECT_EQ(slurp(path), token);
  EXPECT_EQ(mode_of(path), 0600u);

  // Our own file, readable by everyone: replaced by a private one without a word.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::string next(64, 'b');
  ASSERT_TRUE(write_cookie_file(path, as_bytes(next)).ok());
  EXPECT_EQ(slurp(path), next);
  EXPECT_EQ(mode_of(path), 0600u);

  // A link at the path is replaced; what it pointed at is not touched.
  std::string target = dir / "target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(write_cookie_file(path, as_bytes(token)).ok());
  // Both reads are needed: slurp follows links, so path would show the token even if it had been
  // written through the link into target.
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(slurp(path), token);
}

TEST(Cookie, ForeignOwnedCookieIsRefusedAndLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  std::string path = dir / ".cookie";
  std::ofstream(path) << "theirs";
  ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
  // Root could overwrite this file, so the refusal comes from the ownership check and not from a
  // denied write.
  auto r = write_cookie_file(path, as_bytes("ours"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            path + " is owned by another account, which could have put it there or can change who "
                   "may read it; delete it (this account then makes a new one), or check who else "
                   "uses this computer");
  EXPECT_EQ(slurp(path), "theirs");
}

}  // namespace
}  // namespace qmar
