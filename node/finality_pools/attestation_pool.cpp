/*
 * Groups checked finality signatures by what they sign, turns each group into one aggregate or
 * back into single attestations, and parks signatures covered by a connected block until it is
 * disconnected. A parked signature returns through insert_attestation, so the capacity and
 * duplicate checks apply to it again. The counters total and covered_total are kept by hand beside
 * the maps, and check_attestation_pool recounts them. The per-key vote index is separate:
 * inserting or restoring a signature does not touch it, so callers file votes themselves.
 */
#include "node/finality_pools/attestation_pool.h"

#include <tuple>

namespace qmar::finality_pools {

namespace {

// The tuple refers into v and must not outlive it. It compares lexicographically, so slot height
// decides before any epoch or hash.
auto vote_tie(const FinalityVote& v) {
  return std::tie(v.slot_height, v.source_epoch, v.source_hash, v.target_epoch, v.target_hash);
}

Bytes single_bit(std::uint64_t bit_count, std::uint64_t index) {
  const std::uint32_t position[] = {static_cast<std::uint32_t>(index)};
  return make_participation_bits(bit_count, position);
}

}  // namespace

bool finality_vote_less(const FinalityVote& a, const FinalityVote& b) { return vote_tie(a) < vote_tie(b); }

bool FinalityVoteLess::operator()(const FinalityVote& a, const FinalityVote& b) const {
  return finality_vote_less(a, b);
}

// Epoch leads the order so that old groups form a prefix of the map, which pruning erases as one
// range, and one epoch's groups form an unbroken run for remove_signatures_of.
bool GroupKeyLess::operator()(const GroupKey& a, const GroupKey& b) const {
  if (a.epoch != b.epoch) return a.epoch < b.epoch;
  if (a.slot != b.slot) return a.slot < b.slot;
  return finality_vote_less(a.vote, b.vote);
}

bool insert_attestation(AttestationPool& pool, const Attestation& attestation, const BlsKey48& signer_key,
                        std::uint64_t signer_index, std::uint64_t bit_count) {
  // The limit is tested before the map is indexed, because indexing creates the group, and
  // refusing after that could leave one without signers.
  if (pool.total >= MAX_POOLED_SIGNATURES) return false;
  AttestationGroup& group =
      pool.groups[GroupKey{attestation.vote.target_epoch, attestation.slot_index, attestation.vote}];
  group.bit_count = bit_count;
  auto [it, added] = group.signers.try_emplace(signer_index);
  if (!added) return false;
  it->second.key = signer_key;
  it->second.signature = attestation.signature;
  it->second.point = bls_signature_point(attestation.signature);
  ++pool.total;
  return true;
}

void file_vote_by_key(AttestationPool& pool, const BlsKey48& key, const FinalityVote& vote) {
  auto& votes = pool.votes_by_key[key];
  // Trimming from the front drops the lowest vote in vote order, which may be the one just added:
  // with 16 votes at slot heights 10 to 25, filing one at height 9 leaves the set as it was.
  votes.insert(vote);
  while (votes.size() > MAX_VOTES_PER_KEY) votes.erase(votes.begin());
}

std::vector<FinalityVote> votes_of_key(const AttestationPool& pool, const BlsKey48& key) {
  auto it = pool.votes_by_key.find(key);
  if (it == pool.votes_by_key.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void prune_attestations_before(AttestationPool& pool, std::uint64_t epoch) {
  // For epoch 10, groups and covered signatures of epoch 9 stay and those of epoch 8 go, while
  // votes are kept from target epoch 6. Both floors stop at 0, since the unsigned subtraction
  // would otherwise wrap to a huge value and prune nearly everything.
  const std::uint64_t group_floor = epoch == 0 ? 0 : epoch - 1;
  auto end = pool.groups.begin();
  while (end != pool.groups.end() && end->first.epoch < group_floor) ++end;
  pool.groups.erase(pool.groups.begin(), end);
  pool.total = 0;
  for (const auto& [key, group] : pool.groups) pool.total += group.signers.size();

  pool.covered_total = 0;
  for (auto it = pool.covered.begin(); it != pool.covered.end();) {
    std::erase_if(it->second, [&](const CoveredSignature& c) { return c.group.epoch < group_floor; });
    pool.covered_total += it->second.size();
    it = it->second.empty() ? pool.covered.erase(it) : std::next(it);
  }

  const std::uint64_t vote_floor = epoch < 4 ? 0 : epoch - 4;
  for (auto it = pool.votes_by_key.begin(); it != pool.votes_by_key.end();) {
    // Votes sort by slot height, not target epoch, so old ones need not lie at the front and each
    // vote is tested.
    it->second.erase_if([&](const FinalityVote& v) { return v.target_epoch < vote_floor; });
    it = it->second.empty() ? pool.votes_by_key.erase(it) : std::next(it);
  }
}

namespace {

// Removes the key's signatures over the vote; each one into `aside` when given.
void remove_signatures_of(AttestationPool& pool, const BlsKey48& key, const FinalityVote& vote,
                          std::vector<CoveredSignature>* aside) {
  // Groups of one vote differ only in their slot, so they sit together in the epoch's run.
  const GroupKey first{vote.target_epoch, 0, FinalityVote{}};
  // The slot sorts before the vote, so groups of other votes may lie between two groups of this
  // one; the loop walks the whole epoch and compares each vote.
  for (auto it = pool.groups.lower_bound(first); it != pool.groups.end() && it->first.epoch == vote.target_epoch;) {
    if (it->first.vote == vote) {
      AttestationGroup& group = it->second;
      for (auto s = group.signers.begin(); s != group.signers.end();) {
        if (s->second.key != key) {
          ++s;
          continue;
        }
        if (aside) {
          // Kept compressed only: the point is worked out again if the signature goes back.
          aside->push_back(CoveredSignature{it->first, s->first, group.bit_count, std::move(s->second)});
          aside->back().vote.point.reset();
        }
        s = group.signers.erase(s);
        --pool.total;
      }
    }
    // A group that lost its last signer goes at once, since the pool's invariants allow no empty
    // group.
    it = it->second.signers.empty() ? pool.groups.erase(it) : std::next(it);
  }
}

}  // namespace

void remove_covered_attestations(AttestationPool& pool, const BlsKey48& key, const FinalityVote& vote) {
  remove_signatures_of(pool, key, vote, nullptr);
}

void set_aside_covered_attestations(AttestationPool& pool, const Hash256& block, const BlsKey48& key,
                                    const FinalityVote& vote) {
  std::vector<CoveredSignature> taken;
  remove_signatures_of(pool, key, vote, &taken);
  if (taken.empty()) return;
  std::vector<CoveredSignature>& kept = pool.covered[block];
  for (CoveredSignature& c : taken) {
    // Once the limit is reached, the remaining signatures are lost, as they have already left
    // their groups. If none fitted into a new entry, the empty list that indexing created is
    // removed again below.
    if (pool.covered_total >= MAX_COVERED_SIGNATURES) break;
    kept.push_back(std::move(c));
    ++pool.covered_total;
  }
  if (kept.empty()) pool.covered.erase(block);
}

std::size_t restore_covered_attestations(AttestationPool& pool, const Hash256& block, const RestoreFilter& keep) {
  auto it = pool.covered.find(block);
  if (it == pool.covered.end()) return 0;
  // The list is detached and uncounted before anything is inserted, so a signature that the filter
  // refuses, or that meets a full pool or a taken index, is not kept aside again. An empty filter
  // function accepts everything.
  std::vector<CoveredSignature> aside = std::move(it->second);
  pool.covered.erase(it);
  pool.covered_total -= aside.size();
  std::size_t restored = 0;
  for (const CoveredSignature& c : aside) {
    Attestation a;
    a.slot_index = c.group.slot;
    a.vote = c.group.vote;
    a.participation_bits = single_bit(c.bit_count, c.index);
    a.signature = c.vote.signature;
    if (keep && !keep(a, c.vote.key)) continue;
    restored += insert_attestation(pool, a, c.vote.key, c.index, c.bit_count);
  }
  return restored;
}

std::vector<AggregatedAttestation> aggregate_pooled_attestations(const AttestationPool& pool,
                                                                 const SignerFilter& filter) {
  std::vector<AggregatedAttestation> out;
  std::vector<const BlsSignaturePoint*> points;
  std::vector<std::uint32_t> positions;
  for (const auto& [gk, group] : pool.groups) {
    points.clear();
    positions.clear();
    std::vector<BlsKey48> keys;
    bool valid = true;
    for (const auto& [index, signer] : group.signers) {
      // A signer whose bit the group's field cannot show would make the aggregate disagree
      // with its bits (a later, shorter field set the bit count).
      if (index >= group.bit_count) continue;
      if (!filter(gk.epoch, gk.slot, gk.vote, index)) continue;
      // A missing point spoils the group only when its signer passed both tests above; a signer
      // the filter refuses does no harm.
      if (!signer.point) {
        valid = false;
        break;
      }
      points.push_back(&*signer.point);
      positions.push_back(static_cast<std::uint32_t>(index));
      keys.push_back(signer.key);
    }
    if (!valid || points.empty()) continue;
    std::optional<BlsSignature> sum = bls_sum_signature_points(points);
    if (!sum) continue;
    AggregatedAttestation& a = out.emplace_back();
    a.attestation.slot_index = gk.slot;
    a.attestation.vote = gk.vote;
    a.attestation.participation_bits = make_participation_bits(group.bit_count, positions);
    a.attestation.signature = *sum;
    a.keys = std::move(keys);
  }
  return out;
}

std::vector<SingleAttestation> collect_rebroadcast_attestations(const AttestationPool& pool) {
  std::vector<SingleAttestation> out;
  out.reserve(pool.total);
  for (const auto& [gk, group] : pool.groups) {
    for (const auto& [index, signer] : group.signers) {
      if (index >= group.bit_count) continue;  // no bit field of the group can name it
      SingleAttestation& s = out.emplace_back();
      s.attestation.slot_index = gk.slot;
      s.attestation.vote = gk.vote;
      s.attestation.participation_bits = single_bit(group.bit_count, index);
      s.attestation.signature = signer.signature;
      s.key = signer.key;
    }
  }
  return out;
}

std::optional<std::uint64_t> single_signer_index(ByteSpan bits) {
  std::optional<std::uint64_t> found;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const std::uint8_t b = bits[i];
    if (b == 0) continue;
    // b & (b - 1) clears the lowest set bit, so a nonzero result means the byte has a second one.
    // Bytes 0x00, 0x04 give 1 * 8 + 2 = 10, while 0x01, 0x04 give nothing because a position was
    // already found.
    if (found || (b & (b - 1)) != 0) return std::nullopt;
    found = static_cast<std::uint64_t>(i) * 8 + static_cast<std::uint64_t>(__builtin_ctz(b));
  }
  return found;
}

std::string check_attestation_pool(const AttestationPool& pool) {
  std::uint64_t total = 0;
  for (const auto& [gk, group] : pool.groups) {
    if (group.signers.empty()) return "an attestation group without signers";
    // Pruning and removal select groups by the key's epoch, so a group filed under another epoch
    // than its vote's would be missed or dropped at the wrong time.
    if (gk.epoch != gk.vote.target_epoch) return "a group's epoch differs from its vote's target epoch";
    total += group.signers.size();
  }
  if (total != pool.total) return "the attestation total differs from the groups' signers";
  if (pool.total > MAX_POOLED_SIGNATURES) return "more pooled signatures than the pool's limit";
  std::uint64_t covered = 0;
  for (const auto& [block, aside] : pool.covered) {
    if (aside.empty()) return "a block with no signatures set aside";
    covered += aside.size();
  }
  if (covered != pool.covered_total) return "the set-aside total differs from the blocks' signatures";
  if (pool.covered_total > MAX_COVERED_SIGNATURES) return "more signatures set aside than the limit";
  for (const auto& [key, votes] : pool.votes_by_key) {
    if (votes.empty()) return "a key with no votes";
    if (votes.size() > MAX_VOTES_PER_KEY) return "a key with more than 16 votes";
  }
  return {};
}

}  // namespace qmar::finality_pools
