/*
 * Answers a peer's requests for blocks, headers, filters, records, snapshots, mempool contents and
 * staking figures, with the work metered against that peer's limits. serve_request picks a handler
 * by message kind. A typical handler charges a flat request cost, copies what it needs under the
 * chain or mempool lock, lets the lock go, charges for the answer's size and then sends. A request
 * that can't be paid for or answered mostly gets silence and an ok status, so the handlers here
 * pass on only the errors of sending. Block reads go through a shared store reader outside the
 * chain lock, and staking figures are cached per tip.
 */
#include "node/net/serve_requests.h"

#include <utility>

#include "common/arith.h"
#include "consensus/filter.h"
#include "node/chain/chain_queries.h"
#include "node/chain/serve_records.h"
#include "node/chain/tip_checks.h"
#include "node/net/relay_requests.h"
#include "wire/frame.h"

namespace qmar {

namespace {

Status<FrameError> send(const ServeContext& ctx, Message message) {
  return send_message(ctx.peer, message, ctx.node.magic());
}

// Records are built first, sized as they go on the wire, and sent only when their size is
// paid for.
Status<FrameError> send_if_paid(const ServeContext& ctx, Message message) {
  // A refused charge drops the answer but returns ok, so running out of budget does not end the
  // session.
  if (!ctx.limits.charge_window(ctx.now, measure_message(message))) return {};
  return send(ctx, std::move(message));
}

// Called before a handler takes a lock or reads anything, so a peer whose window is spent costs
// next to nothing. The snapshot and staking handlers pass the heavy cost instead of the default.
bool charge_request(const ServeContext& ctx, std::uint64_t cost = SERVE_REQUEST_COST) {
  return ctx.limits.charge_window(ctx.now, cost);
}

// A filter's encoded length: its element count, the data's length and the data.
std::uint64_t filter_encoded_size(const BlockFilter& filter) { return 8 + filter.data.size(); }

// A reader of the store for a block on the active chain, or none: the chain lock covers only
// the membership test, and the read itself, up to a megabyte, goes through the reader.
std::shared_ptr<chain::BlockReader> active_block_reader(Node& node, const Hash256& id) {
  // The shared pointer keeps the reader alive once the lock is released. The chain may move on in
  // the meantime, so a block that was active at this test may still be served just after it has
  // left the active chain.
  MutexLock lock(node.chain_mutex);
  if (!chain::is_on_active_chain(node.chain, id)) return nullptr;
  return node.chain.store->store_share();
}

}  // namespace

// Gives the stored bytes undecoded, and only for a block on the active chain. A block that is off
// the chain, absent or unreadable leaves the result as it was made, without a charge.
PeerStoredBlock read_stored_block_for_peer(Node& node, const Hash256& id, PeerLimits& limits, std::uint64_t now) {
  PeerStoredBlock out;
  const std::shared_ptr<chain::BlockReader> reader = active_block_reader(node, id);
  if (!reader) return out;
  Result<std::optional<Bytes>, chain::StoreError> read = reader->read_block_bytes(id.bytes);
  if (!read.ok() || !read.value()) return out;
  out.bytes = *std::move(read).value();
  // The size is known only after the read, so the read itself is not held back by this charge.
  // That is why the handlers test serve_window_has_room before each block they ask for.
  if (!limits.charge_window(now, out.bytes.size())) {
    out.kind = PeerBlockRead::Kind::OverBudget;
    out.bytes = {};
    return out;
  }
  out.kind = PeerBlockRead::Kind::Found;
  return out;
}

// Works like read_stored_block_for_peer, but builds the finished Block frame inside the store's
// callback, while the stored bytes are at hand.
PeerBlockFrame frame_stored_block_for_peer(Node& node, const Hash256& id, PeerLimits& limits, std::uint64_t now) {
  PeerBlockFrame out;
  const std::shared_ptr<chain::BlockReader> reader = active_block_reader(node, id);
  if (!reader) return out;
  // Framed from the store's own bytes: the frame is the one copy made of them, and the
  // checksum reads them as the copy does, where reading a copy out first made and filled a
  // second megabyte for every block served.
  const std::uint32_t magic = node.magic();
  Result<bool, chain::StoreError> used = reader->use_block_bytes(id.bytes, [&](ByteSpan stored) {
    // The charge precedes the check of the record, so a record that then fails the check has been
    // paid for all the same.
    if (!limits.charge_window(now, stored.size())) {
      out.kind = PeerBlockRead::Kind::OverBudget;
      return;
    }
    if (!stored_block_fits_message(stored, id)) return;
    out.frame = build_frame(magic, type_code(MessageKind::Block), stored);
    out.kind = PeerBlockRead::Kind::Found;
  });
  // A store error replaces the whole result, so a frame the callback had already built is not
  // sent.
  if (!used.ok()) return PeerBlockFrame{};
  return out;
}

// For answers made from parts of a block, which need it decoded. A record that does not decode
// counts as unavailable, though its bytes stay charged.
PeerBlockRead read_block_for_peer(Node& node, const Hash256& id, PeerLimits& limits, std::uint64_t now) {
  PeerBlockRead out;
  PeerStoredBlock stored = read_stored_block_for_peer(node, id, limits, now);
  out.kind = stored.kind;
  if (stored.kind != PeerBlockRead::Kind::Found) return out;
  DecodeResult<Block> block = decode_exact(stored.bytes, [](Decoder& d) { return decode_block(d); });
  if (!block.ok()) {
    out.kind = PeerBlockRead::Kind::Unavailable;
    return out;
  }
  out.block = std::move(block).value();
  return out;
}

// Recomputes the block id from the header and proof at the front of the record, so bytes filed
// under another block's id are turned away.
bool stored_block_fits_message(ByteSpan stored, const Hash256& id) {
  if (stored.size() > payload_maximum(MessageKind::Block)) return false;
  Decoder d(stored);
  DecodeResult<BlockHeader> header = decode_header(d);
  if (!header.ok()) return false;
  DecodeResult<PowProof> proof = decode_pow_proof(d);
  return proof.ok() && block_id_from_parts(header.value(), pow_proof_digest(proof.value())) == id;
}

// The chain lock is held to the end, so the tip can't change between reading the figures and
// storing them under that tip. Lock order is chain_mutex, then staking_info_mutex; taking them the
// other way round elsewhere could deadlock.
Result<StakingInfoRecord, chain::ChainError> cached_staking_info(Node& node) {
  MutexLock chain_lock(node.chain_mutex);
  chain::Chain& chain = node.chain;
  const Hash256 tip = chain.tip_id();
  {
    MutexLock lock(node.staking_info_mutex);
    // The tip is the cache's key: a tip change makes the record miss here, and nothing has to
    // clear it. A copy is returned, as the record may be replaced once the lock is gone.
    if (node.staking_info && node.staking_info->tip == tip) return *node.staking_info;
  }
  // Fund totals that could not be recounted after the last tip change are an older tip's;
  // a peer takes the record as the tip's, so none goes out until a later change recounts.
  if (chain.fund_totals_stale)
    return Err{chain::ChainError::store("the fund totals could not be recounted after a tip change")};
  // A failure in either calculation leaves the function before the cache is written, so a
  // half-filled record is never kept.
  const chain::StakingInfo figures = QMAR_TRY(chain::staking_info(chain));
  const bool active = QMAR_TRY(chain::voting_active_at(chain, tip));
  StakingInfoRecord record;
  record.tip = tip;
  record.height = chain.tip_height();
  record.chain_figure_a = chain.fund_totals.dev_fund;
  record.chain_figure_b = chain.fund_totals.liquidity_pool;
  record.yearly_staking_rate = figures.apr_basis_points;
  record.voting_stake = figures.voting_stake;
  record.voting_active = active;
  record.totals = StakingTotals{chain.totals.minted, chain.fund_totals.staked};
  {
    MutexLock lock(node.staking_info_mutex);
    node.staking_info = record;
  }
  return record;
}

// Turns ids into headers in the order given, skipping ids that have no index entry. The caller
// holds the chain lock, since the entries are read in place.
std::vector<HeaderWithProofDigest> headers_for_ids(const chain::Chain& chain, const std::vector<Hash256>& ids,
                                                   bool bare) {
  std::vector<HeaderWithProofDigest> out;
  out.reserve(ids.size());
  for (const chain::IndexEntry* entry : chain::index_entries_of(chain, ids)) {
    if (entry == nullptr) continue;
    // Stops instead of skipping, so later headers don't follow a gap: with formats 4, 4, 5, 4 a
    // bare answer holds the first two only.
    if (bare && header_format(entry->header.version) > 4) break;
    out.push_back(HeaderWithProofDigest{entry->header, bare ? Hash256{} : entry->proof_digest});
  }
  return out;
}

Status<FrameError> serve_get_block_ids(const ServeContext& ctx, const msg::GetBlockIds& m) {
  if (!charge_request(ctx)) return {};
  std::vector<Hash256> ids;
  {
    MutexLock lock(ctx.node.chain_mutex);
    ids = chain::locate_after(ctx.node.chain, m.locator, BLOCK_IDS_ANSWER_MAX);
  }
  if (ids.empty()) return {};
  // Each id is 32 bytes, so 100 ids cost 3,200 on top of the request cost.
  if (!ctx.limits.charge_window(ctx.now, 32 * ids.size())) return {};
  return send(ctx, Message(msg::BlockIds{std::move(ids)}));
}

// There is no flat request cost here: the peer pays the stored size of each block. An id listed
// twice is read, charged and sent twice.
Status<FrameError> serve_get_blocks(const ServeContext& ctx, const msg::GetBlocks& m) {
  for (const Hash256& id : m.ids) {
    if (!ctx.limits.serve_window_has_room(ctx.now)) return {};
    // The store keeps a block in its wire form (encode_block), which is the Block message's
    // payload: it is framed as it stands, where decoding it and encoding it again would cost
    // more than the rest of serving it. The record must begin with the header and proof of
    // the block asked for; past them nothing is checked, and the store's read checksums are
    // the only guard against a body written wrong (walking the transactions and the lists
    // after them by length alone would take a second reader of the whole block format).
    PeerBlockFrame read = frame_stored_block_for_peer(ctx.node, id, ctx.limits, ctx.now);
    if (read.kind == PeerBlockRead::Kind::OverBudget) return {};
    // A block that can't be served is passed over without notice and the later ids are still
    // tried, whereas a spent budget ends the whole request.
    if (read.kind == PeerBlockRead::Kind::Unavailable) continue;
    QMAR_CHECK(send_frame(ctx.peer, std::move(read.frame)));
  }
  return {};
}

Status<FrameError> serve_get_proven_headers(const ServeContext& ctx, const std::vector<Hash256>& locator,
                                            std::optional<std::uint32_t> numbered) {
  if (!charge_request(ctx)) return {};
  // Starts as an error only to have a value before the locked scope assigns the real result; the
  // record and page handlers below do the same.
  Result<std::vector<HeaderWithProof>, chain::ChainError> headers = Err{chain::ChainError::store("")};
  std::uint64_t size = 0;  // the answer's headers encoded, as the budget counted them
  {
    MutexLock lock(ctx.node.chain_mutex);
    headers = chain::headers_after_locator(ctx.node.chain, locator, HEADERS_ANSWER_MAX, PROVEN_HEADERS_BYTE_BUDGET,
                                           &size);
  }
  if (!headers.ok()) return {};
  if (!ctx.limits.charge_window(ctx.now, size)) return {};
  // A numbered request gets its own message kind, which repeats the number so the peer can match
  // the answer to its request.
  if (numbered) return send(ctx, Message(msg::ProvenHeadersNumbered{*numbered, std::move(headers).value()}));
  return send(ctx, Message(msg::ProvenHeaders{std::move(headers).value()}));
}

Status<FrameError> serve_get_headers(const ServeContext& ctx, const msg::GetHeaders& m) {
  if (!charge_request(ctx)) return {};
  const bool bare = ctx.peer.protocol < HEADER_DIGEST_PROTOCOL;
  std::vector<HeaderWithProofDigest> headers;
  {
    MutexLock lock(ctx.node.chain_mutex);
    headers = headers_for_ids(ctx.node.chain, chain::locate_after(ctx.node.chain, m.locator, HEADERS_ANSWER_MAX),
                              bare);
  }
  const std::uint64_t each = bare ? BARE_HEADER_COST : DIGEST_HEADER_COST;
  if (!ctx.limits.charge_window(ctx.now, each * headers.size())) return {};
  // Unlike serve_get_block_ids, an empty list is sent too, with the request's number, so the peer
  // learns that nothing follows its locator.
  return send(ctx, Message(msg::Headers{m.request, std::move(headers)}));
}

Status<FrameError> serve_get_block_finality(const ServeContext& ctx, const msg::GetBlockFinality& m) {
  if (!charge_request(ctx)) return {};
  if (!ctx.limits.serve_window_has_room(ctx.now)) return {};
  // The whole block is charged as it is read, and the answer again as it is sent: a block of
  // 1,000,000 bytes with an answer of 2,000 costs 1,002,000 besides the request cost.
  PeerBlockRead read = read_block_for_peer(ctx.node, m.block_id, ctx.limits, ctx.now);
  if (read.kind != PeerBlockRead::Kind::Found) return {};
  return send_if_paid(ctx, Message(msg::BlockFinality{m.block_id, std::move(read.block->attestations),
                                                      std::move(read.block->evidence)}));
}

Status<FrameError> serve_get_filters(const ServeContext& ctx, const msg::GetFilters& m) {
  if (!charge_request(ctx)) return {};
  const std::uint64_t count = std::min(m.count, FILTERS_ANSWER_MAX);
  msg::Filters answer;
  answer.start_height = m.start_height;
  std::uint64_t length = 0;
  {
    MutexLock lock(ctx.node.chain_mutex);
    length = ctx.node.chain.active.size();
  }
  if (count == 0 || m.start_height > length - 1) return send(ctx, Message(std::move(answer)));
  // With 100 active blocks, a start of 95 and a count of 10, this is min(99, 104) = 99, so five
  // heights are walked. The saturating sum keeps a huge start height from wrapping, and count is
  // at least 1 here.
  const std::uint64_t last = std::min(length - 1, saturating_add(m.start_height, count - 1));
  std::uint64_t total = 0;
  for (std::uint64_t h = m.start_height; h <= last; ++h) {
    if (!ctx.limits.serve_window_has_room(ctx.now)) break;
    Hash256 id;
    {
      MutexLock lock(ctx.node.chain_mutex);
      // The lock is let go between heights, so a reorganisation may have shortened the chain since
      // its length was read; indexing without this test could run past the end.
      if (h >= ctx.node.chain.active.size()) break;
      id = ctx.node.chain.active[h];
    }
    PeerBlockRead read = read_block_for_peer(ctx.node, id, ctx.limits, ctx.now);
    // Ends the answer instead of skipping the height, so entry i always belongs to height
    // start_height + i.
    if (read.kind != PeerBlockRead::Kind::Found) break;
    FilterEntry entry{id, build_block_filter(*read.block)};
    total = saturating_add(total, filter_encoded_size(entry.filter));
    answer.entries.push_back(std::move(entry));
    // Tested after the entry is added: the filter that crosses the limit still goes out, and one
    // large filter can't leave the answer empty.
    if (total > FILTERS_ANSWER_BYTES) break;
  }
  // Whatever was gathered before a break is sent. The blocks read have been paid for, and the
  // filters add no charge of their own.
  return send(ctx, Message(std::move(answer)));
}

Status<FrameError> serve_get_block_votes_record(const ServeContext& ctx, const msg::GetBlockVotesRecord& m) {
  if (!charge_request(ctx)) return {};
  Result<std::optional<serve::VotesRecord>, chain::ChainError> record = Err{chain::ChainError::store("")};
  {
    MutexLock lock(ctx.node.chain_mutex);
    record = chain::read_block_votes_record(ctx.node.chain, m.block_id);
  }
  // A failed read and an unknown block look the same to the peer: no answer.
  if (!record.ok() || !record.value()) return {};
  serve::VotesRecord r = *std::move(record).value();
  return send_if_paid(ctx, Message(msg::BlockVotesRecord{m.block_id, std::move(r.votes), r.commitments,
                                                         r.cancels_parent}));
}

Status<FrameError> serve_get_block_tx_page(const ServeContext& ctx, const msg::GetBlockTxPage& m) {
  if (!charge_request(ctx)) return {};
  Result<std::optional<serve::TxPage>, chain::ChainError> page = Err{chain::ChainError::store("")};
  {
    MutexLock lock(ctx.node.chain_mutex);
    page = chain::read_block_tx_page(ctx.node.chain, m.block_id, m.page);
  }
  if (!page.ok() || !page.value()) return {};
  serve::TxPage p = *std::move(page).value();
  return send_if_paid(ctx, Message(msg::BlockTxPage{m.block_id, m.page, p.last, p.ffg_root, std::move(p.entries)}));
}

namespace {

// Takes the page by value so that its lists can be moved out. The page's head is not carried over;
// serve_get_snapshot_head sends that.
SnapshotPageBody page_body(const Hash256& id, std::uint32_t number, serve::SnapshotPage page) {
  SnapshotPageBody body;
  body.block_id = id;
  body.page = number;
  body.last = page.last;
  body.stakes = std::move(page.top_stakes);
  body.more_stakes = std::move(page.other_stakes);
  body.registry = std::move(page.registry);
  body.finality = std::move(page.finality);
  return body;
}

}  // namespace

Status<FrameError> serve_get_snapshot_page(const ServeContext& ctx, const msg::GetSnapshotPage& m) {
  // The heavy cost is taken before the page is built under the chain lock, and is spent even when
  // no page comes of it.
  if (!charge_request(ctx, SERVE_HEAVY_REQUEST_COST)) return {};
  Result<std::optional<serve::SnapshotPage>, chain::ChainError> page = Err{chain::ChainError::store("")};
  {
    MutexLock lock(ctx.node.chain_mutex);
    page = chain::state_snapshot_page(ctx.node.chain, m.block_id, m.page);
  }
  if (!page.ok() || !page.value()) return {};
  return send_if_paid(ctx, Message(msg::SnapshotPage{page_body(m.block_id, m.page, *std::move(page).value())}));
}

Status<FrameError> serve_get_snapshot_head(const ServeContext& ctx, const msg::GetSnapshotHead& m) {
  if (!charge_request(ctx, SERVE_HEAVY_REQUEST_COST)) return {};
  Result<std::optional<serve::SnapshotPage>, chain::ChainError> page = Err{chain::ChainError::store("")};
  {
    MutexLock lock(ctx.node.chain_mutex);
    page = chain::state_snapshot_first_page(ctx.node.chain, m.block_id);
  }
  if (!page.ok() || !page.value() || !page.value()->head) return {};
  Message answer(msg::SnapshotHead{m.block_id, std::move(page.value()->head)});
  // A head too large for one message goes out without it rather than not at all.
  if (measure_message(answer) > payload_maximum(MessageKind::SnapshotHead))
    answer = Message(msg::SnapshotHead{m.block_id, std::nullopt});
  // The charge comes after the size test, so it is for the message that really goes out, with or
  // without the head.
  return send_if_paid(ctx, std::move(answer));
}

Status<FrameError> serve_get_mempool(const ServeContext& ctx) {
  if (!charge_request(ctx)) return {};
  std::vector<Hash256> ids;
  {
    MutexLock lock(ctx.node.mempool_mutex);
    // Every pooled transaction is paid for, though at most 5,000 ids go out.
    if (!ctx.limits.charge_window(ctx.now, saturating_mul(32, ctx.node.mempool.size()))) return {};
    // Ranked under the same lock as the charge, so the pool paid for is the pool ranked: 20,000
    // transactions cost 640,000, while 5,000 ids take 160,000 bytes.
    ids = ctx.node.mempool.best_txids_by_fee_rate(MEMPOOL_IDS_ANSWER_MAX);
  }
  return send(ctx, Message(msg::MempoolIds{std::move(ids)}));
}

Status<FrameError> serve_get_transactions(const ServeContext& ctx, const msg::GetTransactions& m) {
  if (!charge_request(ctx)) return {};
  for (const Hash256& id : m.txids) {
    if (!ctx.limits.serve_window_has_room(ctx.now)) return {};
    std::optional<Transaction> tx;
    {
      MutexLock lock(ctx.node.mempool_mutex);
      // Copied out under a lock taken anew for each id, so sending to a slow peer doesn't hold up
      // the mempool. An id not in the pool is skipped; the chain is not searched for it.
      tx = ctx.node.mempool.transaction(id);
    }
    if (!tx) continue;
    if (!ctx.limits.charge_window(ctx.now, tx_size(*tx))) return {};
    QMAR_CHECK(send(ctx, Message(msg::Transaction{std::move(*tx)})));
  }
  return {};
}

Status<FrameError> serve_get_staking_info(const ServeContext& ctx) {
  if (!charge_request(ctx, SERVE_HEAVY_REQUEST_COST)) return {};
  Result<StakingInfoRecord, chain::ChainError> record = cached_staking_info(ctx.node);
  if (!record.ok()) return {};
  // No charge by size follows: the heavy request cost covers the answer, whether it came from the
  // cache or was worked out anew.
  return send(ctx, Message(msg::StakingInfo{std::move(record).value()}));
}

Status<FrameError> serve_request(const ServeContext& ctx, const Message& message) {
  // Each case dereferences get_if without a test, relying on the kind to name the type the message
  // holds; a new case must pair the two correctly.
  switch (message.kind()) {
    case MessageKind::GetBlockIds:
      return serve_get_block_ids(ctx, *message.get_if<msg::GetBlockIds>());
    case MessageKind::GetBlocks:
      return serve_get_blocks(ctx, *message.get_if<msg::GetBlocks>());
    case MessageKind::GetProvenHeaders:
      return serve_get_proven_headers(ctx, message.get_if<msg::GetProvenHeaders>()->locator, std::nullopt);
    case MessageKind::GetProvenHeadersNumbered: {
      const auto* m = message.get_if<msg::GetProvenHeadersNumbered>();
      return serve_get_proven_headers(ctx, m->locator, m->request);
    }
    case MessageKind::GetHeaders:
      return serve_get_headers(ctx, *message.get_if<msg::GetHeaders>());
    case MessageKind::GetBlockFinality:
      return serve_get_block_finality(ctx, *message.get_if<msg::GetBlockFinality>());
    case MessageKind::GetFilters:
      return serve_get_filters(ctx, *message.get_if<msg::GetFilters>());
    case MessageKind::GetBlockVotesRecord:
      return serve_get_block_votes_record(ctx, *message.get_if<msg::GetBlockVotesRecord>());
    case MessageKind::GetBlockTxPage:
      return serve_get_block_tx_page(ctx, *message.get_if<msg::GetBlockTxPage>());
    case MessageKind::GetSnapshotPage:
      return serve_get_snapshot_page(ctx, *message.get_if<msg::GetSnapshotPage>());
    case MessageKind::GetSnapshotHead:
      return serve_get_snapshot_head(ctx, *message.get_if<msg::GetSnapshotHead>());
    case MessageKind::GetMempool:
      return serve_get_mempool(ctx);
    case MessageKind::GetTransactions:
      return serve_get_transactions(ctx, *message.get_if<msg::GetTransactions>());
    case MessageKind::GetStakingInfo:
      return serve_get_staking_info(ctx);
    case MessageKind::GetRelayStatus:
    case MessageKind::RelayPost:
    case MessageKind::RelayFetch:
    case MessageKind::RelayRemove:
      return serve_relay_request(ctx.node, ctx.peer, ctx.limits, message, ctx.session_value);
    default:
      // Kinds that are not requests served here are ignored with ok, leaving the session open.
      return {};
  }
}

}  // namespace qmar
