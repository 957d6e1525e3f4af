// Opening the chain in its store folder: the store as it stands, or, for a store of the
// previous format, the old folder moved aside and the chain rebuilt from its own blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/chain_hooks.h"
#include "node/chain/rocksdb_store.h"

namespace qmar::chain {

// Called by a rebuild with (blocks replayed, blocks to replay) after a block is added,
// when the count is a multiple of 1000 or the total.
using RebuildProgress = std::function<void(std::uint64_t replayed, std::uint64_t total)>;
// Asked before each block a rebuild reads; true ends the rebuild there.
using StopRequested = std::function<bool()>;

// The sentence of the `Refused` error of a rebuild ended by a stop request. The old store
// stays where it was, and the next open begins the rebuild again.
inline constexpr const char* REBUILD_STOPPED = "the chain rebuild was stopped before it ended; the next start begins it again";

struct OpenOptions {
  ChainHooks hooks = standard_chain_hooks();
  RebuildProgress progress;
  // A rebuild can take long on a long chain: a stop asked for meanwhile ends it (empty:
  // never).
  StopRequested stop_requested;
  // The Unix time of the start, none when the clock reads before 1970: it names the folder
  // an old store is moved to and is the arrival time of the blocks replayed from it.
  std::optional<std::uint64_t> unix_now;
  StoreSettings store;
  // Where a rebuild that stopped early at an invalid block says so.
  std::FILE* warnings = stderr;
};

struct OpenedChain {
  Chain chain;
  // The folder the old store was moved to, when a rebuild took place.
  std::optional<std::string> kept_path;
};

Result<OpenedChain, ChainError> open_chain(const std::string& path, const NetworkParams& params,
                                           const OpenOptions& options = {});

// Replays the old store's active chain, oldest block first, into `chain` through
// `add_block`. Stops with success at the first block found invalid (after a warning line
// on `warnings`); returns the number of blocks replayed. A stop request ends it with the
// `Refused` error REBUILD_STOPPED.
Result<std::uint64_t, ChainError> rebuild_from_old_chain(const ChainStore& old_store, Chain& chain,
                                                         const AddBlock& add_block,
                                                         const RebuildProgress& progress,
                                                         std::optional<std::uint64_t> arrival,
                                                         std::FILE* warnings = stderr,
                                                         const StopRequested& stop_requested = {});

// The text of the path's last component when it is valid UTF-8; nothing otherwise, or
// when the path has no last component. Trailing separators are not a component.
std::optional<std::string> last_component_text(const std::string& path);
// The path with its last component replaced by `name`.
std::string with_last_component(const std::string& path, const std::string& name);
// "{}.format-{}-{}": the folder's own name (or "chain"), the format and the seconds.
std::string kept_folder_name(const std::string& path, std::uint32_t format, std::uint64_t unix_seconds);

}  // namespace qmar::chain
