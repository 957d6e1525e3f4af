// One step's changes to the delegation index (a block's own registry steps, its
// transactions' records, or the stakes its finality record burned), each key with the value
// it had before the step first touched it and the value the step left. Kept in the block's
// undo record, so the step can be replayed forward when the block is connected again and
// run backward when it is disconnected.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "consensus/delegation_records.h"
#include "consensus/transaction.h"

namespace qmar::chain {

// An absent `before` means the record did not exist; an absent `after` that the step
// removed it.
struct HelperNodeChange {
  PublicKey33 key{};
  std::optional<HelperNodeRecord> before;
  std::optional<HelperNodeRecord> after;

  friend bool operator==(const HelperNodeChange&, const HelperNodeChange&) = default;
};

struct DelegationEntryChange {
  OutPoint stake;
  std::optional<DelegationEntry> before;
  std::optional<DelegationEntry> after;

  friend bool operator==(const DelegationEntryChange&, const DelegationEntryChange&) = default;
};

// A tomb: the last sequence number of a retired helper-node key.
struct TombChange {
  PublicKey33 key{};
  std::optional<std::uint32_t> before;
  std::optional<std::uint32_t> after;

  friend bool operator==(const TombChange&, const TombChange&) = default;
};

struct RegistryMetaChange {
  RegistryMeta before;
  RegistryMeta after;

  friend bool operator==(const RegistryMetaChange&, const RegistryMetaChange&) = default;
};

// Each list is in the key order of its map and names only keys whose value changed.
struct DelegationChangeSet {
  std::vector<HelperNodeChange> node_changes;
  std::vector<DelegationEntryChange> entry_changes;
  std::vector<TombChange> tomb_changes;
  std::optional<RegistryMetaChange> meta_change;

  bool empty() const {
    return node_changes.empty() && entry_changes.empty() && tomb_changes.empty() && !meta_change;
  }
  friend bool operator==(const DelegationChangeSet&, const DelegationChangeSet&) = default;
};

}  // namespace qmar::chain
