/*
 * Gathers a block's stake changes, builds the list of leaves under its merkle root, and makes the
 * proofs and commitments that are read against that root. Stake changes have to be collected
 * first, since their root is itself a leaf. The versions for a block hash its transactions and
 * those for a view read ids already worked out, but both run through the same templates, so the
 * order of the lists is the same. The encoding of the stake changes is also what their root
 * hashes, so altering it alters the merkle root.
 */
#include "consensus/block_commitments.h"

#include <algorithm>

#include "common/tags.h"
#include "consensus/delegation_records.h"
#include "consensus/merkle.h"

namespace qmar {

namespace {

bool has_output_of(const Transaction& tx, std::uint8_t code) {
  return std::any_of(tx.outputs.begin(), tx.outputs.end(),
                     [code](const TxOutput& o) { return o.kind.code == code; });
}

bool has_record_extension(const Transaction& tx) {
  return std::any_of(tx.extensions.begin(), tx.extensions.end(), [](const TxExtension& x) {
    return x.ext_type == NODE_RECORD_EXTENSION || x.ext_type == DELEGATION_EXTENSION;
  });
}

void write_outpoints(const std::vector<OutPoint>& list, Encoder& enc) {
  enc.write_list(list, write_outpoint);
}

DecodeResult<std::vector<OutPoint>> read_outpoints(Decoder& dec) {
  return dec.read_list(MAX_STAKE_CHANGE_ITEMS, read_outpoint);
}

}  // namespace

namespace {

// One transaction may add to several lists. Its id is asked for only when it has a stake output or
// a record extension, which spares the block version a hash for the others; an unbonding output
// alone needs only the inputs' outpoints.
template <class TxIdOf>
StakeChanges stake_changes_with(const Block& block, const TxIdOf& id_of) {
  StakeChanges out;
  for (std::size_t t = 0; t < block.transactions.size(); ++t) {
    const Transaction& tx = block.transactions[t];
    if (tx.inputs.empty()) continue;  // the coinbase, and anything else without inputs
    if (has_output_of(tx, OutputKind::UNBONDING))
      for (const TxInput& in : tx.inputs) out.unbonding_inputs.push_back(in.prevout);
    const bool stakes = has_output_of(tx, OutputKind::STAKE);
    const bool record = has_record_extension(tx);
    if (!stakes && !record) continue;
    const Hash256 id = id_of(t);
    // The index is the position among all outputs, not among the stakes: outputs pay, stake, stake
    // give indices 1 and 2.
    for (std::size_t i = 0; i < tx.outputs.size(); ++i)
      if (tx.outputs[i].kind.code == OutputKind::STAKE)
        out.new_stakes.push_back(OutPoint{id, static_cast<std::uint32_t>(i)});
    if (record) out.record_txids.push_back(id);
  }
  // Sorting makes these two lists independent of the order of transactions; record_txids stays in
  // block order.
  std::sort(out.unbonding_inputs.begin(), out.unbonding_inputs.end());
  std::sort(out.new_stakes.begin(), out.new_stakes.end());
  return out;
}

template <class WtxidOf>
std::vector<Hash256> merkle_leaves_with(const Block& block, const StakeChanges& changes, const WtxidOf& wtxid_of) {
  std::vector<Hash256> leaves;
  // At most five summary leaves follow the transactions: 3 transactions make 7 leaves, or 8 with
  // extensions. build_block_commitments counts back from the end, so its tail must follow any
  // change to the leaves here.
  leaves.reserve(block.transactions.size() + 5);
  for (std::size_t t = 0; t < block.transactions.size(); ++t) leaves.push_back(wtxid_of(t));
  leaves.push_back(stake_changes_root(changes));
  if (!block.extensions.empty()) leaves.push_back(block_extensions_root(block.extensions));
  leaves.push_back(finality_attestations_root(block.attestations));
  leaves.push_back(finality_evidence_root(block.evidence));
  leaves.push_back(block_votes_root(block.votes));
  return leaves;
}

}  // namespace

StakeChanges stake_changes_of_block(const Block& block) {
  return stake_changes_with(block, [&](std::size_t t) { return txid(block.transactions[t]); });
}

StakeChanges stake_changes_of_block(const CheckedBlockView& view) {
  return stake_changes_with(view.block(), [&](std::size_t t) { return view.txid(t); });
}

void encode_stake_changes(const StakeChanges& c, Encoder& enc) {
  write_outpoints(c.unbonding_inputs, enc);
  write_outpoints(c.new_stakes, enc);
  enc.write_list(c.record_txids, [](const Hash256& h, Encoder& e) { e.write_hash(h); });
}

DecodeResult<StakeChanges> decode_stake_changes(Decoder& dec) {
  StakeChanges c;
  c.unbonding_inputs = QMAR_TRY(read_outpoints(dec));
  c.new_stakes = QMAR_TRY(read_outpoints(dec));
  c.record_txids =
      QMAR_TRY(dec.read_list(MAX_STAKE_CHANGE_ITEMS, [](Decoder& d) { return d.read_hash(); }));
  return c;
}

Hash256 stake_changes_root(const StakeChanges& changes) {
  Encoder enc;
  encode_stake_changes(changes, enc);
  return tagged_hash(tags::STAKE_CHANGE_V2(), enc.bytes());
}

Hash256 block_extensions_root(std::span<const BlockExtension> extensions) {
  Encoder enc;
  enc.write_list(extensions, [](const BlockExtension& x, Encoder& e) {
    e.write_u32(x.ext_type);
    e.write_bytes(x.data);
  });
  return tagged_hash(tags::BLOCK_EXT_V1(), enc.bytes());
}

Hash256 block_votes_root(std::span<const BlockVote> votes) {
  Encoder enc;
  enc.write_list(votes, encode_block_vote);
  return tagged_hash(tags::VOTES_V1(), enc.bytes());
}

std::vector<Hash256> block_merkle_leaves(const Block& block, const StakeChanges& changes) {
  return merkle_leaves_with(block, changes, [&](std::size_t t) { return wtxid(block.transactions[t]); });
}

std::vector<Hash256> block_merkle_leaves(const CheckedBlockView& view, const StakeChanges& changes) {
  return merkle_leaves_with(view.block(), changes, [&](std::size_t t) { return view.tx(t).wtxid; });
}

Hash256 block_merkle_root(const Block& block) {
  return merkle_root(block_merkle_leaves(block, stake_changes_of_block(block)));
}

std::optional<BlockMerkleProof> block_merkle_proof(const Block& block, std::size_t tx_index) {
  // The bound is the transaction count, not the leaf count, so no summary leaf can be asked for.
  // It also puts the index within leaves, which dereferencing the branch below relies on.
  if (tx_index >= block.transactions.size()) return std::nullopt;
  const std::vector<Hash256> leaves = block_merkle_leaves(block, stake_changes_of_block(block));
  if (leaves.size() > UINT32_MAX) return std::nullopt;
  BlockMerkleProof proof;
  proof.branch = *merkle_branch(leaves, tx_index);
  proof.leaf_count = static_cast<std::uint32_t>(leaves.size());
  return proof;
}

BlockCommitments build_block_commitments(const Block& block) {
  BlockCommitments c;
  c.stake_changes = stake_changes_of_block(block);
  if (!block.extensions.empty()) c.extensions_root = block_extensions_root(block.extensions);
  c.attestations_root = finality_attestations_root(block.attestations);
  c.evidence_root = finality_evidence_root(block.evidence);
  const std::vector<Hash256> leaves = block_merkle_leaves(block, c.stake_changes);
  // Counts the leaves from the stake-change root to the end, so leaves.size() - tail is that
  // root's index. With 3 transactions and extensions there are 8 leaves, the tail is 5 and the
  // index 3. Index 3 is odd, and so is its parent's index 1, so the path holds two left siblings.
  const std::size_t tail = 4 + (c.extensions_root ? 1 : 0);
  if (leaves.size() >= tail) c.path = merkle_left_path(leaves, leaves.size() - tail);
  c.leaf_count = static_cast<std::uint32_t>(std::min<std::size_t>(leaves.size(), UINT32_MAX));
  return c;
}

void encode_block_commitments(const BlockCommitments& c, Encoder& enc) {
  encode_stake_changes(c.stake_changes, enc);
  // The flag byte tells a block without extensions, which has no such leaf, from one with them,
  // whatever the hash is.
  if (c.extensions_root) {
    enc.write_u8(1);
    enc.write_hash(*c.extensions_root);
  } else {
    enc.write_u8(0);
  }
  enc.write_hash(c.attestations_root);
  enc.write_hash(c.evidence_root);
  enc.write_list(c.path, [](const Hash256& h, Encoder& e) { e.write_hash(h); });
  enc.write_u32(c.leaf_count);
}

DecodeResult<BlockCommitments> decode_block_commitments(Decoder& dec) {
  BlockCommitments c;
  c.stake_changes = QMAR_TRY(decode_stake_changes(dec));
  const std::uint8_t flag = QMAR_TRY(dec.read_u8());
  if (flag > 1) return Err{DecodeError::invalid_value("flag")};
  if (flag == 1) c.extensions_root = QMAR_TRY(dec.read_hash());
  c.attestations_root = QMAR_TRY(dec.read_hash());
  c.evidence_root = QMAR_TRY(dec.read_hash());
  // The limit of 32 is enough: leaf_count has 32 bits, and a binary tree of up to 2^32 leaves has
  // at most 32 levels above them.
  c.path = QMAR_TRY(dec.read_list(MAX_COMMITMENT_PATH, [](Decoder& d) { return d.read_hash(); }));
  c.leaf_count = QMAR_TRY(dec.read_u32());
  return c;
}

}  // namespace qmar
