// Runs the finality rules over a decoded stored record, as a node does over a state a peer
// served: two epoch-boundary steps, the committees of the entered epoch, the queries, and
// reverting the record's own change set. The first 8 bytes are the epoch entered (taken
// modulo 2^20), the rest the stored record. Nothing may crash, and the steps must keep
// the state's own invariants.
#include <cstdlib>

#include "consensus/committee.h"
#include "consensus/epoch.h"
#include "consensus/finality_state.h"
#include "consensus/stake_changes_ffg.h"

namespace {

class FlatBranch : public qmar::BranchView {
 public:
  std::optional<qmar::Hash256> branch_ancestor_id(std::uint64_t h) const override {
    if (h % 3 == 2) return std::nullopt;  // some checkpoint blocks missing
    qmar::Hash256 id;
    id.bytes[0] = static_cast<std::uint8_t>(h);
    return id;
  }
  std::optional<qmar::Hash256> branch_work_hash_at(std::uint64_t h) const override { return branch_ancestor_id(h); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t a = 0;
  for (int i = 7; i >= 0; --i) a = (a << 8) | data[i];
  a %= 1u << 20;
  auto r = qmar::decode_stored_state_record(qmar::ByteSpan(data + 8, size - 8));
  if (!r.ok()) return 0;
  const qmar::NetworkParams& p = qmar::regtest_params();
  const FlatBranch branch;
  qmar::FinalityState st = r->state;
  for (std::uint64_t e = a; e < a + 2; ++e) {
    qmar::process_epoch_boundary(st, p, e, branch);
    if (e >= 2 && st.justification_bits > 0xF) std::abort();
    if (e >= 2 && st.settled_height != st.settled_height_max) std::abort();
    if (st.validators.size() < r->state.validators.size()) std::abort();  // append only
    if (st.validator_index.size() > st.validators.size()) std::abort();
  }
  (void)qmar::justify_at_height(st, p, a * p.finality_epoch_blocks, branch);
  (void)qmar::safe_offline_blocks(st, p, a * p.finality_epoch_blocks);
  (void)qmar::punishable_keys_if_on(st, p, a * p.finality_epoch_blocks);
  auto committees = qmar::epoch_committees(st, p, a, qmar::Hash256{});
  std::size_t members = 0;
  for (const auto& c : committees) {
    members += c.size();
    for (std::uint32_t i : c)
      if (i >= st.validators.size()) std::abort();
  }
  if (members > st.validators.size()) std::abort();
  qmar::FinalityState reverted = r->state;
  qmar::revert_finality_extras(reverted, r->extras);
  return 0;
}
