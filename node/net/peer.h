// One registered connection: the shared record that the session thread, the writer thread,
// relay, keep-alive and admission read. Senders never touch the socket: they queue whole
// frames, and the connection's one writer thread writes them under a deadline that grows
// with the frame's size.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/crypto.h"
#include "common/hash.h"
#include "common/socket_address.h"
#include "common/thread_safety.h"
#include "node/net/frame_io.h"
#include "node/net/frame_worker_threads.h"
#include "node/net/send_queue.h"
#include "node/net/threads.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "transport/encrypted_connection.h"
#include "wire/message.h"

namespace qmar {

struct PeerInit {
  SocketAddress address;
  TcpStream socket;  // a handle used only to shut the connection down
  X25519Public node_key{};
  std::uint64_t last_heard = 0;
  std::uint64_t height_at_connect = 0;
  std::uint32_t protocol = 0;
  bool inbound = false;
  bool client = false;
  bool chat = false;
};

class Peer {
 public:
  explicit Peer(PeerInit init);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const SocketAddress address;
  const X25519Public node_key;
  const std::uint64_t height_at_connect;
  const std::uint32_t protocol;
  const bool inbound;
  const bool client;
  const bool chat;

  SendQueue send_queue;
  std::atomic<std::uint64_t> last_heard;
  std::atomic<std::uint64_t> last_useful{0};

  std::optional<Hash256> reported_tip() const EXCLUDES(m_tip_mutex);
  void set_reported_tip(const Hash256& tip) EXCLUDES(m_tip_mutex);

  // Shuts the connection down in both directions: a blocked read on the session thread
  // returns, and so does a blocked write on the writer thread.
  Status<IoError> shutdown_socket() const;

 private:
  // The handle is fixed; shutting down from several threads at once is safe.
  mutable TcpStream m_socket;
  mutable Mutex m_tip_mutex;
  std::optional<Hash256> m_reported_tip GUARDED_BY(m_tip_mutex);
};

// What a session sends: framed for the peer's protocol, queued with the waiting push.
// "the connection is closing" when the queue is closed; nothing is queued when framing fails.
Status<FrameError> send_message(Peer& peer, const Message& message, std::uint32_t magic);
// The same for a message framed already (a stored block's bytes framed as they stand).
Status<FrameError> send_frame(Peer& peer, Bytes frame);
// A copy of an already framed message, queued without waiting; a Refused push closes the
// peer (queue closed, socket shut down).
PushOutcome queue_frame(Peer& peer, ByteSpan frame);
// The same for a frame shared with other peers' queues: nothing is copied.
PushOutcome queue_frame(Peer& peer, SharedFrame frame);
// Closes the queue, then shuts the socket down both ways.
Status<IoError> close_peer(Peer& peer);

// The most queued bytes the writer takes for one gathered write (a larger frame comes
// alone): the writer's sealed buffer, so a burst beyond it still costs few sends.
inline constexpr std::size_t WRITE_GATHER_BYTES = 4 * MAX_FRAME_PLAINTEXT;
// How long a writer woken by a frame waits for the frames behind it before writing: a
// relay reaches every peer's queue in turn, and a burst of relays would otherwise wake
// every idle writer once per frame, on the relaying thread. A tenth of a millisecond is
// nothing against a network's round trip.
inline constexpr std::chrono::microseconds WRITE_LINGER{100};
// 30 s plus one second per whole 16 KiB of the frame (or of frames written together).
std::chrono::seconds write_allowance(std::size_t frame_length);

// The writer loop: writes queued frames until the queue closes or a write fails or misses
// its deadline; then closes the queue, shuts the socket down and drops the writer half.
// Deadlines are measured on `clock`, which must be the monotonic clock the socket layer
// enforces them on (tests hand in one that runs behind it, to make a deadline come sooner).
// With `long_writes` (the node's), a long write seals over the frame workers only while no
// other connection's long write is under way; without, the writer keeps the workers it has.
void write_queued_frames(std::shared_ptr<Peer> peer, EncryptedWriter writer,
                         std::shared_ptr<WriteDeadline> deadline, const Clock& clock,
                         std::shared_ptr<LongWrites> long_writes = nullptr);

// Starts the writer thread on the system's clock, its long writes counted in `long_writes`;
// the error when it cannot be created (the writer half is then closed with it).
Status<IoError> spawn_connection_writer(ThreadStarter& threads, std::shared_ptr<Peer> peer,
                                        EncryptedWriter writer, std::shared_ptr<WriteDeadline> deadline,
                                        std::shared_ptr<LongWrites> long_writes);

}  // namespace qmar
