// The "service-node" thread: a node started with --service-node signs, every 0.25 s, an
// accept vote on the tip for each stake of the tip's committee whose votes verify under its
// key (its own stakes and those delegated to it), and hands the votes to the node's vote
// intake. It remembers the votes intake took as new, and counts those it later finds in
// blocks of the active chain, for `getserviceinfo`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "common/result.h"
#include "common/thread_safety.h"
#include "consensus/delegation_records.h"
#include "node/net/helper_node_slot.h"
#include "node/net/threads.h"
#include "node/service/helper_node_services.h"
#include "platform/io_error.h"
#include "wallet-core/node_key_file.h"

namespace qmar {

class Node;

inline constexpr int SERVICE_NODE_PASS_MS = 250;
inline constexpr std::size_t SIGNED_VOTE_QUEUE_LIMIT = 1024;
// A tip whose header time is this far behind the clock, or further, is stale: the network
// has moved on or stalled, and a vote on it would help nobody.
inline constexpr std::uint64_t STALE_TIP_SECS = 1801;

// The signer's shared state: the node's slot and the thread hold it. The key is fixed after
// start; everything else changes only on the signer thread, under `mutex`.
class HelperNodeState final : public HelperNodeHandle {
 public:
  HelperNodeState(NodeKey key, std::uint64_t started_at, const Hash256& last_tip)
      : m_key(std::move(key)), m_started_at(started_at), m_last_tip(last_tip) {}

  const NodeKey& key() const { return m_key; }
  HelperNodeCounters counters() const override EXCLUDES(m_mutex);

  Hash256 last_tip() const EXCLUDES(m_mutex);
  void set_last_tip(const Hash256& tip) EXCLUDES(m_mutex);
  // Drops the queued refs that are in `carried` and counts them as carried.
  void note_carried(const std::set<SignedVoteRef>& carried) EXCLUDES(m_mutex);
  // The end of a pass: its counters and the refs intake took as new. A ref signed before
  // (among the last 1,024) is not counted or queued again: after a reorganisation back to a
  // tip the vote pool no longer holds our vote on it, so intake takes the same vote as new.
  void finish_pass(bool connected, std::vector<SignedVoteRef> recorded) EXCLUDES(m_mutex);
  std::deque<SignedVoteRef> queue() const EXCLUDES(m_mutex);

 private:
  // The secret lives as long as the state and is erased with it (by the key's destructor).
  const NodeKey m_key;
  const std::uint64_t m_started_at;
  mutable Mutex m_mutex;
  std::deque<SignedVoteRef> m_queue GUARDED_BY(m_mutex);
  // The last refs counted as signed, oldest first, carried or not, and the same as a set.
  std::deque<SignedVoteRef> m_signed GUARDED_BY(m_mutex);
  std::set<SignedVoteRef> m_signed_set GUARDED_BY(m_mutex);
  std::uint64_t m_passes GUARDED_BY(m_mutex) = 0;
  std::uint64_t m_connected_passes GUARDED_BY(m_mutex) = 0;
  std::uint64_t m_votes_signed GUARDED_BY(m_mutex) = 0;
  std::uint64_t m_votes_carried GUARDED_BY(m_mutex) = 0;
  Hash256 m_last_tip GUARDED_BY(m_mutex);
};

// An accept vote by `key` on `block` for the stake, when the stake's votes verify under the
// key (its signing key is the key's public key); nothing otherwise, and nothing from an
// erased key.
std::optional<BlockVote> sign_block_vote(const NodeKey& key, const StakeEntry& stake, const Hash256& block);

// Keeps, in order, the refs not in `carried`; the number removed.
std::size_t retain_uncarried_votes(std::deque<SignedVoteRef>& queue, const std::set<SignedVoteRef>& carried);

// The registry's leaf hash of one helper node: tagged_hash("QMAR/sn-node/v1", 0x00 || the
// node key || the record's encoding).
Hash256 helper_node_digest(const PublicKey33& node_key, const HelperNodeRecord& record);

// One pass of the signer. False when the node is stopping (the thread then ends).
bool run_service_node_pass(HelperNodeState& state, HelperNodeServices& services);

// Builds the state (the clock now, the tip now) and starts the "service-node" thread over
// it. When the thread can't start the state is still returned, with the failure beside it.
struct StartedHelperNode {
  std::shared_ptr<HelperNodeState> state;
  std::optional<IoError> failure;
};
StartedHelperNode start_service_node_thread(std::shared_ptr<HelperNodeServices> services, NodeKey key,
                                            ThreadStarter& threads);

// Starts the node's signer once: with an empty slot it starts the thread and keeps its
// state in the slot (also when the thread failed to start, which is reported); with a
// signer there already it erases the offered key and returns the running signer's state.
Result<std::shared_ptr<HelperNodeState>, IoError> start_helper_node(Node& node,
                                                                     std::shared_ptr<HelperNodeServices> services,
                                                                     NodeKey&& key);

}  // namespace qmar
