// The block queries of the main listener: a whole block, its compact filter, and short
// summaries of a range of the active chain.
#pragma once

#include <cstdint>
#include <string>

#include "common/hash.h"
#include "node/rpc/dispatch.h"

namespace qmar {
class Node;
}

namespace qmar::rpc {

inline constexpr std::uint64_t MAX_SUMMARIES = 200;

CallResult get_block(Node& node, const Hash256& id);
CallResult get_block_filter(Node& node, const Hash256& id);
CallResult get_block_summaries(Node& node, std::uint64_t from, std::uint64_t count);

// A compact target as exactly 8 lower-case hex digits.
std::string bits_hex(std::uint32_t bits);

}  // namespace qmar::rpc
