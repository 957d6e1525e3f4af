// Small records for the pool tests: keys that are only bytes (the pools never check a
// signature), votes by source and target epoch, and evidence items over chosen key lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "consensus/finality_records.h"
#include "node/finality_pools/evidence_pool.h"

namespace qmar::finality_pools::test {

inline BlsKey48 k(std::uint8_t n) {
  BlsKey48 key{};
  key.fill(n);
  return key;
}

inline std::vector<BlsKey48> keys(std::initializer_list<std::uint8_t> ns) {
  std::vector<BlsKey48> out;
  for (std::uint8_t n : ns) out.push_back(k(n));
  std::sort(out.begin(), out.end());
  return out;
}

inline FinalityVote fvote(std::uint64_t source, std::uint64_t target, std::uint8_t tag = 0) {
  FinalityVote v;
  v.slot_height = target * 5 + 1;
  v.source_epoch = source;
  v.source_hash.bytes.fill(static_cast<std::uint8_t>(source));
  v.target_epoch = target;
  v.target_hash.bytes.fill(static_cast<std::uint8_t>(0x80 + tag));
  return v;
}

inline SignedFinalityVote signed_vote(std::vector<BlsKey48> ks, const FinalityVote& v, std::uint8_t sig = 1) {
  SignedFinalityVote s;
  s.keys = std::move(ks);
  s.vote = v;
  s.signature.fill(sig);
  return s;
}

// A double vote for target epoch `t` by `first` and `second` key lists; `tag` tells items
// over the same keys apart.
inline Evidence item(std::vector<BlsKey48> first, std::vector<BlsKey48> second, std::uint64_t t,
                     std::uint8_t tag = 0, std::uint64_t t2 = UINT64_MAX) {
  Evidence e;
  e.first = signed_vote(std::move(first), fvote(t == 0 ? 0 : t - 1, t, static_cast<std::uint8_t>(2 * tag)));
  e.second = signed_vote(std::move(second), fvote(t == 0 ? 0 : t - 1, t2 == UINT64_MAX ? t : t2,
                                                  static_cast<std::uint8_t>(2 * tag + 1)));
  return e;
}

inline Evidence item(std::initializer_list<std::uint8_t> both, std::uint64_t t, std::uint8_t tag = 0) {
  return item(keys(both), keys(both), t, tag);
}

inline EvidenceVerdict burns(std::initializer_list<std::pair<std::uint8_t, std::uint64_t>> amounts) {
  std::map<BlsKey48, std::uint64_t> m;
  for (const auto& [n, a] : amounts) m[k(n)] = a;
  return EvidenceVerdict::burning(std::move(m));
}

inline bool any_key(const BlsKey48&) { return true; }
inline bool no_key(const BlsKey48&) { return false; }

}  // namespace qmar::finality_pools::test
