/*
 * Reads blocks through the chain and describes them as JSON, either whole, as a compact filter, or
 * as a list of summaries. The describe functions and collect_range take no lock themselves and
 * rely on the caller holding chain_mutex. The single-block calls hold it for the whole answer,
 * whereas get_block_summaries first copies the range under one lock and then takes the lock again
 * for each block. A read error and an absent block both end in the failure code, with different
 * texts.
 */
#include "node/rpc/block_methods.h"

#include <algorithm>

#include "common/bytes.h"
#include "consensus/block.h"
#include "consensus/filter.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_queries.h"
#include "node/net/node.h"

namespace qmar::rpc {
namespace {

RpcError chain_failure(const chain::ChainError& e) { return RpcError{e.text(), CODE_FAILED}; }
RpcError not_found() { return RpcError{"block not found", CODE_FAILED}; }

// Whether the votes of the next active-chain block cancelled this block's transactions: only
// an active-chain block below the tip has such a next block.
Result<bool, chain::ChainError> transactions_cancelled(const chain::Chain& chain, const Hash256& id,
                                                       const chain::IndexEntry* entry) {
  // The null test comes first because the height is read from the entry. With 101 ids in the
  // active list, the block at height 100 is the tip and gives false, while height 99 is decided by
  // the undo data of block 100.
  if (!entry || !chain::is_on_active_chain(chain, id) || entry->height + 1 >= chain.active.size()) return false;
  return chain::read_undo_cancels_parent(chain, chain.active[entry->height + 1], chain::PendingBlockData{});
}

CallResult describe_block(const chain::Chain& chain, const Hash256& id) {
  // The result has two layers: the outer one fails when the read itself fails, the inner one is
  // empty when there is no such block.
  Result<std::optional<Block>, chain::ChainError> read = chain::read_block(chain, id);
  if (!read) return Err{chain_failure(read.error())};
  if (!*read) return Err{not_found()};
  const Block& block = **read;
  const chain::IndexEntry* entry = chain::get_index_entry(chain, id);
  // The lambda turns the chain's error type into an RpcError, so that QMAR_TRY can return it from
  // this function.
  const bool cancelled = QMAR_TRY([&]() -> Result<bool, RpcError> {
    Result<bool, chain::ChainError> c = transactions_cancelled(chain, id, entry);
    if (!c) return Err{chain_failure(c.error())};
    return *c;
  }());
  const BlockHeader& h = block.header;
  Json j = Json::object();
  j["hash"] = hex_string(id);
  // A block can be read without having an index entry; its height is then null and not a made-up
  // number.
  j["height"] = entry ? Json(entry->height) : Json(nullptr);
  j["in_active_chain"] = chain::is_on_active_chain(chain, id);
  j["version"] = h.version;
  j["previous_block_hash"] = hex_string(h.parent);
  j["merkle_root"] = hex_string(h.merkle_root);
  j["filter_root"] = hex_string(h.filter_root);
  j["stake_root"] = hex_string(h.stake_root);
  j["time"] = h.time;
  j["bits"] = bits_hex(h.bits);
  j["algo"] = h.algo;
  j["nonce"] = h.nonce;
  j["extra"] = hex_string(h.extra);
  Json txids = Json::array();
  for (const Transaction& tx : block.transactions) txids.push_back(hex_string(txid(tx)));
  j["txids"] = std::move(txids);
  j["votes"] = block.votes.size();
  // A choice of 0 is a vote against the parent, so choices 1, 0, 0 give 2 here and 3 under
  // "votes".
  j["votes_rejecting_parent"] =
      std::count_if(block.votes.begin(), block.votes.end(), [](const BlockVote& v) { return v.choice == 0; });
  j["transactions_cancelled"] = cancelled;
  j["hex"] = to_hex(encode_block(block));
  return j;
}

CallResult describe_filter(const chain::Chain& chain, const Hash256& id) {
  Result<std::optional<Block>, chain::ChainError> read = chain::read_block(chain, id);
  if (!read) return Err{chain_failure(read.error())};
  if (!*read) return Err{not_found()};
  const Block& block = **read;
  const chain::IndexEntry* entry = chain::get_index_entry(chain, id);
  // Unlike describe_block, which still shows such a block, this refuses one that the index marks
  // invalid.
  if (entry && entry->invalid) return Err{RpcError{"block is invalid", CODE_FAILED}};
  const chain::IndexEntry* parent = chain::get_index_entry(chain, block.header.parent);
  // The filter is rebuilt from the block on each call, while the two roots in the answer come from
  // the headers of the parent and of the block.
  const BlockFilter filter = build_block_filter(block);
  Json j = Json::object();
  j["block_hash"] = hex_string(id);
  j["height"] = entry ? Json(entry->height) : Json(nullptr);
  j["in_active_chain"] = chain::is_on_active_chain(chain, id);
  j["filter"] = to_hex(filter_to_bytes(filter));
  j["filter_hash"] = hex_string(filter_hash(filter));
  // Without an index entry for the parent, the all-zero hash stands in for its filter root.
  j["parent_filter_root"] = hex_string(parent ? parent->header.filter_root : Hash256{});
  j["filter_root"] = hex_string(block.header.filter_root);
  j["items"] = filter.element_count;
  return j;
}

// Holds copies, not references into the chain, so that the values outlive the lock they were
// collected under.
struct Collected {
  std::uint64_t height;
  Hash256 id;
  BlockHeader header;
};

std::vector<Collected> collect_range(const chain::Chain& chain, std::uint64_t from, std::uint64_t count) {
  std::vector<Collected> out;
  const std::uint64_t tip = chain.tip_height();
  if (from > tip) return out;
  // The last height is inclusive and held to the tip: from 90 with count 20 reaches 109, cut to
  // 100 on a chain whose tip is 100. The comparison with UINT64_MAX - from keeps the sum from
  // wrapping to a small height.
  const std::uint64_t last = std::min(tip, count - 1 > UINT64_MAX - from ? UINT64_MAX : from + count - 1);
  for (std::uint64_t h = from; h <= last; ++h) {
    const Hash256& id = chain.active[h];
    if (const chain::IndexEntry* e = chain::get_index_entry(chain, id)) out.push_back({h, id, e->header});
  }
  return out;
}

}  // namespace

std::string bits_hex(std::uint32_t bits) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string s(8, '0');
  // Fills the string from the right, one hex digit per four bits: 0x1d00ffff writes "f" at index 7
  // first and "1" at index 0 last. Leading zeros are kept because all eight places are written.
  for (int i = 7; i >= 0; --i, bits >>= 4) s[static_cast<std::size_t>(i)] = DIGITS[bits & 0xF];
  return s;
}

CallResult get_block(Node& node, const Hash256& id) {
  MutexLock lock(node.chain_mutex);
  return describe_block(node.chain, id);
}

CallResult get_block_filter(Node& node, const Hash256& id) {
  MutexLock lock(node.chain_mutex);
  return describe_filter(node.chain, id);
}

// The range is fixed once, so the blocks listed come from one state of the chain even if the tip
// moves during the later reads. A single block that cannot be read fails the whole list.
CallResult get_block_summaries(Node& node, std::uint64_t from, std::uint64_t count) {
  std::vector<Collected> range;
  {
    MutexLock lock(node.chain_mutex);
    range = collect_range(node.chain, from, count);
  }
  Json list = Json::array();
  // One short lock per block, so a long range never holds the chain for long.
  for (const Collected& c : range) {
    // Reading by the collected id, not by height, keeps each summary matched to its copied header
    // after a reorganisation. The lock ends with the lambda, so the JSON is built without it.
    Result<std::optional<Block>, chain::ChainError> read = [&] {
      MutexLock lock(node.chain_mutex);
      return chain::read_block(node.chain, c.id);
    }();
    if (!read) return Err{chain_failure(read.error())};
    if (!*read) return Err{not_found()};
    Json s = Json::object();
    s["height"] = c.height;
    s["hash"] = hex_string(c.id);
    s["time"] = c.header.time;
    s["bits"] = bits_hex(c.header.bits);
    s["algo"] = c.header.algo;
    s["tx_count"] = (*read)->transactions.size();
    s["votes"] = (*read)->votes.size();
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace qmar::rpc
