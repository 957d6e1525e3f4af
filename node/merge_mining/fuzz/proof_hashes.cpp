// Reads arbitrary "merkle_proof" arrays: NUL-separated elements, where an element that
// starts with 's' is a JSON string holding the rest and any other is a non-string value.
// A list comes back exactly when every element is a 64-digit hex string, one hash each,
// and each hash prints back as its element's text in lower case.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "node/merge_mining/proof_hashes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<qmar::ProofElement> elements;
  while (!input.empty()) {
    std::size_t end = input.find('\0');
    std::string_view word = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (!word.empty() && word[0] == 's') {
      elements.emplace_back(word.substr(1));
    } else {
      elements.emplace_back(std::nullopt);
    }
  }

  auto result = qmar::collect_proof_results(elements);
  bool all_hex = std::all_of(elements.begin(), elements.end(), [](const qmar::ProofElement& e) {
    return e && e->size() == 64 &&
           std::all_of(e->begin(), e->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  });
  if (result.ok() != all_hex) std::abort();
  if (result.ok()) {
    if (result->size() != elements.size()) std::abort();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      std::string lower(*elements[i]);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (qmar::format_hash_hex((*result)[i]) != lower) std::abort();
    }
  } else if (result.error() != qmar::PROOF_HASHES_FAILURE) {
    std::abort();
  }
  return 0;
}
