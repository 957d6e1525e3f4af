/*
 * Counts deposits per minute in a ring that spans a day, and turns the recent rate and the store's
 * fill level into stamp bits. The ring has to be rolled to the present before a deposit is
 * counted, because counting and the load rule both work from the minute last rolled to and take no
 * clock of their own.
 */
#include "relay/deposit_ring.h"

#include <algorithm>

#include "common/arith.h"
#include "wire/envelope.h"

namespace qmar {

DepositRing new_deposit_ring(std::uint64_t now) {
  DepositRing ring;
  ring.current_minute = now / 60;
  return ring;
}

void roll_ring(DepositRing& ring, std::uint64_t now) {
  const std::uint64_t m = now / 60;
  if (m <= ring.current_minute) return;
  // Each minute entered reuses the slot of the minute 1,440 before it, so the old count leaves the
  // total before the slot is zeroed. After a gap of a day or more every slot is stale, and one
  // fill replaces the loop.
  if (m - ring.current_minute < RING_MINUTES) {
    for (std::uint64_t k = ring.current_minute + 1; k <= m; ++k) {
      std::uint32_t& slot = ring.slots[k % RING_MINUTES];
      ring.total = saturating_sub(ring.total, slot);
      slot = 0;
    }
  } else {
    ring.slots.fill(0);
    ring.total = 0;
  }
  ring.current_minute = m;
}

void count_deposit(DepositRing& ring) {
  std::uint32_t& slot = ring.slots[ring.current_minute % RING_MINUTES];
  slot = saturating_inc(slot);
  ring.total = saturating_inc(ring.total);
}

std::uint32_t required_load_bits(const DepositRing& ring, std::uint64_t baseline_deposits) {
  const std::uint64_t base = std::max(baseline_deposits, ring.total / LOAD_SPANS_PER_DAY);
  std::uint64_t recent = 0;
  for (std::uint64_t i = 0; i < LOAD_MINUTES; ++i) {
    // Minutes before the ring's first would index below zero; the ring began empty there.
    if (ring.current_minute < i) break;
    recent = saturating_add(recent, ring.slots[(ring.current_minute - i) % RING_MINUTES]);
  }
  // A multiple that does not fit in 64 bits counts as infinite, which `recent` never reaches.
  std::uint32_t bits = 0;
  // With a base of 100, 399 recent deposits pass 200 but not 400 and give 1 bit; 1,600 pass all
  // four bounds and give 4.
  for (std::uint64_t factor : {2u, 4u, 8u, 16u}) {
    const std::optional<std::uint64_t> bound = checked_mul(factor, base);
    if (!bound || recent < *bound) return bits;
    ++bits;
  }
  return bits;
}

std::uint32_t fullness_bits(std::uint64_t stored_items, std::uint64_t stored_bytes, std::uint64_t max_total_items,
                            std::uint64_t max_total_bytes) {
  if (saturating_mul(4, stored_bytes) >= saturating_mul(3, max_total_bytes) ||
      saturating_mul(4, stored_items) >= saturating_mul(3, max_total_items))
    return 4;
  if (saturating_mul(2, stored_bytes) >= max_total_bytes || saturating_mul(2, stored_items) >= max_total_items)
    return 2;
  return 0;
}

std::uint32_t base_stamp_bits(std::uint32_t load_bits, std::uint32_t fullness, std::uint32_t stamp_bits) {
  // Summed in 64 bits so that large inputs cannot wrap to a small number before the cap applies.
  const std::uint64_t sum = std::uint64_t{load_bits} + fullness + stamp_bits;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, MAX_STAMP_BITS));
}

}  // namespace qmar
