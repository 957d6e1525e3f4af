// Applies an evidence item, without its signatures, to a decoded stored record, then
// reverts the record's change set as a cancelling child would. Input: u32 height, u32
// length of the record, the record, then the evidence encoding. Nothing may crash; a
// refusal before anything is burned must leave the state unchanged, and burned_total must
// grow by exactly the burn entries.
#include <cstdlib>

#include "consensus/evidence_check.h"
#include "consensus/finality_state.h"
#include "consensus/fuzz/state_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = qmar::fuzz::split_state_input(data, size);
  if (!input) return 0;
  const std::uint64_t height = input->height;
  auto* record = &input->record;
  auto evidence = qmar::decode_exact(input->rest,
                                     [](qmar::Decoder& d) { return qmar::decode_evidence(d); });
  if (!evidence.ok()) return 0;
  const qmar::NetworkParams& p = qmar::regtest_params();
  const qmar::FfgDomain domain = qmar::ffg_domain(p, qmar::Hash256{});

  qmar::FinalityState st = record->state;
  auto burns = qmar::process_evidence(st, p, domain, height, *evidence, record->extras, false);
  if (burns.ok()) {
    unsigned __int128 sum = 0;
    for (const auto& b : *burns) sum += b.amount;
    if (st.burned_total != record->state.burned_total + sum) std::abort();
  } else {
    const std::string& why = burns.error().reason;
    if (why != "burned total overflows" && !(st == record->state)) std::abort();
  }

  qmar::FinalityState child = record->state;
  auto again = qmar::revert_cancelled_parent(child, p, height + 1, record->extras, record->burns);
  (void)again;
  return 0;
}
