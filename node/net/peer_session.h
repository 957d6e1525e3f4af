// What one peer session keeps for itself while its loop runs: the peer's meters, the header
// and block sync state, the blocks it refused or put off, and the address exchange. The
// session thread alone reads and writes it; it is dropped when the session ends, and only
// the shared meters outlive it (in the node's limits map).
#pragma once

#include <cstddef>
#include <memory>
#include <set>

#include "common/hash.h"
#include "node/net/addr_gossip.h"
#include "node/net/limits.h"
#include "node/net/seed_allowance.h"
#include "node/net/seed_session.h"
#include "node/net/sync_state.h"

namespace qmar {

// Blocks refused without blame that a session remembers, at most.
inline constexpr std::size_t REFUSED_BLOCKS_MAX = 1'000;
// A download with blocks in flight and none arriving for longer than this is given up.
inline constexpr std::uint64_t DOWNLOAD_STALL_SECONDS = 300;
// Blocks asked for again after their deferral that a session remembers, at most (as many as
// it may have deferred).
inline constexpr std::size_t DEFERRED_ASKED_MAX = 64;

struct PeerSession {
  std::shared_ptr<PeerLimits> limits;
  SyncFields sync;
  // Blocks refused without blame (too new, proof engine not ready, orphans of refused
  // parents): their descendants are refused too, and announcements of them are not followed.
  std::set<Hash256> refused_blocks;
  DeferredBlocks deferred;
  // Deferred blocks asked for again and not yet received. Taking one in resumes header sync:
  // the branch it belongs to stopped at it for want of our proof engine, not for anything
  // the peer did, and a peer with nothing new to announce would leave the sync paused.
  std::set<Hash256> deferred_asked;
  AddressExchange exchange;
  // Seed-server recognition, the reachability request, and the notes and checks received.
  SeedSessionFields seed;
  // The new-seed allowance of an outbound session (inbound sessions share the node's).
  NewSeedAllowance own_seed_allowance;

  // Remembers a refused block; a full set is emptied first, so the set stays bounded.
  void refuse_block(const Hash256& id) {
    if (refused_blocks.size() >= REFUSED_BLOCKS_MAX) refused_blocks.clear();
    refused_blocks.insert(id);
  }
};

}  // namespace qmar
