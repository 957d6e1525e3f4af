/*
 * Checks the counts of one day in memory and the file they are written to. The first tests cover
 * name normalising, the caps and the separate treatment of founders. The file tests encode a day,
 * parse it back, and then change or shorten the bytes to see which error comes out. fullest_day
 * serves both halves, as it reaches the caps and the record limit at once. The damage tests rely
 * on fixed offsets, so a change to the record order or layout breaks them.
 */
#include "node/netstats/stats_day.h"

#include <gtest/gtest.h>

#include <string>

namespace qmar::netstats {
namespace {

ByteArray<16> id_of(std::uint64_t i) {
  ByteArray<16> id{};
  for (int k = 0; k < 8; ++k) id[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return id;
}

ByteSpan text(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Counts in base 26: 0 is "AA", 299 is "LN" and 300 is "LO". The result is two capital letters for
// numbers below 676.
std::string two_letters(std::size_t i) {
  return {static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
}

// The fullest day: 300 countries and "??", 64 releases and "other", and the count.
StatsDay fullest_day() {
  StatsDay day = new_stats_day(20000);
  for (std::size_t i = 0; i < 310; ++i) {
    auto id = id_of(i);
    count_sender_note(day, id, two_letters(i), std::to_string(i) + ".0.1");
  }
  auto id = id_of(999);
  add_listener(day, id);
  // The release cap is already reached, so "1.2.3" goes to "other" and adds no record.
  count_founder_note(day, id, "1.2.3");
  return day;
}

// Overwrites four bytes in place, lowest byte first, as the header stores its record count.
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(StatsDay, ReleaseLabels) {
  struct Case { std::string_view text; std::string_view label; };
  // The refused texts cover too few and too many groups, empty groups, a four-digit group, a
  // trailing dot and bytes that aren't digits.
  const Case cases[] = {
      {"0.2.4", "0.2.4"}, {"999.0.10", "999.0.10"}, {"0.2", "other"},   {"0.2.4.1", "other"},
      {"0.2a.4", "other"}, {"0.2.1000", "other"},   {"..", "other"},     {"1..2", "other"},
      {"", "other"},       {"1.2.3.", "other"},     {"\xff.1.1", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(release_label(text(c.text)), c.label);
  }
}

TEST(StatsDay, CountryCodes) {
  struct Case { std::optional<std::string> looked_up; std::string_view code; };
  // "USA" must not be shortened to "US": a text of the wrong length is refused whole.
  const Case cases[] = {{"US", "US"}, {"de", "DE"}, {"dE", "DE"}, {"USA", "??"}, {"U1", "??"}, {"", "??"}, {std::nullopt, "??"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.looked_up.value_or("(none)"));
    EXPECT_EQ(country_code(c.looked_up), c.code);
  }
}

TEST(StatsDay, CapsSendLateNamesToTheCatchAll) {
  StatsDay day = fullest_day();
  EXPECT_EQ(day.countries.size(), 301u);
  EXPECT_TRUE(day.countries.count("??"));
  EXPECT_FALSE(day.countries.count(two_letters(300)));  // the 301st distinct country
  // Number 299 is the 300th country and the last to get its own entry.
  EXPECT_TRUE(day.countries.count(two_letters(299)));
  EXPECT_EQ(day.releases.size(), 65u);
  EXPECT_TRUE(day.releases.count("other"));
  // 310 sender notes and one founder note. A note that falls into a catch-all is still counted,
  // and the listener adds nothing.
  EXPECT_EQ(day.note_count, 311u);
}

TEST(StatsDay, FounderNotesStayOutOfNotesAndCountries) {
  StatsDay day = new_stats_day(1);
  auto id = id_of(5);
  count_founder_note(day, id, "0.2.4");
  EXPECT_EQ(day.note_count, 1u);
  EXPECT_EQ(day.notes, HllSketch{});
  EXPECT_TRUE(day.countries.empty());
  EXPECT_NE(day.founders, HllSketch{});
  // Releases are the one breakdown that founder notes do enter.
  EXPECT_TRUE(day.releases.count("0.2.4"));
  auto other = id_of(6);
  count_sender_note(day, other, "US", "0.2.4");
  count_sender_note(day, other, "US", "0.2.4");
  EXPECT_EQ(day.note_count, 3u);  // every note counts, the sketches only distinct ids
}

TEST(DayFile, FullestDayRoundTrips) {
  StatsDay day = fullest_day();
  Bytes bytes = encode_day_file(day);
  // The record count sits at offset 16, low byte first: 3 + 301 + 65 + 1 = 370, stored as 0x72 and
  // 0x01.
  EXPECT_EQ(bytes[16], 370 & 0xFF);
  EXPECT_EQ(bytes[17], 370 >> 8);
  auto back = parse_day_file(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, day);
}

TEST(DayFile, MoreThan370RecordsAreRefused) {
  Bytes bytes = encode_day_file(fullest_day());
  // Only the claimed number changes; the file still holds 370 records. The limit must be checked
  // before the records are read, or the error would be cut_short.
  set_u32(bytes, 16, 371);
  auto r = parse_day_file(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (DayFileError{DayFileErrorKind::too_many_records, 371}));
  EXPECT_EQ(r.error().text(), "the day file claims 371 records, more than 370");
  set_u32(bytes, 16, 0xFFFFFFFF);
  EXPECT_FALSE(parse_day_file(bytes).ok());
}

TEST(DayFile, WithoutCountRecordTheCountIsAbsent) {
  StatsDay day = new_stats_day(7);
  // An absent count must come back absent and not as zero, which would claim a day without notes.
  day.note_count.reset();
  auto back = parse_day_file(encode_day_file(day));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->note_count.has_value());
  EXPECT_EQ(*back, day);
}

TEST(DayFile, DamagedFilesAreRefused) {
  StatsDay day = new_stats_day(17001);
  auto id = id_of(1);
  count_sender_note(day, id, "US", "0.2.4");
  const Bytes good = encode_day_file(day);
  // Offsets: header 20; notes at 20, founders at 4120, listeners at 8220, "US" at 12320
  // (name at 12322), "0.2.4" at 16422 (name at 16424), the count record at 20527.
  struct Case { const char* what; std::size_t at; std::uint8_t value; DayFileErrorKind kind; };
  // Some changes act through a later record: tag 3 at offset 20 turns the notes record into a
  // founders one, so the real founders record at 4120 becomes the duplicate. Offsets 12321 and
  // 20528 are name lengths; 17 is one above MAX_NAME_BYTES, and the count record must have no
  // name.
  const Case cases[] = {
      {"magic", 0, 'X', DayFileErrorKind::bad_magic},
      {"lower-case country", 12322, 'u', DayFileErrorKind::bad_country},
      {"register 54", 24, 54, DayFileErrorKind::bad_sketch},
      {"format byte", 22, 2, DayFileErrorKind::bad_sketch},
      {"precision byte", 23, 14, DayFileErrorKind::bad_sketch},
      {"unknown tag", 20, 6, DayFileErrorKind::unknown_tag},
      {"second founders record", 20, 3, DayFileErrorKind::duplicate_record},
      {"name on a fixed record", 20528, 1, DayFileErrorKind::bad_fixed_record},
      {"release label changed", 16424, 'x', DayFileErrorKind::bad_release},
      {"name too long", 12321, 17, DayFileErrorKind::bad_name},
  };
  // The unchanged file has to parse first, or the refusals below would prove nothing about the
  // changed byte.
  ASSERT_TRUE(parse_day_file(good).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    b[c.at] = c.value;
    auto r = parse_day_file(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(parse_day_file(longer).error().kind, DayFileErrorKind::trailing_bytes);
  Bytes bad_utf8 = good;
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 can't continue. The expected bad_name shows
  // that this is tested before the country rule, which would give bad_country.
  bad_utf8[12322] = 0xC3;
  bad_utf8[12323] = 0x28;
  EXPECT_EQ(parse_day_file(bad_utf8).error().kind, DayFileErrorKind::bad_name);
}

TEST(DayFile, EveryShorterFileIsRefused) {
  StatsDay day = new_stats_day(3);
  auto id = id_of(1);
  count_sender_note(day, id, "US", "0.2.4");
  const Bytes good = encode_day_file(day);
  // Tries each length from 0 to one byte short of the whole file, so cuts fall inside the header,
  // on record borders and within records.
  for (std::size_t n = 0; n < good.size(); ++n) {
    ByteSpan cut(good.data(), n);
    auto r = parse_day_file(cut);
    ASSERT_FALSE(r.ok()) << n;
    // Only these two kinds are allowed: a cut must be reported as missing bytes, not as a bad name
    // or sketch.
    EXPECT_TRUE(r.error().kind == DayFileErrorKind::too_short || r.error().kind == DayFileErrorKind::cut_short) << n;
  }
}

}  // namespace
}  // namespace qmar::netstats
