#include "consensus/checked_block.h"

#include "common/tags.h"

namespace qmar {

CheckedBlockView::CheckedBlockView(const Block& block) : m_block(&block), m_id(block_id(block)) {
  m_txs.reserve(block.transactions.size());
  std::uint64_t size = BLOCK_HEADER_SIZE + 4;  // the header and the transaction count
  for (const Transaction& tx : block.transactions) {
    Encoder base;
    Encoder full;
    encode_tx_base(tx, base);
    encode_tx(tx, full);
    TxIdentity t{tagged_hash(tags::TXID_V1(), base.bytes()), tagged_hash(tags::WTXID_V1(), full.bytes()),
                 full.size()};
    size += t.size;
    m_txs.push_back(t);
  }
  m_size_without_proof = size + block_tail_size(block);
}

}  // namespace qmar
