/*
 * Condenses the whole stake set into one StakeRoot and hashes that into a digest. Voting stakes
 * become leaves of a tree whose nodes carry amount sums, the other stakes go into a chunked list
 * of leaf hashes, and the registry roots are copied in. compute_stake_root sorts both sets itself,
 * so the caller's order does not affect the result. An empty optional means the input cannot be
 * represented: a duplicate outpoint, too many stakes or an overflowing sum.
 */
#include "consensus/stake_root.h"

#include <algorithm>

#include "common/arith.h"
#include "common/tags.h"
#include "consensus/chunked_list.h"
#include "consensus/registry.h"

namespace qmar {

// The digest is taken over exactly these 157 bytes, so reordering or resizing a field changes
// every stake root digest as well as the stored form.
void encode_stake_root(const StakeRoot& r, Encoder& e) {
  e.write_hash(r.top);
  e.write_u64(r.total_units);
  e.write_u32(r.count);
  e.write_u8(r.active);
  e.write_hash(r.rest);
  e.write_u32(r.rest_count);
  e.write_u64(r.minted_units);
  e.write_hash(r.registry);
  e.write_u32(r.registry_count);
  e.write_hash(r.ffg);
}

DecodeResult<StakeRoot> decode_stake_root(Decoder& d) {
  StakeRoot r;
  r.top = QMAR_TRY(d.read_hash());
  r.total_units = QMAR_TRY(d.read_u64());
  r.count = QMAR_TRY(d.read_u32());
  r.active = QMAR_TRY(d.read_u8());
  if (r.active > 1) return Err{DecodeError::invalid_value("active must be 0 or 1")};
  r.rest = QMAR_TRY(d.read_hash());
  r.rest_count = QMAR_TRY(d.read_u32());
  r.minted_units = QMAR_TRY(d.read_u64());
  r.registry = QMAR_TRY(d.read_hash());
  r.registry_count = QMAR_TRY(d.read_u32());
  r.ffg = QMAR_TRY(d.read_hash());
  return r;
}

Hash256 stake_root_digest(const StakeRoot& r) {
  Encoder e(STAKE_ROOT_SIZE);
  encode_stake_root(r, e);
  return tagged_hash(tags::STAKE_ROOT_V3(), e.bytes());
}

// Covers every StakeEntry field, but in its own order and with the creation height in four bytes,
// so encode_stake_entry cannot be used in its place.
Hash256 stake_leaf_hash(const StakeEntry& s) {
  Encoder e(STAKE_LEAF_MESSAGE_SIZE);
  e.write_hash(s.outpoint.txid);
  e.write_u32(s.outpoint.index);
  e.write_u32(static_cast<std::uint32_t>(s.created_height));
  e.write_u64(s.amount);
  e.write_hash(s.lock);
  e.write_array(s.voting_key);
  e.write_hash(s.reward_lock);
  e.write_array(s.signing_key);
  e.write_u16(s.commission_bp);
  e.write_hash(s.commission_lock);
  e.write_array(s.finality_key);
  e.write_array(s.deposit_signature);
  return tagged_hash(tags::STAKE_LEAF_V3(), e.bytes());
}

// Hashing both child sums binds the parent to how the amount divides between its sides. The
// parent's own sum is not hashed, as it follows from the two.
Hash256 stake_node_hash(const StakeNode& left, const StakeNode& right) {
  Encoder e(80);
  e.write_hash(left.hash);
  e.write_u64(left.sum);
  e.write_hash(right.hash);
  e.write_u64(right.sum);
  return tagged_hash(tags::STAKE_NODE_V1(), e.bytes());
}

std::optional<StakeNode> stake_sum_tree_root(std::span<const StakeNode> nodes) {
  // No nodes give a default node, and a single node is returned as it is, without another round of
  // hashing.
  if (nodes.empty()) return StakeNode{};
  if (nodes.size() == 1) return nodes[0];
  std::vector<StakeNode> level(nodes.begin(), nodes.end());
  while (level.size() > 1) {
    std::vector<StakeNode> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      const std::optional<std::uint64_t> sum = checked_add(level[i].sum, level[i + 1].sum);
      if (!sum) return std::nullopt;
      next.push_back(StakeNode{stake_node_hash(level[i], level[i + 1]), *sum});
    }
    // An odd last node moves up unchanged; pairing it with itself would count its amount twice.
    // Five leaves a to e become ab, cd, e, then abcd, e, then the root.
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
  }
  return level[0];
}

// Reduces each run of STAKE_CHUNK_LEAVES leaves to its own root, the last run possibly shorter. If
// that size is a power of two, stake_sum_tree_root over these roots equals the root over all
// leaves, because odd nodes are carried up. No leaves give an empty list, not a failure.
std::optional<std::vector<StakeNode>> stake_chunk_roots(std::span<const StakeNode> leaves) {
  std::vector<StakeNode> roots;
  roots.reserve((leaves.size() + STAKE_CHUNK_LEAVES - 1) / STAKE_CHUNK_LEAVES);
  for (std::size_t start = 0; start < leaves.size(); start += STAKE_CHUNK_LEAVES) {
    std::size_t n = std::min(STAKE_CHUNK_LEAVES, leaves.size() - start);
    auto root = stake_sum_tree_root(leaves.subspan(start, n));
    if (!root) return std::nullopt;
    roots.push_back(*root);
  }
  return roots;
}

std::optional<StakeRoot> compute_stake_root(std::vector<StakeEntry> voting, std::vector<StakeEntry> others,
                                            bool active, const RegistryRoots& registry) {
  auto by_outpoint = [](const StakeEntry& a, const StakeEntry& b) { return a.outpoint < b.outpoint; };
  std::sort(voting.begin(), voting.end(), by_outpoint);
  std::sort(others.begin(), others.end(), by_outpoint);
  // The counts are stored in 32 bits, so larger sets are refused before the casts below could cut
  // them short.
  if (voting.size() > UINT32_MAX || others.size() > UINT32_MAX) return std::nullopt;

  std::vector<OutPoint> all;
  all.reserve(voting.size() + others.size());
  for (const StakeEntry& s : voting) all.push_back(s.outpoint);
  for (const StakeEntry& s : others) all.push_back(s.outpoint);
  // Sorting the joined outpoints puts equal ones side by side, which catches a stake repeated
  // within one set as well as one present in both.
  std::sort(all.begin(), all.end());
  if (std::adjacent_find(all.begin(), all.end()) != all.end()) return std::nullopt;

  std::vector<StakeNode> leaves;
  leaves.reserve(voting.size());
  for (const StakeEntry& s : voting) leaves.push_back(StakeNode{stake_leaf_hash(s), s.amount});
  // Only voting amounts are summed, so an overflow among the other stakes does not make this fail.
  auto top = stake_sum_tree_root(leaves);
  if (!top) return std::nullopt;

  ChunkedListBuilder rest(tags::STAKE_REST_CHUNK_V1());
  // The items follow the sorted order, which the list root needs in order to be the same for the
  // same set of stakes.
  for (const StakeEntry& s : others) push_chunked_item(rest, stake_leaf_hash(s).span());

  StakeRoot r;
  r.top = top->hash;
  r.total_units = top->sum;
  r.count = static_cast<std::uint32_t>(voting.size());
  r.active = active ? 1 : 0;
  r.rest = chunked_list_root(finish_chunked_roots(std::move(rest)), tags::STAKE_REST_V2());
  r.rest_count = static_cast<std::uint32_t>(others.size());
  r.minted_units = registry.minted_units;
  r.registry = registry.registry;
  r.registry_count = registry.registry_count;
  r.ffg = registry.ffg;
  return r;
}

// Goes through compute_stake_root instead of returning a default StakeRoot, so that rest holds the
// computed root of an empty list and the registry fields hold their initial roots.
StakeRoot empty_stake_root() {
  // An empty voting set and rest list cannot fail.
  return *compute_stake_root({}, {}, false, initial_registry_roots());
}

}  // namespace qmar
