// A branch over plain lists and small builders of finality-state records for the
// finality tests.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "common/amount.h"
#include "consensus/branch_view.h"
#include "consensus/finality_state.h"
#include "consensus/weights.h"

namespace qmar::test {

// Block ids and work hashes by height; the block at height h has id (h, 0xB1, ...) and
// work hash (h, 0x3C, ...) unless set otherwise.
class ListBranch : public BranchView {
 public:
  explicit ListBranch(std::uint64_t tip_height) : m_tip(tip_height) {}
  void set_tip(std::uint64_t tip) { m_tip = tip; }
  void drop(std::uint64_t height) { m_missing[height] = true; }
  std::optional<Hash256> branch_ancestor_id(std::uint64_t height) const override {
    if (height > m_tip || m_missing.count(height)) return std::nullopt;
    return id_at(height);
  }
  std::optional<Hash256> branch_work_hash_at(std::uint64_t height) const override {
    if (height > m_tip || m_missing.count(height)) return std::nullopt;
    return work_at(height);
  }
  static Hash256 id_at(std::uint64_t height) { return filled(height, 0xB1); }
  static Hash256 work_at(std::uint64_t height) { return filled(height, 0x3C); }

 private:
  static Hash256 filled(std::uint64_t height, std::uint8_t fill) {
    Hash256 h;
    h.bytes.fill(fill);
    for (int i = 0; i < 8; ++i) h.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(height >> (8 * i));
    return h;
  }
  std::uint64_t m_tip;
  std::map<std::uint64_t, bool> m_missing;
};

inline BlsKey48 key_of(std::uint8_t n) {
  BlsKey48 k{};
  k.fill(n);
  return k;
}

inline OutPoint outpoint_of(std::uint8_t tx, std::uint32_t index = 0) {
  OutPoint op;
  op.txid.bytes.fill(tx);
  op.index = index;
  return op;
}

inline FinalityStake stake_of(const OutPoint& op, const BlsKey48& key, Amount amount, FinalityStakeStatus status,
                              std::uint32_t creation_height = 0) {
  FinalityStake s;
  s.outpoint = op;
  s.finality_key = key;
  s.amount = amount;
  s.status = status;
  s.creation_height = creation_height;
  return s;
}

// Adds an active stake counting from `from` and its validator if the key has none yet.
inline void add_active_stake(FinalityState& st, const OutPoint& op, const BlsKey48& key, Amount amount,
                             std::uint64_t from = 0) {
  FinalityStake s = stake_of(op, key, amount, FinalityStakeStatus::Active);
  s.activation_epoch = from;
  st.stakes.insert_or_assign(op, s);
  if (!st.validator_index.contains(key)) {
    ValidatorRecord v;
    v.finality_key = key;
    st.validator_index.insert(key, static_cast<std::uint32_t>(st.validators.size()));
    st.validators.push_back(v);
  }
}

}  // namespace qmar::test
