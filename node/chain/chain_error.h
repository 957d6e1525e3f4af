// ChainError: the one error of the chain state and its store. Callers choose what to do by
// its kind (ask a peer for a missing parent on Orphan, hold nothing against a sender for
// InvalidParent or KnownInvalid, pick a penalty by the block error inside Invalid), so the
// kinds stay distinct. Each has one fixed text; Store and Corrupt own theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "consensus/errors.h"
#include "node/chain/store.h"

namespace qmar::chain {

class ChainError {
 public:
  enum class Kind : std::uint8_t {
    Store,
    Orphan,
    InvalidParent,
    KnownInvalid,
    Invalid,
    WrongChain,
    OutdatedData,
    Corrupt,
    Refused,
  };

  ChainError() = default;
  // A store failure is a chain error as it stands, so store calls can be tried directly.
  ChainError(const StoreError& e) : m_kind(Kind::Store), m_text(e.message) {}  // NOLINT: implicit

  static ChainError store(std::string message);
  static ChainError orphan() { return ChainError(Kind::Orphan); }
  static ChainError invalid_parent() { return ChainError(Kind::InvalidParent); }
  static ChainError known_invalid() { return ChainError(Kind::KnownInvalid); }
  static ChainError invalid(BlockError block);
  static ChainError wrong_chain() { return ChainError(Kind::WrongChain); }
  static ChainError outdated_data() { return ChainError(Kind::OutdatedData); }
  static ChainError corrupt(std::string sentence);
  // `sentence` is one of the refusing operation's fixed sentences.
  static ChainError refused(const char* sentence);

  Kind kind() const { return m_kind; }
  bool is(Kind k) const { return m_kind == k; }
  // The owned text of Store and Corrupt, the sentence of Refused; empty for the others.
  const std::string& message() const { return m_text; }
  // The wrapped block error of Invalid; nullptr for every other kind.
  const BlockError* block_error() const { return m_kind == Kind::Invalid ? &m_block : nullptr; }

  // The one-line text ("storage error: {}", "invalid block: {}", ...).
  std::string text() const;
  // The kind's name, with the payload's debug form in parentheses where there is one.
  std::string debug() const;
  // The chain of causes below this error, nearest first: for Invalid the block error's
  // text, then its transaction error's and that one's delegation error's when they wrap
  // one; nothing for the other kinds.
  std::vector<std::string> causes() const;

  friend bool operator==(const ChainError&, const ChainError&) = default;

 private:
  explicit ChainError(Kind k) : m_kind(k) {}

  Kind m_kind = Kind::Store;
  std::string m_text;  // Store, Corrupt, Refused
  BlockError m_block;  // Invalid
};

// Corrupt "block index has a gap".
ChainError corrupt_index_gap();

// Corrupt carrying the decoder's text ("trailing bytes after value", "invalid value: a
// back-pointer flag", ...): how every stored record that does not decode is reported.
ChainError corrupt_from_decode_error(const DecodeError& error);

// Corrupt "could not set the old chain aside: {}" with the system's error text.
ChainError move_aside_error(std::string_view system_error);

// Corrupt "the old chain: {}" with one of the rebuild's sentences (old_chain_text below).
ChainError old_chain_error(std::string_view what);

// Corrupt "restoring a cancelled block: {}" with the inner error's text.
ChainError restoring_cancelled_block(const ChainError& inner);

// The fixed sentences of Corrupt, each raised where its comment says.
// Each record of `column` in `view` handed to `visit(key, value)`, which returns
// Result<void, ChainError>, in key order, one at a time; the first failure ends the scan and
// is the scan's: a failed read as the store's failure, a visitor's (a damaged record) as it
// gave it. Nothing of a scan that failed part-way is to be used.
template <class Visit>
Result<void, ChainError> scan_records(const StoreView& view, ColumnFamily column, Visit&& visit) {
  std::optional<ChainError> failed;
  auto scanned = view.view_scan(column, [&](ByteSpan key, ByteSpan value) {
    Result<void, ChainError> visited = visit(key, value);
    if (visited.ok()) return ScanNext::more;
    failed = std::move(visited).error();
    return ScanNext::stop;
  });
  if (!scanned.ok()) return Err{ChainError(scanned.error())};
  if (failed) return Err{std::move(*failed)};
  return {};
}

namespace corrupt_text {
inline constexpr const char* MISSING_TIP = "missing tip";                  // load
inline constexpr const char* MISSING_TOTALS = "missing totals";            // load
inline constexpr const char* ACTIVE_CHAIN_GAP = "active chain has a gap";  // load, lookups by height
inline constexpr const char* FUND_TOTAL_OVERFLOW = "fund total overflow";
inline constexpr const char* NO_WORK_OUTPUT = "a proof check gave no work output";
inline constexpr const char* CHAIN_WORK_OVERFLOW = "chain work overflow";
inline constexpr const char* PLANNED_TIP_NO_FINALITY = "a planned tip has no finality state";
inline constexpr const char* PERIOD_NO_SNAPSHOT = "voter period has no snapshot";
inline constexpr const char* STAKING_RESERVE_OVERFLOW = "staking reserve overflow";
inline constexpr const char* SUPPLY_UNDERFLOW = "supply totals underflow";
inline constexpr const char* SUPPLY_OVERFLOW = "supply totals overflow";
inline constexpr const char* RESTORED_STAKE_NOT_IN_COINS = "a restored stake isn't in the coin set";
inline constexpr const char* BLOCK_HAS_NO_DATA = "indexed block has no data";
inline constexpr const char* NO_FINALITY_SNAPSHOT = "no finality snapshot";
inline constexpr const char* STAKE_AMOUNTS_OVERFLOW = "stake amounts overflow";
inline constexpr const char* BURNED_COIN_NOT_IN_COINS = "a burned coin isn't in the coin set";
inline constexpr const char* INDEX_GAP = "block index has a gap";
inline constexpr const char* ANCESTOR_MISSING = "an ancestor is missing from the index";
inline constexpr const char* MERGED_SEED_MISSING = "a merged-seed state is missing";
inline constexpr const char* PERIOD_NO_STAKE_ROOT = "voter period has no stake root";
inline constexpr const char* PERIOD_FIRST_BLOCK_NO_ROOT = "a period's first block has no root";
inline constexpr const char* UNKNOWN_BLOCK = "unknown block";
inline constexpr const char* TIP_NOT_INDEXED = "the tip isn't indexed";
inline constexpr const char* TX_INDEX_OUT_OF_RANGE = "transaction index out of range";
inline constexpr const char* MERGED_BLOCK_NO_PROOF = "a merged block has no stored proof";
inline constexpr const char* VOTED_BLOCK_NOT_INDEXED = "a voted block isn't indexed";
inline constexpr const char* NO_UNDO_RECORD = "active block has no undo record";
}  // namespace corrupt_text

// What "the old chain: {}" is filled with by the rebuild.
namespace old_chain_text {
inline constexpr const char* TIP = "its tip";
inline constexpr const char* NO_GENESIS = "its chain doesn't reach this network's genesis";
inline constexpr const char* WRONG_ID = "a block isn't stored under its id";
inline constexpr const char* BLOCK_MISSING = "a block of its active chain is missing";
}  // namespace old_chain_text

}  // namespace qmar::chain
