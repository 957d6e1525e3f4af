// The delegation state in the store's "delegation" column: one record per delegated stake
// ('e' + outpoint), per registered service node ('n' + node key), per tomb of a node that
// left ('t' + key), and the registry counters under "m".
//
// A tip update collects what it is going to write in one DelegationChanges. Every block it
// connects, and every transaction the mempool tries on the tip, works on that through a
// DelegationSession: reads see the pending changes first and the store after, writes go to
// the pending changes, and the session remembers each key's value from before its first
// write. Finishing the session turns those memories into the block's change set (the
// before and after of every key it really changed), which the undo record keeps so the
// block can be taken back or put back later without reading anything.
//
// A session never stops the rules halfway: a read that fails answers "nothing" (the
// registry counters their default), the session keeps the first failure's text, and ending
// the session reports it instead of a result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "consensus/delegation_records.h"
#include "consensus/delegation_rules.h"
#include "consensus/transaction.h"
#include "node/chain/store.h"

namespace qmar::chain {

// Key kinds of the column.
inline constexpr std::uint8_t DELEGATION_ENTRY_KIND = 'e';
inline constexpr std::uint8_t HELPER_NODE_KIND = 'n';
inline constexpr std::uint8_t TOMB_KIND = 't';
inline constexpr std::uint8_t REGISTRY_META_KIND = 'm';
inline constexpr std::size_t REGISTRY_META_SIZE = 12;

Bytes delegation_entry_key(const OutPoint& stake);
Bytes helper_node_key(const PublicKey33& node_key);
Bytes tomb_key(const PublicKey33& key);
Bytes registry_meta_key();

// The column as one session loaded it. Never changed once built; the lists of a session
// share it.
struct DelegationIndex {
  std::map<PublicKey33, HelperNodeRecord> nodes;
  std::map<OutPoint, DelegationEntry> entries;
  std::map<PublicKey33, std::uint32_t> tombs;
};

// What one tip update is going to write. A key that is missing is untouched; a key present
// without a value is to be deleted; a key with a value is to be written.
struct DelegationChanges {
  std::optional<RegistryMeta> meta;
  std::map<PublicKey33, std::optional<HelperNodeRecord>> nodes;
  std::map<OutPoint, std::optional<DelegationEntry>> entries;
  std::map<PublicKey33, std::optional<std::uint32_t>> tombs;

  bool empty() const { return !meta && nodes.empty() && entries.empty() && tombs.empty(); }
  friend bool operator==(const DelegationChanges&, const DelegationChanges&) = default;
};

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

// One step's delegation changes (a block's own steps, its transactions, or its burns), each
// list in key order, holding only keys whose value changed.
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

enum class ChangeDirection : std::uint8_t { backward = 0, forward = 1 };

// The read-and-write handle of one block or one check. Used by one thread and ended exactly
// once, by finish_delegation_session or roll_back_delegation_session. It is also the
// delegation view the consensus rules work through.
class DelegationSession final : public DelegationView {
 public:
  DelegationSession(const ChainStore& store, DelegationChanges& changes) : m_store(&store), m_changes(&changes) {}
  DelegationSession(const DelegationSession&) = delete;
  DelegationSession& operator=(const DelegationSession&) = delete;
  DelegationSession(DelegationSession&&) = default;
  DelegationSession& operator=(DelegationSession&&) = default;

  // The column as stored, loaded by the first call of the session (an empty index after a
  // failure, which the session keeps).
  std::shared_ptr<const DelegationIndex> load_delegation_index() const;

  // The stored records with the pending changes merged in, in key order.
  std::vector<std::pair<PublicKey33, HelperNodeRecord>> list_helper_nodes() const;
  std::vector<std::pair<OutPoint, DelegationEntry>> list_delegation_entries() const;
  std::vector<std::pair<PublicKey33, std::uint32_t>> list_tombs() const;

  // Point reads: the pending changes, else the store. Never load the index.
  std::optional<HelperNodeRecord> get_helper_node(const PublicKey33& node_key) const override;
  std::optional<DelegationEntry> get_delegation_entry(const OutPoint& stake) const override;
  std::optional<std::uint32_t> get_tomb(const PublicKey33& key) const;
  RegistryMeta get_registry_meta() const;

  // Writes into the pending changes; an absent value deletes the record.
  void set_helper_node(const PublicKey33& node_key, std::optional<HelperNodeRecord> record);
  void set_delegation_entry(const OutPoint& stake, std::optional<DelegationEntry> entry);
  void set_tomb(const PublicKey33& key, std::optional<std::uint32_t> seq);
  void set_registry_meta(const RegistryMeta& meta);

  // DelegationView, for the consensus rules.
  void put_delegation_entry(const OutPoint& stake, const DelegationEntry& entry) override {
    set_delegation_entry(stake, entry);
  }
  void put_helper_node(const PublicKey33& node_key, const HelperNodeRecord& record) override {
    set_helper_node(node_key, record);
  }
  std::optional<std::uint32_t> get_helper_node_tomb(const PublicKey33& node_key) const override {
    return get_tomb(node_key);
  }
  RegistryMeta registry_meta() const override { return get_registry_meta(); }

  // The first failure of the session so far.
  const std::optional<std::string>& first_error() const { return m_first_error; }

 private:
  friend Result<DelegationChangeSet, StoreError> finish_delegation_session(DelegationSession&& session);
  friend Status<StoreError> roll_back_delegation_session(DelegationSession&& session);

  void record_error(std::string text) const;

  const ChainStore* m_store;
  DelegationChanges* m_changes;
  std::map<PublicKey33, std::optional<HelperNodeRecord>> m_node_before;
  std::map<OutPoint, std::optional<DelegationEntry>> m_entry_before;
  std::map<PublicKey33, std::optional<std::uint32_t>> m_tomb_before;
  std::optional<RegistryMeta> m_meta_before;
  // Reads fill these two and change nothing else.
  mutable std::optional<std::string> m_first_error;
  mutable std::shared_ptr<const DelegationIndex> m_index;
};

// The session's change set, or its first failure. The pending changes keep every write.
Result<DelegationChangeSet, StoreError> finish_delegation_session(DelegationSession&& session);

// Puts every key the session wrote back to its value from before the session, or returns
// the session's first failure and restores nothing.
Status<StoreError> roll_back_delegation_session(DelegationSession&& session);

// Every key of the set takes its after value (forward) or its before value (backward). The
// set is left as it is, so it can be applied again.
void apply_delegation_changes(DelegationChanges& changes, const DelegationChangeSet& set,
                              ChangeDirection direction);

// Appends the column's writes to a commit: node records, then delegation entries, then
// tombs, each in key order, then the registry counters.
void write_delegation_changes(DelegationChanges&& changes, std::vector<StoreOp>& ops);

}  // namespace qmar::chain
