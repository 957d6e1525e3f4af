// The commitment of the service-node registry: three chunked lists (the node records in
// key order, every stake's delegation entry in outpoint order, the tombs of retired keys in
// key order) and the two registry counters, hashed into the root the stake root carries.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/hash.h"
#include "consensus/chunked_list.h"
#include "consensus/stake_root.h"
#include "consensus/delegation_records.h"
#include "consensus/transaction.h"

namespace qmar {

inline constexpr std::size_t REGISTRY_PENDING_ITEM_SIZE = 107;
inline constexpr std::size_t REGISTRY_TOMB_ITEM_SIZE = 37;
inline constexpr std::size_t REGISTRY_ROOT_MESSAGE_SIZE = 108;
// The registry counters when none are stored: the minimum self-stake's floor, no active node.
inline constexpr std::uint64_t INITIAL_MIN_SELF_STAKE = RegistryMeta{}.min_self_stake;

// A node list item: tagged_hash("QMAR/sn-node/v1", 0x00 || node key || record encoding).
Hash256 registry_node_item(const PublicKey33& node_key, ByteSpan record_encoding);
// A pending list item: stake txid || index || the 71-byte delegation entry encoding.
Bytes registry_pending_item(const OutPoint& stake, ByteSpan entry_encoding);
// A tomb list item: key || seq.
ByteArray<REGISTRY_TOMB_ITEM_SIZE> registry_tomb_item(const PublicKey33& key, std::uint32_t seq);

// The three list builders with their chunk tags. Items are pushed in list order.
struct RegistryListBuilders {
  ChunkedListBuilder nodes;
  ChunkedListBuilder pending;
  ChunkedListBuilder tombs;

  RegistryListBuilders();
  void push_node(const PublicKey33& node_key, ByteSpan record_encoding);
  void push_pending(const OutPoint& stake, ByteSpan entry_encoding);
  void push_tomb(const PublicKey33& key, std::uint32_t seq);
  void push_node(const PublicKey33& node_key, const HelperNodeRecord& record);
  void push_pending(const OutPoint& stake, const DelegationEntry& entry);
};

struct RegistryLists {
  ChunkedList nodes;
  ChunkedList pending;
  ChunkedList tombs;

  friend bool operator==(const RegistryLists&, const RegistryLists&) = default;
};

RegistryLists finish_registry_lists(RegistryListBuilders&& builders);

// tagged_hash("QMAR/sn-registry/v2", nodes root || pending root || tombs root ||
// min_self_stake || active_nodes), each list root under its list tag.
Hash256 registry_root_of(const RegistryLists& lists, std::uint64_t min_self_stake, std::uint32_t active_nodes);

// The registry part of the empty stake root: the empty registry's root, the root of a new
// finality state, nothing minted, no node.
RegistryRoots initial_registry_roots();

struct RegistryRootAndCount {
  Hash256 root;
  std::uint32_t registry_count = 0;  // the node list's item count
};

// The root of a registry as a peer receives it.
RegistryRootAndCount registry_root(const RegistryOpening& opening);

}  // namespace qmar
