/*
 * Keeps one statistics file per day in a folder: it writes a day whole, deletes old files and
 * reads today's back at start. Pruning goes by the number in the file name alone, while opening
 * also compares the day stored inside. A file that can't be used doesn't stop the caller, who gets
 * an empty day and, unless the file was merely missing, a warning.
 */
#include "node/netstats/day_files.h"

#include <limits>

#include "platform/file.h"

namespace qmar::netstats {

namespace {

// The largest file the writer makes: the header, 369 sketch records with the longest
// names, and the count record. One byte more is read so that a longer file is refused.
constexpr std::size_t MAX_DAY_FILE_BYTES = 20 + (MAX_DAY_RECORDS - 1) * (2 + MAX_NAME_BYTES + 2 + HLL_REGISTERS) + 10;

constexpr std::string_view PREFIX = "day-";
constexpr std::string_view SUFFIX = ".counts";

// The day number of a day file's name: digits with one optional leading '+', fitting u64.
std::optional<std::uint64_t> day_of_name(std::string_view name) {
  // Prefix and suffix take 4 + 7 = 11 characters, so a longer name has at least one between them
  // and the length below can't wrap.
  if (name.size() <= 11 || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return std::nullopt;
  std::string_view digits = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + d against the maximum without computing it. With n = 1844674407370955161, d =
    // 5 gives exactly the largest u64 and passes, while d = 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string day_file_name(std::uint64_t day) { return "day-" + std::to_string(day) + ".counts"; }

OsStatus save_day_file(const std::string& folder, const StatsDay& day) {
  return replace_file_atomically(join_path(folder, day_file_name(day.day)), encode_day_file(day));
}

void prune_day_files(const std::string& folder, std::uint64_t today) {
  for (const std::string& name : folder_entries(folder)) {
    // Day file names are ASCII; anything else is not ours to delete.
    if (!is_ascii(name)) continue;
    auto n = day_of_name(name);
    // A name ending in ".counts.damaged" gives no number, so files set aside by open_day are kept.
    if (!n) continue;
    // n + 1 < today without overflow.
    if (*n < today && today - *n > 1) (void)remove_file(join_path(folder, name));
  }
}

// The result starts as an empty day and is replaced only after the file has parsed and its day
// matches, so every early return hands back a usable day.
OpenedDay open_day(const std::string& folder, std::uint64_t today) {
  OpenedDay opened{new_stats_day(today), {}};
  std::string path = join_path(folder, day_file_name(today));
  auto fd = open_for_reading(path);
  if (!fd.ok()) {
    // No file yet is the normal case for the first start of a day, so it gives no warning.
    if (!fd.error().not_found())
      opened.warnings.push_back("couldn't read the statistics file " + path + ": " + fd.error().text() +
                                "; today's counts start afresh\n");
    return opened;
  }
  Bytes bytes(MAX_DAY_FILE_BYTES + 1);
  auto n = read_up_to(fd->get(), bytes.data(), bytes.size());
  if (!n.ok()) {
    opened.warnings.push_back("couldn't read the statistics file " + path + ": " + n.error().text() +
                              "; today's counts start afresh\n");
    return opened;
  }
  bytes.resize(*n);
  auto parsed = parse_day_file(bytes);
  std::string reason;
  if (!parsed.ok()) {
    reason = parsed.error().text();
  } else if (parsed->day != today) {
    // A sound file can still be another day's, for instance one copied under today's name; its
    // counts must not be mixed into today's.
    reason = "it holds day " + std::to_string(parsed->day);
  } else {
    opened.day = std::move(*parsed);
    return opened;
  }
  std::string aside = path + ".damaged";
  auto moved = rename_file(path, aside);
  if (moved.ok())
    opened.warnings.push_back("the statistics file " + path + " was refused (" + reason + "); it was set aside as " +
                              aside + " and today's counts start afresh\n");
  else
    opened.warnings.push_back("the statistics file " + path + " was refused (" + reason +
                              ") and couldn't be set aside: " + moved.error().text() +
                              "; today's counts start afresh\n");
  return opened;
}

}  // namespace qmar::netstats
