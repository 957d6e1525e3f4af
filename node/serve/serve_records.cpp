/*
 * Cuts a block's transactions and a staking snapshot into pages of limited size, and turns those
 * pages, the votes records and the page counts into bytes and back. A snapshot's head is built
 * first and travels on the first page, followed by the stake, registry and finality items in a
 * fixed order of lists. The final page of a run is flagged as last. Each decoder reads the fields
 * in exactly the order its encoder writes them, so the two must be changed together. At the end
 * stands the arithmetic that picks a snapshot height to prune.
 */
#include "node/serve/serve_records.h"

#include <algorithm>

#include "consensus/delegation_records.h"

#include "common/tags.h"
#include "consensus/chunked_list.h"

namespace qmar::serve {

namespace {

constexpr std::uint64_t BURNED_KEY_SIZE = 48;

// Any non-zero byte reads as true, while the encoders write only 0 or 1. Bytes holding a 7
// therefore decode, but encode again as 1: the value survives the round trip, not the bytes.
bool nonzero_flag(std::uint8_t b) { return b != 0; }

// Encodes the item into a scratch encoder just to measure it, so the size follows the real codec
// if that changes.
template <class T, class F>
std::uint64_t encoded_size(const T& item, F&& write) {
  Encoder e;
  write(item, e);
  return e.size();
}

}  // namespace

// Judges by outputs and extensions alone. What the inputs spend is not looked at, so a transaction
// that only spends a stake gives false. One without inputs is never a staking transaction,
// whatever its outputs are.
bool is_staking_transaction(const Transaction& tx) {
  if (tx.inputs.empty()) return false;
  for (const TxOutput& out : tx.outputs) {
    if (out.kind.is_stake() || out.kind.is_unbonding()) return true;
  }
  for (const TxExtension& ext : tx.extensions) {
    if (ext.ext_type == DELEGATION_EXTENSION || ext.ext_type == NODE_RECORD_EXTENSION) return true;
  }
  return false;
}

std::vector<TxPage> cut_tx_pages(std::vector<BlockTxEntry> entries, const Hash256& ffg_root) {
  // There is one page from the start, so a block without entries still gives a single empty page
  // flagged as last.
  std::vector<TxPage> pages(1);
  pages.back().ffg_root = ffg_root;
  std::uint64_t used = 0;
  for (BlockTxEntry& entry : entries) {
    const std::uint64_t size = block_tx_entry_size(entry);
    const std::uint64_t sum = used + size;
    // An entry larger than the whole budget is still placed, on a page of its own. Without the
    // check on used, such an entry coming first would leave an empty page before it.
    if (sum > PAGE_BYTE_BUDGET && used != 0) {
      pages.emplace_back();
      // The root is repeated on every page, so each page can be used without the others.
      pages.back().ffg_root = ffg_root;
      used = size;
    } else {
      used = sum;
    }
    pages.back().entries.push_back(std::move(entry));
  }
  pages.back().last = true;
  return pages;
}

// Gives nothing if the chunk roots of the top stakes can't be made. The roots and openings that
// source refers to must be set, as they are dereferenced unchecked.
std::optional<SnapshotHeadRecord> build_snapshot_head(const SnapshotSource& source) {
  SnapshotHeadRecord head;
  std::vector<StakeNode> leaves;
  leaves.reserve(source.top.size());
  // The order of the leaves is the order of source.top and decides the chunk roots. The top leaves
  // carry their amounts, while the other stakes go in by hash alone.
  for (const StakeEntry& stake : source.top) leaves.push_back(StakeNode{stake_leaf_hash(stake), stake.amount});
  auto chunks = stake_chunk_roots(leaves);
  if (!chunks) return std::nullopt;
  head.stake_chunks = std::move(*chunks);

  ChunkedListBuilder rest(tags::STAKE_REST_CHUNK_V1());
  for (const StakeEntry& stake : source.other) push_chunked_item(rest, stake_leaf_hash(stake).span());
  head.rest = finish_chunked_roots(std::move(rest));

  head.stake_root = *source.stake_root;
  head.registry = *source.registry_opening;
  head.finality_header = source.finality->header();
  head.finality_lists = *source.finality_lists;
  return head;
}

namespace {

// Appends items to the last page, starting a new one whenever the next item would take the
// page's item bytes past the budget.
class PageCutter {
 public:
  explicit PageCutter(std::vector<SnapshotPage>& pages) : m_pages(pages) {}

  // The caller adds its item at once: the size is already counted, and the reference may dangle
  // after the next call, when the vector can grow and move its pages.
  SnapshotPage& page_for(std::uint64_t size) {
    if (m_used + size > PAGE_BYTE_BUDGET) {
      m_pages.emplace_back();
      m_used = size;
    } else {
      m_used += size;
    }
    return m_pages.back();
  }

 private:
  std::vector<SnapshotPage>& m_pages;
  // Counts item bytes only. The head on the first page is not included, so that page encodes to
  // more than its items.
  std::uint64_t m_used = 0;
};

}  // namespace

std::optional<std::vector<SnapshotPage>> build_snapshot_pages(const SnapshotSource& source) {
  auto head = build_snapshot_head(source);
  if (!head) return std::nullopt;
  std::vector<SnapshotPage> pages(1);
  pages.front().head = std::move(*head);
  // One cutter runs through all the lists, so a page can hold the end of one list and the start of
  // the next. It needs the first page to exist already, since it hands out the last page.
  PageCutter cut(pages);

  for (const StakeEntry& s : source.top) cut.page_for(STAKE_ENTRY_SIZE).top_stakes.push_back(s);
  for (const StakeEntry& s : source.other) cut.page_for(STAKE_ENTRY_SIZE).other_stakes.push_back(s);
  for (const SnapshotHelperNode& n : source.registry->nodes) {
    // The record's size varies and is measured; the 33 bytes that go with it are fixed. The
    // delegations below do the same with 36.
    cut.page_for(33 + encoded_size(n.record, encode_helper_node)).registry.nodes.push_back(n);
  }
  for (const SnapshotDelegation& d : source.registry->delegations) {
    cut.page_for(36 + encoded_size(d.entry, encode_delegation_entry)).registry.delegations.push_back(d);
  }
  for (const SnapshotKeyNumber& t : source.registry->third) cut.page_for(33 + 4).registry.third.push_back(t);

  const SnapshotFinalityLists lists = snapshot_finality_lists(flatten_finality_state(*source.finality));
  for (const ValidatorRecord& v : lists.validators) {
    cut.page_for(encoded_size(v, encode_validator_record)).finality.validators.push_back(v);
  }
  for (const FinalityStake& s : lists.stakes) {
    cut.page_for(encoded_size(s, encode_finality_stake)).finality.stakes.push_back(s);
  }
  for (const UnbondingEntry& u : lists.unbonding) {
    cut.page_for(encoded_size(u, encode_unbonding_entry)).finality.unbonding.push_back(u);
  }
  for (const ProvenKey& p : lists.proven_keys) {
    cut.page_for(encoded_size(p, encode_proven_key)).finality.proven_keys.push_back(p);
  }
  for (const BlsKey48& k : lists.burned_keys) cut.page_for(BURNED_KEY_SIZE).finality.burned_keys.push_back(k);

  // Set only now, since no earlier step knows which page will be the final one.
  pages.back().last = true;
  return pages;
}

// ---- Codecs ----

Bytes encode_votes_record(const VotesRecord& record) {
  Encoder e;
  e.write_list(record.votes, encode_block_vote);
  encode_block_commitments(record.commitments, e);
  e.write_u8(record.cancels_parent ? 1 : 0);
  return std::move(e).take();
}

DecodeResult<VotesRecord> decode_votes_record(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) -> DecodeResult<VotesRecord> {
    VotesRecord r;
    r.votes = QMAR_TRY(d.read_list(MAX_RECORD_VOTES, BLOCK_VOTE_SIZE, [](Decoder& x) { return decode_block_vote(x); }));
    r.commitments = QMAR_TRY(decode_block_commitments(d));
    r.cancels_parent = nonzero_flag(QMAR_TRY(d.read_u8()));
    return r;
  });
}

Bytes encode_tx_page(const TxPage& page) {
  Encoder e;
  e.write_u8(page.last ? 1 : 0);
  e.write_hash(page.ffg_root);
  e.write_list(page.entries, write_block_tx_entry);
  return std::move(e).take();
}

DecodeResult<TxPage> decode_tx_page(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) -> DecodeResult<TxPage> {
    TxPage page;
    page.last = nonzero_flag(QMAR_TRY(d.read_u8()));
    page.ffg_root = QMAR_TRY(d.read_hash());
    page.entries = QMAR_TRY(
        d.read_list(MAX_PAGE_TX_ENTRIES, SMALLEST_BLOCK_TX_ENTRY_ENCODING, [](Decoder& x) { return read_block_tx_entry(x); }));
    return page;
  });
}

Bytes encode_snapshot_page(const SnapshotPage& page) {
  Encoder e;
  e.write_u8(page.last ? 1 : 0);
  e.write_list(page.top_stakes, encode_stake_entry);
  e.write_list(page.other_stakes, encode_stake_entry);
  write_registry_lists(page.registry, e);
  write_ffg_state_lists(page.finality, e);
  // The head is optional, so a flag byte tells the decoder whether one follows.
  e.write_u8(page.head ? 1 : 0);
  if (page.head) write_snapshot_head(*page.head, e);
  return std::move(e).take();
}

DecodeResult<SnapshotPage> decode_snapshot_page(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) -> DecodeResult<SnapshotPage> {
    SnapshotPage page;
    auto stake = [](Decoder& x) { return decode_stake_entry(x); };
    page.last = nonzero_flag(QMAR_TRY(d.read_u8()));
    page.top_stakes = QMAR_TRY(d.read_list(MAX_PAGE_STAKES, STAKE_ENTRY_SIZE, stake));
    page.other_stakes = QMAR_TRY(d.read_list(MAX_PAGE_STAKES, STAKE_ENTRY_SIZE, stake));
    page.registry = QMAR_TRY(read_registry_lists(d));
    page.finality = QMAR_TRY(read_ffg_state_lists(d));
    const std::uint8_t flag = QMAR_TRY(d.read_u8());
    // Stricter than the other flags: a byte above 1 is refused, not taken as true.
    if (flag > 1) return Err{DecodeError::invalid_value("index flag")};
    if (flag == 1) page.head = QMAR_TRY(read_snapshot_head(d));
    return page;
  });
}

Bytes encode_page_counts(const PageCounts& counts) {
  Encoder e;
  e.write_u32(counts.tx_pages);
  e.write_u32(counts.snapshot_pages);
  return std::move(e).take();
}

DecodeResult<PageCounts> decode_page_counts(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) -> DecodeResult<PageCounts> {
    PageCounts c;
    c.tx_pages = QMAR_TRY(d.read_u32());
    c.snapshot_pages = QMAR_TRY(d.read_u32());
    return c;
  });
}

// With an unlock delay of 100 and an interval of 10, keep_back is 100 - 20 - 1 = 79. Height 205
// gives 126, rounded down to 120, and the target is one interval lower, 110. Heights 199 to 208
// all give 110, so a caller may be told the same height repeatedly.
std::optional<std::uint64_t> snapshot_prune_height(std::uint64_t height, const NetworkParams& params) {
  // Stops at zero, so a short delay or a low height can't wrap around to a huge number.
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  const std::uint64_t interval = params.stake_snapshot_interval;
  // Also keeps the division below from dividing by zero.
  if (interval == 0) return std::nullopt;
  const std::uint64_t keep_back = sub(sub(params.unlock_delay_blocks, 2 * interval), 1);
  const std::uint64_t base = sub(height, keep_back) / interval * interval;
  // The target is therefore at least one interval: height 0 is never named, and the subtraction
  // below can't wrap.
  if (base < 2 * interval) return std::nullopt;
  const std::uint64_t target = base - interval;
  if (params.assumed_checkpoint) {
    const std::uint64_t c = params.assumed_checkpoint->height;
    // The snapshots at the assumed checkpoint and one interval before it are kept. If the
    // checkpoint is no higher than one interval, the second value is 0, which no target equals.
    if (target == c || target == sub(c, interval)) return std::nullopt;
  }
  return target;
}

}  // namespace qmar::serve
