/*
 * Drives DailyNote through a day's life by passing it made-up times, so no test waits for a clock.
 * Ids come from counting_random, which gives a different value at each successful draw: an id that
 * comes back unchanged was remembered in memory or read from the file, not drawn again. Restarts
 * are played by building a second DailyNote on the same path, and expected file contents are built
 * with encode_note_file. The random source's state is global and carries over from test to test,
 * so tests compare ids with each other and not with fixed values.
 */
#include "node/net/daily_note.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"

namespace qmar {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t DAY = 20'000;
// Midday leaves 43,200 seconds on either side: NOON + 40,000 is still day 20,000, while NOON +
// 43,200 is the first second of day 20,001.
constexpr std::uint64_t NOON = DAY * 86'400 + 43'200;

std::uint8_t g_next = 1;
bool g_fail = false;
// Fills the whole buffer with one byte value, then steps it, so consecutive draws differ. A failed
// call leaves both the buffer and the counter as they were.
OsStatus counting_random(std::uint8_t* out, std::size_t size) {
  if (g_fail) return Err{OsError(5)};
  for (std::size_t i = 0; i < size; ++i) out[i] = g_next;
  ++g_next;
  return {};
}

// The path depends only on the process and the test's name, so two of these alive at once in one
// test would share a folder, and the second would empty it. Tests that need several let one go out
// of scope first.
struct TempFolder {
  fs::path path;
  TempFolder() {
    path = fs::temp_directory_path() / ("daily-note-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string file() const { return (path / "stats-day.dat").string(); }
};

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DailyNote, ARestartTheSameDaySendsTheSameIdAndTheNextDayANewOne) {
  TempFolder dir;
  ByteArray<16> first;
  {
    DailyNote note(counting_random);
    note.set_note_file(dir.file());
    auto n = note.todays_note(NOON);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->release, "0.2.4");
    first = n->id;
    EXPECT_EQ(read_all(dir.file()), encode_note_file(DAY, first));
    // Later the same day: the same id without touching the file.
    EXPECT_EQ(note.todays_note(NOON + 40'000)->id, first);
  }
  DailyNote restarted(counting_random);
  restarted.set_note_file(dir.file());
  // A fresh draw would differ from `first`, so equality shows that the id was read from the file.
  EXPECT_EQ(restarted.todays_note(NOON + 1)->id, first);
  auto tomorrow = restarted.todays_note(NOON + 86'400);
  ASSERT_TRUE(tomorrow);
  EXPECT_NE(tomorrow->id, first);
  EXPECT_EQ(read_all(dir.file()), encode_note_file(DAY + 1, tomorrow->id));
}

TEST(DailyNote, AShortLongOrStaleFileIsReplacedWithAFreshId) {
  // The remaining 13 bytes are zero, while counting_random makes all 16 equal, so no draw can
  // match this id by chance.
  const ByteArray<16> old_id{9, 9, 9};
  const Bytes today = encode_note_file(DAY, old_id);
  Bytes short_file(today.begin(), today.end() - 1);
  Bytes long_file = today;
  long_file.push_back(0);
  // One byte missing, one byte extra, yesterday and tomorrow: a file dated ahead is replaced just
  // like an old one.
  const Bytes cases[] = {short_file, long_file, encode_note_file(DAY - 1, old_id), encode_note_file(DAY + 1, old_id)};
  for (const Bytes& content : cases) {
    TempFolder dir;
    {
      // The inner scope closes the stream, so the bytes are in the file before DailyNote reads it.
      std::ofstream out(dir.file(), std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    DailyNote note(counting_random);
    note.set_note_file(dir.file());
    auto n = note.todays_note(NOON);
    ASSERT_TRUE(n);
    EXPECT_NE(n->id, old_id);
    EXPECT_EQ(read_all(dir.file()), encode_note_file(DAY, n->id));
  }
  // The file of today, whole, is used as it stands.
  TempFolder dir;
  ASSERT_TRUE(replace_file_atomically(dir.file(), today).ok());
  DailyNote note(counting_random);
  note.set_note_file(dir.file());
  EXPECT_EQ(note.todays_note(NOON)->id, old_id);
}

TEST(DailyNote, AFailedRandomSourceGivesNoNoteAndTheNextCallDrawsAgain) {
  TempFolder dir;
  DailyNote note(counting_random);
  note.set_note_file(dir.file());
  // The flag is global and must be cleared again for later tests; the checks in between are
  // EXPECTs, which do not leave the test early.
  g_fail = true;
  EXPECT_FALSE(note.todays_note(NOON));
  EXPECT_FALSE(fs::exists(dir.file()));
  g_fail = false;
  EXPECT_TRUE(note.todays_note(NOON));
  EXPECT_TRUE(fs::exists(dir.file()));
}

TEST(DailyNote, AnUnwritableFileStillGivesTheDaysId) {
  DailyNote note(counting_random);
  note.set_note_file("/nonexistent/folder/stats-day.dat");
  auto n = note.todays_note(NOON);
  ASSERT_TRUE(n);
  // Nothing could be saved, so the equal id comes from memory.
  EXPECT_EQ(note.todays_note(NOON + 5)->id, n->id);
}

TEST(DailyNote, SentPeersArePerDayAndPendingEndsWithTheFirst) {
  DailyNote note(counting_random);
  const SocketAddress a = SocketAddress::ipv4({10, 0, 0, 1}, 29333);
  const SocketAddress b = SocketAddress::ipv4({10, 0, 0, 2}, 29333);
  EXPECT_TRUE(note.note_pending_today(NOON));
  EXPECT_TRUE(note.note_due_for_peer(a, NOON));
  note.mark_note_sent(a, NOON);
  EXPECT_FALSE(note.note_pending_today(NOON));
  EXPECT_FALSE(note.note_due_for_peer(a, NOON + 100));
  EXPECT_TRUE(note.note_due_for_peer(b, NOON + 100));
  // The port is part of a peer's identity here: the same host on another port is still due.
  EXPECT_TRUE(note.note_due_for_peer(a.with_port(29334), NOON));
  // Midnight UTC: due and pending again; the first peer recorded empties the set.
  EXPECT_TRUE(note.note_due_for_peer(a, NOON + 43'200));
  EXPECT_TRUE(note.note_pending_today(NOON + 43'200));
  note.mark_note_sent(b, NOON + 43'200);
  // Recording b today did not bring back yesterday's entry for a.
  EXPECT_TRUE(note.note_due_for_peer(a, NOON + 43'201));
  EXPECT_FALSE(note.note_due_for_peer(b, NOON + 43'201));
}

TEST(DailyNote, SwitchedOffItDeletesTheFileAndSendsNothing) {
  TempFolder dir;
  {
    DailyNote note(counting_random);
    note.set_note_file(dir.file());
    ASSERT_TRUE(note.todays_note(NOON));
    ASSERT_TRUE(fs::exists(dir.file()));
    note.set_enabled(false);
    EXPECT_FALSE(fs::exists(dir.file()));
    EXPECT_FALSE(note.todays_note(NOON));
  }
  // Off before the file is set (start-up's order): the file is deleted when it is named.
  ASSERT_TRUE(replace_file_atomically(dir.file(), encode_note_file(DAY, {})).ok());
  DailyNote note(counting_random);
  note.set_enabled(false);
  note.set_note_file(dir.file());
  EXPECT_FALSE(fs::exists(dir.file()));
  const SocketAddress a = SocketAddress::ipv4({10, 0, 0, 1}, 29333);
  EXPECT_FALSE(note.note_due_for_peer(a, NOON));
  EXPECT_FALSE(note.note_pending_today(NOON));
  EXPECT_FALSE(note.todays_note(NOON));
  // Asking for a note while switched off must not create the file again.
  EXPECT_FALSE(fs::exists(dir.file()));
}

}  // namespace
}  // namespace qmar
