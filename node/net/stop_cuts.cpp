#include "node/net/stop_cuts.h"

#include <utility>

namespace qmar {

CutAtStop::~CutAtStop() {
  if (m_table) m_table->drop(m_id);
}

CutAtStop::CutAtStop(CutAtStop&& other) noexcept
    : m_table(std::move(other.m_table)), m_id(std::exchange(other.m_id, 0)) {}

CutAtStop& CutAtStop::operator=(CutAtStop&& other) noexcept {
  if (this != &other) {
    if (m_table) m_table->drop(m_id);
    m_table = std::move(other.m_table);
    m_id = std::exchange(other.m_id, 0);
  }
  return *this;
}

std::optional<CutAtStop> StopCuts::hold(const TcpStream& socket, ShutdownHow how) {
  IoResult<TcpStream> kept = socket.try_clone();
  if (!kept) return std::nullopt;
  CutAtStop out;
  {
    MutexLock lock(m_mutex);
    if (m_cut) return std::nullopt;  // `kept` closes after the lock
    out.m_id = m_next_id++;
    m_held.emplace(out.m_id, Held{std::move(kept).value(), how});
  }
  out.m_table = shared_from_this();
  return out;
}

void StopCuts::cut_all() {
  MutexLock lock(m_mutex);
  m_cut = true;
  // Under the lock, so that no hold dropped meanwhile closes a handle being shut down.
  for (auto& [id, held] : m_held) (void)held.socket.shutdown(held.how);
}

std::size_t StopCuts::held() const {
  MutexLock lock(m_mutex);
  return m_held.size();
}

void StopCuts::drop(std::uint64_t id) {
  std::optional<TcpStream> closed;  // closed after the lock is released
  MutexLock lock(m_mutex);
  if (auto it = m_held.find(id); it != m_held.end()) {
    closed = std::move(it->second.socket);
    m_held.erase(it);
  }
}

}  // namespace qmar
