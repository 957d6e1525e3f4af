// Merged mining with Monero through P2Pool: the three calls of the merge-mining listener
// (the chain id, a RandomX template carrying a Monero seed, a solved Monero share), the
// cache of the templates handed out, and the Monero seeds learned from solutions.
//
// The node does not follow the Monero chain. It learns Monero's RandomX seeds from the
// solutions themselves: a solution made under a seed other than its template's is hashed
// under that seed, and when its work meets the template's target the seed is recorded
// under its Monero seed height, so that the next template for that height uses it. Such a
// check builds a RandomX cache for the seed, so one runs at a time, at most 10 a minute
// are counted (loopback callers outside that count when they are exempt) and each caller
// address gets at most one a minute.
//
// Lock order: the chain lock, then the mempool lock or the merge-mining lock (never both);
// the merge-mining lock alone elsewhere, and never across block intake or a RandomX hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/json.h"
#include "common/result.h"
#include "common/thread_safety.h"
#include "common/uint256.h"
#include "consensus/block.h"
#include "consensus/errors.h"
#include "consensus/monero_proof.h"
#include "node/net/node.h"
#include "node/templates/finality_content.h"
#include "platform/ip_address.h"
#include "pow-algos/pow_cache.h"

namespace qmar::mining {

inline constexpr std::size_t P2POOL_ENTRIES_PER_LOCK = 4;
inline constexpr std::size_t P2POOL_ENTRIES = 8;
// A caller's template is handed back unchanged (an empty answer) for this many seconds.
inline constexpr std::uint64_t P2POOL_TEMPLATE_SECONDS = 29;
// Seeds kept, the latest learned: the current one, the one before it and one more, so that
// shares mined across a seed change still find theirs.
inline constexpr std::size_t MONERO_SEEDS_KEPT = 3;
inline constexpr std::size_t NEW_SEED_CHECKS_PER_MINUTE = 10;
inline constexpr std::uint64_t NEW_SEED_CHECK_MEMORY = 59;  // seconds a check is remembered

inline constexpr const char* UNKNOWN_P2POOL_BLOCK = "unknown or expired aux block";
inline constexpr const char* SEED_LEARNED =
    "the template was built for another Monero seed; the next one uses this seed";
inline constexpr const char* BITS_MALFORMED = "the template's bits are malformed";

struct MoneroAuxEntry {
  Block block;  // a RandomX template: the chosen Monero seed in its extra field, nonce 0
  std::uint64_t created = 0;  // Unix seconds of the call that built it
  Hash256 payout_lock;
};

struct MoneroSeedTracker {
  std::map<Hash256, MoneroAuxEntry> aux_entries;  // by aux hash
  std::map<std::uint64_t, Hash256> seeds;         // Monero seed height -> seed
  std::deque<std::uint64_t> seed_arrivals;        // the heights of `seeds`, learned first first
  std::deque<std::uint64_t> seed_check_times;     // the counted new-seed checks
  std::map<IpAddress, std::uint64_t> last_seed_check_by_address;
  bool checking_new_seed = false;
  std::optional<PowCache> seed_check_cache;  // one RandomX machine, kept between checks
};

// Whether the RandomX hash of `blob` under `seed` meets `target`, from the machines of
// `cache`; a machine that cannot be prepared is its BlockError.
using SeedWorkCheck =
    std::function<Result<bool, BlockError>(PowCache& cache, const Hash256& seed, ByteSpan blob, const U256& target)>;

// What a template takes from the pools, read with no chain lock held: the pooled votes for
// the tip, and the pooled attestations (aggregated) and evidence with their signatures
// checked. The checks are the costly part of a template: a pairing per attestation group.
struct PooledTemplateInputs {
  std::vector<BlockVote> votes;
  std::vector<templates::AttestationCandidate> candidates;
  templates::EvidenceSelection evidence;
};
PooledTemplateInputs read_pooled_template_inputs(Node& node)
    EXCLUDES(node.chain_mutex, node.vote_pool_mutex, node.attestation_pool_mutex, node.evidence_pool_mutex);
using PooledInputsRead = std::function<PooledTemplateInputs(Node& node)>;

// The merge-mining state of one node, behind the merge-mining lock.
class P2PoolState {
 public:
  // The real RandomX check, a cache of one machine and the real pool reads unless a test
  // hands in others.
  explicit P2PoolState(SeedWorkCheck work_check = {}, std::function<PowCache()> new_cache = {},
                       PooledInputsRead read_inputs = {});

  mutable Mutex mutex;
  MoneroSeedTracker tracker GUARDED_BY(mutex);
  const SeedWorkCheck work_check;
  const std::function<PowCache()> new_cache;
  const PooledInputsRead read_inputs;
};

// Monero's RandomX seed height of a height: 0 up to 2112, else h - 65 with its low 11 bits
// cleared.
std::uint64_t randomx_seed_height(std::uint64_t h);
// ceil(2^256 / (target + 1)), at most 2^64 - 1.
std::uint64_t difficulty_of_target(const U256& target);

// A named member holding exactly 64 hex digits, in the order written.
Result<Hash256, std::string> named_hex32_param(const Json& params, const char* name);

// Whether a caller's current template may stand: built on this tip with this seed, at most
// 29 seconds ago (a creation time past `now` counts as now).
bool template_still_good(const MoneroAuxEntry& entry, const Hash256& tip, const Hash256& seed, std::uint64_t now);
// Files a template built on `tip`: entries of other tips go, then the payout lock's oldest
// when it holds 4, then the oldest of all while 8 are held (oldest by creation time, then
// aux hash); an entry of the same aux hash is replaced.
void file_monero_template(MoneroSeedTracker& tracker, const Hash256& tip, const Hash256& aux_hash,
                          MoneroAuxEntry entry);
// Records a seed learned at a seed height; beyond MONERO_SEEDS_KEPT, the one learned first
// goes. The heights come from the callers' Monero blocks, which the node can't check
// against Monero's chain, so no height may push others out: one solution claiming a height
// far ahead would otherwise shut out every seed of Monero's real heights.
void record_monero_seed(MoneroSeedTracker& tracker, std::uint64_t seed_height, const Hash256& seed);

// What a template request names: the payout lock of its address, P2Pool's Monero height,
// and the caller's current template when it names one (an aux hash that is not 64 hex
// digits names none).
struct AuxRequest {
  Hash256 payout_lock;
  std::uint64_t monero_height = 0;
  std::optional<Hash256> current;
};
Result<AuxRequest, std::string> read_aux_request(const Json& params, std::string_view address_prefix);

// What a solution's parameters say, read in the order of their refusals: the aux blob
// (the aux hash must equal it), the seed, the Monero block, the aux branch and the miner
// transaction's merge-mining tag.
struct SolutionInput {
  Hash256 aux_blob;
  Hash256 seed;
  MoneroBlock monero;
  std::vector<Hash256> aux_branch;
  MergeMiningTag tag;
};
Result<SolutionInput, std::string> read_solution(const Json& params);
// The Monero proof of a solution for this chain's id: the tag names its slot.
MoneroProof assemble_monero_proof(SolutionInput in, const Hash256& chain_id);

Json p2pool_chain_id(const NetworkParams& params);
// A template for the request, or an empty object when the caller's current template is
// still good. P2Pool polls about once a second and mostly keeps its template, so that is
// decided first, before the pools are read.
Result<Json, std::string> p2pool_aux_block(Node& node, P2PoolState& state, const Json& params)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, state.mutex);
Result<Json, std::string> p2pool_submit_solution(Node& node, P2PoolState& state, const Json& params,
                                                 const IpAddress& caller, bool local_exempt)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, state.mutex);
bool p2pool_aux_blob_is_cached(P2PoolState& state, const Json& params) EXCLUDES(state.mutex);

// A solution under a seed other than its template's: the proof must commit to the
// template and its work meet the template's target under `seed`, within the new-seed
// limits; the seed is then recorded at the seed height of `monero_height`. What the
// cache or the work check throws passes on to the caller (the RPC server answers it as an
// internal error), with the check over and the next new seed free to be checked.
Status<std::string> check_monero_solution(P2PoolState& state, const Block& block, const MoneroProof& proof,
                                          const Hash256& seed, std::uint64_t monero_height, const IpAddress& caller,
                                          bool local_exempt, const Hash256& chain_id, std::uint64_t now)
    EXCLUDES(state.mutex);

}  // namespace qmar::mining
