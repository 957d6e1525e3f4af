// The published KawPow reference outputs of testdata/kawpow-vectors.tsv, for the verifier's
// and the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/hash.h"
#include "testing/test_util.h"

namespace qmar::test {

struct KawPowVector {
  std::int32_t height;
  Hash256 header_hash;
  std::uint64_t nonce;
  Hash256 mix;
  Hash256 final_hash;
};

// Every row: height, header hash, nonce (hex number), mix, final hash. A row that does not
// parse fails the calling test rather than being skipped.
inline std::vector<KawPowVector> load_kawpow_vectors() {
  std::ifstream in(testdata_path("kawpow-vectors.tsv"));
  EXPECT_TRUE(in.good()) << "testdata/kawpow-vectors.tsv is missing";
  std::vector<KawPowVector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("height", 0) == 0) continue;
    std::istringstream fields(line);
    std::string height, header, nonce, mix, final_hash;
    fields >> height >> header >> nonce >> mix >> final_hash;
    const auto h = parse_hash_hex(header);
    const auto m = parse_hash_hex(mix);
    const auto f = parse_hash_hex(final_hash);
    EXPECT_TRUE(h && m && f && !nonce.empty()) << line;
    if (!h || !m || !f || nonce.empty()) continue;
    out.push_back({static_cast<std::int32_t>(std::stol(height)), *h,
                   std::stoull(nonce, nullptr, 16), *m, *f});
  }
  return out;
}

}  // namespace qmar::test
