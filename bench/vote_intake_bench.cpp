// Block-vote intake against the signature check it cannot avoid.
//
// Target, read from the "ratio" counter (intake time / bare verification time):
//   BM_AcceptVoteRatio  ratio <= 1.3: a vote costs one ECDSA verification plus a scan of the
//                       cached committee and one pool lookup; the committee is drawn once per
//                       tip, never per vote.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_util.h"
#include "node/net/vote_intake.h"
#include "testing/chain/voting_chain.h"

namespace qmar {
namespace {

void BM_AcceptVoteRatio(benchmark::State& state) {
  test::ChainFixture f(test::FixtureStore::memory);
  if (!test::make_voting_chain(f, 30)) {
    state.SkipWithError("voting never started");
    return;
  }
  StaticKeypair key = derive_static_keypair(X25519Secret{9});
  auto node = new_node(std::move(f.chain()), key).value();
  std::vector<StakeEntry> committee;
  {
    MutexLock lock(node->chain_mutex);
    committee = *tip_vote_committee(*node).value().committee;
  }
  // The last seat's vote, pooled once; the vote timed is the other choice of the same stake,
  // so each intake runs every check, its signature's included, and finds the stake's vote
  // already pooled (nothing is relayed). The pooled vote itself sent again skips its
  // signature check, which it passed when it came first: timed, that read a look-up of some
  // 300 ns against a verification of 50 us, 0.0055 and 0.0065 in two runs of the whole binary.
  const StakeEntry& last = committee.back();
  std::uint8_t scalar = 0;
  for (const test::FixtureStake& s : f.stakes())
    if (s.outpoint == last.outpoint) scalar = s.voting_scalar;
  const BlockVote pooled = test::signed_vote(f.params(), scalar, last.outpoint, node->tip_id(), 1);
  if (!accept_vote(*node, pooled, std::nullopt).value()) {
    state.SkipWithError("the vote was not pooled");
    return;
  }
  const BlockVote vote = test::signed_vote(f.params(), scalar, last.outpoint, node->tip_id(), 0);
  if (auto again = accept_vote(*node, vote, std::nullopt); !again || *again) {
    state.SkipWithError("the stake's other vote was not checked and found pooled");
    return;
  }
  constexpr int kBatch = 64;
  bench::Paired timing;
  std::size_t ok = 0;
  for (auto _ : state) {
    timing.round(
        [&] {
          for (int i = 0; i < kBatch; ++i) ok += accept_vote(*node, vote, std::nullopt).ok();
        },
        [&] {
          for (int i = 0; i < kBatch; ++i) ok += verify_block_vote(vote, last.signing_key, f.params().magic);
        });
  }
  benchmark::DoNotOptimize(ok);
  timing.report(state, "accept_vote", kBatch, "verify", kBatch);
  node.reset();
}
BENCHMARK(BM_AcceptVoteRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace qmar
