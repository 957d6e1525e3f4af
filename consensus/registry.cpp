/*
 * Boils the registry's records down to the single hash that commits to them. Each record is
 * encoded as a list item and pushed into one of three chunked-list builders; finishing these
 * yields the lists, whose roots are hashed together with the two counters. An opening already
 * holds finished lists, so it joins at that last step. Nothing here sorts, so callers must push in
 * list order.
 */
#include "consensus/registry.h"

#include <algorithm>

#include "common/tags.h"
#include "consensus/finality_state.h"

namespace qmar {

// Hashing gives every node item one fixed size, however long the record encoding is.
Hash256 registry_node_item(const PublicKey33& node_key, ByteSpan record_encoding) {
  Sha256 h = tags::SN_NODE_V1().begin();
  const std::uint8_t zero = 0;
  h.update(ByteSpan(&zero, 1));
  h.update(ByteSpan(node_key));
  h.update(record_encoding);
  return h.finalize();
}

// The 107 bytes are 36 of outpoint plus 71 of entry; the entry's length is not checked here.
Bytes registry_pending_item(const OutPoint& stake, ByteSpan entry_encoding) {
  Encoder e(REGISTRY_PENDING_ITEM_SIZE);
  write_outpoint(stake, e);
  e.write_raw(entry_encoding);
  return std::move(e).take();
}

ByteArray<REGISTRY_TOMB_ITEM_SIZE> registry_tomb_item(const PublicKey33& key, std::uint32_t seq) {
  ByteArray<REGISTRY_TOMB_ITEM_SIZE> item{};
  std::copy(key.begin(), key.end(), item.begin());
  // Low byte first, filling bytes 33 to 36: seq 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) item[33 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return item;
}

RegistryListBuilders::RegistryListBuilders()
    : nodes(tags::SN_NODES_CHUNK_V1()), pending(tags::SN_PENDING_CHUNK_V1()), tombs(tags::SN_TOMBS_CHUNK_V1()) {}

void RegistryListBuilders::push_node(const PublicKey33& node_key, ByteSpan record_encoding) {
  push_chunked_item(nodes, registry_node_item(node_key, record_encoding).span());
}

void RegistryListBuilders::push_pending(const OutPoint& stake, ByteSpan entry_encoding) {
  push_chunked_item(pending, registry_pending_item(stake, entry_encoding));
}

void RegistryListBuilders::push_tomb(const PublicKey33& key, std::uint32_t seq) {
  auto item = registry_tomb_item(key, seq);
  push_chunked_item(tombs, ByteSpan(item));
}

void RegistryListBuilders::push_node(const PublicKey33& node_key, const HelperNodeRecord& record) {
  Encoder e;
  encode_helper_node(record, e);
  push_node(node_key, e.bytes());
}

void RegistryListBuilders::push_pending(const OutPoint& stake, const DelegationEntry& entry) {
  Encoder e(DELEGATION_ENTRY_SIZE);
  encode_delegation_entry(entry, e);
  push_pending(stake, e.bytes());
}

// Consumes the builders, so nothing may be pushed to them afterwards.
RegistryLists finish_registry_lists(RegistryListBuilders&& b) {
  return RegistryLists{finish_chunked_roots(std::move(b.nodes)), finish_chunked_roots(std::move(b.pending)),
                       finish_chunked_roots(std::move(b.tombs))};
}

Hash256 registry_root_of(const RegistryLists& lists, std::uint64_t min_self_stake, std::uint32_t active_nodes) {
  // Three 32-byte roots, 8 bytes and 4 bytes make 108. Changing the order of the writes changes
  // every root.
  Encoder e(REGISTRY_ROOT_MESSAGE_SIZE);
  e.write_hash(chunked_list_root(lists.nodes, tags::SN_NODES_V1()));
  e.write_hash(chunked_list_root(lists.pending, tags::SN_PENDING_V2()));
  e.write_hash(chunked_list_root(lists.tombs, tags::SN_TOMBS_V2()));
  e.write_u64(min_self_stake);
  e.write_u32(active_nodes);
  return tagged_hash(tags::SN_REGISTRY_V2(), e.bytes());
}

RegistryRoots initial_registry_roots() {
  // Computed once, on the first call; later calls return a copy.
  static const RegistryRoots roots = [] {
    RegistryRoots r;
    r.registry = registry_root_of(RegistryLists{}, INITIAL_MIN_SELF_STAKE, 0);
    r.ffg = finality_state_root(FinalityState{});
    return r;
  }();
  return roots;
}

RegistryRootAndCount registry_root(const RegistryOpening& o) {
  RegistryLists lists{o.nodes, o.pending, o.tombs};
  // The count comes from the node list, not from active_nodes, which only enters the hash.
  return RegistryRootAndCount{registry_root_of(lists, o.meta.min_self_stake, o.meta.active_nodes),
                              o.nodes.item_count};
}

}  // namespace qmar
