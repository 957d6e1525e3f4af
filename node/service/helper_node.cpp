/*
 * Runs the thread that votes for the tip with the node's service key. Starting it fills the node's
 * slot under a lock, builds the shared state and launches a loop of passes that ends when a pass
 * reports that the node is stopping. Each pass first takes votes found in new blocks off the
 * queue, then signs for the current committee if the tip is recent and the peers suffice, and last
 * records what the intake accepted. The state's mutex lets other threads read the counters
 * meanwhile.
 */
#include "node/service/helper_node.h"

#include <chrono>
#include <thread>

#include "common/codec.h"
#include "consensus/registry.h"
#include "node/net/node.h"
#include "platform/thread_name.h"

namespace qmar {

HelperNodeCounters HelperNodeState::counters() const {
  // One lock for all the counters gives a consistent copy. A pass updates the carried count before
  // its own pass count, so a reader in between may see the first without the second.
  MutexLock lock(m_mutex);
  HelperNodeCounters c;
  c.public_key = m_key.public_key();
  c.started_at = m_started_at;
  c.passes = m_passes;
  c.connected_passes = m_connected_passes;
  c.votes_signed = m_votes_signed;
  c.votes_carried = m_votes_carried;
  return c;
}

Hash256 HelperNodeState::last_tip() const {
  MutexLock lock(m_mutex);
  return m_last_tip;
}

void HelperNodeState::set_last_tip(const Hash256& tip) {
  MutexLock lock(m_mutex);
  m_last_tip = tip;
}

void HelperNodeState::note_carried(const std::set<SignedVoteRef>& carried) {
  if (carried.empty()) return;
  MutexLock lock(m_mutex);
  m_votes_carried += retain_uncarried_votes(m_queue, carried);
}

void HelperNodeState::finish_pass(bool connected, std::vector<SignedVoteRef> recorded) {
  MutexLock lock(m_mutex);
  ++m_passes;
  if (connected) ++m_connected_passes;
  for (SignedVoteRef& r : recorded) {
    if (!m_signed_set.insert(r).second) continue;
    m_signed.push_back(r);
    // The deque gives the age and the set the lookup, so both must drop the same ref. The 1,025th
    // new ref pushes out the oldest, which would count as new if it came again.
    if (m_signed.size() > SIGNED_VOTE_QUEUE_LIMIT) {
      m_signed_set.erase(m_signed.front());
      m_signed.pop_front();
    }
    ++m_votes_signed;
    // Refs trimmed from the front below are not counted as carried later, because only removal by
    // note_carried adds to that count.
    m_queue.push_back(r);
  }
  while (m_queue.size() > SIGNED_VOTE_QUEUE_LIMIT) m_queue.pop_front();
}

std::deque<SignedVoteRef> HelperNodeState::queue() const {
  MutexLock lock(m_mutex);
  return m_queue;
}

std::optional<BlockVote> sign_block_vote(const NodeKey& key, const StakeEntry& stake, const Hash256& block) {
  if (stake.signing_key != key.public_key()) return std::nullopt;
  BlockVote vote;
  vote.stake = stake.outpoint;
  vote.block = block;
  vote.choice = 1;
  vote.extra = 0;
  // The digest covers the network magic and every vote field set above, so the fields must have
  // their final values before signing.
  const std::optional<SecpSignature> signature =
      key.sign(vote_signing_digest(key.params().magic, vote.stake, vote.block, vote.choice, vote.extra));
  if (!signature) return std::nullopt;
  vote.signature = *signature;
  return vote;
}

std::size_t retain_uncarried_votes(std::deque<SignedVoteRef>& queue, const std::set<SignedVoteRef>& carried) {
  const std::size_t before = queue.size();
  std::erase_if(queue, [&](const SignedVoteRef& r) { return carried.contains(r); });
  return before - queue.size();
}

Hash256 helper_node_digest(const PublicKey33& node_key, const HelperNodeRecord& record) {
  Encoder e;
  encode_helper_node(record, e);
  return registry_node_item(node_key, e.bytes());
}

bool run_service_node_pass(HelperNodeState& state, HelperNodeServices& services) {
  if (services.is_stopping()) return false;
  const HelperPeers peers = services.peers();

  // What blocks carried since the last look: a vote of ours found there leaves the queue.
  // A block that can't be read ends the walk, and the last tip still moves on, so blocks
  // not examined now are not examined later.
  CarriedVotes carried = services.carried_votes_since(state.last_tip());
  // The tip saved is the one the walk started from. The tip read further down may be newer
  // already, and saving that one would skip its blocks.
  if (carried.moved) {
    state.set_last_tip(carried.tip);
    state.note_carried(carried.carried);
  }

  std::vector<SignedVoteRef> recorded;
  const std::optional<HelperTip> tip = services.tip();
  const std::uint64_t now = services.unix_now();
  // A clock that reads 0 can't tell the age, so the tip passes as fresh. A header time ahead of
  // the clock counts as age 0 where a plain subtraction would wrap. An age of 1,800 s is still
  // fresh, 1,801 s is stale.
  const bool fresh =
      tip && (now == 0 || (now > tip->header_time ? now - tip->header_time : 0) < STALE_TIP_SECS);
  // Off regtest a vote signed without an outbound full peer might reach nobody, or only
  // peers that chose to connect to us (who could be one party keeping us on its branch).
  if (fresh && (services.is_regtest() || peers.outbound_full)) {
    // The view is read after the freshness check and may show a later tip, so votes name
    // view->tip, the block whose committee these stakes are.
    if (Result<HelperView, std::string> view = services.view(); view.ok()) {
      for (const StakeEntry& stake : view->stakes) {
        std::optional<BlockVote> vote = sign_block_vote(state.key(), stake, view->tip);
        if (!vote) continue;
        if (services.accept_vote(*vote)) recorded.push_back(SignedVoteRef{vote->stake, vote->block});
      }
    }
  }
  // Reached also when nothing was signed, so idle passes count too.
  state.finish_pass(peers.any, std::move(recorded));
  return true;
}

StartedHelperNode start_service_node_thread(std::shared_ptr<HelperNodeServices> services, NodeKey key,
                                            ThreadStarter& threads) {
  const std::uint64_t started_at = services->unix_now();
  const std::optional<HelperTip> tip = services->tip();
  StartedHelperNode out;
  // Starting from the present tip keeps the first pass from walking blocks that predate the
  // signer.
  out.state = std::make_shared<HelperNodeState>(std::move(key), started_at, tip ? tip->id : Hash256{});
  // The thread holds its own shared pointers, so the state and services live until its loop ends.
  Status<IoError> started = threads.start([state = out.state, services]() {
    set_current_thread_name("service-node");
    while (run_service_node_pass(*state, *services))
      std::this_thread::sleep_for(std::chrono::milliseconds(SERVICE_NODE_PASS_MS));
  });
  if (!started.ok()) out.failure = spawn_failure(started.error());
  return out;
}

Result<std::shared_ptr<HelperNodeState>, IoError> start_helper_node(Node& node,
                                                                     std::shared_ptr<HelperNodeServices> services,
                                                                     NodeKey&& key) {
  // Held across the thread start, so two callers at once can't both find the slot empty.
  MutexLock lock(node.helper_node_mutex);
  if (node.helper_node) {
    // One signer per node: a second key offered is not kept anywhere.
    key.erase();
    // The cast is unchecked and relies on the slot holding a HelperNodeState, which is what this
    // function stores.
    return std::static_pointer_cast<HelperNodeState>(node.helper_node);
  }
  CountedAs threads(node.threads, "helper-node signer");
  StartedHelperNode started = start_service_node_thread(std::move(services), std::move(key), threads);
  // Stored before the failure is looked at: after a failed start a later call takes the early
  // return above and does not try again.
  node.helper_node = started.state;
  if (started.failure) return Err{*started.failure};
  return started.state;
}

}  // namespace qmar
