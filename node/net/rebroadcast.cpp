#include "node/net/rebroadcast.h"

#include "node/net/relay.h"
#include "node/net/vote_intake.h"
#include "wire/frame.h"

namespace qmar {

namespace {

template <class Item, class MakeMessage>
void frame_all(Node& node, const std::vector<Item>& items, MakeMessage make, std::vector<Bytes>& frames) {
  for (const Item& item : items) {
    Result<Bytes, WireError> framed = frame_message_current(make(item), node.magic());
    if (framed) frames.push_back(std::move(framed).value());
  }
}

}  // namespace

std::size_t push_frames_within(const std::vector<std::shared_ptr<Peer>>& peers, const std::vector<Bytes>& frames,
                               std::uint64_t ceiling) {
  std::size_t held = 0;
  for (const std::shared_ptr<Peer>& peer : peers) {
    std::uint64_t queued = peer->send_queue.queued_bytes();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Bytes& frame = frames[i];
      if (queued + frame.size() > ceiling) {
        ++held;
        continue;  // a smaller frame behind it may still fit
      }
      if (queue_frame(*peer, frame) != PushOutcome::Pushed) {
        held += frames.size() - i - 1;
        break;  // closed
      }
      // The writer drains meanwhile; counting what we pushed keeps the bound without
      // taking the queue's lock again.
      queued += frame.size();
    }
  }
  return held;
}

RebroadcastCounts rebroadcast_pool(Node& node, RebroadcastCursor& cursor, const RebroadcastLimits& limits) {
  RebroadcastCounts counts;
  std::vector<Bytes> frames;

  const std::vector<BlockVote> votes = pooled_votes_for_tip(node);
  frame_all(node, votes, [](const BlockVote& v) { return Message(msg::BlockVote{v}); }, frames);
  counts.block_votes = votes.size();

  (void)cursor;
  (void)limits;

  std::vector<std::shared_ptr<Peer>> peers;
  {
    MutexLock lock(node.peers_mutex);
    peers = select_relay_peers(node.peers, std::nullopt, /*block_ids=*/false);
  }
  counts.held_back = push_frames_within(peers, frames, limits.peer_ceiling);
  return counts;
}

}  // namespace qmar
