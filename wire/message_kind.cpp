/*
 * Translates between a message's variant number, its one-byte wire code, its name and its payload
 * cap. One table holds the code and name of each variant, and a 256-entry reverse index is built
 * from it at compile time, so both directions rest on the same rows. Caps are chosen by code; a
 * lookup by kind converts to the code first.
 */
#include "wire/message_kind.h"

#include <array>

namespace qmar {

namespace {

struct KindInfo {
  std::uint8_t code;
  const char* name;
};

// Indexed by variant number.
constexpr std::array<KindInfo, MESSAGE_KIND_COUNT> KINDS = {{
    {1, "Hello"},
    {2, "HelloAck"},
    {3, "GetBlockIds"},
    {4, "BlockIds"},
    {5, "GetBlocks"},
    {6, "Block"},
    {7, "Transaction"},
    {8, "Ping"},
    {9, "Pong"},
    {10, "BlockVote"},
    {11, "GetProvenHeaders"},
    {12, "ProvenHeaders"},
    {33, "GetHeaders"},
    {34, "Headers"},
    {35, "GetProvenHeadersNumbered"},
    {36, "ProvenHeadersNumbered"},
    {37, "TipNotice"},
    {38, "FinalityVote"},
    {41, "Evidence"},
    {39, "GetBlockFinality"},
    {40, "BlockFinality"},
    {13, "GetFilters"},
    {14, "Filters"},
    {15, "GetBlockVotesRecord"},
    {16, "BlockVotesRecord"},
    {29, "GetBlockTxPage"},
    {30, "BlockTxPage"},
    {31, "GetSnapshotPage"},
    {32, "SnapshotPage"},
    {44, "GetAddresses"},
    {45, "Addresses"},
    {46, "ListenPort"},
    {47, "StatsNote"},
    {48, "CheckReachability"},
    {49, "ReachabilityResult"},
    {42, "GetSnapshotHead"},
    {43, "SnapshotHead"},
    {17, "GetMempool"},
    {18, "MempoolIds"},
    {19, "GetTransactions"},
    {20, "GetStakingInfo"},
    {21, "StakingInfo"},
    {22, "GetRelayStatus"},
    {23, "RelayStatus"},
    {24, "RelayPost"},
    {25, "RelayPostResult"},
    {26, "RelayFetch"},
    {27, "RelayItems"},
    {28, "RelayRemove"},
}};

// Type code -> variant number + 1 (0: no such code).
constexpr std::array<std::uint8_t, 256> make_code_index() {
  std::array<std::uint8_t, 256> index{};
  // Evidence sits in row 18 with code 41, so index[41] becomes 19. Codes must stay unique, as a
  // later row would overwrite an earlier one.
  for (std::size_t v = 0; v < KINDS.size(); ++v) index[KINDS[v].code] = static_cast<std::uint8_t>(v + 1);
  return index;
}
constexpr std::array<std::uint8_t, 256> CODE_INDEX = make_code_index();

}  // namespace

// The kind must be a declared enumerator: it indexes the table without a bounds check.
std::uint8_t type_code(MessageKind kind) { return KINDS[static_cast<std::size_t>(kind)].code; }

std::optional<MessageKind> kind_of_type_code(std::uint8_t code) {
  std::uint8_t v = CODE_INDEX[code];
  if (v == 0) return std::nullopt;
  // Code 41 finds 19 and so gives variant 18, Evidence.
  return static_cast<MessageKind>(v - 1);
}

std::uint32_t payload_maximum_for_code(std::uint8_t code) {
  // 12 and 36 are ProvenHeaders and ProvenHeadersNumbered, and 6 below is Block; these literals
  // have to follow the table if a code changes.
  if (code == 12 || code == 36) return PROVEN_HEADERS_PAYLOAD_MAX;
  if (code == 6) return BLOCK_PAYLOAD_MAX;
  return ORDINARY_PAYLOAD_MAX;
}

std::uint32_t payload_maximum(MessageKind kind) { return payload_maximum_for_code(type_code(kind)); }

const char* message_kind_name(MessageKind kind) { return KINDS[static_cast<std::size_t>(kind)].name; }

}  // namespace qmar
