// The statistics folder: one "day-{}.counts" file per UTC day, replaced whole on each save,
// and only today's and yesterday's kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node/netstats/stats_day.h"
#include "platform/os_error.h"

namespace qmar::netstats {

inline constexpr std::uint64_t SECONDS_PER_DAY = 86400;

// "day-{}.counts" with the day in decimal, without leading zeros.
std::string day_file_name(std::uint64_t day);

// Writes the day's file through a temporary file renamed over it, so a crash leaves the
// old file or the new one, never a part.
OsStatus save_day_file(const std::string& folder, const StatsDay& day);

// Deletes the day files of days before yesterday; other names are left alone and errors
// are ignored.
void prune_day_files(const std::string& folder, std::uint64_t today);

// The day a counter starts with, and the warnings to show about the file it came from.
struct OpenedDay {
  StatsDay day;
  std::vector<std::string> warnings;
};

// Continues today's file when it is sound and of today; otherwise starts a fresh day. A
// file that is refused (cut short, damaged, of another day) is renamed to
// "day-{}.counts.damaged" first, so the next save does not destroy what it still holds.
OpenedDay open_day(const std::string& folder, std::uint64_t today);

}  // namespace qmar::netstats
