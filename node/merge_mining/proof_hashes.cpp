/*
 * Decodes a list of optional hex strings into hashes, all or nothing, with the single-element
 * parser deciding what fails.
 */
#include "node/merge_mining/proof_hashes.h"

namespace qmar {

std::optional<Hash256> parse_proof_hash(const ProofElement& element) {
  // Must come before the dereference below, which is undefined on an empty optional.
  if (!element) return std::nullopt;
  return parse_hash_hex(*element);
}

Result<std::vector<Hash256>, std::string> collect_proof_results(std::span<const ProofElement> elements) {
  std::vector<Hash256> hashes;
  hashes.reserve(elements.size());
  for (const ProofElement& element : elements) {
    auto hash = parse_proof_hash(element);
    if (!hash) return Err{std::string(PROOF_HASHES_FAILURE)};
    hashes.push_back(*hash);
  }
  // An empty span skips the loop and succeeds with an empty list.
  return hashes;
}

}  // namespace qmar
