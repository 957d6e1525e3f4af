/*
 * Checks how nodes, pending entries and tombs, pushed into one builder, are finished into three
 * lists and hashed with two totals into a single root. The root is compared with a fixed hash, or
 * with the same root reached from an opening, so a change in byte layout or in what is hashed
 * fails here. The last test fixes the starting roots.
 */
#include "consensus/registry.h"

#include <gtest/gtest.h>

#include "consensus/finality_state.h"

// Expected roots were computed with Python's hashlib from the byte layouts.

namespace qmar {
namespace {

Hash256 H(std::string_view text) { return *parse_hash_hex(text); }

TEST(Registry, RootOverOneItemOfEachList) {
  PublicKey33 key;
  key.fill(0x11);
  key[0] = 2;
  OutPoint stake;
  stake.txid.bytes.fill(0x22);
  stake.index = 3;

  RegistryListBuilders b;
  b.push_node(key, Bytes(10, 0xaa));
  b.push_pending(stake, Bytes(71, 0x33));
  b.push_tomb(key, 5);
  // The builder is moved from here, so the pushes have to come first.
  RegistryLists lists = finish_registry_lists(std::move(b));
  EXPECT_EQ(lists.nodes.item_count, 1u);
  EXPECT_EQ(registry_root_of(lists, 12345, 2), H("4bd3e731ae6c79da529012cf31a9051adfae4fe3b8d736b5175fd2560ac92dba"));
  EXPECT_EQ(registry_pending_item(stake, Bytes(71, 0x33)).size(), REGISTRY_PENDING_ITEM_SIZE);
}

TEST(Registry, OpeningRootAndCount) {
  PublicKey33 key;
  key.fill(0x11);
  key[0] = 2;
  HelperNodeRecord node;
  node.seq = 4;
  node.is_new = true;
  RegistryListBuilders b;
  b.push_node(key, node);
  b.push_node(key, node);
  b.push_pending(OutPoint{}, DelegationEntry{});
  RegistryLists lists = finish_registry_lists(std::move(b));

  RegistryOpening o{lists.nodes, lists.pending, lists.tombs, RegistryMeta{20'000'000'000, 3}};
  RegistryRootAndCount r = registry_root(o);
  // Matches the two pushes of one node, not the 3 held in the meta.
  EXPECT_EQ(r.registry_count, 2u);
  EXPECT_EQ(r.root, registry_root_of(lists, 20'000'000'000, 3));
  // The last total is hashed too: 2 in place of 3 must give another root.
  EXPECT_NE(r.root, registry_root_of(lists, 20'000'000'000, 2));
  // The pending item carries the entry's 71-byte encoding.
  EXPECT_EQ(registry_pending_item(OutPoint{}, Bytes(DELEGATION_ENTRY_SIZE, 0)).size(), REGISTRY_PENDING_ITEM_SIZE);
}

TEST(Registry, InitialRoots) {
  RegistryRoots r = initial_registry_roots();
  EXPECT_EQ(r.registry, H("13ea42a6dd7b2b871d12f41986db16639f20539a86b6311405e35e87bce21d33"));
  EXPECT_EQ(r.ffg, finality_state_root(FinalityState{}));
  EXPECT_EQ(r.minted_units, 0u);
  EXPECT_EQ(r.registry_count, 0u);
}

}  // namespace
}  // namespace qmar
