// The helper node: opening its encrypted key file, and one signer pass.
//
// Targets, read from the "ratio" counters of one run:
//   BM_KeyFileOpenRatio    ratio <= 1.1: opening a file costs its password hash (Argon2id with
//                          the file's settings, here 1 MiB, 2 passes, 4 lanes) and next to
//                          nothing else (HKDF, the sealed box, the key checks)
//   BM_SignerPassRatio     ratio <= 1.3: a pass over a full 125-seat committee holding 5 of
//                          our stakes costs about the 5 signatures it makes
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_util.h"
#include "common/argon2.h"
#include "common/crypto.h"
#include "common/secp256k1.h"
#include "node/service/helper_node.h"
#include "wallet-core/node_key_file.h"

namespace qmar {
namespace {

// Two benchmarks time a whole operation against its dominant cost, with both sides run in every
// round of a bench::Paired. The first builds a sealed key file in memory and opens it beside a
// bare password hash over the same salt and settings. The second runs the helper's pass against a
// stub node beside five direct signatures. Each tallies its results and compares them with the
// iteration count after the loop, so a run whose work failed reports an error.
constexpr std::uint32_t kMemoryKib = 1024, kPasses = 2, kLanes = 4;

// Builds the file in the order the bytes are laid down: header, one byte, nonce, box. The header
// ends with the hash settings and the 16-byte salt, and the key is stretched from the password,
// then derived through HKDF.
Bytes sealed_file(const ByteArray<32>& secret, std::string_view password) {
  Bytes header(NODE_KEY_MAGIC.begin(), NODE_KEY_MAGIC.end());
  header.push_back(1);
  header.push_back(7);
  header.insert(header.end(), {'r', 'e', 'g', 't', 'e', 's', 't'});
  // Each setting goes in as four bytes, lowest first: 1024 becomes 00 04 00 00.
  for (std::uint32_t v : {kMemoryKib, kPasses, kLanes})
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  for (int i = 0; i < 16; ++i) header.push_back(static_cast<std::uint8_t>(i));
  ByteArray<32> stretched{};
  (void)argon2id(as_bytes(password), ByteSpan(header).last(16), kMemoryKib, kPasses, kLanes, stretched);
  const ByteArray<32> zeros{};
  const Bytes key = *hkdf_sha256(stretched, zeros, as_bytes(NODE_KEY_INFO), 32);
  ByteArray<32> file_key;
  std::copy(key.begin(), key.end(), file_key.begin());
  ByteArray<24> nonce{};
  // The whole header is authenticated with the box, so changing a setting or the salt afterwards
  // makes opening fail.
  Bytes aad(NODE_KEY_INFO.begin(), NODE_KEY_INFO.end());
  aad.push_back('|');
  aad.insert(aad.end(), header.begin(), header.end());
  Bytes out = header;
  out.push_back(1);
  out.insert(out.end(), nonce.begin(), nonce.end());
  const Bytes box = xchacha20poly1305_seal(file_key, nonce, aad, secret);
  out.insert(out.end(), box.begin(), box.end());
  return out;
}

void BM_KeyFileOpenRatio(benchmark::State& state) {
  ByteArray<32> secret{};
  secret[31] = 7;
  const Bytes file = sealed_file(secret, "bench password");
  // The salt is the header's last 16 bytes. The offset 28 is the magic plus 2 single bytes, 7
  // letters and 12 bytes of settings, so it has to move if the header's layout does.
  const Bytes salt(file.begin() + 28, file.begin() + 44);
  bench::Paired timing;
  std::size_t ok = 0;
  for (auto _ : state) {
    timing.round([&] { ok += decrypt_node_key_file(file, Network::regtest, "bench password").ok(); },
                 [&] {
                   ByteArray<32> out{};
                   ok += argon2id(as_bytes("bench password"), salt, kMemoryKib, kPasses, kLanes, out);
                 });
  }
  // Both sides add one per round, so 100 iterations must give exactly 200.
  if (ok != 2 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("a file failed to open");
  timing.report(state, "open", "argon2id");
}
BENCHMARK(BM_KeyFileOpenRatio)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A node with a full committee on a fresh tip; every vote is new to its intake.
class BenchServices final : public HelperNodeServices {
 public:
  HelperView view_now;
  std::size_t taken = 0;
  bool is_stopping() override { return false; }
  std::uint64_t unix_now() override { return 1'000'060; }
  bool is_regtest() override { return true; }
  HelperPeers peers() override { return {true, true}; }
  CarriedVotes carried_votes_since(const Hash256& last_tip) override { return {last_tip, false, {}}; }
  std::optional<HelperTip> tip() override { return HelperTip{view_now.tip, 1'000'000}; }
  // Returned by value, so a call also pays for copying the stakes.
  Result<HelperView, std::string> view() override { return view_now; }
  bool accept_vote(const BlockVote&) override {
    ++taken;
    return true;
  }
};

void BM_SignerPassRatio(benchmark::State& state) {
  ByteArray<32> secret{};
  secret[31] = 9;
  const NodeKey key = make_node_key_pair(secret, regtest_params());
  BenchServices services;
  services.view_now.tip.bytes.fill(0x42);
  for (std::uint32_t seat = 0; seat < 125; ++seat) {
    StakeEntry s;
    s.outpoint.txid.bytes.fill(static_cast<std::uint8_t>(seat));
    s.outpoint.index = seat;
    s.signing_key = key.public_key();
    // Seats 0, 25, 50, 75 and 100 keep our key; the others get one bit flipped and no longer match
    // it.
    if (seat % 25 != 0) s.signing_key[1] ^= 1;  // 5 of the 125 are ours
    services.view_now.stakes.push_back(s);
  }
  // One helper serves all rounds on an unchanging tip, so the count after the loop holds only if
  // repeated passes vote again.
  HelperNodeState helper(make_node_key_pair(secret, regtest_params()), 1'000'000, services.view_now.tip);
  const SecpSecretKey bare(secret);
  bench::Paired timing;
  std::size_t signatures = 0;
  for (auto _ : state) {
    timing.round([&] { benchmark::DoNotOptimize(run_service_node_pass(helper, services)); },
                 [&] {
                   // Steps through the same five seats that kept our key; the step, the modulus
                   // above and the 5 in the final check must change together.
                   for (std::uint32_t seat = 0; seat < 125; seat += 25) {
                     const StakeEntry& s = services.view_now.stakes[seat];
                     signatures += ecdsa_sign(bare, vote_signing_digest(regtest_params().magic, s.outpoint,
                                                                        services.view_now.tip, 1, 0))
                                       .has_value();
                   }
                 });
  }
  benchmark::DoNotOptimize(signatures);
  if (services.taken != 5 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("a pass signed wrong");
  timing.report(state, "pass", "five_signatures");
}
BENCHMARK(BM_SignerPassRatio)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace qmar
