/*
 * Gives the node one random id per UTC day and tracks which peers have received it. todays_note
 * answers from memory, then from the file, and draws a new id only if neither holds the current
 * day. mark_note_sent records a delivery, which note_due_for_peer and note_pending_today then
 * read. Days are Unix seconds divided by 86,400, so a new day is noticed by comparison, without a
 * timer.
 */
#include "node/net/daily_note.h"

#include "platform/file.h"
#include "platform/os_random.h"

namespace qmar {

namespace {

constexpr std::uint64_t DAY_SECONDS = 86'400;

std::optional<Bytes> read_note_file(const std::string& path) {
  OsResult<std::uint64_t> size = file_size(path);
  // The size is checked here and the count again after reading, since the file can change in
  // between.
  if (!size || *size != NOTE_FILE_BYTES) return std::nullopt;
  OsResult<UniqueFd> fd = open_for_reading(path);
  if (!fd) return std::nullopt;
  Bytes bytes(NOTE_FILE_BYTES);
  OsResult<std::size_t> got = read_up_to(fd->get(), bytes.data(), bytes.size());
  if (!got || *got != NOTE_FILE_BYTES) return std::nullopt;
  return bytes;
}

}  // namespace

Bytes encode_note_file(std::uint64_t day, const ByteArray<16>& id) {
  Bytes out(NOTE_FILE_BYTES);
  // Lowest byte first on any host: day 20,000 (0x4E20) is written as 20 4E and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(day >> (8 * i));
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

std::optional<ByteArray<16>> parse_note_file(ByteSpan bytes, std::uint64_t day) {
  if (bytes.size() != NOTE_FILE_BYTES) return std::nullopt;
  std::uint64_t file_day = 0;
  for (int i = 0; i < 8; ++i) file_day |= std::uint64_t{bytes[i]} << (8 * i);
  // An earlier day's file is refused here, which makes todays_note draw a new id.
  if (file_day != day) return std::nullopt;
  ByteArray<16> id{};
  std::copy(bytes.begin() + 8, bytes.end(), id.begin());
  return id;
}

DailyNote::DailyNote(Random random) : m_random(random ? random : &os_random_bytes) {}

void DailyNote::set_enabled(bool on) {
  m_enabled.store(on);
  if (on) return;
  {
    MutexLock lock(m_note_mutex);
    // Enough to forget the id, because m_note_id is used only when m_note_day matches.
    m_note_day.reset();
  }
  MutexLock lock(m_file_mutex);
  if (m_file_path) (void)remove_file(*m_file_path);
}

void DailyNote::set_note_file(const std::string& path) {
  // Covers notes having been turned off before a path was known, when set_enabled had no file to
  // delete.
  if (!enabled()) (void)remove_file(path);
  MutexLock lock(m_file_mutex);
  m_file_path = path;
}

std::optional<std::string> DailyNote::file_path() const {
  MutexLock lock(m_file_mutex);
  return m_file_path;
}

std::optional<TodaysNote> DailyNote::todays_note(std::uint64_t now) {
  if (!enabled()) return std::nullopt;
  // Held across the file's read and write, so two sessions never draw two ids for one day.
  MutexLock lock(m_note_mutex);
  const std::uint64_t day = now / DAY_SECONDS;
  if (m_note_day == day) return TodaysNote{m_note_id, std::string(NODE_RELEASE)};
  const std::optional<std::string> path = file_path();
  std::optional<ByteArray<16>> id;
  if (path)
    if (std::optional<Bytes> bytes = read_note_file(*path)) id = parse_note_file(*bytes, day);
  if (!id) {
    ByteArray<16> fresh{};
    // On failure nothing is stored, so the next call tries again.
    if (!m_random(fresh.data(), fresh.size()).ok()) return std::nullopt;
    id = fresh;
    // A file that can't be written only costs a new id after a restart.
    if (path) (void)replace_file_atomically(*path, encode_note_file(day, fresh));
  }
  m_note_day = day;
  m_note_id = *id;
  return TodaysNote{*id, std::string(NODE_RELEASE)};
}

bool DailyNote::note_due_for_peer(const SocketAddress& peer, std::uint64_t now) const {
  MutexLock lock(m_note_mutex);
  if (!enabled()) return false;
  // Entries from an earlier day are ignored here; mark_note_sent clears them at the new day's
  // first delivery.
  return !(now / DAY_SECONDS == m_sent_day && m_sent_to.contains(peer));
}

void DailyNote::mark_note_sent(const SocketAddress& peer, std::uint64_t now) {
  MutexLock lock(m_note_mutex);
  const std::uint64_t day = now / DAY_SECONDS;
  if (day != m_sent_day) {
    m_sent_to.clear();
    m_sent_day = day;
  }
  m_sent_to.insert(peer);
}

bool DailyNote::note_pending_today(std::uint64_t now) const {
  MutexLock lock(m_note_mutex);
  // m_sent_day starts at the largest 64-bit value, which no time divided by 86,400 can reach, so a
  // fresh node has its note pending.
  return enabled() && (now / DAY_SECONDS != m_sent_day || m_sent_to.empty());
}

}  // namespace qmar
