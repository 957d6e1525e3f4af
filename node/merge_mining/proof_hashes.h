// The "merkle_proof" of a merge-mining solution from P2Pool: the aux-tree branch from this
// chain's slot up to the root the Monero miner transaction commits to, as a list of hashes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "common/result.h"

namespace qmar {

// One element of the "merkle_proof" array as the RPC layer hands it over: the string's
// text when the element is a JSON string, nothing for any other kind of value (null, a
// boolean, a number, an array, an object).
using ProofElement = std::optional<std::string_view>;

inline constexpr const char* PROOF_HASHES_FAILURE = "merkle_proof must be 64-hex-character hashes";

// One element: a string of exactly 64 hex digits, either case, nothing trimmed; the first
// two digits give the first byte, high nibble first (no byte reversal).
std::optional<Hash256> parse_proof_hash(const ProofElement& element);

// Every element in order, or the one failure text at the first element that fails (the
// rest is not looked at and nothing of the list survives). The number of hashes is not
// limited here: the proof check allows at most 32 and the length the aux slot needs.
Result<std::vector<Hash256>, std::string> collect_proof_results(std::span<const ProofElement> elements);

}  // namespace qmar
