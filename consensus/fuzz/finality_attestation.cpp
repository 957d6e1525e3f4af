// Checks and applies an attestation, without its signature, against a decoded stored
// record's state, with the committees of the state itself. Input: u32 height, u32 length
// of the record, the record, then the attestation encoding. Nothing may crash; a refusal
// changes nothing, and an accepted attestation only sets participation bits.
#include <cstdlib>
#include <map>

#include "consensus/attestation_check.h"
#include "consensus/finality_state.h"
#include "consensus/fuzz/state_input.h"

namespace {

class FlatBranch : public qmar::BranchView {
 public:
  std::optional<qmar::Hash256> branch_ancestor_id(std::uint64_t h) const override {
    qmar::Hash256 id;
    id.bytes[0] = static_cast<std::uint8_t>(h);
    return id;
  }
  std::optional<qmar::Hash256> branch_work_hash_at(std::uint64_t h) const override { return branch_ancestor_id(h); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = qmar::fuzz::split_state_input(data, size);
  if (!input) return 0;
  const std::uint64_t height = input->height;
  auto* record = &input->record;
  auto attestation = qmar::decode_exact(input->rest,
                                        [](qmar::Decoder& d) { return qmar::decode_attestation(d); });
  if (!attestation.ok()) return 0;
  const qmar::NetworkParams& p = qmar::regtest_params();
  const qmar::FfgDomain domain = qmar::ffg_domain(p, qmar::Hash256{});
  const FlatBranch branch;
  qmar::FinalityState st = record->state;
  std::map<std::uint64_t, std::vector<qmar::Committee>> cache;
  qmar::CommitteeLookup lookup = [&](std::uint64_t epoch, std::uint32_t slot) -> const qmar::Committee* {
    if (epoch % 5 == 4) return nullptr;  // some epochs without committees
    auto it = cache.find(epoch);
    if (it == cache.end()) it = cache.emplace(epoch, qmar::epoch_committees(st, p, epoch, qmar::Hash256{})).first;
    return slot < it->second.size() ? &it->second[slot] : nullptr;
  };
  auto r = qmar::apply_attestation(st, p, domain, height, *attestation, branch, lookup, false);
  if (st.validators.size() != record->state.validators.size()) std::abort();
  for (std::size_t i = 0; i < st.validators.size(); ++i) {
    const auto& before = record->state.validators[i];
    const auto& after = st.validators[i];
    if (!r.ok() && !(before == after)) std::abort();
    if ((after.flags & before.flags) != before.flags) std::abort();  // bits only set
    if ((after.flags ^ before.flags) & ~3) std::abort();            // and only these two
  }
  return 0;
}
