// Loads a "delegation" column of arbitrary records (the input is a list of records: a u8
// key length, the key, a u16 value length, the value) and reads it back through a session.
// Damaged records must come out as the session's error, never a crash; a column that loads
// must answer every point read like its index and be written back byte for byte by the
// commit.
#include <cstdlib>

#include "node/chain/delegation_index.h"
#include "node/chain/memory_store.h"

using namespace qmar;
using namespace qmar::chain;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryStore store;
  std::size_t pos = 0;
  auto& column = store.data()->writable(ColumnFamily::delegation);
  while (pos < size) {
    const std::size_t key_len = data[pos++];
    if (size - pos < key_len + 2) break;
    Bytes key(data + pos, data + pos + key_len);
    pos += key_len;
    const std::size_t value_len = std::min<std::size_t>(data[pos] | std::size_t(data[pos + 1]) << 8, size - pos - 2);
    pos += 2;
    column[key] = Bytes(data + pos, data + pos + value_len);
    pos += value_len;
  }

  DelegationChanges changes;
  DelegationSession session(store, changes);
  auto index = session.load_delegation_index();
  (void)session.get_registry_meta();
  const bool loaded = !session.first_error().has_value();
  if (loaded) {
    for (const auto& [k, record] : index->nodes)
      if (session.get_helper_node(k) != record) std::abort();
    for (const auto& [stake, entry] : index->entries)
      if (session.get_delegation_entry(stake) != entry) std::abort();
    for (const auto& [k, seq] : index->tombs)
      if (session.get_tomb(k) != seq) std::abort();
  }
  if (session.list_helper_nodes().size() != index->nodes.size()) std::abort();
  auto end = finish_delegation_session(std::move(session));
  if (!end.ok()) {
    (void)end.error().text();
    return 0;
  }
  if (!loaded) std::abort();

  // Written back, the loaded records give the column's 'e', 'n' and 't' records exactly.
  DelegationChanges all;
  for (const auto& [k, record] : index->nodes) all.nodes[k] = record;
  for (const auto& [stake, entry] : index->entries) all.entries[stake] = entry;
  for (const auto& [k, seq] : index->tombs) all.tombs[k] = seq;
  std::vector<StoreOp> ops;
  write_delegation_changes(std::move(all), ops);
  std::map<Bytes, Bytes> want;
  for (const auto& [k, v] : column)
    if (!k.empty() && (k[0] == 'e' || k[0] == 'n' || k[0] == 't')) want[k] = v;
  std::map<Bytes, Bytes> got;
  for (const StoreOp& op : ops) {
    const auto& put = std::get<StorePut>(op);
    got[put.key] = put.value;
  }
  if (got != want) std::abort();
  return 0;
}
