// The node's once-a-day note to a seed server: a random id that holds for one UTC day (kept
// in stats-day.dat, so a restart the same day sends the same id) and the peers that
// received it today.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/socket_address.h"
#include "node/net/address_keys.h"
#include "common/thread_safety.h"
#include "platform/os_error.h"

namespace qmar {

// This release, as the note tells seed servers.
inline constexpr std::string_view NODE_RELEASE = "0.2.4";
inline constexpr std::size_t NOTE_FILE_BYTES = 24;

struct TodaysNote {
  ByteArray<16> id{};
  std::string release;
};

class DailyNote {
 public:
  using Random = OsStatus (*)(std::uint8_t* out, std::size_t size);
  // The system's random source when null.
  explicit DailyNote(Random random = nullptr);

  // Off deletes the file and forgets today's id. Set by start-up before any session starts.
  void set_enabled(bool on) EXCLUDES(m_note_mutex, m_file_mutex);
  bool enabled() const { return m_enabled.load(); }
  // The note file; deleted first when notes are off.
  void set_note_file(const std::string& path) EXCLUDES(m_file_mutex);

  // Today's id, drawn (and written to the file) at the first call of a UTC day unless the
  // file holds today's; nothing when notes are off or the random source failed.
  std::optional<TodaysNote> todays_note(std::uint64_t now) EXCLUDES(m_note_mutex, m_file_mutex);
  bool note_due_for_peer(const SocketAddress& peer, std::uint64_t now) const EXCLUDES(m_note_mutex);
  void mark_note_sent(const SocketAddress& peer, std::uint64_t now) EXCLUDES(m_note_mutex);
  // No seed server has received today's note yet.
  bool note_pending_today(std::uint64_t now) const EXCLUDES(m_note_mutex);

 private:
  std::optional<std::string> file_path() const EXCLUDES(m_file_mutex);

  const Random m_random;
  std::atomic<bool> m_enabled{true};
  mutable Mutex m_note_mutex ACQUIRED_BEFORE(m_file_mutex);
  std::uint64_t m_sent_day GUARDED_BY(m_note_mutex) = ~std::uint64_t{0};
  std::set<SocketAddress, SocketAddressLess> m_sent_to GUARDED_BY(m_note_mutex);
  ByteArray<16> m_note_id GUARDED_BY(m_note_mutex){};
  std::optional<std::uint64_t> m_note_day GUARDED_BY(m_note_mutex);
  mutable Mutex m_file_mutex;
  std::optional<std::string> m_file_path GUARDED_BY(m_file_mutex);
};

// The 24-byte file: the day (u64 little-endian) and its id.
Bytes encode_note_file(std::uint64_t day, const ByteArray<16>& id);
// The id when the bytes are exactly one file of `day`.
std::optional<ByteArray<16>> parse_note_file(ByteSpan bytes, std::uint64_t day);

}  // namespace qmar
