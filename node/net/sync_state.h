// The header and block synchronisation state one peer session keeps: the outstanding
// numbered headers request, the blocks asked for, and the headers-first pre-sync of the
// peer's branch. All of it belongs to the session thread; nothing here is shared.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/hash.h"
#include "common/uint256.h"
#include "consensus/branch_check.h"
#include "consensus/params.h"

namespace qmar {

// What a hook of the session loop tells it: go on with the next message, or end the session
// with ok. A send failure comes back as the error of the Result instead.
enum class SessionStep { Continue, End };

// The one numbered headers request a session has outstanding.
struct HeadersRequest {
  std::vector<Hash256> locator;  // the ids sent
  std::uint64_t sent_at = 0;     // Unix seconds
  std::uint32_t number = 0;      // echoed by the reply
  bool with_proofs = false;      // GetProvenHeadersNumbered when true, GetHeaders when false
};

struct PresyncLimits {
  std::uint64_t record_all_limit = 2'000;  // most ids kept in all_ids
  std::uint64_t sample_interval = 1'000;   // a sample id every this many heights above the fork
  std::uint64_t max_branch_headers = 10'000'000;
  std::uint64_t stall_secs = 360;          // no accepted header for longer drops the pre-sync
};

// The branch fetched again with proofs of work, once it is found worth having.
struct ProofPhase {
  BranchContext branch;                 // re-walked from the fork point
  std::vector<Hash256> pending_ids;     // proved, not yet confirmed by a recorded id
  std::deque<Hash256> download_queue;   // confirmed, still to request
  std::vector<Hash256> in_flight;       // the ids of the last block request (at most 500)
  std::size_t in_flight_next = 0;       // where in in_flight the next block is looked for first
  std::vector<std::uint8_t> indexed_flags;  // per header of the latest proofs batch: indexed and valid
};

struct AnnouncedTip {
  Hash256 tip;
  std::uint64_t justified_epoch = 0;
  friend bool operator==(const AnnouncedTip&, const AnnouncedTip&) = default;
};

// A peer's side branch followed header by header without storing anything.
struct PresyncState {
  BranchContext branch;                 // the branch as seen so far, from the fork point
  bool must_meet_checkpoint = false;
  std::uint64_t checkpoint_height = 0;
  Hash256 checkpoint_id;
  std::optional<AnnouncedTip> announced_tip;
  std::optional<ProofPhase> proof_phase;
  std::vector<Hash256> sample_ids;      // the branch tip at every sample_interval-th height
  std::vector<Hash256> all_ids;         // every accepted id while at most record_all_limit
  std::vector<U256> all_works;          // the normalised work of each of all_ids
  const NetworkParams* params = nullptr;
  PresyncLimits limits;
  Hash256 fork_id;
  std::uint64_t fork_height = 0;
  U512 fork_work;
  std::map<std::uint64_t, Hash256> seed_ids;  // the fork block's ancestors at RandomX seed heights
  std::uint64_t proven_count = 0;
  std::uint64_t last_progress = 0;      // Unix seconds of the last accepted header
  bool all_ids_overflowed = false;
  bool last_batch_full = true;
  bool saw_future_header = false;
  bool waiting_for_blocks = false;
  bool through_invalid = false;
  bool near_fork_candidate = false;
};

// Blocks one session may have asked for and not yet received.
inline constexpr std::size_t IN_FLIGHT_BLOCKS_MAX = 1'000;

// A session's synchronisation fields.
struct SyncFields {
  std::set<Hash256> in_flight_blocks;      // asked for with GetBlocks, not yet received
  std::uint64_t download_progress = 0;     // Unix s: last arrival, or the request that filled the set
  std::uint32_t request_number = 0;        // of the last headers request (wraps)
  std::optional<HeadersRequest> pending_request;
  std::uint32_t request_retries = 0;
  std::optional<PresyncState> presync;
  bool headers_paused = false;             // wait for something new from the peer
  bool tip_noticed = false;                // a TipNotice arrived in this session
  AnnouncedTip noticed_tip;                // the last TipNotice
  // The nonce of the Ping sent right after the last GetBlocks. The peer answers in order, so
  // a block asked for before it and still in flight when its Pong comes was skipped: a
  // serving node sends only blocks of its active chain, and stops at its serving budget.
  std::optional<std::uint64_t> blocks_probe;
  std::optional<std::uint64_t> skip_restart_at;  // Unix s of the last restart for skipped blocks
  // Unix s at which header sync asks the peer again (0: no such retry set): after an answer
  // whose next header the clock still refused, or after a block the store could not take.
  std::uint64_t headers_retry_at = 0;
};

// A sync restarted for skipped blocks is not restarted so again for this long: a peer that
// offers a branch and then never serves it costs the headers of that branch at most this
// often, as it would under the download stall alone.
inline constexpr std::uint64_t SKIP_RESTART_SECS = 300;

// How long header sync waits before it asks again for a header that was too far ahead.
inline constexpr std::uint64_t FUTURE_HEADER_RETRY_SECONDS = 60;
// How long header sync waits before it starts again after the chain store could not take a
// block: long enough not to fetch the same blocks in a loop while the store is failing.
inline constexpr std::uint64_t STORE_FAILURE_RETRY_SECONDS = 60;

// How many of `ids`, from the front, may be asked for without the blocks in flight passing
// IN_FLIGHT_BLOCKS_MAX; an id already in flight takes no room.
inline std::size_t blocks_that_fit_in_flight(const SyncFields& sync, const std::vector<Hash256>& ids) {
  std::size_t room = IN_FLIGHT_BLOCKS_MAX - std::min(sync.in_flight_blocks.size(), IN_FLIGHT_BLOCKS_MAX);
  std::size_t fit = 0;
  for (; fit < ids.size(); ++fit) {
    if (sync.in_flight_blocks.contains(ids[fit])) continue;
    if (room == 0) break;
    --room;
  }
  return fit;
}

}  // namespace qmar
