// The 49 kinds of peer message: their order (the variant number), their one-byte type codes
// on the wire, and the largest payload each may carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qmar {

enum class MessageKind : std::uint8_t {
  Hello,
  HelloAck,
  GetBlockIds,
  BlockIds,
  GetBlocks,
  Block,
  Transaction,
  Ping,
  Pong,
  BlockVote,
  GetProvenHeaders,
  ProvenHeaders,
  GetHeaders,
  Headers,
  GetProvenHeadersNumbered,
  ProvenHeadersNumbered,
  TipNotice,
  FinalityVote,
  Evidence,
  GetBlockFinality,
  BlockFinality,
  GetFilters,
  Filters,
  GetBlockVotesRecord,
  BlockVotesRecord,
  GetBlockTxPage,
  BlockTxPage,
  GetSnapshotPage,
  SnapshotPage,
  GetAddresses,
  Addresses,
  ListenPort,
  StatsNote,
  CheckReachability,
  ReachabilityResult,
  GetSnapshotHead,
  SnapshotHead,
  GetMempool,
  MempoolIds,
  GetTransactions,
  GetStakingInfo,
  StakingInfo,
  GetRelayStatus,
  RelayStatus,
  RelayPost,
  RelayPostResult,
  RelayFetch,
  RelayItems,
  RelayRemove,
};

inline constexpr std::size_t MESSAGE_KIND_COUNT = 49;

// The payload caps: every kind but the three below.
inline constexpr std::uint32_t ORDINARY_PAYLOAD_MAX = 1'001'024;
inline constexpr std::uint32_t BLOCK_PAYLOAD_MAX = 1'102'024;
inline constexpr std::uint32_t PROVEN_HEADERS_PAYLOAD_MAX = 4'000'000;

std::uint8_t type_code(MessageKind kind);
// The kind of a type code; nothing for 0 and codes above 49.
std::optional<MessageKind> kind_of_type_code(std::uint8_t code);
// The largest payload a message of this kind may carry.
std::uint32_t payload_maximum(MessageKind kind);
// The same cap applied by type code on the reading side; unknown codes get the ordinary cap
// (they are refused later, by the decoder).
std::uint32_t payload_maximum_for_code(std::uint8_t code);
// The variant name, e.g. "Hello".
const char* message_kind_name(MessageKind kind);

}  // namespace qmar
