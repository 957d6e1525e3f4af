// One UTC day of a seed server's note counts, and its file format "day-{}.counts".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "node/netstats/hll.h"

namespace qmar::netstats {

inline constexpr std::size_t MAX_COUNTRIES = 300;  // "??" may come on top
inline constexpr std::size_t MAX_RELEASES = 64;    // "other" may come on top
inline constexpr std::size_t MAX_NAME_BYTES = 16;
// 3 fixed sketches, 301 countries, 65 releases and the count record: the most a day can
// hold, so the reader must take a file of that many.
inline constexpr std::uint32_t MAX_DAY_RECORDS = 3 + (MAX_COUNTRIES + 1) + (MAX_RELEASES + 1) + 1;

struct StatsDay {
  std::uint64_t day = 0;  // Unix seconds / 86400
  // Absent when the day came from a file without a count record.
  std::optional<std::uint64_t> note_count;
  HllSketch notes;
  HllSketch founders;
  HllSketch listeners;
  std::map<std::string, HllSketch> countries;
  std::map<std::string, HllSketch> releases;
  friend bool operator==(const StatsDay&, const StatsDay&) = default;
};

StatsDay new_stats_day(std::uint64_t day);

// Two ASCII letters upper-cased; anything else (or nothing) is "??".
std::string country_code(const std::optional<std::string>& looked_up);
// "digits.digits.digits" with 1 to 3 digits per group unchanged; anything else is "other".
std::string release_label(ByteSpan release_text);

void count_release(StatsDay& day, ByteSpan id, const std::string& label);
void count_sender_note(StatsDay& day, ByteSpan id, const std::string& country, const std::string& label);
void count_founder_note(StatsDay& day, ByteSpan id, const std::string& label);
void add_listener(StatsDay& day, ByteSpan id);

enum class DayFileErrorKind : std::uint8_t {
  too_short,
  bad_magic,
  too_many_records,
  cut_short,
  bad_name,
  unknown_tag,
  bad_fixed_record,
  duplicate_record,
  bad_country,
  bad_release,
  bad_sketch,
  trailing_bytes,
};

struct DayFileError {
  DayFileErrorKind kind;
  std::uint64_t value = 0;  // the record count, the tag, or the record number (from 1)
  std::string text() const;
  friend bool operator==(const DayFileError&, const DayFileError&) = default;
};

void write_sketch_record(Bytes& out, std::uint8_t tag, std::string_view name, const HllSketch& sketch);
Bytes encode_day_file(const StatsDay& day);
// `bytes` must start with the format byte 1 and the precision byte 12, then 4096 registers.
Result<HllSketch, DayFileError> decode_sketch(ByteSpan bytes);
Result<StatsDay, DayFileError> parse_day_file(ByteSpan bytes);

}  // namespace qmar::netstats
