// Answers to a peer's requests: block ids, blocks, headers with and without proofs, block
// finality data, filters, vote records, transaction and snapshot pages, mempool ids and
// transactions, staking figures and the chat relay's four requests.
//
// Every answer is paid for from the serving window of the peer's key (256 MiB per 60 s,
// shared by every session of that key): a request charge before any node lock is taken,
// then the reply's size once it is built, or item by item for long series. A request that
// does not fit is simply not answered; nothing goes back to the peer and the session goes
// on. Only a failed send is an error, and it ends the session.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "node/chain/chain_error.h"
#include "node/net/frame_io.h"
#include "node/net/limits.h"
#include "node/net/node.h"
#include "node/net/peer.h"
#include "wire/message.h"

namespace qmar {

inline constexpr std::uint64_t SERVE_REQUEST_COST = 1'024;
// Snapshot pages and heads and the staking figures cost more to build.
inline constexpr std::uint64_t SERVE_HEAVY_REQUEST_COST = 5'120;
inline constexpr std::size_t BLOCK_IDS_ANSWER_MAX = 500;
inline constexpr std::size_t HEADERS_ANSWER_MAX = 2'000;
inline constexpr std::uint64_t PROVEN_HEADERS_BYTE_BUDGET = 3'999'992;
inline constexpr std::uint32_t FILTERS_ANSWER_MAX = 500;
// A filters answer stops after the entry that takes its filter bytes past this.
inline constexpr std::uint64_t FILTERS_ANSWER_BYTES = 524'287;
inline constexpr std::size_t MEMPOOL_IDS_ANSWER_MAX = 5'000;
// The bytes a bare header costs in a Headers answer, and one with its proof digest.
inline constexpr std::uint64_t BARE_HEADER_COST = 217;
inline constexpr std::uint64_t DIGEST_HEADER_COST = 249;

// What a peer's block read gave.
struct PeerBlockRead {
  enum class Kind : std::uint8_t {
    Found,        // `block` holds it; its stored size is charged
    Unavailable,  // off the active chain, missing, unreadable or undecodable
    OverBudget,   // its stored size took the window past the budget (and stays charged)
  };
  Kind kind = Kind::Unavailable;
  std::optional<Block> block;
};

// A block of the active chain read for a peer, its stored size charged to the peer's
// serving window. Takes the chain lock and the limits lock itself, one after the other.
PeerBlockRead read_block_for_peer(Node& node, const Hash256& id, PeerLimits& limits, std::uint64_t now)
    EXCLUDES(node.chain_mutex);

// The same read left as the store's bytes (Found: `bytes` holds them, not yet decoded).
struct PeerStoredBlock {
  PeerBlockRead::Kind kind = PeerBlockRead::Kind::Unavailable;
  Bytes bytes;
};
PeerStoredBlock read_stored_block_for_peer(Node& node, const Hash256& id, PeerLimits& limits, std::uint64_t now)
    EXCLUDES(node.chain_mutex);

// A block of the active chain framed for a peer as the Block message a GetBlocks answer
// sends: the store's bytes, read where the store holds them, checked as
// stored_block_fits_message says and framed as they stand. Found: `frame` holds the frame.
// Their stored size is charged as read_stored_block_for_peer charges it (OverBudget past the
// budget, nothing framed); a record that doesn't fit the message is Unavailable, its size
// still charged.
struct PeerBlockFrame {
  PeerBlockRead::Kind kind = PeerBlockRead::Kind::Unavailable;
  Bytes frame;
};
PeerBlockFrame frame_stored_block_for_peer(Node& node, const Hash256& id, PeerLimits& limits, std::uint64_t now)
    EXCLUDES(node.chain_mutex);

// Whether stored block bytes may go to a peer as a Block message's payload: no longer than
// that message's maximum, and beginning with a header and proof whose block id is `id`.
// The rest (transactions and the lists after them) is not looked at: a body stored cut,
// padded or otherwise written wrong goes out as it stands, and the store's read checksums
// are the only guard against such bytes.
bool stored_block_fits_message(ByteSpan stored, const Hash256& id);

// The staking figures of the current tip, computed once per tip and kept in the node. While
// the chain's fund totals are stale (not recounted after a tip change) there are none.
Result<StakingInfoRecord, chain::ChainError> cached_staking_info(Node& node)
    EXCLUDES(node.chain_mutex, node.staking_info_mutex);

// Headers of the indexed ids, in order (unknown ids skipped). `bare`: for a peer below
// protocol 30, which gets no header of format 5 or above: the list stops before the first.
std::vector<HeaderWithProofDigest> headers_for_ids(const chain::Chain& chain, const std::vector<Hash256>& ids,
                                                   bool bare);

// What a handler needs of the session.
struct ServeContext {
  Node& node;
  Peer& peer;
  PeerLimits& limits;
  std::uint64_t now = 0;
  Hash256 session_value;  // the connection's handshake hash, for the relay
};

// Answers one request (the relay's four included; addresses are not requests here); other
// kinds are ignored.
Status<FrameError> serve_request(const ServeContext& ctx, const Message& message);

// One handler per request, for the dispatch and the tests.
Status<FrameError> serve_get_block_ids(const ServeContext& ctx, const msg::GetBlockIds& m);
Status<FrameError> serve_get_blocks(const ServeContext& ctx, const msg::GetBlocks& m);
Status<FrameError> serve_get_proven_headers(const ServeContext& ctx, const std::vector<Hash256>& locator,
                                            std::optional<std::uint32_t> numbered);
Status<FrameError> serve_get_headers(const ServeContext& ctx, const msg::GetHeaders& m);
Status<FrameError> serve_get_block_finality(const ServeContext& ctx, const msg::GetBlockFinality& m);
Status<FrameError> serve_get_filters(const ServeContext& ctx, const msg::GetFilters& m);
Status<FrameError> serve_get_block_votes_record(const ServeContext& ctx, const msg::GetBlockVotesRecord& m);
Status<FrameError> serve_get_block_tx_page(const ServeContext& ctx, const msg::GetBlockTxPage& m);
Status<FrameError> serve_get_snapshot_page(const ServeContext& ctx, const msg::GetSnapshotPage& m);
Status<FrameError> serve_get_snapshot_head(const ServeContext& ctx, const msg::GetSnapshotHead& m);
Status<FrameError> serve_get_mempool(const ServeContext& ctx);
Status<FrameError> serve_get_transactions(const ServeContext& ctx, const msg::GetTransactions& m);
Status<FrameError> serve_get_staking_info(const ServeContext& ctx);

}  // namespace qmar
