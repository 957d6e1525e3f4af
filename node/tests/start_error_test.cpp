/*
 * Pins down the exact text and exit code of a failed start. A StartError is a chain of texts,
 * outermost context first and root cause last: within and with_context add a link in front,
 * format_start_error prints the chain, and run_start turns a failed step into that print and exit
 * code 1.
 */
#include "node/start_error.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/os_error.h"

namespace qmar {
namespace {

// Builds from the inside out: for {outer, middle, inner} it starts with inner, then wraps it in
// middle and outer. The list must not be empty. Decrementing inside the condition lets the
// unsigned index reach 0 and stop without wrapping round.
StartError chain(std::vector<std::string> links) {
  StartError e = StartError::message(links.back());
  for (std::size_t i = links.size() - 1; i-- > 0;) e = std::move(e).within(links[i]);
  return e;
}

TEST(StartError, PrintedForms) {
  struct Case {
    std::vector<std::string> links;
    const char* printed;
  };
  // A single cause is printed without a number, two or more are numbered from 0. Numbers are
  // right-aligned to five columns, so 10 has one space less in front than 9, and further lines of
  // a cause are indented to stay under its first.
  const Case cases[] = {
      {{"unknown network `foo`"}, "Error: unknown network `foo`\n"},
      {{"reading the RPC password file /p", "No such file or directory (os error 2)"},
       "Error: reading the RPC password file /p\n"
       "\n"
       "Caused by:\n"
       "    No such file or directory (os error 2)\n"},
      {{"outer", "middle", "inner"},
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
      {{"outer", "first line\nsecond line"},
       "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
      {{"outer", "a\nb\nc", "d"},
       "Error: outer\n\nCaused by:\n    0: a\n       b\n       c\n    1: d\n"},
      {{"o", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"},
       "Error: o\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n"
       "    5: c5\n    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links[0]);
    EXPECT_EQ(format_start_error(chain(c.links)), c.printed);
  }
}

TEST(StartError, ContextWrapsAndSuccessPassesThrough) {
  OsResult<int> failed = Err{OsError(ENOENT)};
  auto wrapped = with_context(std::move(failed), start_context::writing("/d/.cookie"));
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().chain(),
            (std::vector<std::string>{"writing /d/.cookie", "No such file or directory (os error 2)"}));

  // A context over an already wrapped failure keeps its causes behind it.
  Result<void, StartError> inner = Err{start_failure::no_default_data_folder().within("b")};
  auto outer = with_context(std::move(inner), "a");
  ASSERT_FALSE(outer.ok());
  EXPECT_EQ(outer.error().chain(),
            (std::vector<std::string>{
                "a", "b",
                "no home or application data folder for this account; give one with --datadir"}));

  // On success the value moves through and the context text goes unused.
  OsResult<int> fine = 7;
  auto passed = with_context(std::move(fine), "unused");
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, 7);

  // Only the error type changes here, so the chain has one link.
  OsResult<int> bare = Err{OsError(EACCES)};
  auto unchanged = without_context(std::move(bare));
  EXPECT_EQ(unchanged.error().chain(),
            (std::vector<std::string>{"Permission denied (os error 13)"}));
}

TEST(StartError, RunStartExitCodesAndReport) {
  // Stands in for stderr so that the report can be read back.
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(run_start([] { return Status<StartError>{}; }, err), 0);
  // A position of 0 means that a successful start printed nothing.
  EXPECT_EQ(std::ftell(err), 0);
  int code = run_start(
      []() -> Status<StartError> {
        return Err{StartError::message("No such file or directory (os error 2)")
                       .within(start_context::reading_the_node_key_in("/d"))};
      },
      err);
  EXPECT_EQ(code, 1);
  // A stream open for both needs a repositioning between writing and reading.
  std::rewind(err);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  EXPECT_EQ(std::string(buf, n),
            "Error: reading the node key in /d\n\nCaused by:\n    No such file or directory (os "
            "error 2)\n");
  std::fclose(err);
}

TEST(StartError, OwnTexts) {
  // The address appears as given, while the port is repeated in the suggested loopback address.
  EXPECT_EQ(start_failure::merge_mining_not_loopback("0.0.0.0:555", 555).text(),
            "--merge-mining-rpc 0.0.0.0:555 would serve merge mining to other machines without any "
            "token: anyone who can reach it could fetch templates and submit solutions. Use a "
            "loopback address such as 127.0.0.1:555 (with an SSH tunnel or a firewall rule if "
            "P2Pool runs elsewhere), or add --merge-mining-insecure to accept that.");
  EXPECT_EQ(start_context::an_address_doesnt_read("f.txt"), "an address in f.txt doesn't read");
  EXPECT_EQ(start_context::starting_the_finality_signer("r.json"),
            "starting the finality signer (r.json)");
}

}  // namespace
}  // namespace qmar
