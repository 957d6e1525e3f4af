/*
 * Keeps the delegation records as stored values with a map of pending changes laid over them. A
 * session's getters look in the pending map first and then in the store; its setters note a key's
 * old value before the first change. Ending the session either turns those notes into a change set
 * or puts the old values back. The pending map is not owned by one step, so several sessions can
 * build on it in turn before it becomes store operations. Read failures are recorded in the
 * session and reported when it ends.
 */
#include "node/chain/delegation_index.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/codec.h"

namespace qmar::chain {
namespace {

// The kind byte leads the key, so load_record can choose the decoder from the first byte and treat
// the remainder as the record's own key.
Bytes kind_and(std::uint8_t kind, ByteSpan rest) {
  Bytes key;
  key.reserve(1 + rest.size());
  key.push_back(kind);
  key.insert(key.end(), rest.begin(), rest.end());
  return key;
}

DecodeResult<std::uint32_t> read_tomb(Decoder& d) { return d.read_u32(); }

// A point read from the column: nothing when absent or when the read failed (recorded).
template <class T, class Reader, class OnError>
std::optional<T> read_record(const ChainStore& store, const Bytes& key, Reader&& reader, OnError&& record_error) {
  // A caller gets nothing both for an absent record and for a failed read. Only the recorded error
  // tells them apart, so results count only if the session ends without one.
  auto got = store.store_get(ColumnFamily::delegation, key);
  if (!got.ok()) {
    record_error(got.error().text());
    return std::nullopt;
  }
  if (!got->has_value()) return std::nullopt;
  auto decoded = decode_exact(**got, reader);
  if (!decoded.ok()) {
    record_error("corrupt delegation state: " + decoded.error().text());
    return std::nullopt;
  }
  return std::move(decoded).value();
}

// Why one stored record does not load: the failure word of the record.
std::optional<std::string_view> load_record(DelegationIndex& index, ByteSpan key, ByteSpan value) {
  // The key must not be empty; the scan skips empty keys before calling this.
  ByteSpan rest = key.subspan(1);
  switch (key[0]) {
    case DELEGATION_ENTRY_KIND: {
      auto stake = decode_exact(rest, read_outpoint);
      if (!stake.ok()) return "entry key";
      auto entry = decode_exact(value, decode_delegation_entry);
      if (!entry.ok()) return "entry";
      index.entries.insert_or_assign(*stake, std::move(entry).value());
      return std::nullopt;
    }
    case HELPER_NODE_KIND: {
      // The length is checked before the copy into a fixed 33-byte array, which a longer key would
      // overrun.
      if (rest.size() != 33) return "node key";
      auto record = decode_exact(value, decode_helper_node);
      if (!record.ok()) return "node";
      PublicKey33 node_key;
      std::copy(rest.begin(), rest.end(), node_key.begin());
      index.nodes.insert_or_assign(node_key, std::move(record).value());
      return std::nullopt;
    }
    case TOMB_KIND: {
      if (rest.size() != 33) return "tomb key";
      auto seq = decode_exact(value, read_tomb);
      if (!seq.ok()) return "tomb";
      PublicKey33 tomb;
      std::copy(rest.begin(), rest.end(), tomb.begin());
      index.tombs.insert_or_assign(tomb, *seq);
      return std::nullopt;
    }
    default:
      return std::nullopt;  // the registry counters and anything unknown are not listed
  }
}

// The index's map with the pending changes merged in.
template <class K, class V>
std::vector<std::pair<K, V>> merged(const std::map<K, V>& stored, const std::map<K, std::optional<V>>& pending) {
  // The index is shared and kept for later lists, so the merge works on a copy. Stored A=1 and B=2
  // with B removed and C=3 pending gives A=1 and C=3, in key order.
  std::map<K, V> copy = stored;
  for (const auto& [key, value] : pending) {
    if (value)
      copy.insert_or_assign(key, *value);
    else
      copy.erase(key);
  }
  return {std::make_move_iterator(copy.begin()), std::make_move_iterator(copy.end())};
}

// The pending value of a key: outer nothing when the changes do not name it.
template <class K, class V>
const std::optional<V>* pending_value(const std::map<K, std::optional<V>>& pending, const K& key) {
  // A null pointer means the store must be asked. A pointer to an empty optional means the record
  // was removed, and a store read would wrongly bring it back.
  auto it = pending.find(key);
  return it == pending.end() ? nullptr : &it->second;
}

// Compares the first old value with the last pending one, so steps in between vanish: a tomb going
// 5, 6, 7 gives one change from 5 to 7, and one going 5, 6, 5 gives none.
template <class K, class V, class Change>
void collect_changes(const std::map<K, std::optional<V>>& before, const std::map<K, std::optional<V>>& pending,
                     std::vector<Change>& out) {
  for (const auto& [key, was] : before) {
    std::optional<V> now;
    if (auto it = pending.find(key); it != pending.end()) now = it->second;
    if (was == now) continue;  // both absent, or both present and equal in every field
    out.push_back(Change{key, was, std::move(now)});
  }
}

template <class K, class V, class Change>
void apply_items(std::map<K, std::optional<V>>& pending, const std::vector<Change>& items,
                 ChangeDirection direction) {
  for (const auto& item : items) {
    const std::optional<V>& side = direction == ChangeDirection::forward ? item.after : item.before;
    // Entry changes name their key field stake while the other kinds call it key; the branch is
    // chosen at compile time by which field exists.
    if constexpr (requires { item.key; })
      pending.insert_or_assign(item.key, side);
    else
      pending.insert_or_assign(item.stake, side);
  }
}

}  // namespace

Bytes delegation_entry_key(const OutPoint& stake) {
  Encoder e(37);
  e.write_u8(DELEGATION_ENTRY_KIND);
  write_outpoint(stake, e);
  return std::move(e).take();
}

Bytes helper_node_key(const PublicKey33& node_key) { return kind_and(HELPER_NODE_KIND, node_key); }
Bytes tomb_key(const PublicKey33& key) { return kind_and(TOMB_KIND, key); }
// The kind byte alone is the key, as there is a single record of this kind.
Bytes registry_meta_key() { return Bytes{REGISTRY_META_KIND}; }

void DelegationSession::record_error(std::string text) const {
  // Only the first error is kept, because later ones may merely follow from it.
  if (!m_first_error) m_first_error = std::move(text);
}

std::shared_ptr<const DelegationIndex> DelegationSession::load_delegation_index() const {
  // The column is scanned once per session. The index holds stored values only and pending ones
  // are merged at each listing, so setters need not refresh it.
  if (m_index) return m_index;
  auto index = std::make_shared<DelegationIndex>();
  // Read one record at a time, so the stored bytes are never held beside the index. Any
  // failure leaves the index empty, as if nothing had been read.
  std::optional<std::string> damaged;
  auto scanned = m_store->store_view()->view_scan(ColumnFamily::delegation, [&](ByteSpan key, ByteSpan value) {
    // load_record reads the first key byte, so an empty key has to be passed over here.
    if (key.empty()) return ScanNext::more;
    if (auto word = load_record(*index, key, value)) {
      // Stopping early does not make the scan itself fail, so damage is carried out separately.
      damaged = "corrupt delegation " + std::string(*word);
      return ScanNext::stop;
    }
    return ScanNext::more;
  });
  if (!scanned.ok()) {
    *index = DelegationIndex{};
    record_error(scanned.error().text());
  } else if (damaged) {
    *index = DelegationIndex{};
    record_error(std::move(*damaged));
  }
  // A failed load is kept too, as an empty index: later lists then show pending records only, and
  // the recorded error makes the session fail at its end.
  m_index = std::move(index);
  return m_index;
}

std::vector<std::pair<PublicKey33, HelperNodeRecord>> DelegationSession::list_helper_nodes() const {
  auto index = load_delegation_index();
  return merged(index->nodes, m_changes->nodes);
}

std::vector<std::pair<OutPoint, DelegationEntry>> DelegationSession::list_delegation_entries() const {
  auto index = load_delegation_index();
  return merged(index->entries, m_changes->entries);
}

std::vector<std::pair<PublicKey33, std::uint32_t>> DelegationSession::list_tombs() const {
  auto index = load_delegation_index();
  return merged(index->tombs, m_changes->tombs);
}

std::optional<HelperNodeRecord> DelegationSession::get_helper_node(const PublicKey33& node_key) const {
  // A pending removal returns nothing here without touching the store.
  if (auto* pending = pending_value(m_changes->nodes, node_key)) return *pending;
  return read_record<HelperNodeRecord>(*m_store, helper_node_key(node_key), decode_helper_node,
                                       [this](std::string t) { record_error(std::move(t)); });
}

std::optional<DelegationEntry> DelegationSession::get_delegation_entry(const OutPoint& stake) const {
  if (auto* pending = pending_value(m_changes->entries, stake)) return *pending;
  return read_record<DelegationEntry>(*m_store, delegation_entry_key(stake), decode_delegation_entry,
                                      [this](std::string t) { record_error(std::move(t)); });
}

std::optional<std::uint32_t> DelegationSession::get_tomb(const PublicKey33& key) const {
  if (auto* pending = pending_value(m_changes->tombs, key)) return *pending;
  return read_record<std::uint32_t>(*m_store, tomb_key(key), read_tomb,
                                    [this](std::string t) { record_error(std::move(t)); });
}

RegistryMeta DelegationSession::get_registry_meta() const {
  // The counters have no removed state: a missing record reads as default values, and so does a
  // failed read, which is recorded.
  if (m_changes->meta) return *m_changes->meta;
  auto stored = read_record<RegistryMeta>(*m_store, registry_meta_key(), decode_registry_meta,
                                          [this](std::string t) { record_error(std::move(t)); });
  return stored.value_or(RegistryMeta{});
}

void DelegationSession::set_helper_node(const PublicKey33& node_key, std::optional<HelperNodeRecord> record) {
  // The old value must be fetched before the insert, or the getter would return the new one. Later
  // calls for the same key keep the first note, so a change set spans the whole session.
  if (!m_node_before.contains(node_key)) m_node_before.emplace(node_key, get_helper_node(node_key));
  m_changes->nodes.insert_or_assign(node_key, std::move(record));
}

void DelegationSession::set_delegation_entry(const OutPoint& stake, std::optional<DelegationEntry> entry) {
  if (!m_entry_before.contains(stake)) m_entry_before.emplace(stake, get_delegation_entry(stake));
  m_changes->entries.insert_or_assign(stake, std::move(entry));
}

void DelegationSession::set_tomb(const PublicKey33& key, std::optional<std::uint32_t> seq) {
  if (!m_tomb_before.contains(key)) m_tomb_before.emplace(key, get_tomb(key));
  m_changes->tombs.insert_or_assign(key, seq);
}

void DelegationSession::set_registry_meta(const RegistryMeta& meta) {
  if (!m_meta_before) m_meta_before = get_registry_meta();
  m_changes->meta = meta;
}

Result<DelegationChangeSet, StoreError> finish_delegation_session(DelegationSession&& session) {
  // Moving into a local ends the session here, whatever the outcome. The pending changes outlive
  // it, as they are only pointed to.
  DelegationSession s = std::move(session);
  // After a failed read a noted old value may be missing where a record exists, so no change set
  // is made from it.
  if (s.m_first_error) return Err{StoreError{*s.m_first_error}};
  DelegationChangeSet set;
  collect_changes(s.m_node_before, s.m_changes->nodes, set.node_changes);
  collect_changes(s.m_entry_before, s.m_changes->entries, set.entry_changes);
  collect_changes(s.m_tomb_before, s.m_changes->tombs, set.tomb_changes);
  // Counters set back to what they were count as no change.
  if (s.m_meta_before && s.m_changes->meta && *s.m_meta_before != *s.m_changes->meta)
    set.meta_change = RegistryMetaChange{*s.m_meta_before, *s.m_changes->meta};
  return set;
}

Status<StoreError> roll_back_delegation_session(DelegationSession&& session) {
  DelegationSession s = std::move(session);
  // On a recorded error nothing is put back, since the notes may be wrong; the pending changes
  // then still hold this session's values.
  if (s.m_first_error) return Err{StoreError{*s.m_first_error}};
  // Keys are set to their old value and not erased from the pending map. If an earlier step of the
  // same update had left a tomb at 4 and this session made it 5, erasing would lose the 4.
  for (auto& [key, was] : s.m_node_before) s.m_changes->nodes.insert_or_assign(key, std::move(was));
  for (auto& [key, was] : s.m_entry_before) s.m_changes->entries.insert_or_assign(key, std::move(was));
  for (auto& [key, was] : s.m_tomb_before) s.m_changes->tombs.insert_or_assign(key, was);
  if (s.m_meta_before) s.m_changes->meta = *s.m_meta_before;
  return {};
}

// Writes straight into the pending maps with no session, so the move is not noted and yields no
// change set of its own.
void apply_delegation_changes(DelegationChanges& changes, const DelegationChangeSet& set,
                              ChangeDirection direction) {
  apply_items(changes.nodes, set.node_changes, direction);
  apply_items(changes.entries, set.entry_changes, direction);
  apply_items(changes.tombs, set.tomb_changes, direction);
  if (set.meta_change)
    changes.meta = direction == ChangeDirection::forward ? set.meta_change->after : set.meta_change->before;
}

void write_delegation_changes(DelegationChanges&& changes, std::vector<StoreOp>& ops) {
  constexpr auto column = ColumnFamily::delegation;
  // A pending value becomes a put and an absent one a delete. The operations are only appended, so
  // they take effect with whatever batch the caller writes.
  for (auto& [key, record] : changes.nodes) {
    if (record) {
      Encoder e;
      encode_helper_node(*record, e);
      ops.push_back(put_op(column, helper_node_key(key), std::move(e).take()));
    } else {
      ops.push_back(delete_op(column, helper_node_key(key)));
    }
  }
  for (auto& [stake, entry] : changes.entries) {
    if (entry) {
      Encoder e(DELEGATION_ENTRY_SIZE);
      encode_delegation_entry(*entry, e);
      ops.push_back(put_op(column, delegation_entry_key(stake), std::move(e).take()));
    } else {
      ops.push_back(delete_op(column, delegation_entry_key(stake)));
    }
  }
  for (auto& [key, seq] : changes.tombs) {
    if (seq) {
      Encoder e(4);
      e.write_u32(*seq);
      ops.push_back(put_op(column, tomb_key(key), std::move(e).take()));
    } else {
      ops.push_back(delete_op(column, tomb_key(key)));
    }
  }
  // Counters are only ever put, since a pending value is either set or untouched.
  if (changes.meta) {
    Encoder e(REGISTRY_META_SIZE);
    encode_registry_meta(*changes.meta, e);
    ops.push_back(put_op(column, registry_meta_key(), std::move(e).take()));
  }
  // The caller's changes are left empty, so a second call with the same object adds no operations.
  changes = DelegationChanges{};
}

}  // namespace qmar::chain
