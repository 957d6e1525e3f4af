// A seed server's counter of the daily notes other nodes send it. Driven by calls that
// carry the time; it owns no thread or clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/thread_safety.h"
#include "node/netstats/day_files.h"
#include "platform/ip_address.h"

namespace qmar::netstats {

// Maps an address to the country text of the offline database, or nothing.
using CountryLookup = std::function<std::optional<std::string>(const IpAddress&)>;

class StatsCounter {
 public:
  // Fixed after start; read without the lock.
  std::set<IpAddress> founder_addrs;

  StatsCounter(std::string folder, CountryLookup lookup, OpenedDay opened, std::uint64_t now);

  const std::string& folder() const { return m_folder; }

  void count_note(const IpAddress& ip, ByteSpan id, ByteSpan release_text, std::uint64_t now) EXCLUDES(m_mutex);
  void count_listener(const IpAddress& ip, ByteSpan id, std::uint64_t now) EXCLUDES(m_mutex);
  OsStatus save() EXCLUDES(m_mutex);
  StatsDay current_day() const EXCLUDES(m_mutex);

 private:
  // Whether the sender is founder-run, as itself or as the IPv4 address it maps.
  bool is_founder(const IpAddress& ip) const;

  const std::string m_folder;
  const CountryLookup m_lookup;
  mutable Mutex m_mutex;
  StatsDay m_day GUARDED_BY(m_mutex);
  std::uint64_t m_last_save GUARDED_BY(m_mutex);
};

struct OpenedCounter {
  std::unique_ptr<StatsCounter> counter;
  std::vector<std::string> warnings;  // about today's file, for standard error
};

// Creates the folder with its missing parents, continues today's file when it is sound and
// deletes day files before yesterday.
OsResult<OpenedCounter> open_stats_counter(const std::string& folder, CountryLookup lookup, std::uint64_t now);

inline OsStatus save_stats_counter(StatsCounter& counter) { return counter.save(); }

}  // namespace qmar::netstats
