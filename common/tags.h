// Every tag string of the system, written once. Each is a function returning a lazily
// built HashTag (its tagged_hash midstate), so no static-initialisation order matters.
// Tags that prefix a plain SHA-256 rather than a tagged hash are used through name().
#pragma once

#include "common/hash.h"

// Defines an inline function NAME() that holds one tag. The static local is built on the first
// call, and the language makes that safe when several threads arrive together; later calls return
// the same object. Because the function is inline, all source files that include this header share
// that one object. The type is spelled from the global namespace, so the macro also works outside
// qmar::tags, and it stays defined for whoever includes this header.
#define QMAR_HASH_TAG(NAME, TEXT)         \
  inline const ::qmar::HashTag& NAME() {   \
    static const ::qmar::HashTag tag{TEXT}; \
    return tag;                            \
  }

namespace qmar::tags {

// The text, not the function's name, is what enters the hash: changing a text changes the digests
// made under it, while renaming a function changes none. Two entries with one name fail to
// compile, but two with one text would compile and give equal digests for equal data. The list is
// sorted by text, which would put such a pair side by side; as '-' sorts before '/',
// "ffg-banned-chunk/v1" stands before "ffg-banned/v2".
QMAR_HASH_TAG(ADDRBOOK_V1, "QMAR/addrbook/v1")
QMAR_HASH_TAG(BLOCK_EXT_V1, "QMAR/block-ext/v1")
QMAR_HASH_TAG(BLOCK_ID_V1, "QMAR/block-id/v1")
QMAR_HASH_TAG(BRANCH_V1, "QMAR/branch/v1")
QMAR_HASH_TAG(CHANNEL_POST_V1, "QMAR/channel-post/v1")
QMAR_HASH_TAG(CHAT_MAILBOX_ADDRESS_V1, "QMAR/chat-mailbox-address/v1")
QMAR_HASH_TAG(CHAT_RELAY_OPEN_V1, "QMAR/chat-relay-open/v1")
QMAR_HASH_TAG(CHAT_RELAY_V1, "QMAR/chat-relay/v1")
QMAR_HASH_TAG(CHAT_ROOM_V1, "QMAR/chat-room/v1")
QMAR_HASH_TAG(CHAT_STAMP_V1, "QMAR/chat-stamp/v1")
QMAR_HASH_TAG(DELEGATE_V1, "QMAR/delegate/v1")
QMAR_HASH_TAG(FFG_ATTESTATIONS_V1, "QMAR/ffg-attestations/v1")
QMAR_HASH_TAG(FFG_BANNED_CHUNK_V1, "QMAR/ffg-banned-chunk/v1")
QMAR_HASH_TAG(FFG_BANNED_V2, "QMAR/ffg-banned/v2")
QMAR_HASH_TAG(FFG_EVIDENCE_V1, "QMAR/ffg-evidence/v1")
QMAR_HASH_TAG(FFG_PROVEN_CHUNK_V1, "QMAR/ffg-proven-chunk/v1")
QMAR_HASH_TAG(FFG_PROVEN_V2, "QMAR/ffg-proven/v2")
QMAR_HASH_TAG(FFG_STAKES_CHUNK_V1, "QMAR/ffg-stakes-chunk/v1")
QMAR_HASH_TAG(FFG_STAKES_V2, "QMAR/ffg-stakes/v2")
QMAR_HASH_TAG(FFG_STATE_V1, "QMAR/ffg-state/v1")
QMAR_HASH_TAG(FFG_UNBONDING_CHUNK_V1, "QMAR/ffg-unbonding-chunk/v1")
QMAR_HASH_TAG(FFG_UNBONDING_V2, "QMAR/ffg-unbonding/v2")
QMAR_HASH_TAG(FFG_VALIDATORS_CHUNK_V1, "QMAR/ffg-validators-chunk/v1")
QMAR_HASH_TAG(FFG_VALIDATORS_V2, "QMAR/ffg-validators/v2")
QMAR_HASH_TAG(FFG_DEPOSIT, "QMAR/ffg/deposit")
QMAR_HASH_TAG(FFG_SEED, "QMAR/ffg/seed")
QMAR_HASH_TAG(FFG_VOTE, "QMAR/ffg/vote")
QMAR_HASH_TAG(FILTER_HEADER_V1, "QMAR/filter-header/v1")
QMAR_HASH_TAG(FILTER_KEY_V1, "QMAR/filter-key/v1")
QMAR_HASH_TAG(FILTER_V1, "QMAR/filter/v1")
QMAR_HASH_TAG(LOCK_V0, "QMAR/lock/v0")
QMAR_HASH_TAG(LOCK_V1, "QMAR/lock/v1")
QMAR_HASH_TAG(MERKLE_LEAF, "QMAR/merkle/leaf")
QMAR_HASH_TAG(MERKLE_NODE, "QMAR/merkle/node")
QMAR_HASH_TAG(MONERO_CHAIN_V1, "QMAR/monero-chain/v1")
QMAR_HASH_TAG(P2P_NOISE_V1, "QMAR/p2p/noise/v1")
QMAR_HASH_TAG(SERVICE_KEY_V1, "QMAR/service-key/v1")
QMAR_HASH_TAG(SIGHASH_V1, "QMAR/sighash/v1")
QMAR_HASH_TAG(SIGHASH_V2, "QMAR/sighash/v2")
QMAR_HASH_TAG(SIGHASH_V3, "QMAR/sighash/v3")
QMAR_HASH_TAG(SN_NODE_V1, "QMAR/sn-node/v1")
QMAR_HASH_TAG(SN_NODES_CHUNK_V1, "QMAR/sn-nodes-chunk/v1")
QMAR_HASH_TAG(SN_NODES_V1, "QMAR/sn-nodes/v1")
QMAR_HASH_TAG(SN_PENDING_CHUNK_V1, "QMAR/sn-pending-chunk/v1")
QMAR_HASH_TAG(SN_PENDING_V2, "QMAR/sn-pending/v2")
QMAR_HASH_TAG(SN_RECORD_V1, "QMAR/sn-record/v1")
QMAR_HASH_TAG(SN_REGISTRY_V2, "QMAR/sn-registry/v2")
QMAR_HASH_TAG(SN_TOMBS_CHUNK_V1, "QMAR/sn-tombs-chunk/v1")
QMAR_HASH_TAG(SN_TOMBS_V2, "QMAR/sn-tombs/v2")
QMAR_HASH_TAG(STAKE_CHANGE_V2, "QMAR/stake-change/v2")
QMAR_HASH_TAG(STAKE_LEAF_V3, "QMAR/stake-leaf/v3")
QMAR_HASH_TAG(STAKE_NODE_V1, "QMAR/stake-node/v1")
QMAR_HASH_TAG(STAKE_REST_CHUNK_V1, "QMAR/stake-rest-chunk/v1")
QMAR_HASH_TAG(STAKE_REST_V2, "QMAR/stake-rest/v2")
QMAR_HASH_TAG(STAKE_ROOT_V3, "QMAR/stake-root/v3")
QMAR_HASH_TAG(SWAP_BOARD_V1, "QMAR/swap-board/v1")
QMAR_HASH_TAG(SWAP_ROOM_V1, "QMAR/swap-room/v1")
QMAR_HASH_TAG(TXID_V1, "QMAR/txid/v1")
QMAR_HASH_TAG(VOTE_DRAW_V1, "QMAR/vote-draw/v1")
QMAR_HASH_TAG(VOTE_V2, "QMAR/vote/v2")
QMAR_HASH_TAG(VOTES_V1, "QMAR/votes/v1")
QMAR_HASH_TAG(WORK_V1, "QMAR/work/v1")
QMAR_HASH_TAG(WTXID_V1, "QMAR/wtxid/v1")

// Prefixes of tags formed at run time.
inline constexpr std::string_view LOCK_PREFIX = "QMAR/lock/v";  // + program version in decimal
// A string formed from a prefix can equal a text in the table: this one with "vote" added is
// FFG_VOTE's text, and LOCK_PREFIX with 1 added is LOCK_V1's. Changing a prefix or the matching
// entries alone would make the two disagree.
inline constexpr std::string_view FFG_PREFIX = "QMAR/ffg/";     // + purpose name

}  // namespace qmar::tags
