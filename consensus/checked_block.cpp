#include "consensus/checked_block.h"

#include "common/tags.h"

namespace qmar {

// The full encoding is the base encoding followed by the witnesses: one encoding gives both
// ids, the txid from its first part.
TxIdentity identify_transaction(const Transaction& tx) {
  Encoder full(TYPICAL_TX_ENCODING);
  encode_tx_base(tx, full);
  const std::size_t base = full.size();
  for (const TxInput& in : tx.inputs) encode_witness(in.witness, tx.version, full);
  const ByteSpan bytes(full.bytes());
  return TxIdentity{tagged_hash(tags::TXID_V1(), bytes.first(base)), tagged_hash(tags::WTXID_V1(), bytes),
                    full.size()};
}

CheckedBlockView::CheckedBlockView(const Block& block, const ParallelFor& parallel)
    : m_block(&block), m_id(block_id(block)) {
  const std::vector<Transaction>& txs = block.transactions;
  m_txs.resize(txs.size());
  if (parallel) {
    parallel(txs.size(), [&](std::size_t i) { m_txs[i] = identify_transaction(txs[i]); });
  } else {
    for (std::size_t i = 0; i < txs.size(); ++i) m_txs[i] = identify_transaction(txs[i]);
  }
  std::uint64_t size = BLOCK_HEADER_SIZE + 4;  // the header and the transaction count
  for (const TxIdentity& t : m_txs) size += t.size;
  m_size_without_proof = size + block_tail_size(block);
}

CheckedBlockView::CheckedBlockView(const Block& block, std::vector<TxIdentity> identities)
    : m_block(&block), m_id(block_id(block)), m_txs(std::move(identities)) {
  std::uint64_t size = BLOCK_HEADER_SIZE + 4;
  for (const TxIdentity& t : m_txs) size += t.size;
  m_size_without_proof = size + block_tail_size(block);
}

}  // namespace qmar
