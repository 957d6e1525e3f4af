#include "node/chain/rocksdb_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::unique_ptr<ChainStore> open_ok(const std::string& path) {
  auto store = open_store(path);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().text());
  return store.ok() ? std::move(store).value() : nullptr;
}

TEST(RocksStore, CreatesAllColumnsAndKeepsWhatWasWrittenAcrossReopen) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  {
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    std::vector<StoreOp> ops;
    for (std::uint8_t c = 0; c < COLUMN_COUNT; ++c) {
      ops.push_back(put_op(static_cast<ColumnFamily>(c), Bytes{c}, b(column_name(static_cast<ColumnFamily>(c)))));
    }
    ASSERT_TRUE(store->store_write(ops).ok());
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  for (std::uint8_t c = 0; c < COLUMN_COUNT; ++c) {
    auto column = static_cast<ColumnFamily>(c);
    SCOPED_TRACE(std::string(column_name(column)));
    auto all = store->store_iterate(column);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().first, Bytes{c});
    EXPECT_EQ(all->front().second, b(column_name(column)));
  }
}

TEST(RocksStore, BatchSemantics) {
  test::TempDir dir;
  auto store = open_ok(dir / "chain");
  ASSERT_TRUE(store);
  // An empty batch succeeds and changes nothing.
  ASSERT_TRUE(store->store_write({}).ok());
  EXPECT_TRUE(store->store_iterate(ColumnFamily::meta)->empty());
  // Later operations on the same key win, in both orders.
  ASSERT_TRUE(store
                  ->store_write({put_op(ColumnFamily::meta, b("a"), b("1")),
                                 delete_op(ColumnFamily::meta, b("a")),
                                 delete_op(ColumnFamily::meta, b("b")),
                                 put_op(ColumnFamily::meta, b("b"), b("2")),
                                 put_op(ColumnFamily::meta, b("b"), b("3"))})
                  .ok());
  EXPECT_FALSE(store->store_get(ColumnFamily::meta, b("a"))->has_value());
  EXPECT_EQ(store->store_get(ColumnFamily::meta, b("b")).value(), b("3"));
  // Columns are apart: the same key elsewhere is absent, not an error.
  auto other = store->store_get(ColumnFamily::utxo, b("b"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  // Empty keys and values are kept as they are.
  ASSERT_TRUE(store->store_write({put_op(ColumnFamily::seeds, Bytes{}, Bytes{})}).ok());
  EXPECT_EQ(store->store_get(ColumnFamily::seeds, Bytes{}).value(), Bytes{});
}

TEST(RocksStore, IteratesServePagesInPageOrder) {
  test::TempDir dir;
  auto store = open_ok(dir / "chain");
  ASSERT_TRUE(store);
  auto page_key = [](std::uint32_t page) {
    Bytes key{'d'};
    key.insert(key.end(), 32, 0xab);
    for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<std::uint8_t>(page >> shift));
    return key;
  };
  std::vector<std::uint32_t> pages = {256, 1, 0, 65536, 2, 255};
  std::vector<StoreOp> ops;
  for (std::uint32_t p : pages) ops.push_back(put_op(ColumnFamily::serve, page_key(p), Bytes{1}));
  ASSERT_TRUE(store->store_write(ops).ok());
  auto all = store->store_iterate(ColumnFamily::serve);
  ASSERT_TRUE(all.ok());
  std::vector<std::uint32_t> sorted = {0, 1, 2, 255, 256, 65536};
  ASSERT_EQ(all->size(), sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ((*all)[i].first, page_key(sorted[i]));
}

TEST(RocksStore, SharedReaderOutlivesTheStoreAndTheFolderStaysLockedUntilItGoes) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  std::shared_ptr<BlockReader> reader;
  {
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->store_write({put_op(ColumnFamily::blocks, Bytes{7}, b("block"))}).ok());
    reader = store->store_share();
  }
  EXPECT_EQ(reader->read_block_bytes(Bytes{7}).value(), b("block"));
  EXPECT_FALSE(reader->read_block_bytes(Bytes{8})->has_value());
  // The reader still holds the database, so a second open is refused.
  auto second = open_store(path);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("lock"), std::string::npos) << second.error().text();
  reader.reset();
  EXPECT_TRUE(open_store(path).ok());
}

constexpr const char* SECOND_OPENER_PATH = "QMAR_SECOND_OPENER_PATH";
constexpr const char* SECOND_OPENER_FD = "QMAR_SECOND_OPENER_FD";

// The other process of SecondProcessGetsTheLockError: it tries the open and reports the
// outcome's text through the pipe.
TEST(RocksStore, SecondOpenerProcess) {
  const char* path = std::getenv(SECOND_OPENER_PATH);
  const char* fd_text = std::getenv(SECOND_OPENER_FD);
  if (path == nullptr || fd_text == nullptr) GTEST_SKIP() << "only run by RocksStore.SecondProcessGetsTheLockError";
  const int fd = std::atoi(fd_text);
  auto other = open_store(path);
  std::string text = other.ok() ? std::string("opened") : other.error().text();
  ssize_t written = ::write(fd, text.data(), text.size());
  ::_exit(written < 0 ? 3 : (other.ok() ? 1 : 0));
}

// The second opener is this binary started again (fork and exec), not a bare fork: the
// open store runs RocksDB's background threads, and a forked child of a threaded process
// that allocates or takes a lock can hang on one that another thread held at the fork.
TEST(RocksStore, SecondProcessGetsTheLockError) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  // Everything the child needs is made before the fork: between fork and exec it only
  // makes calls that are safe in a child of a threaded process.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind(std::string(SECOND_OPENER_PATH) + "=", 0) == 0 ||
        entry.rfind(std::string(SECOND_OPENER_FD) + "=", 0) == 0)
      continue;
    environment.emplace_back(entry);
  }
  environment.push_back(std::string(SECOND_OPENER_PATH) + "=" + path);
  environment.push_back(std::string(SECOND_OPENER_FD) + "=" + std::to_string(fds[1]));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=RocksStore.SecondOpenerProcess";
  std::string name = "second-opener";
  char* argv[] = {name.data(), filter.data(), nullptr};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);

  pid_t child = test::fork_flushed();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(null);
  ::close(fds[1]);

  // A child that hangs fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  std::string text;
  char buf[512];
  bool ended = false;
  while (!ended && left_ms() > 0) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, std::min(left_ms(), 1000));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      ended = true;
  }
  ::close(fds[0]);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && left_ms() > 0) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 50);
  }
  if (reaped != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the second opener did not finish within 120 s; it said: " << text;
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the second opener crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("lock"), std::string::npos) << text;
  EXPECT_NE(text.find("LOCK"), std::string::npos) << text;
}

TEST(RocksStore, OpeningFailuresAreTexts) {
  test::TempDir dir;
  auto nul = open_store(std::string("chain\0x", 7));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text().rfind("Failed to convert path to CString: ", 0), 0u);

  // A file where the folder should be.
  const std::string file = dir / "file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_TRUE(f); std::fclose(f); }
  auto blocked = open_store(file);
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(blocked.error().text().empty());
}

}  // namespace
}  // namespace qmar::chain
