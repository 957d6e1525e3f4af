/*
 * Pins down which RPC passwords are accepted and how refusals read. The first test feeds text
 * straight to the checker; the others go through a file, so they also cover opening, reading and
 * decoding. The last one runs the reader in a child process under a memory cap, since a reader
 * without a limit would otherwise exhaust the machine running the tests.
 */
#include "node/main/rpc_password.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace qmar {
namespace {

// Exactly the shortest accepted length, so P32.substr(1) with its 31 characters falls just below
// it.
const std::string P32 = "abcdefghijklmnopqrstuvwxyz012345";  // 32 printable characters

// `fault` is compared only when `password` is nullopt; accepted cases leave it at its default.
struct PasswordCase {
  const char* name;
  std::string text;
  std::optional<std::string> password;  // nullopt: refused with `fault`
  RpcPasswordFault fault = RpcPasswordFault::too_short;
};

// At most one line feed and then one carriage return come off the end, in that order: "\r\n"
// vanishes, while "\n\r" loses only the "\r" and fails on the line feed left behind. Length is
// measured after trimming, so 31 characters and a line feed are too short. It is also judged
// before printability: sixteen two-byte letters report too_short, while 31 ASCII characters with
// one such letter reach 32 and report not_printable.
TEST(RpcPassword, TextTable) {
  const PasswordCase cases[] = {
      {"32 characters", P32, P32},
      {"with a line feed", P32 + "\n", P32},
      {"with a carriage return and a line feed", P32 + "\r\n", P32},
      {"a carriage return alone", P32 + "\r", P32},
      {"31 characters", P32.substr(1), std::nullopt, RpcPasswordFault::too_short},
      {"31 characters and a line feed", P32.substr(1) + "\n", std::nullopt, RpcPasswordFault::too_short},
      {"a blank inside", P32.substr(0, 16) + " " + P32.substr(16), std::nullopt, RpcPasswordFault::not_printable},
      {"two line feeds keep one", P32 + "\n\n", std::nullopt, RpcPasswordFault::not_printable},
      {"a line feed before the carriage return stays", P32 + "\n\r", std::nullopt, RpcPasswordFault::not_printable},
      {"a leading blank is not trimmed", " " + P32, std::nullopt, RpcPasswordFault::not_printable},
      {"a tab", P32 + "\t", std::nullopt, RpcPasswordFault::not_printable},
      {"DEL", P32 + "\x7f", std::nullopt, RpcPasswordFault::not_printable},
      // Characters, not bytes: 16 two-byte letters are 32 bytes but 16 characters.
      {"16 two-byte characters", [] { std::string s; for (int i = 0; i < 16; ++i) s += "\xc3\xa9"; return s; }(),
       std::nullopt, RpcPasswordFault::too_short},
      {"31 ASCII and one two-byte character", P32.substr(1) + "\xc3\xa9", std::nullopt,
       RpcPasswordFault::not_printable},
      {"empty", "", std::nullopt, RpcPasswordFault::too_short},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_rpc_password_text(c.text);
    ASSERT_EQ(got.ok(), c.password.has_value());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.password);
    } else {
      EXPECT_EQ(got.error(), c.fault);
    }
  }
}

// A password that breaks a rule gives a chain of one line naming the file. A file that cannot be
// read or decoded gives two: what was being done, then the cause.
TEST(RpcPassword, FileFailuresCarryTheirTexts) {
  test::TempDir dir;
  std::string good = dir / "good";
  std::ofstream(good) << P32 << "\r\n";
  std::string short_file = dir / "short";
  std::ofstream(short_file) << P32.substr(1);
  std::string blank = dir / "blank";
  std::ofstream(blank) << P32 << " x";
  std::string latin1 = dir / "latin1";
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, so at the end of the file it is invalid
  // and decoding fails before the password rules apply.
  std::ofstream(latin1) << P32 << "\xe9";
  std::string missing = dir / "missing";

  auto ok = read_rpc_password_file(good);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, P32);

  auto too_short = read_rpc_password_file(short_file);
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().chain(),
            std::vector<std::string>{"the RPC password in " + short_file + " is shorter than 32 characters"});

  auto spaced = read_rpc_password_file(blank);
  ASSERT_FALSE(spaced.ok());
  EXPECT_EQ(spaced.error().chain(),
            std::vector<std::string>{"the RPC password in " + blank +
                                     " must be one line of printable characters without spaces"});

  auto not_text = read_rpc_password_file(latin1);
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().chain(),
            (std::vector<std::string>{"reading the RPC password file " + latin1,
                                      "stream did not contain valid UTF-8"}));

  auto absent = read_rpc_password_file(missing);
  ASSERT_FALSE(absent.ok());
  ASSERT_EQ(absent.error().chain().size(), 2u);
  EXPECT_EQ(absent.error().chain()[0], "reading the RPC password file " + missing);
  EXPECT_NE(absent.error().chain()[1].find("No such file or directory"), std::string::npos);

  // Only the outer line is compared for a directory; the cause beneath it is left open.
  auto folder = read_rpc_password_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().chain()[0], "reading the RPC password file " + dir.path());
}

TEST(RpcPassword, ALongFileIsReadWhole) {
  // A file past any read chunk must not be cut to a prefix that would pass the check.
  test::TempDir dir;
  std::string path = dir / "long";
  // The only fault is the blank in the last byte. A reader that stopped early would see nothing
  // but x's and accept them.
  std::string text(100'000, 'x');
  text += " ";
  std::ofstream(path) << text;
  auto r = read_rpc_password_file(path);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("must be one line"), std::string::npos);

  std::string fine = dir / "fine";
  // The accepted counterpart: a long password comes back complete, without its line feed.
  std::ofstream(fine) << std::string(9'000, 'y') << "\n";
  auto f = read_rpc_password_file(fine);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, std::string(9'000, 'y'));
}

// Reads the file with the address space capped and ends the process with 0 when the read
// was refused, 2 when it was accepted.
[[noreturn]] void read_with_capped_memory(const char* path) {
  rlimit limit{};
  // Lowers the soft and hard limits together to 512 MiB. This binds the whole process for good, so
  // the function may run only in a child.
  limit.rlim_cur = limit.rlim_max = rlim_t{512} << 20;
  setrlimit(RLIMIT_AS, &limit);
  auto r = read_rpc_password_file(path);
  // Skips exit handlers and static destructors, so the status reflects the read alone.
  std::_Exit(r.ok() ? 2 : 0);
}

// Exit code 0 requires an orderly refusal. If the buffer grew to the cap instead, an uncaught
// std::bad_alloc would end the child by a signal, which ExitedWithCode(0) does not match.
TEST(RpcPassword, AnEndlessFileIsRefusedWithinBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under the address-space cap";
#endif
  // A path that never ends (a device, a pipe left open) must fail as a read of the file, not
  // grow the buffer until the system refuses memory.
  EXPECT_EXIT(read_with_capped_memory("/dev/zero"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qmar
