// The keep-alive thread's rebroadcast of the pools: every cycle each connected node peer
// gets the pooled block votes on the tip, pooled finality votes and up to 64 pooled
// evidence items, so that a vote or item one peer missed still spreads.
//
// A full finality-vote pool (50,000 votes of about 253 framed bytes) is more than a peer's
// send queue takes at once: pushed in one cycle it would pass the 12 MiB refuse limit and
// close every peer, every cycle. So the finality votes are spread over cycles: each cycle
// sends at most `cycle_bytes` of them, going on where the last cycle stopped, and no push
// takes a peer's queue past `peer_ceiling`, which stays below the 4 MiB at which the
// session's own replies would have to wait. A peer whose queue is that full simply gets the
// rest in a later cycle; nobody is closed for it. The message formats are the relay's own.
// Block votes go first, then evidence (at most 64 items, in a random rotation), then the
// cycle's share of finality votes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "node/net/node.h"
#include "node/net/send_queue.h"

namespace qmar {

struct RebroadcastLimits {
  std::uint64_t cycle_bytes = 2'097'152;                   // finality votes per cycle, framed
  std::uint64_t peer_ceiling = SEND_QUEUE_WAIT_BYTES / 2;  // most queued bytes after a push
};

// Kept by the thread from one cycle to the next: where the finality votes go on.
struct RebroadcastCursor {
  std::size_t finality_next = 0;
};

struct RebroadcastCounts {
  std::size_t block_votes = 0;
  std::size_t finality_votes = 0;
  std::size_t evidence = 0;
  std::size_t held_back = 0;  // pushes left for a later cycle because a queue was full
};

// One pass: collects the pools, frames each message once and queues it to every connected
// peer that is not a client.
RebroadcastCounts rebroadcast_pool(Node& node, RebroadcastCursor& cursor, const RebroadcastLimits& limits = {})
    EXCLUDES(node.chain_mutex, node.peers_mutex, node.vote_pool_mutex, node.attestation_pool_mutex,
             node.evidence_pool_mutex);

// Queues each frame, in order, to each peer while its queue stays within `ceiling`; a frame
// that would pass it is held back for that peer. A refused push (closed queue) closes the
// peer, as relay does. The number of pushes held back.
std::size_t push_frames_within(const std::vector<std::shared_ptr<Peer>>& peers, const std::vector<Bytes>& frames,
                               std::uint64_t ceiling);

}  // namespace qmar
