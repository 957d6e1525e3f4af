// The byte forms of the chain's store keys. Text keys of column "meta" are their ASCII
// bytes with no terminator or length; ids are the 32 raw bytes; the page number of a paged
// "serve" key is the one big-endian integer in the store, so that a block's pages are
// adjacent and in order.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/hash.h"
#include "consensus/transaction.h"

namespace qmar::chain {

// The store format this node writes and reads, and the one before it that it rebuilds.
inline constexpr std::uint32_t STORE_FORMAT = 26;
inline constexpr std::uint32_t PREVIOUS_STORE_FORMAT = 25;

namespace meta_key {
inline constexpr std::string_view FORMAT = "format";
inline constexpr std::string_view TIP = "tip";
inline constexpr std::string_view TOTALS = "totals";
inline constexpr std::string_view FUND_TOTALS = "fund-totals";
inline constexpr std::string_view FFG_FINAL = "ffg-final";
inline constexpr std::string_view FFG_CONFLICT = "ffg-conflict";
// The 32-byte id of the tip a switch that goes in stages is on its way to, while it is.
inline constexpr std::string_view STAGED_SWITCH = "staged-switch";
inline constexpr std::string_view STAKE_ROOT_PREFIX = "stakeroot:";
inline constexpr std::string_view SNAPSHOT_PREFIX = "snapshot:";
inline constexpr std::string_view FFG_PREFIX = "ffg:";
}  // namespace meta_key

// A text key as its bytes.
Bytes text_key(std::string_view name);

// The 32 id bytes: the key of "blocks", "index", "undo", "proofs" and "seeds".
Bytes id_key(const Hash256& id);
// The 36-byte outpoint encoding: the key of "utxo" and "stakes".
Bytes outpoint_key(const OutPoint& outpoint);

// "ffg:" + id (36 bytes), "snapshot:" + id (41), "stakeroot:" + id (42).
Bytes ffg_state_key(const Hash256& block_id);
Bytes snapshot_key(const Hash256& block_id);
Bytes stake_root_key(const Hash256& block_id);

// Tags of column "serve".
inline constexpr std::uint8_t SERVE_TX_PAGE = 'd';
inline constexpr std::uint8_t SERVE_SNAPSHOT_PAGE = 's';
inline constexpr std::uint8_t SERVE_VOTES = 'v';
inline constexpr std::uint8_t SERVE_PAGE_COUNTS = 'n';

// Tag, id, page as 4 bytes big-endian (37 bytes); callers pass SERVE_TX_PAGE or
// SERVE_SNAPSHOT_PAGE.
Bytes serve_page_key(std::uint8_t tag, const Hash256& block_id, std::uint32_t page);
// 'v' + id and 'n' + id (33 bytes each).
Bytes serve_votes_key(const Hash256& block_id);
Bytes serve_page_count_key(const Hash256& block_id);

}  // namespace qmar::chain
