/*
 * Checks path joining, atomic replacement of a file and bounded reads, on real files in a
 * temporary folder. A replacement must leave no `.new` file beside its target, whether it succeeds
 * or fails.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace qmar {
namespace {

// Reads through the standard library, so the check doesn't lean on the code under test. A file
// that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(File, JoinPath) {
  EXPECT_EQ(join_path("a", "b"), "a/b");
  // A slash is added only where one is needed: a folder that ends in one gets no second, and an
  // empty folder leaves the name relative.
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("/", "b"), "/b");
  EXPECT_EQ(join_path("", "b"), "b");
}

TEST(File, ReplaceAtomicallyWritesWholeNewContent) {
  test::TempDir dir;
  std::string path = dir / "state.dat";
  ASSERT_TRUE(replace_file_atomically(path, as_bytes("first")).ok());
  EXPECT_EQ(slurp(path), "first");
  // A leftover temporary file from an interrupted write does not get in the way.
  std::ofstream(path + ".new") << "stale";
  ASSERT_TRUE(replace_file_atomically(path, as_bytes("second, longer")).ok());
  EXPECT_EQ(slurp(path), "second, longer");
  EXPECT_NE(::access((path + ".new").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder in the way is reported, not replaced.
  std::string blocked = dir / "blocked";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  EXPECT_FALSE(replace_file_atomically(blocked, as_bytes("x")).ok());
  EXPECT_NE(::access((blocked + ".new").c_str(), F_OK), 0);
}

TEST(File, ReadUpToStopsAtLimitOrEnd) {
  test::TempDir dir;
  std::string path = dir / "f";
  std::ofstream(path) << "abcdef";
  UniqueFd fd = std::move(open_for_reading(path)).value();
  std::uint8_t buf[4];
  // Six bytes against a buffer of four: the first call fills the buffer, the second goes on from
  // there and returns the 2 left, a short count and not an error.
  auto n = read_up_to(fd.get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  n = read_up_to(fd.get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  auto missing = open_for_reading(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qmar
