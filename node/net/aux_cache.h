// The templates handed to SHA-256d and Scrypt merge-mining pools, by aux hash (the header
// hash a parent chain's coinbase commits to), kept until a solution comes back: at most 16
// per payout lock and 48 in all, every one built on the tip the latest template saw. Also
// the merged-mining payout settings given at start.
//
// Plain data behind the node's aux cache lock, which is taken after the mempool lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "common/hash.h"
#include "consensus/block.h"

namespace qmar {

inline constexpr std::size_t AUX_ENTRIES_PER_LOCK = 16;
inline constexpr std::size_t AUX_ENTRIES = 48;

struct AuxBlockEntry {
  Block block;  // the template as built, without a proof of work
  Hash256 payout_lock;
};

// The merged-mining payout: the lock `getauxblock` pays without parameters (none without
// --aux-address), and whether the calls that name no algorithm mean Scrypt.
struct AuxPayoutSettings {
  std::optional<Hash256> payout_lock;
  bool default_scrypt = false;
};

struct AuxCache {
  std::map<Hash256, AuxBlockEntry> entries;
  AuxPayoutSettings payout;
  bool payout_set = false;
};

// Files a new template built on `tip` under its aux hash: drops every entry of another tip,
// then makes room (the caller's lock's oldest entry when it already holds 16, else the
// oldest entry of the lock holding the most when 48 are cached, the smaller lock's bytes
// breaking ties; oldest by header time, then aux hash), then inserts, replacing an entry of
// the same aux hash.
void file_aux_template(AuxCache& cache, const Hash256& tip, const Hash256& aux_hash, AuxBlockEntry entry);

// The settings are stored once; a second store is ignored.
void store_aux_payout(AuxCache& cache, const AuxPayoutSettings& settings);

}  // namespace qmar
