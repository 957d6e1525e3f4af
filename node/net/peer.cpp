/*
 * Passes outgoing frames through a peer's send queue to the writer thread, which encrypts and
 * sends them. A session's send may wait for the queue, while a relayed frame is refused instead,
 * and a refusal closes the peer. Closing the queue ends the writer's loop, and the writer closes
 * queue and socket itself when a write fails, so either side can end the connection.
 */
#include "node/net/peer.h"

#include <optional>
#include <utility>
#include <vector>

namespace qmar {

Peer::Peer(PeerInit init)
    : address(init.address),
      node_key(init.node_key),
      height_at_connect(init.height_at_connect),
      protocol(init.protocol),
      inbound(init.inbound),
      client(init.client),
      chat(init.chat),
      last_heard(init.last_heard),
      m_socket(std::move(init.socket)) {}

std::optional<Hash256> Peer::reported_tip() const {
  // The copy is made under the lock, so a reader can't see a hash half replaced by
  // set_reported_tip on another thread.
  MutexLock lock(m_tip_mutex);
  return m_reported_tip;
}

void Peer::set_reported_tip(const Hash256& tip) {
  MutexLock lock(m_tip_mutex);
  m_reported_tip = tip;
}

Status<IoError> Peer::shutdown_socket() const { return m_socket.shutdown(ShutdownHow::Both); }

Status<FrameError> send_message(Peer& peer, const Message& message, std::uint32_t magic) {
  Result<Bytes, WireError> frame = frame_message(message, magic, peer.protocol);
  if (!frame) return Err{FrameError(std::move(frame).error())};
  return send_frame(peer, std::move(frame).value());
}

Status<FrameError> send_frame(Peer& peer, Bytes frame) {
  if (peer.send_queue.push_waiting(std::move(frame)) == PushOutcome::Closed)
    return Err{FrameError(IoError(IoError::Kind::Other, "the connection is closing"))};
  return {};
}

PushOutcome queue_frame(Peer& peer, ByteSpan frame) {
  return queue_frame(peer, std::make_shared<const Bytes>(frame.begin(), frame.end()));
}

PushOutcome queue_frame(Peer& peer, SharedFrame frame) {
  const PushOutcome outcome = peer.send_queue.push_or_refuse(std::move(frame));
  if (outcome == PushOutcome::Refused) (void)close_peer(peer);
  return outcome;
}

Status<IoError> close_peer(Peer& peer) {
  // The queue closes first, so that senders are turned away before the socket goes down.
  peer.send_queue.close();
  return peer.shutdown_socket();
}

std::chrono::seconds write_allowance(std::size_t frame_length) {
  // The division drops the remainder: 16,383 bytes get 30 s and 100,000 bytes get 36 s.
  return std::chrono::seconds(30 + frame_length / 16'384);
}

void write_queued_frames(std::shared_ptr<Peer> peer, EncryptedWriter writer,
                         std::shared_ptr<WriteDeadline> deadline, const Clock& clock,
                         std::shared_ptr<LongWrites> long_writes) {
  // Every frame waiting when the writer wakes goes out in one gathered write: one wake-up,
  // one lock and one send for a burst, where each frame on its own would cost all three.
  // The stream the peer reads is the same.
  std::vector<SharedFrame> frames;
  std::vector<ByteSpan> pieces;
  while (peer->send_queue.take_burst(frames, WRITE_GATHER_BYTES, WRITE_LINGER)) {
    std::size_t total = 0;
    for (const SharedFrame& f : frames) {
      total += f->size();
      pieces.emplace_back(*f);
    }
    // Set anew for each burst from its total size, so time spent waiting for frames is not taken
    // from the write's allowance.
    deadline->set(clock.monotonic() + write_allowance(total));
    std::optional<LongWrites::Turn> turn;
    if (long_writes) turn.emplace(*long_writes, writer, total);
    const bool sent = write_encrypted_gathered(writer, pieces).ok() && !writer.failed();
    // The turn ends before the loop waits for more frames; kept longer, an idle connection would
    // hold up the long writes of others.
    turn.reset();
    // The pieces only point into the frames' bytes, so they go first. Left in place, they would be
    // sent again with the next burst, after their frames were released.
    pieces.clear();
    frames.clear();
    if (!sent) break;
  }
  peer->send_queue.close();
  (void)peer->shutdown_socket();
  close_deadline_socket(writer.socket());
}

Status<IoError> spawn_connection_writer(ThreadStarter& threads, std::shared_ptr<Peer> peer,
                                        EncryptedWriter writer, std::shared_ptr<WriteDeadline> deadline,
                                        std::shared_ptr<LongWrites> long_writes) {
  const Clock& clock = system_clock();
  // The body owns the writer half; a refused start drops the body and with it the half.
  auto writer_box = std::make_shared<EncryptedWriter>(std::move(writer));
  return threads.start([peer = std::move(peer), writer_box, deadline = std::move(deadline), &clock,
                        long_writes = std::move(long_writes)]() mutable {
    // The captures are moved from, so this body can run only once.
    write_queued_frames(std::move(peer), std::move(*writer_box), std::move(deadline), clock, std::move(long_writes));
  });
}

}  // namespace qmar
