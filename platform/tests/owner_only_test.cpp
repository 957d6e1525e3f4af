/*
 * Checks how files and folders are kept to one account: the verdict drawn from owner and mode, the
 * calls that create them, the check on an open file, and the shell commands offered as a repair.
 * The verdict is tested on plain numbers, the rest on real files in a temporary folder. Quoting
 * and repair commands are run through a real shell, because only the shell's own reading of them
 * counts.
 */
#include "platform/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace qmar {
namespace {

using test::TempDir;

// An owner that is neither root nor the account under test. `chown` takes the bare number, so no
// such account has to exist.
constexpr uid_t NOBODY = 65534;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so a match with 0600 also shows that none of them is set.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs a body with a permissive umask, so that owner-only modes can't come from the umask.
struct OpenUmask {
  // `umask` sets the new mask and returns the old one, which the destructor puts back. The mask
  // belongs to the whole process, so the object has to stay in scope for as long as files are
  // being created under it.
  mode_t old = ::umask(0);
  ~OpenUmask() { ::umask(old); }
};

// Owner and exposure are judged apart: a foreign owner with 0700 is unacceptable yet exposes
// nothing. A write bit for group or others outranks a read bit, so 0770 is `changeable`, and the
// sticky bit in 01777 doesn't soften that. Root is accepted as an owner for other accounts, but
// root itself doesn't accept a file of account 1000.
TEST(OwnerOnly, VerdictFromOwnerAndMode) {
  struct Case {
    uid_t owner;
    mode_t mode;
    uid_t self;
    bool owner_ok;
    Exposure exposure;
  };
  const Case cases[] = {
      {1000, 0700, 1000, true, Exposure::none},
      {1000, 0600, 1000, true, Exposure::none},
      {1000, 0500, 1000, true, Exposure::none},
      {1000, 0750, 1000, true, Exposure::readable},
      {1000, 0710, 1000, true, Exposure::readable},  // group may enter: still an exposure
      {1000, 0704, 1000, true, Exposure::readable},
      {1000, 0640, 1000, true, Exposure::readable},
      {1000, 0770, 1000, true, Exposure::changeable},
      {1000, 0620, 1000, true, Exposure::changeable},
      {1000, 0702, 1000, true, Exposure::changeable},
      {1000, 01777, 1000, true, Exposure::changeable},
      {0, 0700, 1000, true, Exposure::none},  // root-owned is acceptable
      {NOBODY, 0700, 1000, false, Exposure::none},
      {1000, 0700, 0, false, Exposure::none},
  };
  for (const Case& c : cases) {
    // `std::oct` stays in force, so the last number is in octal as well: 1000 shows as 1750.
    SCOPED_TRACE(testing::Message() << c.owner << " " << std::oct << c.mode << " " << c.self);
    AccessReport r = access_report_for(c.owner, c.mode, c.self);
    EXPECT_EQ(r.owner_acceptable, c.owner_ok);
    EXPECT_EQ(r.exposure, c.exposure);
  }
}

TEST(OwnerOnly, CreatedFileIsPrivateAndNeverReplacesAnything) {
  TempDir dir;
  OpenUmask open_umask;
  std::string path = dir / "secret";
  {
    auto f = create_owner_only_file(path);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(mode_of(path), 0600u);
    auto r = check_owner_only_access(f->get());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (AccessReport{true, Exposure::none}));
  }
  // An existing file is neither truncated nor reopened.
  {
    std::ofstream(path) << "keep";
    auto again = create_owner_only_file(path);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().already_exists());
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
  }
  // A link is not followed: its target stays as it was.
  std::string target = dir / "target";
  std::string link = dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto via_link = create_owner_only_file(link);
  ASSERT_FALSE(via_link.ok());
  EXPECT_TRUE(via_link.error().already_exists());
  // `target` was never made, so the link dangles, and creating through it would have brought the
  // file into being.
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST(OwnerOnly, CreatedFolderIsPrivate) {
  TempDir dir;
  OpenUmask open_umask;
  std::string path = dir / "data";
  auto made = create_owner_only_folder(path);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(mode_of(path), 0700u);
  auto again = create_owner_only_folder(path);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().already_exists());
}

TEST(OwnerOnly, ForeignOwnerSeenOnTheOpenFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  std::string path = dir / "f";
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The mode of 0600 is faultless by itself, so the owner alone decides the outcome here.
  ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  auto r = check_owner_only_access(fd.get());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->owner_acceptable);
  EXPECT_EQ(r->exposure, Exposure::none);
}

TEST(OwnerOnly, ExposedFileTextNamesAQuotedFix) {
  TempDir dir;
  std::string path = dir / "it's \"$HOME\" `x`";
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  auto r = check_owner_only_file(fd.get(), path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), PrivateFileError::Kind::Exposed);
  // Between single quotes the shell leaves everything alone but the quote itself. That one is
  // written as close, escaped quote, reopen, so `it's` becomes `it'\''s`, while the double quotes,
  // the dollar and the backquotes stay as they are.
  std::string quoted = "'" + dir.path() + "/it'\\''s \"$HOME\" `x`'";
  EXPECT_EQ(r.error().text(), path +
                                  " can be read by other accounts on this PC; make it readable by "
                                  "this account only (chmod 600 -- " +
                                  quoted + ")");
  // The same descriptor passes once its mode is tightened: the check reads the file's state at
  // each call, so no reopening is needed.
  ASSERT_EQ(::fchmod(fd.get(), 0600), 0);
  EXPECT_TRUE(check_owner_only_file(fd.get(), path).ok());
}

TEST(OwnerOnly, ShellQuotedPathReachesTheShellUnchanged) {
  const std::string paths[] = {"plain", "with space", "it's", "a\"b", "$HOME", "`id`", "x'; rm -rf y; '",
                               "back\\slash", "new\nline"};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    std::string cmd = "printf %s " + shell_quote(p);
    // `popen` hands the text to `sh`, and `printf %s` adds no newline and leaves backslashes
    // alone, so the output is the argument exactly as the shell understood it.
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string got;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) got.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(got, p);
  }
  EXPECT_EQ(folder_fix_command("/d/it's"), "chmod 700 -- '/d/it'\\''s'");
  EXPECT_EQ(file_fix_command("/d/k"), "chmod 600 -- '/d/k'");
}

// A relative data folder such as "--datadir=-x" gives a path that chmod would read as an
// option; the pasted command must still change that path, and nothing else.
TEST(OwnerOnly, FixCommandsChangeAPathThatLooksLikeAnOption) {
  struct Case {
    bool folder;
    mode_t fixed;
    const char* decoy;  // the file chmod would change if it read the path as a mode
  };
  for (const Case& c : {Case{true, 0700, "700"}, Case{false, 0600, "600"}}) {
    SCOPED_TRACE(c.folder ? "folder" : "file");
    TempDir dir;
    OpenUmask open_umask;
    std::string target = dir / "-x";
    if (c.folder) {
      ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    } else {
      UniqueFd made(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755));
      ASSERT_TRUE(made.valid());
    }
    // Without the `--`, `chmod 700 -x` would take `-x` as the mode and `700` as the file. The
    // decoy would then lose its execute bits, going from 0755 to 0644, and the target would stay
    // at 0755.
    std::string decoy = dir / c.decoy;
    UniqueFd made(::open(decoy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755));
    ASSERT_TRUE(made.valid());

    std::string command = c.folder ? folder_fix_command("-x") : file_fix_command("-x");
    // Runs from inside the folder so that the path can stay the bare `-x`; an absolute path starts
    // with a slash and could not be mistaken for an option.
    std::string line = "cd " + shell_quote(dir.path()) + " && " + command + " 2>/dev/null";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    EXPECT_EQ(mode_of(target), c.fixed);
    EXPECT_EQ(mode_of(decoy), 0755u);
  }
}

}  // namespace
}  // namespace qmar
