/*
 * Counts notes and listeners into the current day under one mutex. No timer runs: the change of
 * day, the pruning and the periodic save all happen inside count_note, by the time its caller
 * passes, so without notes nothing is written until save is called.
 */
#include "node/netstats/stats_counter.h"

#include "platform/file.h"

namespace qmar::netstats {

namespace {

// A periodic save needs a note more than this long after the last successful one.
constexpr std::uint64_t SAVE_INTERVAL_SECONDS = 599;

OsStatus create_folders(const std::string& path) {
  if (path.empty() || is_folder(path)) return {};
  auto slash = path.find_last_of('/');
  // Parents come first: "/a/b/c" makes "/a", then "/a/b". A slash at position 0 ends the recursion
  // at the root.
  if (slash != std::string::npos && slash > 0) QMAR_CHECK(create_folders(path.substr(0, slash)));
  auto made = create_folder(path);
  // Another process may make the folder after the check above, which is fine as long as it is a
  // folder.
  if (!made.ok() && !(made.error().already_exists() && is_folder(path))) return made;
  return {};
}

}  // namespace

bool StatsCounter::is_founder(const IpAddress& ip) const {
  // A listener bound to the IPv6 unspecified address without the IPv6-only flag takes IPv4
  // peers too, as ::ffff:a.b.c.d; the founder list names them by their IPv4 address.
  return founder_addrs.count(ip) != 0 || founder_addrs.count(canonical_ip(ip)) != 0;
}

StatsCounter::StatsCounter(std::string folder, CountryLookup lookup, OpenedDay opened, std::uint64_t now)
    : m_folder(std::move(folder)), m_lookup(std::move(lookup)), m_day(std::move(opened.day)), m_last_save(now) {}

void StatsCounter::count_note(const IpAddress& ip, ByteSpan id, ByteSpan release_text, std::uint64_t now) {
  // The lookup and the label need no shared state, so they are done before the lock is taken.
  std::string country = country_code(m_lookup ? m_lookup(ip) : std::nullopt);
  std::string label = release_label(release_text);
  bool founder = is_founder(ip);
  MutexLock lock(m_mutex);
  std::uint64_t today = now / SECONDS_PER_DAY;
  // m_day is the only copy of the old day, so it is saved before being replaced; the note in hand
  // then counts for the new day.
  if (today != m_day.day) {
    (void)save_day_file(m_folder, m_day);
    m_day = new_stats_day(today);
    prune_day_files(m_folder, today);
  }
  if (founder)
    count_founder_note(m_day, id, label);
  else
    count_sender_note(m_day, id, country, label);
  // A clock set back gives 0 instead of wrapping to a huge interval. A failed save leaves
  // m_last_save alone, so the next note tries again.
  std::uint64_t since = now > m_last_save ? now - m_last_save : 0;
  if (since > SAVE_INTERVAL_SECONDS && save_day_file(m_folder, m_day).ok()) m_last_save = now;
}

void StatsCounter::count_listener(const IpAddress& ip, ByteSpan id, std::uint64_t now) {
  if (is_founder(ip)) return;
  MutexLock lock(m_mutex);
  // Only count_note changes the day; a listener of any other day is dropped.
  if (now / SECONDS_PER_DAY == m_day.day) add_listener(m_day, id);
}

OsStatus StatsCounter::save() {
  MutexLock lock(m_mutex);
  return save_day_file(m_folder, m_day);
}

StatsDay StatsCounter::current_day() const {
  MutexLock lock(m_mutex);
  return m_day;
}

OsResult<OpenedCounter> open_stats_counter(const std::string& folder, CountryLookup lookup, std::uint64_t now) {
  QMAR_CHECK(create_folders(folder));
  std::uint64_t today = now / SECONDS_PER_DAY;
  OpenedDay opened = open_day(folder, today);
  // Taken out before `opened` is moved into the counter, which keeps only its day.
  std::vector<std::string> warnings = std::move(opened.warnings);
  auto counter = std::make_unique<StatsCounter>(folder, std::move(lookup), std::move(opened), now);
  prune_day_files(folder, today);
  return OpenedCounter{std::move(counter), std::move(warnings)};
}

}  // namespace qmar::netstats
