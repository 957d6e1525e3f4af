#include "consensus/committee.h"

#include <array>
#include <cstring>

#include "common/codec.h"
#include "common/tags.h"
#include "consensus/weights.h"

namespace qmar {

namespace {

std::uint64_t round_pivot(const Hash256& seed, std::uint8_t round, std::uint64_t count) {
  std::array<std::uint8_t, 33> msg{};
  std::memcpy(msg.data(), seed.data(), 32);
  msg[32] = round;
  Hash256 h = sha256(ByteSpan(msg));
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | h.bytes[static_cast<std::size_t>(i)];
  return v % count;
}

Hash256 round_block_hash(const Hash256& seed, std::uint8_t round, std::uint64_t block) {
  std::array<std::uint8_t, 37> msg{};
  std::memcpy(msg.data(), seed.data(), 32);
  msg[32] = round;
  std::uint32_t b = static_cast<std::uint32_t>(block);
  for (int i = 0; i < 4; ++i) msg[33 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b >> (8 * i));
  return sha256(ByteSpan(msg));
}

bool round_bit(const Hash256& h, std::uint64_t q) { return (h.bytes[(q % 256) / 8] >> (q % 8)) & 1; }

}  // namespace

std::optional<Hash256> committee_seed(const NetworkParams& params, std::uint64_t epoch, const BranchView& branch) {
  if (epoch == 0) return std::nullopt;
  const unsigned __int128 height = static_cast<unsigned __int128>(epoch - 1) * params.finality_epoch_blocks;
  if (height > UINT64_MAX) return std::nullopt;
  auto work = branch.branch_work_hash_at(static_cast<std::uint64_t>(height));
  if (!work) return std::nullopt;
  Encoder e;
  e.write_hash(*work);
  e.write_u64(epoch);
  return tagged_hash(tags::FFG_SEED(), e.bytes());
}

std::uint64_t shuffled_index(std::uint64_t position, std::uint64_t count, const Hash256& seed) {
  if (count == 0) return 0;  // outside the contract; never divide by zero
  std::uint64_t p = position;
  for (unsigned r = 0; r < SHUFFLE_ROUNDS; ++r) {
    const auto round = static_cast<std::uint8_t>(r);
    std::uint64_t pivot = round_pivot(seed, round, count);
    std::uint64_t flip = (pivot + count - p) % count;
    std::uint64_t q = std::max(p, flip);
    if (round_bit(round_block_hash(seed, round, q / 256), q)) p = flip;
  }
  return p;
}

std::vector<std::uint64_t> shuffled_indices(std::uint64_t count, const Hash256& seed) {
  std::vector<std::uint64_t> cur(count);
  for (std::uint64_t i = 0; i < count; ++i) cur[i] = i;
  if (count == 0) return cur;
  const std::uint64_t blocks = (count - 1) / 256 + 1;
  std::vector<Hash256> hashes(blocks);
  for (unsigned r = 0; r < SHUFFLE_ROUNDS; ++r) {
    const auto round = static_cast<std::uint8_t>(r);
    std::uint64_t pivot = round_pivot(seed, round, count);
    for (std::uint64_t b = 0; b < blocks; ++b) hashes[b] = round_block_hash(seed, round, b);
    for (auto& p : cur) {
      // pivot and p lie below count, so one subtraction takes the remainder; the swap is
      // taken without a branch, as half of them go each way.
      std::uint64_t flip = pivot + count - p;
      flip -= flip >= count ? count : 0;
      const std::uint64_t q = p > flip ? p : flip;
      const std::uint64_t bit = (hashes[q / 256].bytes[(q % 256) / 8] >> (q % 8)) & 1;
      p ^= (p ^ flip) & (0 - bit);
    }
  }
  return cur;
}

std::vector<Committee> committees_from_weights(std::span<const std::uint64_t> weights, const NetworkParams& params,
                                               const Hash256& seed) {
  std::vector<std::uint32_t> active;
  for (std::size_t i = 0; i < weights.size(); ++i)
    if (weights[i] > 0) active.push_back(static_cast<std::uint32_t>(i));
  const std::uint64_t n = active.size();
  const std::uint64_t slots = params.finality_epoch_blocks > params.committee_slot_offset
                                  ? params.finality_epoch_blocks - params.committee_slot_offset
                                  : 0;
  std::vector<Committee> out(slots);
  if (n == 0) return out;
  std::vector<std::uint64_t> order = shuffled_indices(n, seed);
  for (std::uint64_t i = 0; i < slots; ++i) {
    // n x i stays far below 2^64: n counts validator records and slots are a handful.
    std::uint64_t lo = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * i) / slots);
    std::uint64_t hi = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * (i + 1)) / slots);
    out[i].reserve(hi - lo);
    for (std::uint64_t p = lo; p < hi; ++p) out[i].push_back(active[order[p]]);
  }
  return out;
}

std::vector<Committee> epoch_committees(const FinalityState& state, const NetworkParams& params, std::uint64_t epoch,
                                        const Hash256& seed) {
  return committees_from_weights(validator_weights(state, epoch), params, seed);
}

}  // namespace qmar
