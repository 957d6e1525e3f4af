// Headers-first pre-sync under a peer that answers as it likes: branch-phase batches and
// proof-phase batches cut from a real regtest chain of 40 headers, with fields changed,
// headers dropped or repeated, and the scheduler run after each accepted batch.
//
// Input: records of three bytes: an operation, a start height and a count, then for
// operations 2 and 3 a header index, a field selector and a byte to write:
//   op % 4 == 0: a branch-phase batch of `count` headers from `start`
//   op % 4 == 1: a proof-phase batch of `count` headers from `start`
//   op % 4 == 2, 3: the same batches with one header changed
// Nothing may crash, and after every step the state keeps its bounds: all_ids within its
// limit and empty once overflowed, the proof branch never above the branch, the queued
// and pending ids no more than the headers proved, a block batch of at most 500 ids.
#include <cstdlib>
#include <memory>
#include <vector>

#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/net/block_download.h"
#include "node/net/presync.h"
#include "testing/chain/chain_fixture.h"

namespace {

using namespace qmar;

constexpr std::uint64_t NOW = 1'900'000'000;
constexpr std::uint64_t HEIGHT = 40;

void check(bool ok) {
  if (!ok) std::abort();
}

// The peer's chain, mined once per process. Destroyed as the process ends, so that its
// folder goes with it.
const chain::Chain& peer_chain() {
  static test::ChainFixture fixture(test::FixtureStore::memory);
  if (fixture.height() < HEIGHT) fixture.mine_many(HEIGHT - fixture.height());
  return fixture.chain();
}

void change(BlockHeader& h, std::uint8_t field, std::uint8_t value) {
  switch (field % 6) {
    case 0: h.nonce ^= value; break;
    case 1: h.time += value; break;
    case 2: h.bits ^= value; break;
    case 3: h.algo = value; break;
    case 4: h.parent.bytes[value % 32] ^= 1; break;
    default: h.version ^= value; break;
  }
}

void check_bounds(const PresyncState& s) {
  check(s.all_ids.size() <= s.limits.record_all_limit);
  check(!s.all_ids_overflowed || s.all_ids.empty());
  check(s.all_works.size() == s.all_ids.size());  // the proof walk takes a kept header's work by its place
  if (s.proof_phase) {
    check(s.proof_phase->branch.last_height <= s.branch.last_height);
    // Every queued, pending or requested id is one the proof phase accepted.
    check(s.proof_phase->download_queue.size() + s.proof_phase->pending_ids.size() +
              s.proof_phase->in_flight.size() <=
          s.proof_phase->branch.last_height - s.fork_height);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const chain::Chain& a = peer_chain();
  chain::Chain node = chain::load_chain_state(std::make_unique<chain::MemoryStore>(), test::fixture_params()).value();
  auto started = handle_unconnected_headers(node, node.active[0], PresyncLimits{}, NOW);
  check(started.ok());
  PresyncState state = std::move(started).value();
  PresyncLimits small;
  small.record_all_limit = 16;  // so that short inputs reach the sample rule too
  small.sample_interval = 8;
  state.limits = small;

  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  for (int step = 0; step < 64 && at < size; ++step) {
    const std::uint8_t op = next();
    const std::uint64_t start = 1 + next() % HEIGHT;
    const std::uint64_t count = next() % (HEIGHT + 2);
    std::vector<HeaderWithProof> batch;
    for (std::uint64_t h = start; h < start + count && h <= HEIGHT; ++h)
      batch.push_back(HeaderWithProof{a.entry(a.active[h])->header, PowProof{}});
    if (op % 4 >= 2 && !batch.empty()) {
      const std::uint8_t index = next(), field = next(), value = next();
      change(batch[index % batch.size()].header, field, value);
    }
    PresyncStatus result;
    update_presync_state(state, node, header_ids(batch));
    if (op % 2 == 0) {
      std::vector<HeaderWithProofDigest> digests;
      for (const HeaderWithProof& h : batch) digests.push_back({h.header, pow_proof_digest(h.pow_proof)});
      result = check_presync_headers(state, digests, count >= 20, NOW);
    } else {
      result = handle_headers_with_proofs(state, batch, *node.pow_checker, *node.pow_cache, NOW, 1);
    }
    check_bounds(state);
    if (!result.ok()) {
      check(static_cast<std::uint8_t>(result.error().kind) <= 3);
      continue;
    }
    const SyncPlan plan = schedule_block_download(state, node);
    check(plan.kind != SyncPlanKind::Blocks || (!plan.ids.empty() && plan.ids.size() <= MAX_BLOCKS_PER_REQUEST));
    check((plan.kind != SyncPlanKind::MoreHeaders && plan.kind != SyncPlanKind::ProvenHeaders) ||
          (!plan.ids.empty() && plan.ids.size() <= MAX_LOCATOR_IDS));
    check_bounds(state);
  }
  return 0;
}
