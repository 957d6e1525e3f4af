/*
 * Hashes items into HyperLogLog registers and merges sketches. Both keep the larger rank per
 * register, so neither order nor repetition changes the result.
 */
#include "node/netstats/hll.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "common/hash.h"

namespace qmar::netstats {

namespace {
// The domain text keeps these hashes apart from every other SHA-256 of a note id.
constexpr std::string_view HLL_DOMAIN = "quillmar-hll-v1";

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
}  // namespace

void hll_add(HllSketch& sketch, ByteSpan item) {
  Sha256 h;
  h.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(HLL_DOMAIN.data()), HLL_DOMAIN.size()));
  h.update(item);
  Hash256 digest = h.finalize();
  const std::uint8_t* d = digest.span().data();
  std::uint32_t w0 = read_be32(d);
  std::uint32_t w1 = read_be32(d + 4);
  // The top 12 bits pick one of 4096 registers; the next 52 go to the top of x, above 12 zero
  // bits.
  std::size_t index = w0 >> 20;
  std::uint64_t x = (std::uint64_t{w0 & 0xFFFFFu} << 44) | (std::uint64_t{w1} << 12);
  // An x of zero counts 64 zeros; the cap keeps the rank at most 53, the largest a day file may
  // hold.
  int zeros = std::min(std::countl_zero(x), 52);
  auto rank = static_cast<std::uint8_t>(zeros + 1);
  sketch.registers[index] = std::max(sketch.registers[index], rank);
}

void hll_merge(HllSketch& into, const HllSketch& other) {
  for (std::size_t i = 0; i < HLL_REGISTERS; ++i)
    into.registers[i] = std::max(into.registers[i], other.registers[i]);
}

}  // namespace qmar::netstats
