// The connections a stop shuts down at once. A thread blocked reading a socket (a
// handshake that stalls, an RPC caller sending its request slowly) would otherwise keep
// the node from ending until that read's own deadline.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/thread_safety.h"
#include "platform/socket.h"

namespace qmar {

class StopCuts;

// A socket held for cutting at stop; dropping it ends the hold (and closes the second
// handle the table kept).
class CutAtStop {
 public:
  CutAtStop() = default;
  ~CutAtStop();
  CutAtStop(CutAtStop&& other) noexcept;
  CutAtStop& operator=(CutAtStop&& other) noexcept;
  CutAtStop(const CutAtStop&) = delete;
  CutAtStop& operator=(const CutAtStop&) = delete;

 private:
  friend class StopCuts;
  std::shared_ptr<StopCuts> m_table;
  std::uint64_t m_id = 0;
};

class StopCuts : public std::enable_shared_from_this<StopCuts> {
 public:
  // Holds `socket` until the hold is dropped, to be shut down `how` when the stop comes.
  // Nothing once the stop has come (or when the socket can't be duplicated): the caller
  // then ends the connection at once.
  std::optional<CutAtStop> hold(const TcpStream& socket, ShutdownHow how) EXCLUDES(m_mutex);
  // Shuts down every held socket, and every socket held from now on refuses.
  void cut_all() EXCLUDES(m_mutex);
  std::size_t held() const EXCLUDES(m_mutex);

 private:
  friend class CutAtStop;
  struct Held {
    TcpStream socket;
    ShutdownHow how;
  };
  void drop(std::uint64_t id) EXCLUDES(m_mutex);

  mutable Mutex m_mutex;
  bool m_cut GUARDED_BY(m_mutex) = false;
  std::uint64_t m_next_id GUARDED_BY(m_mutex) = 1;
  std::map<std::uint64_t, Held> m_held GUARDED_BY(m_mutex);
};

}  // namespace qmar
