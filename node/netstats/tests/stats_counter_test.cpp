/*
 * Runs day files and the counter built on them against real temporary folders. The day file tests
 * cover pruning, saving and setting aside a file that can't be used. The counter tests feed in
 * notes and listeners, then compare current_day with what read_day finds on disk. The time is an
 * argument in Unix seconds, so a save interval or a midnight passes without waiting.
 */
#include "node/netstats/stats_counter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace qmar::netstats {
namespace {

// Seconds in a UTC day: 17001 * DAY + 100 is 100 seconds into day 17001.
constexpr std::uint64_t DAY = 86400;

// Writes the number little-endian into the first eight bytes and leaves the rest zero, so
// different numbers give different ids.
ByteArray<16> id_of(std::uint64_t i) {
  ByteArray<16> id{};
  for (int k = 0; k < 8; ++k) id[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return id;
}
ByteSpan text(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

IpAddress v4(std::uint8_t last) { return IpAddress::v4({192, 0, 2, last}); }

// The stream is a temporary that closes at the end of the statement, so the file is complete when
// this returns.
void write_file(const std::string& path, ByteSpan bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A missing file and a refused one both give nullopt, so comparing the result with an expected day
// fails in either case.
std::optional<StatsDay> read_day(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = parse_day_file(b);
  if (!r.ok()) return std::nullopt;
  return *r;
}

CountryLookup us_only() {
  return [](const IpAddress& ip) -> std::optional<std::string> {
    if (ip == v4(1)) return "us";
    return std::nullopt;
  };
}

TEST(DayFiles, PruneKeepsTodayYesterdayAndForeignNames) {
  test::TempDir dir;
  // With 17002 as today, 17001 is yesterday and stays. The name with a plus sign still reads as
  // day 16999 and goes, while the twenty-digit number doesn't fit in 64 bits and counts as a
  // foreign name.
  const char* names[] = {"day-17000.counts", "day-+16999.counts", "day-17001.counts", "day-17002.counts",
                         "day-17000.tmp",    "day-17000.counts.damaged", "day-.counts", "day-x17.counts",
                         "day-99999999999999999999.counts", "notes.txt"};
  for (const char* n : names) write_file(dir / n, text("x"));
  prune_day_files(dir.path(), 17002);
  for (const char* n : names) {
    bool deleted = std::string_view(n) == "day-17000.counts" || std::string_view(n) == "day-+16999.counts";
    EXPECT_EQ(path_exists(dir / n), !deleted) << n;
  }
}

TEST(DayFiles, SaveWritesWholeFileAndLeavesNoTemporary) {
  test::TempDir dir;
  StatsDay day = new_stats_day(17001);
  auto id = id_of(3);
  count_sender_note(day, id, "US", "0.2.4");
  ASSERT_TRUE(save_day_file(dir.path(), day).ok());
  EXPECT_EQ(read_day(dir / "day-17001.counts"), day);
  // The finished file must be the only entry, so a temporary left behind under whatever name fails
  // the test.
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"day-17001.counts"});
  EXPECT_FALSE(save_day_file(dir / "missing", day).ok());
}

TEST(DayFiles, FileCutShortIsSetAsideWithAWarning) {
  test::TempDir dir;
  StatsDay day = new_stats_day(17001);
  auto id = id_of(3);
  count_sender_note(day, id, "US", "0.2.4");
  Bytes bytes = encode_day_file(day);
  // The last five bytes belong to the count record. It is record 6, after the three fixed
  // sketches, "US" and "0.2.4", which is the number the warning must give.
  bytes.resize(bytes.size() - 5);
  write_file(dir / "day-17001.counts", bytes);
  OpenedDay opened = open_day(dir.path(), 17001);
  // Nothing is salvaged from the five intact records: the day starts empty.
  EXPECT_EQ(opened.day, new_stats_day(17001));
  ASSERT_EQ(opened.warnings.size(), 1u);
  EXPECT_NE(opened.warnings[0].find("was refused (record 6 of the day file is cut short); it was set aside as"),
            std::string::npos)
      << opened.warnings[0];
  EXPECT_FALSE(path_exists(dir / "day-17001.counts"));
  // The equal size shows that the refused file is kept at its full length under the new name.
  EXPECT_EQ(*file_size(dir / "day-17001.counts.damaged"), bytes.size());
}

TEST(DayFiles, AnotherDaysFileIsSetAsideAndAMissingOneIsQuiet) {
  test::TempDir dir;
  // The file is well formed, but the day inside it, 16000, disagrees with the 17001 in its name.
  write_file(dir / "day-17001.counts", encode_day_file(new_stats_day(16000)));
  OpenedDay opened = open_day(dir.path(), 17001);
  EXPECT_EQ(opened.day, new_stats_day(17001));
  EXPECT_EQ(opened.warnings.size(), 1u);
  EXPECT_TRUE(path_exists(dir / "day-17001.counts.damaged"));
  EXPECT_TRUE(open_day(dir.path(), 17005).warnings.empty());
}

TEST(StatsCounter, RestartOnTheSameDayContinues) {
  test::TempDir dir;
  // Neither level of this path exists yet, so the folders have to be created along the way.
  std::string folder = dir / "a/b";
  std::uint64_t t = 17001 * DAY + 100;
  {
    // The inner scope drops the first counter before the second one opens, as a restart would.
    auto opened = open_stats_counter(folder, us_only(), t);
    ASSERT_TRUE(opened.ok());
    auto& c = *opened->counter;
    c.count_note(v4(1), id_of(1), text("0.2.4"), t + 1);
    c.count_note(v4(2), id_of(2), text("0.2.4"), t + 2);
    c.count_note(v4(2), id_of(2), text("0.2.4"), t + 3);
    // The notes come within three seconds of opening, well before the 600-second save, so without
    // this call the second counter would find no file.
    ASSERT_TRUE(save_stats_counter(c).ok());
  }
  auto opened = open_stats_counter(folder, us_only(), t + 10);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->warnings.empty());
  StatsDay day = opened->counter->current_day();
  // The repeated note from id 2 counts too, because this is a plain count and not a sketch of
  // distinct ids.
  EXPECT_EQ(day.note_count, 3u);
  EXPECT_TRUE(day.countries.count("US"));
  EXPECT_TRUE(day.countries.count("??"));
}

// A founder's node reaching a listener that takes IPv4 on an IPv6 socket arrives as
// ::ffff:a.b.c.d and is still a founder: never counted as a sender, never as a listener.
TEST(StatsCounter, AFounderArrivingAsAMappedAddressIsStillAFounder) {
  test::TempDir dir;
  const std::uint64_t t = 17001 * DAY + 100;
  auto opened = open_stats_counter(dir.path(), us_only(), t);
  ASSERT_TRUE(opened.ok());
  auto& c = *opened->counter;
  // The founder is registered in plain IPv4 form while the note arrives in mapped form, so the two
  // must be brought to one form before they are compared.
  c.founder_addrs.insert(v4(9));
  const IpAddress mapped = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9});
  c.count_note(mapped, id_of(9), text("0.2.4"), t);
  c.count_listener(mapped, id_of(9), t);
  const StatsDay day = c.current_day();
  EXPECT_EQ(day.note_count, 1u);
  EXPECT_NE(day.founders, HllSketch{});
  EXPECT_EQ(day.notes, HllSketch{});
  EXPECT_TRUE(day.countries.empty());
  EXPECT_EQ(day.listeners, HllSketch{});
}

TEST(StatsCounter, FoundersListenersAndTheDayChange) {
  test::TempDir dir;
  std::uint64_t t = 17001 * DAY + 100;
  // On day 17001 this is yesterday's file and survives opening; it becomes too old only when day
  // 17002 begins.
  write_file(dir / "day-17000.counts", encode_day_file(new_stats_day(17000)));
  auto opened = open_stats_counter(dir.path(), us_only(), t);
  ASSERT_TRUE(opened.ok());
  auto& c = *opened->counter;
  c.founder_addrs.insert(v4(9));
  c.count_note(v4(9), id_of(9), text("0.2.4"), t);
  c.count_listener(v4(9), id_of(9), t);
  c.count_note(v4(1), id_of(1), text("0.2.4"), t);
  c.count_listener(v4(1), id_of(1), t);
  StatsDay day = c.current_day();
  EXPECT_EQ(day.note_count, 2u);
  EXPECT_NE(day.founders, HllSketch{});
  // Builds the expected listener sketch on its own. Only the sketches are compared, so the day
  // number 0 has no effect.
  StatsDay one = new_stats_day(0);
  auto first = id_of(1);
  add_listener(one, first);
  EXPECT_EQ(day.listeners, one.listeners);  // the founder is never a listener
  // Only the sender's note adds a country; the founder's adds none.
  EXPECT_EQ(day.countries.size(), 1u);

  // After midnight a listener report before any note of the new day is dropped.
  std::uint64_t next = 17002 * DAY + 5;
  // A listener report doesn't start a new day, so the counter still holds day 17001 here.
  c.count_listener(v4(2), id_of(2), next);
  EXPECT_EQ(c.current_day().listeners, one.listeners);
  // The first note of the new day saves the finished day and deletes the day before it.
  c.count_note(v4(2), id_of(2), text("0.2.4"), next);
  EXPECT_EQ(c.current_day().day, 17002u);
  EXPECT_EQ(c.current_day().note_count, 1u);
  // The saved file equals the copy taken before midnight, so neither the dropped listener nor the
  // new day's note got into it.
  EXPECT_EQ(read_day(dir / "day-17001.counts"), day);
  EXPECT_FALSE(path_exists(dir / "day-17000.counts"));
}

TEST(StatsCounter, SavesAtMostEvery600Seconds) {
  test::TempDir dir;
  std::uint64_t t = 17001 * DAY;
  auto opened = open_stats_counter(dir.path(), us_only(), t);
  ASSERT_TRUE(opened.ok());
  auto& c = *opened->counter;
  // One second short of 600 since opening, so nothing is written yet.
  c.count_note(v4(1), id_of(1), text("0.2.4"), t + 599);
  EXPECT_FALSE(path_exists(dir / "day-17001.counts"));
  // The save comes after the note that triggers it is counted, so the file already holds 2.
  c.count_note(v4(1), id_of(2), text("0.2.4"), t + 600);
  EXPECT_EQ(read_day(dir / "day-17001.counts")->note_count, 2u);
  // The interval restarts at the save: 1199 is only 599 seconds after it, and the file still holds
  // 2.
  c.count_note(v4(1), id_of(3), text("0.2.4"), t + 1199);
  EXPECT_EQ(read_day(dir / "day-17001.counts")->note_count, 2u);
  // 601 seconds after the last save, so the file catches up with all four notes.
  c.count_note(v4(1), id_of(4), text("0.2.4"), t + 1201);
  EXPECT_EQ(read_day(dir / "day-17001.counts")->note_count, 4u);
}

}  // namespace
}  // namespace qmar::netstats
