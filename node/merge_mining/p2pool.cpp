/*
 * Serves P2Pool: hands out RandomX templates that carry a Monero seed in the header's extra field,
 * and takes the solutions back. A template is filed in the shared tracker under its header hash,
 * and a solution finds it again by that hash. When the solution was hashed under the template's
 * seed, the block goes to block intake; under another seed its work is checked, and the seed is
 * recorded for later templates to use. The chain lock is taken before the state's lock, and the
 * state's lock is released before block intake or RandomX hashing begins.
 */
#include "node/merge_mining/p2pool.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/address.h"
#include "consensus/merged_seeds.h"
#include "consensus/pow_check.h"
#include "consensus/pow_rules.h"
#include "node/chain/add_block.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_error.h"
#include "node/merge_mining/mining.h"
#include "node/merge_mining/proof_hashes.h"
#include "node/net/vote_intake.h"

namespace qmar::mining {
namespace {

std::string missing(const char* name) { return std::string("missing or invalid ") + name; }

// Parameters that are not an object and a member that is absent both give null, so callers handle
// them with one test.
const Json* member(const Json& params, const char* name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

// A time `then` seen at `now`: its age, 0 when it lies in the future.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Keeps two kinds of failure apart: false means the hash was computed and misses the target, an
// error means the check itself could not be made.
Result<bool, BlockError> real_work_check(PowCache& cache, const Hash256& seed, ByteSpan blob, const U256& target) {
  CachePowHasher hasher(cache);
  auto hashed = hasher.randomx_check(seed, blob, target);
  if (hashed.ok()) return true;
  if (hashed.error().kind == BlockError::Kind::InsufficientWork) return false;
  return Err{hashed.error()};
}

PowCache one_machine_cache() { return new_pow_cache(1, 1); }

std::string seed_rule_message(std::uint64_t h) {
  return "Monero's current seed can't be used at QMAR height " + std::to_string(h) +
         ": another seed was introduced fewer than 129 blocks ago (multi-algo §8.2)";
}

// Counts the outputs of the first transaction that carry this lock, so a reward split over several
// outputs is summed and payments to other locks are left out. A block without transactions gives
// 0.
Amount paid_to(const Block& block, const Hash256& lock) {
  Amount sum = 0;
  if (block.transactions.empty()) return sum;
  for (const TxOutput& out : block.transactions.front().outputs)
    if (out.lock == lock) sum += out.amount;
  return sum;
}

}  // namespace

// Must be called without the chain lock, since signed_evidence_candidates takes it.
PooledTemplateInputs read_pooled_template_inputs(Node& node) {
  PooledTemplateInputs in;
  in.votes = pooled_votes_for_tip(node);
  in.candidates = signed_attestation_candidates(node);
  in.evidence = signed_evidence_candidates(node);
  return in;
}

// An empty function is replaced by the node's own, so all three can be called without a test.
P2PoolState::P2PoolState(SeedWorkCheck check, std::function<PowCache()> cache, PooledInputsRead read)
    : work_check(check ? std::move(check) : SeedWorkCheck(real_work_check)),
      new_cache(cache ? std::move(cache) : std::function<PowCache()>(one_machine_cache)),
      read_inputs(read ? std::move(read) : PooledInputsRead(read_pooled_template_inputs)) {}

// Steps back 65 blocks and rounds down to a multiple of 2048. Height 2113 gives 2048, and so does
// 4160, since 4095 rounds down to it; 4161 gives 4096. The early return also keeps the subtraction
// from wrapping below height 65.
std::uint64_t randomx_seed_height(std::uint64_t h) {
  if (h <= 2112) return 0;
  return (h - 65) & ~std::uint64_t{2047};
}

std::uint64_t difficulty_of_target(const U256& target) {
  // (2^256 + target) / (target + 1) in 512 bits: ceil(2^256 / (target + 1)).
  const U512 t(target);
  // Adding the target, which is the divisor less one, makes the division round up. A target of
  // 2^256 - 1 gives 1 and one of 2^254 - 1 gives 4. A target of 0 gives 2^256, too large for 64
  // bits, so the result is capped.
  const U512 quotient = (U512::pow2(256) + t) / (t + 1);
  return quotient.fits_u64() ? quotient.low_u64() : UINT64_MAX;
}

Result<Hash256, std::string> named_hex32_param(const Json& params, const char* name) {
  const Json* value = member(params, name);
  if (!value || !value->is_string()) return Err{missing(name)};
  const std::string& text = value->get_ref<const std::string&>();
  // The length is tested first, so the parser sees only texts of exactly 64 characters. Wrong
  // length and wrong digits share one message.
  std::optional<Hash256> hash = text.size() == 64 ? parse_hash_hex(text) : std::nullopt;
  if (!hash) return Err{std::string(name) + " must be 64 hex characters"};
  return *hash;
}

// A template is spent once the tip moves, a different seed would be chosen, or it is older than
// the limit; at exactly the limit it still serves. If the clock has stepped back, its age counts
// as 0.
bool template_still_good(const MoneroAuxEntry& entry, const Hash256& tip, const Hash256& seed, std::uint64_t now) {
  return entry.block.header.parent == tip && entry.block.header.extra == seed &&
         age(now, entry.created) <= P2POOL_TEMPLATE_SECONDS;
}

// Makes room before it inserts: first the templates on other tips go, then the oldest of the same
// payout lock if that lock is at its limit, then the oldest of all while the whole is full. The
// limit per lock keeps one payout address from pushing out everyone else's templates.
void file_monero_template(MoneroSeedTracker& tracker, const Hash256& tip, const Hash256& aux_hash,
                          MoneroAuxEntry entry) {
  auto& entries = tracker.aux_entries;
  std::erase_if(entries, [&tip](const auto& kv) { return kv.second.block.header.parent != tip; });
  // Oldest first: the smallest (created, aux hash); the map's order breaks ties.
  const auto remove_oldest = [&entries](const auto& matches) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (matches(it->second) && (oldest == entries.end() || it->second.created < oldest->second.created))
        oldest = it;
    if (oldest != entries.end()) entries.erase(oldest);
  };
  const auto same_lock = [&entry](const MoneroAuxEntry& e) { return e.payout_lock == entry.payout_lock; };
  // Each call files at most one entry, so removing one is enough to stay within the limit per
  // lock. The comparison reads the new entry's lock, so it must come before the entry is moved
  // into the map.
  if (std::size_t(std::count_if(entries.begin(), entries.end(), [&](const auto& kv) { return same_lock(kv.second); })) >=
      P2POOL_ENTRIES_PER_LOCK)
    remove_oldest(same_lock);
  while (entries.size() >= P2POOL_ENTRIES) remove_oldest([](const MoneroAuxEntry&) { return true; });
  // The same hash filed again replaces its entry and so renews its creation time.
  entries.insert_or_assign(aux_hash, std::move(entry));
}

// Remembers one seed per seed height and forgets the one recorded longest ago. The arrival list
// holds each height once, in the order of recording.
void record_monero_seed(MoneroSeedTracker& tracker, std::uint64_t seed_height, const Hash256& seed) {
  tracker.seeds[seed_height] = seed;
  // A height recorded again moves to the back: 2048, 4096 becomes 4096, 2048. Left in twice, its
  // older place would later drop the seed that was just renewed.
  std::erase(tracker.seed_arrivals, seed_height);
  tracker.seed_arrivals.push_back(seed_height);
  while (tracker.seed_arrivals.size() > MONERO_SEEDS_KEPT) {
    tracker.seeds.erase(tracker.seed_arrivals.front());
    tracker.seed_arrivals.pop_front();
  }
}

Json p2pool_chain_id(const NetworkParams& params) {
  Json answer = Json::object();
  answer["chain_id"] = format_hash_hex(monero_chain_id(params.magic));
  answer["denomination"] = 100'000'000;
  answer["ticker"] = "QMAR";
  return answer;
}

Result<AuxRequest, std::string> read_aux_request(const Json& params, std::string_view address_prefix) {
  AuxRequest request;
  const Json* address = member(params, "address");
  if (!address || !address->is_string()) return Err{missing("address")};
  auto payout = parse_address(address_prefix, address->get_ref<const std::string&>());
  if (!payout.ok()) return Err{payout.error().text()};
  request.payout_lock = *payout;
  const Json* height_value = member(params, "height");
  const std::optional<std::uint64_t> monero_height = height_value ? json_u64(*height_value) : std::nullopt;
  if (!monero_height) return Err{std::string("missing or invalid height")};
  request.monero_height = *monero_height;
  // The hash of the template the caller holds is optional. An absent or malformed one is no error:
  // it leaves the field empty, and the caller gets a new template.
  if (const Json* named = member(params, "aux_hash"); named && named->is_string()) {
    const std::string& text = named->get_ref<const std::string&>();
    if (text.size() == 64) request.current = parse_hash_hex(text);
  }
  return request;
}

namespace {

// The tip a template is built on, its height and the Monero seed it carries.
struct ChosenSeed {
  Hash256 tip;
  std::uint64_t height = 0;
  Hash256 seed;
};

// Prefers the seed learned from a checked Monero solution for the given height, then one that
// select_merged_seed finds, then the seed block of this chain. The state's lock is taken inside
// the chain lock and held just for the lookup.
Result<ChosenSeed, std::string> choose_seed(Node& node, P2PoolState& state, std::uint64_t monero_height)
    REQUIRES(node.chain_mutex) EXCLUDES(state.mutex) {
  ChosenSeed out;
  out.tip = node.chain.tip_id();
  auto context = chain::header_context(node.chain, out.tip);
  if (!context.ok()) return Err{context.error().text()};
  out.height = context->height;

  std::optional<Hash256> learned;
  {
    MutexLock lock(state.mutex);
    auto it = state.tracker.seeds.find(randomx_seed_height(monero_height));
    if (it != state.tracker.seeds.end()) learned = it->second;
  }
  // The chain's own seed is the id of its ancestor at the height that the same seed-height rule
  // gives for the new block.
  const std::optional<Hash256> own = chain::ancestor_at_height(node.chain, out.tip, randomx_seed_height(out.height));
  if (!own) return Err{chain::ChainError::corrupt(chain::corrupt_text::ANCESTOR_MISSING).text()};
  out.seed = *own;
  if (learned)
    out.seed = *learned;
  else if (auto merged = select_merged_seed(context->seeds, out.height))
    out.seed = *merged;
  // A seed from elsewhere must pass the seed rule at this height, or the request fails with that
  // message; there is no fallback to another seed. The chain's own seed needs no such check.
  if (out.seed != *own && !check_merged_seed(context->seeds, out.seed, out.height).ok())
    return Err{seed_rule_message(out.height)};
  return out;
}

// A hash that is no longer filed counts as not good, which leads the caller to build a new
// template.
bool current_still_good(P2PoolState& state, const std::optional<Hash256>& current, const ChosenSeed& chosen,
                        std::uint64_t now) EXCLUDES(state.mutex) {
  if (!current) return false;
  MutexLock lock(state.mutex);
  auto it = state.tracker.aux_entries.find(*current);
  return it != state.tracker.aux_entries.end() && template_still_good(it->second, chosen.tip, chosen.seed, now);
}

}  // namespace

Result<Json, std::string> p2pool_aux_block(Node& node, P2PoolState& state, const Json& params) {
  const AuxRequest request = QMAR_TRY(read_aux_request(params, node.params.address_prefix));
  const Hash256& payout_lock = request.payout_lock;
  const std::optional<Hash256>& current = request.current;
  // Read once, so both age checks, the template's time and its creation time agree.
  const std::uint64_t now = node.unix_now();

  // A poll that keeps its template is answered from the chain and the cache alone. The pool
  // reads check signatures, which the chain lock must not wait for, so they come between
  // the two holds of it; the tip or the seed may move meanwhile, and the answer is the
  // one the second hold sees.
  if (current) {
    // The braces end this hold before the pools are read; read_pooled_template_inputs takes the
    // chain lock itself and would deadlock inside it.
    MutexLock chain_lock(node.chain_mutex);
    const ChosenSeed chosen = QMAR_TRY(choose_seed(node, state, request.monero_height));
    if (current_still_good(state, current, chosen, now)) return Json::object();
  }

  const PooledTemplateInputs inputs = state.read_inputs(node);
  MutexLock chain_lock(node.chain_mutex);
  const ChosenSeed chosen = QMAR_TRY(choose_seed(node, state, request.monero_height));
  // An empty object tells the caller to keep the template it named.
  if (current_still_good(state, current, chosen, now)) return Json::object();
  const Hash256& tip = chosen.tip;
  const std::uint64_t height = chosen.height;
  const Hash256& seed = chosen.seed;

  const templates::FinalityContent finality =
      template_finality_content(node, node.chain, inputs.candidates, &inputs.evidence);
  Block block;
  {
    MutexLock pool_lock(node.mempool_mutex);
    auto built = templates::build_block_template(node.chain, node.mempool, payout_lock, now, inputs.votes,
                                                 static_cast<std::uint8_t>(PowAlgorithm::randomx), finality);
    if (!built.ok()) return Err{built.error().text()};
    block = std::move(built).value();
  }

  MutexLock lock(state.mutex);
  // Seed and nonce must be set before the header is hashed. That hash is the key the template is
  // filed under and the one the solution has to commit to, so a later change to the header would
  // break the link.
  block.header.extra = seed;
  block.header.nonce = 0;
  // Checked before filing, so a template without a usable target never enters the cache.
  const std::optional<U256> target = checked_compact_to_target(block.header.bits);
  if (!target) return Err{std::string(BITS_MALFORMED)};
  const Hash256 aux_hash = header_hash(block.header);
  // Must be read before the next statement moves the block away.
  const Amount reward = paid_to(block, payout_lock);
  file_monero_template(state.tracker, tip, aux_hash, MoneroAuxEntry{std::move(block), now, payout_lock});
  const std::string shown = format_hash_hex(aux_hash);
  Json answer = Json::object();
  answer["aux_blob"] = shown;
  answer["aux_diff"] = difficulty_of_target(*target);
  answer["aux_hash"] = shown;
  answer["aux_height"] = height;
  answer["aux_reward"] = reward;
  return answer;
}

// A missing or malformed aux_blob answers false, the same as an unknown one.
bool p2pool_aux_blob_is_cached(P2PoolState& state, const Json& params) {
  auto blob = named_hex32_param(params, "aux_blob");
  if (!blob.ok()) return false;
  MutexLock lock(state.mutex);
  return state.tracker.aux_entries.contains(*blob);
}

// Reads the parameters alone and touches neither the node nor the tracker, so a malformed solution
// is refused before any lock is taken. The first field that fails decides the message.
Result<SolutionInput, std::string> read_solution(const Json& params) {
  SolutionInput in;
  in.aux_blob = QMAR_TRY(named_hex32_param(params, "aux_blob"));
  const Hash256 aux_hash = QMAR_TRY(named_hex32_param(params, "aux_hash"));
  // Both fields have to name the same template; from here on the aux_blob alone stands for it.
  if (aux_hash != in.aux_blob) return Err{std::string("aux_hash isn't the template's")};
  in.seed = QMAR_TRY(named_hex32_param(params, "seed_hash"));
  const Json* blob_value = member(params, "blob");
  if (!blob_value || !blob_value->is_string()) return Err{missing("blob")};
  const std::optional<Bytes> blob = from_hex(blob_value->get_ref<const std::string&>());
  if (!blob) return Err{std::string("blob isn't hex")};
  auto monero = parse_monero_block(*blob);
  if (!monero.ok()) return Err{std::string(monero.error())};
  in.monero = std::move(monero).value();
  const Json* proof_value = member(params, "merkle_proof");
  if (!proof_value || !proof_value->is_array()) return Err{std::string("missing merkle_proof")};
  std::vector<ProofElement> elements;
  elements.reserve(proof_value->size());
  // An element that isn't a string is kept as an empty one, so the list keeps its length and
  // collect_proof_results refuses it as a whole.
  for (const Json& e : *proof_value)
    elements.push_back(e.is_string() ? ProofElement(e.get_ref<const std::string&>()) : ProofElement());
  in.aux_branch = QMAR_TRY(collect_proof_results(elements));
  const MinerTxLayout& layout = in.monero.layout;
  // The layout gives the extra field as a start and an end offset into the miner transaction,
  // while subspan wants a start and a length.
  auto tag = parse_tx_extra(ByteSpan(in.monero.miner_tx).subspan(layout.extra_start, layout.extra_end - layout.extra_start));
  if (!tag.ok()) return Err{std::string(tag.error())};
  in.tag = *tag;
  return in;
}

// Takes the solution by value so that its large parts can be moved into the proof.
MoneroProof assemble_monero_proof(SolutionInput in, const Hash256& chain_id) {
  MoneroProof proof;
  // The parsed hashes leave out the miner transaction, so 3 hashes mean 4 transactions.
  proof.tx_count = in.monero.tx_hashes.size() + 1;
  // The branch is computed from the whole parsed block, so this must precede the two moves out of
  // it.
  proof.tx_branch = monero_miner_tx_branch(in.monero);
  proof.header_blob = std::move(in.monero.header_blob);
  proof.miner_tx = std::move(in.monero.miner_tx);
  // The slot is derived from the chain id and the tag, not taken from the submitter.
  proof.aux_slot = monero_aux_slot(chain_id, in.tag.nonce, in.tag.aux_count);
  proof.aux_count = in.tag.aux_count;
  proof.aux_branch = std::move(in.aux_branch);
  return proof;
}

Result<Json, std::string> p2pool_submit_solution(Node& node, P2PoolState& state, const Json& params,
                                                 const IpAddress& caller, bool local_exempt) {
  SolutionInput in = QMAR_TRY(read_solution(params));
  // These three values are copied out now because the solution is moved into the proof below.
  const Hash256 aux_blob = in.aux_blob;
  const Hash256 seed = in.seed;
  const std::uint64_t monero_height = in.monero.layout.height;

  Block block;
  {
    // The block is copied so that the lock can go before submit_mined_block, which takes the chain
    // lock; p2pool_aux_block takes the two in the opposite order.
    MutexLock lock(state.mutex);
    auto it = state.tracker.aux_entries.find(aux_blob);
    if (it == state.tracker.aux_entries.end()) return Err{std::string(UNKNOWN_P2POOL_BLOCK)};
    block = it->second.block;
  }

  const Hash256 chain_id = monero_chain_id(node.params.magic);
  MoneroProof proof = assemble_monero_proof(std::move(in), chain_id);
  // The header commits to its seed, so a solution hashed under another seed can't complete this
  // block. It can still show that the other seed is in use.
  if (seed == block.header.extra) {
    block.pow_proof = PowProof::from_monero(std::move(proof));
    // A refused block returns here with its template still filed, so another solution for it can
    // be submitted.
    QMAR_CHECK(submit_mined_block(node, block));
    {
      MutexLock lock(state.mutex);
      state.tracker.aux_entries.erase(aux_blob);
    }
    Json answer = Json::object();
    answer["status"] = "accepted";
    return answer;
  }
  QMAR_CHECK(check_monero_solution(state, block, proof, seed, monero_height, caller, local_exempt, chain_id,
                                   node.unix_now()));
  // Answered as an error although the check passed, since the seed was learned but no block was
  // taken.
  return Err{std::string(SEED_LEARNED)};
}

// Runs from cheap to costly: the proof's structure, then the known seeds and the limits under the
// lock, and last the RandomX hash with the lock released. Success means that the seed is now on
// record, either from before or from this check.
Status<std::string> check_monero_solution(P2PoolState& state, const Block& block, const MoneroProof& proof,
                                          const Hash256& seed, std::uint64_t monero_height, const IpAddress& caller,
                                          bool local_exempt, const Hash256& chain_id, std::uint64_t now) {
  const std::optional<U256> target = checked_compact_to_target(block.header.bits);
  if (!target) return Err{std::string(BITS_MALFORMED)};
  auto hashing_blob = check_monero_proof(proof, header_hash(block.header), chain_id);
  if (!hashing_blob.ok()) return Err{hashing_blob.error().text()};

  const std::uint64_t seed_height = randomx_seed_height(monero_height);
  std::optional<PowCache> cache;
  {
    MutexLock lock(state.mutex);
    MoneroSeedTracker& t = state.tracker;
    // A seed already on record for this height needs no new work, so it counts against no limit.
    if (auto known = t.seeds.find(seed_height); known != t.seeds.end() && known->second == seed) return {};
    if (t.checking_new_seed) return Err{std::string("another new Monero seed is being checked; try again shortly")};
    std::erase_if(t.last_seed_check_by_address,
                  [now](const auto& kv) { return age(now, kv.second) > NEW_SEED_CHECK_MEMORY; });
    // Times are appended as checks start, so the oldest is in front and the loop can stop at the
    // first recent one.
    while (!t.seed_check_times.empty() && age(now, t.seed_check_times.front()) > NEW_SEED_CHECK_MEMORY)
      t.seed_check_times.pop_front();
    if (t.last_seed_check_by_address.contains(caller))
      return Err{std::string(
          "a new Monero seed from this address was checked less than a minute ago; try again shortly")};
    // The exemption lifts the shared limit only. A loopback caller still waits between its own
    // checks, and still can't start one while another runs.
    const bool exempt = local_exempt && is_loopback_address(caller);
    if (!exempt && t.seed_check_times.size() >= NEW_SEED_CHECKS_PER_MINUTE)
      return Err{std::string("too many new Monero seeds were checked this minute; try again shortly")};
    // Entered before the outcome is known, so a check that fails uses up the caller's turn as
    // well.
    t.last_seed_check_by_address[caller] = now;
    if (!exempt) t.seed_check_times.push_back(now);
    t.checking_new_seed = true;
    // The cache leaves the record for the hash, so that the lock is free meanwhile.
    cache = std::move(t.seed_check_cache);
    // A moved-from optional still counts as holding a value. Without the reset, the check that
    // follows a throw would find one here and use an emptied cache.
    t.seed_check_cache.reset();
  }

  // From here the flag is this check's to clear on every way out, a throw included (memory
  // a cache or machine couldn't get): left set, it would refuse every later new seed. The
  // cache goes with the throw, since it may be half built; the next check makes another.
  std::optional<Result<bool, BlockError>> checked;
  try {
    // Made on the first check, and again after one that threw; otherwise the cache handed back by
    // the last check is reused.
    if (!cache) cache.emplace(state.new_cache());
    checked.emplace(state.work_check(*cache, seed, *hashing_blob, *target));
  } catch (...) {
    MutexLock lock(state.mutex);
    state.tracker.checking_new_seed = false;
    throw;
  }
  const Result<bool, BlockError>& met = *checked;

  MutexLock lock(state.mutex);
  MoneroSeedTracker& t = state.tracker;
  t.checking_new_seed = false;
  // Handed back before the result is looked at, so a seed that fails doesn't cost the next check a
  // new cache.
  t.seed_check_cache = std::move(cache);
  if (!met.ok()) return Err{met.error().text()};
  if (!*met) return Err{std::string("the solution's work under that seed doesn't meet the target")};
  // Reached only when the work meets the template's target, so naming a seed without doing that
  // work can't change what later templates carry.
  record_monero_seed(t, seed_height, seed);
  return {};
}

}  // namespace qmar::mining
