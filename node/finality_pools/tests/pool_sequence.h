// A driver of random operations over both pools with small capacities and a small key
// space, so that every map fills, overflows and empties again: votes arrive (attestation
// inserts, per-key filing and the conflict search), evidence arrives with every verdict,
// blocks arrive (refresh, verdicts for the picks, some late or lost, covered signatures,
// pruning), templates select and refuse. `Chooser` is a callable n -> a number below n: a
// seeded generator in the tests, the fuzzer's bytes in the fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "consensus/params.h"
#include "node/finality_pools/attestation_pool.h"
#include "node/finality_pools/evidence_refresh.h"
#include "node/finality_pools/tests/pool_samples.h"
#include "node/finality_pools/vote_filing.h"

namespace qmar::finality_pools::test {

template <class Chooser>
class PoolSequence {
 public:
  explicit PoolSequence(Chooser chooser) : m_choose(std::move(chooser)) {
    m_evidence.primary_capacity = 5;
    m_evidence.secondary_capacity = 4;
    m_evidence.held_capacity = 3;
  }

  void step() {
    switch (below(7)) {
      case 0: attestation_arrives(); break;
      case 1:
      case 2: vote_arrives(); break;
      case 3: evidence_arrives(); break;
      case 4: block_arrives(); break;
      case 5: template_selects(); break;
      case 6: prune(); break;
    }
  }

  std::string broken() const {
    if (!m_selection_fault.empty()) return m_selection_fault;
    std::string e = check_evidence_pool(m_evidence);
    if (!e.empty()) return "evidence pool: " + e;
    e = check_attestation_pool(m_attestations);
    if (!e.empty()) return "attestation pool: " + e;
    return {};
  }

  const EvidencePool& evidence() const { return m_evidence; }

 private:
  std::uint64_t below(std::uint64_t n) { return m_choose(n); }
  bool coin() { return below(2) == 1; }

  std::vector<BlsKey48> some_keys() {
    // Up to four draws; a repeat makes the list shorter (a loop until four distinct keys
    // would never end on a fuzzer's input that has run out).
    std::set<BlsKey48> ks;
    const std::uint64_t n = 1 + below(4);
    for (std::uint64_t i = 0; i < n; ++i) ks.insert(k(static_cast<std::uint8_t>(1 + below(12))));
    return {ks.begin(), ks.end()};
  }

  FinalityVote some_vote() {
    const std::uint64_t target = m_epoch + below(4) - std::min<std::uint64_t>(m_epoch, 2);
    const std::uint64_t source = target == 0 ? 0 : target - 1 - below(std::min<std::uint64_t>(target, 3));
    return fvote(source, target, static_cast<std::uint8_t>(below(3)));
  }

  RelevanceBound bound() const {
    if (m_epoch < 2) return std::nullopt;
    return m_epoch - 2;
  }
  KeyPredicate in_set() const {
    const std::uint8_t out = m_out_of_set;
    return [out](const BlsKey48& key) { return key[0] != out; };
  }

  void attestation_arrives() {
    Attestation a;
    a.slot_index = static_cast<std::uint32_t>(below(3));
    a.vote = some_vote();
    const std::uint64_t bits = 8 * (1 + below(2));
    const std::uint64_t index = below(bits + 2);  // now and then beyond the field
    const std::uint32_t pos[] = {static_cast<std::uint32_t>(index)};
    a.participation_bits = make_participation_bits(bits, pos);
    const BlsKey48 key = k(static_cast<std::uint8_t>(1 + below(12)));
    file_vote_by_key(m_attestations, key, a.vote);
    insert_attestation(m_attestations, a, key, index, bits);
  }

  void vote_arrives() {
    VoteFiling f =
        find_conflicting_votes(m_evidence, signed_vote(some_keys(), some_vote()), regtest_params(), bound(), in_set());
    for (Evidence& e : f.candidates) add_to_evidence_pool(m_evidence, std::move(e), verdict_for(), bound(), in_set());
  }

  EvidenceVerdict verdict_for() {
    switch (below(5)) {
      case 0: return EvidenceVerdict::rejected();
      case 1: return EvidenceVerdict::outside_epoch();
      case 2: return EvidenceVerdict::unchecked();
      default: {
        std::map<BlsKey48, std::uint64_t> m;
        for (std::uint8_t n = 1; n <= 12; ++n)
          if (coin()) m[k(n)] = below(4) * 100;
        return EvidenceVerdict::burning(std::move(m));
      }
    }
  }

  void evidence_arrives() {
    const std::vector<BlsKey48> first = some_keys();
    std::vector<BlsKey48> second = coin() ? first : some_keys();
    const std::uint64_t target = m_epoch + below(3) - std::min<std::uint64_t>(m_epoch, 3);
    Evidence e = item(first, second, target, static_cast<std::uint8_t>(below(4)));
    // Now and then an item already pooled comes back, so verdicts meet their own entries.
    if (!m_recent.empty() && coin()) e = m_recent[below(m_recent.size())];
    m_recent.push_back(e);
    if (m_recent.size() > 16) m_recent.erase(m_recent.begin());
    add_to_evidence_pool(m_evidence, std::move(e), verdict_for(), bound(), in_set());
  }

  void block_arrives() {
    if (coin()) ++m_epoch;
    m_tip.bytes[0] = static_cast<std::uint8_t>(m_tip.bytes[0] + 1);
    if (below(4) == 0) m_out_of_set = static_cast<std::uint8_t>(1 + below(12));
    // Covered signatures of a "connected block".
    if (!m_attestations.groups.empty()) {
      auto it = m_attestations.groups.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(below(m_attestations.groups.size())));
      if (!it->second.signers.empty()) {
        const GroupKey gk = it->first;
        const BlsKey48 key = it->second.signers.begin()->second.key;
        remove_covered_attestations(m_attestations, key, gk.vote);
      }
    }
    prune_attestations_before(m_attestations, m_epoch);
    std::vector<Evidence> picks = refresh_evidence_pool(m_evidence, m_tip, bound(), in_set(), below(5) == 0);
    // Verdicts come back late or never now and then, possibly after another refresh.
    if (below(4) == 0) {
      m_late = std::move(picks);
      return;
    }
    if (!m_late.empty() && coin()) picks.insert(picks.end(), m_late.begin(), m_late.end());
    m_late.clear();
    for (Evidence& e : picks) {
      const EvidenceVerdict v = below(3) == 0 ? EvidenceVerdict::rejected() : verdict_for();
      add_to_evidence_pool(m_evidence, std::move(e), v, bound(), in_set());
    }
  }

  void template_selects() {
    const KeyPredicate in = in_set();
    const KeyPredicate skip = [in](const BlsKey48& key) { return !in(key); };
    std::vector<Evidence> picked = collect_pooled_evidence(m_evidence, skip, bound(), coin() ? 16 : 64);
    if (picked.size() > 64) m_selection_fault = "a selection above its limit";
    for (std::size_t i = 0; i < picked.size(); ++i)
      for (std::size_t j = i + 1; j < picked.size(); ++j)
        if (picked[i] == picked[j]) m_selection_fault = "a selection holding one item twice";
    std::vector<Evidence> refused;
    for (const Evidence& e : picked)
      if (coin()) refused.push_back(e);
    demote_rejected_evidence(m_evidence, m_tip, refused);
    if (!picked.empty()) {
      aggregate_pooled_attestations(m_attestations, [](auto...) { return true; });
      collect_rebroadcast_attestations(m_attestations);
    }
  }

  void prune() {
    prune_attestations_before(m_attestations, m_epoch + below(3));
  }

  Chooser m_choose;
  EvidencePool m_evidence;
  AttestationPool m_attestations;
  std::uint64_t m_epoch = 0;
  std::uint8_t m_out_of_set = 0;
  Hash256 m_tip;
  std::vector<Evidence> m_recent;
  std::vector<Evidence> m_late;
  std::string m_selection_fault;
};

}  // namespace qmar::finality_pools::test
