// A block with what every pass over it asks of its transactions worked out once: each
// transaction's id, witness id and encoded size. The block checks, the coin pass, the undo
// record and relay all read these instead of encoding a transaction again to learn them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/hash.h"
#include "consensus/block.h"

namespace qmar {

// Runs job(i) once for every i below n, on whatever threads the caller has, and returns
// when all are done. The rules stay free of threads: the chain hands in its workers.
using ParallelFor = std::function<void(std::size_t n, const std::function<void(std::size_t)>& job)>;

struct TxIdentity {
  Hash256 txid;
  Hash256 wtxid;
  std::uint64_t size = 0;  // full encoding, bytes

  friend bool operator==(const TxIdentity&, const TxIdentity&) = default;
};

// The transaction's id, witness id and size, from one encoding of it.
TxIdentity identify_transaction(const Transaction& tx);

// Borrows the block, which must outlive the view and stay unchanged while it is used.
class CheckedBlockView {
 public:
  // The transactions are hashed through `parallel` when it is given.
  explicit CheckedBlockView(const Block& block, const ParallelFor& parallel = {});
  // With the transactions' identities already known (a template's, from the pool that keeps
  // them): `identities` must be those of the block's transactions, in block order.
  CheckedBlockView(const Block& block, std::vector<TxIdentity> identities);

  const Block& block() const { return *m_block; }
  const Hash256& id() const { return m_id; }
  const TxIdentity& tx(std::size_t index) const { return m_txs[index]; }
  const Hash256& txid(std::size_t index) const { return m_txs[index].txid; }
  const std::vector<TxIdentity>& txs() const { return m_txs; }
  // The encoded length of the block less that of its proof.
  std::uint64_t size_without_proof() const { return m_size_without_proof; }

 private:
  const Block* m_block;
  Hash256 m_id;
  std::vector<TxIdentity> m_txs;
  std::uint64_t m_size_without_proof = 0;
};

}  // namespace qmar
