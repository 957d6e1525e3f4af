// The session loop's header and block synchronisation hooks: the timers checked before
// every message, the answers to the two numbered headers requests, the tip notices, and the
// follow-ups after a block. All header logic lives behind these calls; the loop only routes
// messages to them and acts on the SessionStep they return (a send failure is the error).
//
// Every hook runs on the session thread with no node lock held; the hooks take the chain
// lock themselves for short steps and never hold it across a send or a proof-of-work check.
#pragma once

#include <cstdint>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "node/chain/chain.h"
#include "node/net/block_download.h"
#include "node/net/frame_io.h"
#include "node/net/limits.h"
#include "node/net/node.h"
#include "node/net/peer.h"
#include "node/net/presync.h"
#include "node/net/sync_state.h"
#include "wire/message.h"

namespace qmar {

// What the hooks work on: the node, the session's peer and meters, and its sync fields.
struct SyncSession {
  Node& node;
  Peer& peer;
  PeerLimits& limits;
  SyncFields& sync;
};

using SyncStep = Result<SessionStep, FrameError>;

// Before a message is handled (after the peer's last_heard is stored): the download stall
// (nothing of the in-flight blocks for over 300 s), the headers request time-out (unanswered
// for 61 s: resent up to three times while a pre-sync runs, then header sync restarts from
// the tip) and the pre-sync stall (no accepted header for over 360 s). `message` is the one
// just read, so that an answer to the outstanding request does not time it out.
SyncStep sync_timers(SyncSession& s, const Message& message, std::uint64_t now);

// Asks for blocks in one GetBlocks, counts them in flight (the download's clock starts when
// nothing was in flight before), and follows the request with a Ping of its own, the probe
// that on_pong reads. Nothing is sent for no ids.
SyncStep request_blocks(SyncSession& s, std::vector<Hash256> ids, std::uint64_t now);

// A Pong. The answer to the probe after the last block request comes after every block the
// peer was going to send for it, so blocks still in flight then were skipped: the peer no
// longer has them on its active chain (it switched branches), or its serving budget ran out.
// Waiting for them would take the whole download stall, so the session drops its download
// plan and asks for headers from the tip, which finds the peer's branch as it is now. No
// strike: a peer short of budget answers the headers once its window refills (or the request
// times out and is asked again). Done at most once per SKIP_RESTART_SECS; within that the
// download stall rule decides as before. Other Pongs (keep-alive) change nothing.
SyncStep on_pong(SyncSession& s, const msg::Pong& pong, std::uint64_t now);

// Sends a numbered GetHeaders (or, with proofs, GetProvenHeadersNumbered) with the locator
// and records it as the outstanding request.
SyncStep request_headers(SyncSession& s, bool with_proofs, const std::vector<Hash256>& locator, std::uint64_t now);

// Starts header sync from the active tip: nothing for a client peer, while headers_paused is
// set, or while a request is outstanding. Called at session start and whenever sync restarts.
SyncStep request_headers_from_tip(SyncSession& s, std::uint64_t now);

// Acts on a plan: a headers request, a block request, or (Idle) the end of the pre-sync,
// after which header sync restarts from the tip or pauses.
SyncStep follow_up_sync_outcome(SyncSession& s, const SyncPlan& plan, std::uint64_t now);
// Acts on a pre-sync refusal: a 24-hour ban, the end of the session, a restart from the tip
// or a pause; restarts and dropped branches of 7 or more headers spend the peer's hourly
// allowance, and the session ends when it is used up.
SyncStep follow_up_sync_outcome(SyncSession& s, const PresyncOutcome& outcome, std::uint64_t now);

// A Headers answer.
SyncStep on_headers(SyncSession& s, const msg::Headers& answer, std::uint64_t now);

// A ProvenHeadersNumbered answer.
SyncStep on_proven_headers(SyncSession& s, const msg::ProvenHeadersNumbered& answer, std::uint64_t now);

// A TipNotice: stored as the peer's reported tip, kept for the session, and handed to the
// running pre-sync.
void on_tip_notice(SyncSession& s, const msg::TipNotice& notice);

// On a block's arrival, before its first look: true when the pre-sync's last block request
// holds the id, in which case the pre-sync has made progress and the block goes straight to
// its proof check (it belongs to a branch the node already chose to fetch).
bool block_in_proof_batch(SyncSession& s, const Hash256& block_id, std::uint64_t now);

// After a block was handled, when it was the last one in flight: restarts header sync from
// the tip, or plans the pre-sync's next requests. Does nothing while a request is outstanding.
SyncStep after_block(SyncSession& s, bool was_last_in_flight, std::uint64_t now);

// After intake called a block an orphan (and its parent was not refused): header sync may
// start again, and does when no pre-sync runs.
SyncStep after_orphan(SyncSession& s, std::uint64_t now);

// Whether a block whose parent is indexed meets the active chain close enough to the tip
// (within 6 blocks) to be checked at once. Chain lock held.
bool joins_active_near_tip(const chain::Chain& chain, const Hash256& parent_id);

// The idle-machine release of the chain's two proof-of-work caches (the checker's and the
// second), kept by the thread that runs it.
struct IdleRandomXMarks {
  chain::IdleRandomXRelease main;
  chain::IdleRandomXRelease second;
};

// One pass of it at the node's monotonic time, for a thread that wakes now and then: the
// RandomX machines released. Takes the chain lock to reach the caches, then each cache's
// lock alone.
std::size_t release_idle_randomx(Node& node, IdleRandomXMarks& marks);

}  // namespace qmar
