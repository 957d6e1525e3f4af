// The checks a peer's headers reach before their blocks arrive: the contextual header check
// (parent, format, algorithm, extra field, bits, time, share cap, merged seed), the proof of
// work of every kind, check_header over both, and the proof-of-work rules behind them
// (windows, required bits, work).
//
// Input: the header with its proof as a proven-headers message carries it, then the context:
//   u32 height (taken mod 2^16), u64 now offset from the header's time (signed, mod 2^20 s),
//   one byte of flags (bit 0: the parent is the header's own; bit 1: the seed is the
//   header's extra field), then per recent block (up to 11) and window entry: a byte of
//   algorithm and a byte of time step.
// RandomX is answered by a stand-in (SHA-256 of the seed and data against the target), and
// KawPow contexts are real but for epoch 0 only, so that each input costs little. Nothing may
// crash, and check_header must agree with its two parts.
#include <cstdlib>
#include <optional>

#include "consensus/block_check.h"
#include "consensus/params.h"
#include "consensus/pow_check.h"
#include "consensus/pow_rules.h"

namespace {

using namespace qmar;

void check(bool ok) {
  if (!ok) std::abort();
}

class StandInHasher : public PowHasher {
 public:
  Status<BlockError> randomx_vm(const Hash256&) override { return {}; }
  Result<const KawPowContext*, BlockError> kawpow_context(std::uint64_t epoch) override {
    if (epoch != 0) return Err{BlockError::pow_engine("no KawPow context here but epoch 0's")};
    static const std::optional<KawPowContext> context = [] {
      auto c = create_kawpow_context(0);
      return c.ok() ? std::optional<KawPowContext>(std::move(c).value()) : std::nullopt;
    }();
    if (!context) return Err{BlockError::pow_engine("no KawPow context here but epoch 0's")};
    return &*context;
  }
  Result<Hash256, BlockError> randomx_check(const Hash256& seed, ByteSpan data, const U256& target) override {
    Sha256 h;
    h.update(seed);
    h.update(data);
    Hash256 out = h.finalize();
    if (!hash_meets_target(out, /*little_endian=*/true, target)) return Err{BlockError(BlockError::Kind::InsufficientWork)};
    return out;
  }
};

struct Reader {
  const std::uint8_t* p;
  std::size_t left;
  std::uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  std::uint64_t uint(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{byte()} << (8 * i);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder d(ByteSpan(data, size));
  auto decoded = decode_header_with_proof(d);
  if (!decoded.ok()) return 0;
  const BlockHeader& header = decoded->header;
  const PowProof& proof = decoded->pow_proof;
  const NetworkParams& params = regtest_params();
  Reader in{data + (size - d.remaining()), d.remaining()};

  const std::uint64_t height = in.uint(4) % (1u << 16);
  const std::int64_t offset = static_cast<std::int64_t>(in.uint(3) % (1u << 20)) - (1 << 19);
  const std::uint8_t flags = in.byte();
  const Hash256 expected_parent = (flags & 1) ? header.parent : Hash256{};
  const Hash256 expected_seed = (flags & 2) ? header.extra : Hash256{};
  // Unsigned, so that a time near either end of the range wraps instead of overflowing.
  const std::uint64_t now = header.time + static_cast<std::uint64_t>(offset);

  HeaderCheckContext ctx;
  ctx.expected_seed = expected_seed;
  ctx.windows.height = height;
  std::uint64_t t = header.time > 11 * 600 ? header.time - 11 * 600 : 0;
  for (std::size_t i = 0; i < MEDIAN_TIME_WINDOW && in.left >= 2; ++i) {
    const std::uint8_t algo = in.byte() % POW_ALGORITHM_COUNT;
    t += in.byte() * 8;
    WindowEntry e{t, params.pow_limit_bits[algo], algo};
    ctx.recent.push_back(e);
    ctx.windows.recent_algos.push_back(algo);
    AlgoWindow& w = ctx.windows.algos[algo];
    w.has_block = true;
    w.last_height = height > 0 ? height - 1 : 0;
    w.entries.push_back(e);
  }

  StandInHasher hasher;
  auto context = check_header_context(header, expected_parent, ctx, now, params);
  if (!context.ok()) (void)context.error().text();
  auto pow = check_pow_proof(header, proof, height, expected_seed, ctx.windows.seeds, hasher, params);
  if (!pow.ok()) (void)pow.error().text();
  auto whole = check_header(header, proof, expected_parent, ctx, now, hasher, params);
  if (!context.ok()) {
    check(!whole.ok() && whole.error() == context.error());
  } else {
    check(whole.ok() == pow.ok());
    if (pow.ok()) check(*whole == *pow);
  }

  // The rules behind them, over the same windows.
  (void)median_time_past(ctx.recent);
  (void)algorithm_cap_exceeded(header.algo, ctx.windows);
  auto bits = next_required_bits(header.algo, ctx.windows.algos, params);
  if (bits.ok()) {
    auto target = checked_compact_to_target(*bits);
    check(target.has_value() && checked_compact_to_target(target_to_compact(*target)) == target);
  }
  if (auto target = checked_compact_to_target(header.bits)) {
    check(checked_compact_to_target(target_to_compact(*target)) == target);
  }
  BlockHeader parent = header;
  parent.time = ctx.recent.empty() ? header.time : ctx.recent.back().time;
  (void)normalized_header_work(header, parent, height > 0 ? height - 1 : 0, ctx.windows, params);
  PowWindows next = ctx.windows;
  auto pushed = push_window_block(next, header, height, expected_seed);
  if (pushed.ok()) {
    check(next.height == height + 1);
    check(next.recent_algos.size() <= MAX_RECENT_ALGOS);
  }
  if (pow.ok()) (void)work_hash(header, *pow);
  return 0;
}
