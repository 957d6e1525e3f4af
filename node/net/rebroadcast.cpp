#include "node/net/rebroadcast.h"

#include <algorithm>

#include "consensus/attestation_check.h"
#include "node/chain/block_state.h"
#include "node/finality_pools/attestation_pool.h"
#include "node/finality_pools/chain_views.h"
#include "node/finality_pools/evidence_refresh.h"
#include "node/net/addr_gossip.h"
#include "node/net/finality_vote_intake.h"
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

// Up to 64 pooled items still relevant, each found under a key of the next block's epoch.
std::vector<Evidence> collect_rebroadcast_evidence(Node& node) EXCLUDES(node.chain_mutex, node.evidence_pool_mutex) {
  MutexLock chain_lock(node.chain_mutex);
  auto state = chain::next_finality_state(node.chain);
  if (!state.ok()) return {};
  const finality_pools::RelevanceBound bound = finality_pools::relevance_bound(**state);
  if (!bound) return {};
  chain::Chain& chain = node.chain;
  const finality_pools::KeyPredicate skip = [&chain](const BlsKey48& key) NO_THREAD_SAFETY_ANALYSIS {
    auto in_epoch = chain::is_epoch_finality_key(chain, key);
    return !in_epoch.ok() || !*in_epoch;
  };
  MutexLock pool_lock(node.evidence_pool_mutex);
  return finality_pools::collect_pooled_evidence(node.evidence_pool, skip, bound,
                                                 finality_pools::REBROADCAST_EVIDENCE_LIMIT);
}

template <class T>
void rotate_randomly(const Node& node, std::vector<T>& items) {
  if (items.size() < 2) return;
  std::rotate(items.begin(), items.begin() + std::ptrdiff_t(random_u64(node) % items.size()), items.end());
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

  // Evidence before the finality votes: the rarest and weightiest, never held back by them.
  std::vector<Evidence> evidence = collect_rebroadcast_evidence(node);
  rotate_randomly(node, evidence);
  frame_all(node, evidence, [](const Evidence& e) { return Message(msg::Evidence{e}); }, frames);
  counts.evidence = evidence.size();

  // The pool keeps the previous epoch's signatures until the next epoch prunes them, but
  // the next block can take only those whose inclusion window is still open.
  const std::uint64_t next_height = node.active_length();
  std::vector<finality_pools::SingleAttestation> singles;
  {
    MutexLock lock(node.attestation_pool_mutex);
    singles = finality_pools::collect_rebroadcast_attestations(node.attestation_pool);
  }
  std::erase_if(singles, [&](const finality_pools::SingleAttestation& s) {
    return attestation_window_end(s.attestation.vote, node.params) < next_height;
  });
  if (!singles.empty()) {
    // This cycle's share, from where the last one stopped.
    const std::size_t n = singles.size();
    const std::size_t start = cursor.finality_next % n;
    std::uint64_t bytes = 0;
    std::size_t taken = 0;
    for (; taken < n; ++taken) {
      const finality_pools::SingleAttestation& s = singles[(start + taken) % n];
      Result<Bytes, WireError> framed = frame_message_current(finality_vote_message(s.attestation, s.key), node.magic());
      if (!framed) continue;
      if (bytes + framed->size() > limits.cycle_bytes && taken > 0) break;
      bytes += framed->size();
      frames.push_back(std::move(framed).value());
    }
    counts.finality_votes = taken;
    // A pool sent whole starts anywhere next time, so peers see it in another order.
    cursor.finality_next = taken == n ? std::size_t(random_u64(node) % n) : (start + taken) % n;
  }

  std::vector<std::shared_ptr<Peer>> peers;
  {
    MutexLock lock(node.peers_mutex);
    peers = select_relay_peers(node.peers, std::nullopt, /*block_ids=*/false);
  }
  counts.held_back = push_frames_within(peers, frames, limits.peer_ceiling);
  return counts;
}

}  // namespace qmar
