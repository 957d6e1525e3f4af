/*
 * Tests the arithmetic behind the proof-of-work rules: compact bits to targets and work,
 * retargeting, the cap on one algorithm's share, the work credited to a block across four
 * algorithms, and the fee cap for unstaking. Small helpers build windows, oldest entry first, from
 * which the expected values can be worked out by hand. The multi-algorithm work is also compared
 * with a plain reference version that sorts each entry's work, first over pseudo-random windows
 * and then over encodings chosen to be hard to order. The reference shares the constants and the
 * number helpers with the tested code, so it checks the method and not those.
 */
#include "consensus/pow_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>
#include <string>

namespace qmar {
namespace {

// Dereferences the parse result unchecked, so it is only fit for valid hex literals. Leading zeros
// may be left out.
U256 hex256(const char* h) { return *U256::from_hex(h); }

TEST(PowAlgorithm, ParseIsExact) {
  EXPECT_EQ(parse_pow_algorithm("sha256d"), PowAlgorithm::sha256d);
  EXPECT_EQ(parse_pow_algorithm("scrypt"), PowAlgorithm::scrypt);
  EXPECT_EQ(parse_pow_algorithm("randomx"), PowAlgorithm::randomx);
  EXPECT_EQ(parse_pow_algorithm("kawpow"), PowAlgorithm::kawpow);
  for (const char* bad : {"SHA256D", "Scrypt", "x11", "", "kawpow ", "randomx2"})
    EXPECT_FALSE(parse_pow_algorithm(bad).has_value()) << bad;
  // The explicit length of 8 keeps the trailing zero byte in the view. Passed as a plain C string
  // it would end after seven characters and be accepted.
  EXPECT_FALSE(parse_pow_algorithm(std::string_view("sha256d\0", 8)).has_value());
}

TEST(CompactBits, TargetsAndWork) {
  struct Case {
    std::uint32_t bits;
    const char* target;  // nullptr: no target
    // nullptr skips the work comparison. The listed works are 2^256 / (target + 1) rounded down:
    // for 0x207fffff the quotient is just over 2, so 2. Bits without a target have work 0.
    const char* work;
  };
  const Case cases[] = {
      {0x1d00ffff, "ffff0000000000000000000000000000000000000000000000000000", "4295032833"},
      {0x1d80ffff, nullptr, "0"},  // sign bit
      {0x1d000000, nullptr, "0"},  // zero mantissa
      {0x2300ffff, nullptr, "0"},  // exponent 35
      {0x220100ff, nullptr, "0"},  // exponent 34, mantissa above 0xff
      {0x21010000, nullptr, "0"},  // exponent 33, mantissa above 0xffff
      {0x01003456, nullptr, "0"},  // shifts to zero
      {0x220000ff, "ff00000000000000000000000000000000000000000000000000000000000000", "1"},
      {0x2100ffff, "ffff000000000000000000000000000000000000000000000000000000000000", "1"},
      {0x207fffff, "7fffff0000000000000000000000000000000000000000000000000000000000", "2"},
      {0x1f00ffff, "ffff00000000000000000000000000000000000000000000000000000000", "65537"},
      {0x04123456, "12345600", nullptr},
      {0x03123456, "123456", nullptr},
      {0x02123456, "1234", nullptr},
      {0x01123456, "12", nullptr},
      {0x01010000, "1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    auto t = checked_compact_to_target(c.bits);
    // Has to stop the test on a mismatch: a target found where the table has nullptr would
    // otherwise send a null pointer to hex256.
    ASSERT_EQ(t.has_value(), c.target != nullptr);
    if (t) {
      EXPECT_EQ(*t, hex256(c.target));
    }
    if (c.work) {
      EXPECT_EQ(compact_to_work(c.bits).to_decimal(), c.work);
    }
  }
}

// Encoding must give the one canonical form. 0x80 alone would be 0x01800000, whose top mantissa
// bit is the sign, so the mantissa moves down a byte and the exponent goes up by one: 0x02008000.
// The last case, with a leading 0xff, shifts for the same reason.
TEST(CompactBits, CanonicalEncoding) {
  struct Case {
    const char* target;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {"ffff0000000000000000000000000000000000000000000000000000", 0x1d00ffff},
      {"7fffff0000000000000000000000000000000000000000000000000000000000", 0x207fffff},
      {"80", 0x02008000},  // the mantissa may not carry the sign bit
      {"1", 0x01010000},
      {"123456", 0x03123456},
      {"ff000000000000000000000000000000000000000000000000000000", 0x1d00ff00},
  };
  for (const auto& c : cases) EXPECT_EQ(target_to_compact(hex256(c.target)), c.bits) << c.target;
}

// The same bits can be valid for one algorithm and too easy for another. 0x1e00ffff is 256 times
// the target of 0x1d00ffff, which is over the limit of algorithm 0 but under that of algorithm 1.
TEST(CheckedTarget, LimitsPerAlgorithm) {
  const NetworkParams& main = mainnet_params();
  EXPECT_EQ(checked_target(0x1d00ffff, 0, main).value(), *checked_compact_to_target(0x1d00ffff));
  EXPECT_EQ(checked_target(0x1d00ffff, 9, main).error(), BlockError::bad_algo(9));
  EXPECT_EQ(checked_target(0x1e00ffff, 0, main).error().kind, BlockError::Kind::BadBits);  // easier than sha256d's limit
  EXPECT_TRUE(checked_target(0x1e00ffff, 1, main).ok());                                   // scrypt's limit is 0x1e0fffff
  EXPECT_EQ(checked_target(0x1d80ffff, 0, main).error().kind, BlockError::Kind::BadBits);
}

TEST(CheckHashAgainstBits, BigEndianAgainstTheGenesisLimit) {
  const NetworkParams& reg = regtest_params();  // genesis bits 0x207fffff
  // The bytes not set here are zero, so the first byte alone decides. Read little-endian, 0x80 in
  // that place is just 128, which equals the target used at the end and passes because the bound
  // is inclusive.
  Hash256 low;
  low.bytes[0] = 0x7f;
  Hash256 high;
  high.bytes[0] = 0x80;
  EXPECT_TRUE(check_hash_against_bits(low, 0x207fffff, reg).ok());
  EXPECT_EQ(check_hash_against_bits(high, 0x207fffff, reg).error().kind, BlockError::Kind::InsufficientWork);
  // Two different refusals with one kind: 0x2100ffff decodes to a target above the limit, while 0
  // has no target at all.
  EXPECT_EQ(check_hash_against_bits(low, 0x2100ffff, reg).error().kind, BlockError::Kind::BadBits);
  EXPECT_EQ(check_hash_against_bits(low, 0, reg).error().kind, BlockError::Kind::BadBits);
  // The same byte read little-endian is small.
  EXPECT_TRUE(hash_meets_target(high, /*little_endian=*/true, U256(0x80)));
  EXPECT_FALSE(hash_meets_target(high, /*little_endian=*/false, U256(0x80)));
}

// Entry i has time start + i * step, so count entries give count - 1 solve times, each equal to
// step.
std::vector<WindowEntry> spaced(std::size_t count, std::uint64_t step, std::uint32_t bits, std::uint64_t start = 1'000'000) {
  std::vector<WindowEntry> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({start + i * step, bits, 0});
  return out;
}

TEST(MedianTimePast, UpperMiddleOfTheLastEleven) {
  EXPECT_EQ(median_time_past({}), 0u);
  std::vector<WindowEntry> ten;
  // Given out of order to show that the function sorts. With an even count the upper of the two
  // middle values is taken, index 5 of ten.
  for (std::uint64_t t : {50, 10, 90, 30, 70, 20, 100, 40, 80, 60}) ten.push_back({t, 0, 0});
  EXPECT_EQ(median_time_past(ten), 60u);  // the 6th smallest
  std::vector<WindowEntry> many = ten;
  // If 5 and 6 were counted, the middle of all thirteen times would be 40 and not 50, so the
  // result shows that they were left out.
  many.insert(many.begin(), {{5, 0, 0}, {6, 0, 0}});  // older than the last eleven
  many.push_back({7, 0, 0});
  // The last eleven are the ten and 7: sorted 7, 10, ..., 100.
  EXPECT_EQ(median_time_past(many), 50u);
}

TEST(Lwma, Cases) {
  const std::uint32_t b = 0x1d00ffff;
  struct Case {
    const char* name;
    std::vector<WindowEntry> entries;
    std::uint32_t limit;
    std::uint32_t expected;
  };
  std::vector<WindowEntry> backwards = spaced(61, 0, b);
  // Each block is 7 s earlier than the one before. Such negative solve times are raised to 1 s.
  for (std::size_t i = 0; i < backwards.size(); ++i) backwards[i].time = 5'000'000 - i * 7;
  std::vector<WindowEntry> long_solves = spaced(61, 10'000, b);
  std::vector<WindowEntry> tiny = backwards;
  // Target 1 with the shortest solve times: 1 * 1830 / 439,200 rounds down to 0. A zero target has
  // no encoding, so the answer is expected to be target 1 again.
  for (auto& e : tiny) e.bits = 0x01010000;
  std::vector<WindowEntry> older = spaced(61, 240, b);
  // Entries before the last 61 do not count.
  older.insert(older.begin(), {{10, 0x1f00ffff, 0}, {20, 0x01010000, 0}});
  const Case cases[] = {
      {"one entry", spaced(1, 240, b), 0x1f00ffff, 0x1f00ffff},
      {"none", {}, 0x1f00ffff, 0x1f00ffff},
      {"steady", spaced(61, 240, b), 0x1f00ffff, b},
      {"steady, older entries ignored", older, 0x1f00ffff, b},
      // Every solve time is 1 s: next = t * 1830 / 439,200.
      {"backwards", backwards, 0x1f00ffff, 0x1c011110},
      // Every solve time counts as 1440 s: six times the target.
      {"long solves", long_solves, 0x1f00ffff, 0x1d05fffa},
      {"zero target", tiny, 0x1f00ffff, 0x01010000},
      {"above the limit", long_solves, 0x1d00ffff, 0x1d00ffff},
      {"above a limit in non-canonical form", long_solves, 0x1e0000ff, 0x1d00ff00},
  };
  // 60 is the number of solve times and 240 the wanted spacing. The weights 1 to 60 add up to
  // 1830, and 1830 * 240 = 439,200 is the divisor. For the backwards case this gives 0xffff / 240
  // = 0x111.1, hence mantissa 0x011110. A result above the limit becomes the limit in canonical
  // form, which is why 0x1e0000ff comes back as 0x1d00ff00.
  for (const auto& c : cases) {
    EXPECT_EQ(lwma_next_bits(c.entries, 60, 240, c.limit), c.expected) << c.name;
  }
  // A zero spacing leaves nothing to divide by.
  EXPECT_EQ(lwma_next_bits(spaced(61, 240, b), 60, 0, 0x1f00ffff), 0x1f00ffffu);
}

TEST(NextRequiredBits, RetargetsExceptOnRegtest) {
  std::array<AlgoWindow, 4> algos;
  algos[0].entries = spaced(61, 10'000, 0x1d00ffff);
  algos[0].has_block = true;
  NetworkParams p = mainnet_params();
  // Loosened on a copy, because the sixfold easier target would otherwise be cut back to the limit
  // and hide the retarget.
  p.pow_limit_bits[0] = 0x1f00ffff;
  EXPECT_EQ(next_required_bits(0, algos, p).value(), 0x1d05fffau);
  EXPECT_EQ(next_required_bits(1, algos, p).value(), p.pow_limit_bits[1]);  // no history: the limit
  EXPECT_EQ(next_required_bits(4, algos, p).error(), BlockError::bad_algo(4));
  // Regtest ignores the same slow history and keeps its limit.
  EXPECT_EQ(next_required_bits(0, algos, regtest_params()).value(), 0x207fffffu);
}

// Puts the blocks of algorithm 0 last, as the newest. Dropping the oldest entry of a full list
// therefore removes one of algorithm 1 when it has blocks, and never touches the count for 0 while
// others exist.
std::vector<std::uint8_t> recent_with(std::size_t of0, std::size_t of1, std::size_t of2, std::size_t of3) {
  std::vector<std::uint8_t> r;
  for (std::size_t i = 0; i < of1; ++i) r.push_back(1);
  for (std::size_t i = 0; i < of2; ++i) r.push_back(2);
  for (std::size_t i = 0; i < of3; ++i) r.push_back(3);
  for (std::size_t i = 0; i < of0; ++i) r.push_back(0);
  return r;
}

// The next block is the hundredth, so 40 of its algorithm among the last 99 would make 41. The cap
// is in force only when at least three algorithms have 10 blocks or more. These are counted over
// the last 100, as the 80, 10, 10 case shows: over 99 the oldest block would drop out and leave
// algorithm 1 with 9.
TEST(AlgorithmCap, FortyOfTheLastHundred) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> recent;
    bool capped;
  };
  std::vector<std::uint8_t> old_zero = recent_with(40, 30, 29, 0);
  old_zero.insert(old_zero.begin(), 0);  // the 100th-last block is outside the 99 counted for algo 0
  std::vector<std::uint8_t> edge = recent_with(40, 30, 29, 0);
  edge.insert(edge.begin(), 3);  // 100 blocks: 1, 30, 29 and 40
  const Case cases[] = {
      {"empty", {}, false},
      {"40 of 99 with three busy algorithms", recent_with(40, 30, 29, 0), true},
      {"the same with the 100th-last block of another algorithm", edge, true},
      {"39 of 99", recent_with(39, 31, 29, 0), false},
      {"a 41st in the last 100 that is not in the last 99", old_zero, true},
      {"only two algorithms at 10 or more", recent_with(40, 50, 9, 0), false},
      {"ten of three", recent_with(80, 10, 10, 0), true},
      {"bytes above 3 are not counted", [] {
         auto r = recent_with(40, 30, 0, 0);
         // The byte 9 occurs 20 times and would be the third busy algorithm if it were counted.
         r.insert(r.begin(), 20, 9);
         return r;
       }(), false},
  };
  for (const auto& c : cases) {
    PowWindows w;
    w.recent_algos = c.recent;
    EXPECT_EQ(algorithm_cap_exceeded(0, w), c.capped) << c.name;
  }
}

TEST(AlgorithmCap, LapsesAfterTenMinutes) {
  PowWindows w;
  w.recent_algos = recent_with(40, 30, 29, 0);
  const NetworkParams& p = mainnet_params();
  std::vector<WindowEntry> recent = {{1000, 0, 1}, {2000, 0, 0}};
  // The delay is measured from the newest entry, at 2000. 2599 is 599 s later and still capped,
  // 2600 is 600 s later and free. Measured from the entry at 1000, the cap would have lapsed long
  // before.
  EXPECT_EQ(check_algorithm_cap(0, 2599, recent, w, p).error(), BlockError::cap_exceeded(0));
  EXPECT_EQ(check_algorithm_cap(0, 2599, recent, w, p).error().text(),
            "algorithm 0 would pass 40 of the last 100 blocks while the cap is in force");
  EXPECT_TRUE(check_algorithm_cap(0, 2600, recent, w, p).ok());
  // Algorithm 1 has only 30 blocks, so it passes without any delay.
  EXPECT_TRUE(check_algorithm_cap(1, 2000, recent, w, p).ok());
}

// Every algorithm's limit at 0x1f00ffff (work 65,537) so that the values are easy to follow.
NetworkParams equal_limits() {
  // Works on a copy, so the decay and window rules stay those of mainnet and only the limits
  // differ.
  NetworkParams p = mainnet_params();
  p.pow_limit_bits = {0x1f00ffff, 0x1f00ffff, 0x1f00ffff, 0x1f00ffff};
  return p;
}

// 101 entries with the same bits, so the median work is that of bits. last_height alone then
// decides how far the value has decayed.
AlgoWindow full_window(std::uint32_t bits, std::uint64_t last_height) {
  AlgoWindow w;
  w.has_block = true;
  w.last_height = last_height;
  w.entries = spaced(101, 240, bits);
  return w;
}

TEST(MultiAlgoWork, IdleAlgorithmsDecayToTheirLimit) {
  // W = work of 0x1d00ffff = 4,295,032,833, L = 65,537; expected values by Python's math.isqrt.
  const NetworkParams p = equal_limits();
  const std::uint32_t b = 0x1d00ffff;
  PowWindows w;
  w.height = 10'000;
  // Last seen one block ago. Its own bits match its history, so the result is the geometric mean
  // itself, without a reduction.
  w.algos[0] = full_window(b, 9'999);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> idle;  // of algorithm 1; none: no block
    const char* expected;
  };
  const Case cases[] = {
      {"others empty: isqrt(isqrt(W L) L)", std::nullopt, "1048592"},
      {"idle 25: not decayed, isqrt(W L)", 25, "16777472"},
      {"idle 26: W - W/75", 26, "16721265"},
      {"idle 75: W - 50 W/75", 75, "12748121"},
      {"idle 100: the limit", 100, "1048592"},
      {"idle 1000: the limit", 1000, "1048592"},
  };
  for (const auto& c : cases) {
    PowWindows x = w;
    // With algorithms 0 and 1 both at W and the others at L, the mean is isqrt(W L). As algorithm
    // 1 idles, its value falls towards L, and after 100 blocks the result is the same as if it had
    // no block.
    if (c.idle) x.algos[1] = full_window(b, w.height - *c.idle);
    EXPECT_EQ(multi_algo_work(0, b, x, p).value().to_decimal(), c.expected) << c.name;
  }
  // A block below its algorithm's typical work earns proportionally less: own 2,147,516,416.
  PowWindows x = w;
  x.algos[1] = full_window(b, w.height - 25);
  // 0x1d01fffe is twice the target, so half the work. 16,777,472 * 2,147,516,416 / 4,295,032,833
  // is slightly below 8,388,736 and rounds down to 8,388,735. One easier entry among 101 leaves
  // the median at W.
  EXPECT_EQ(multi_algo_work(0, 0x1d01fffe, x, p).value().to_decimal(), "8388735");
  EXPECT_EQ(multi_algo_work(4, b, x, p).error(), BlockError::bad_algo(4));
}

// The median taken the plain way: every entry's work, sorted.
U256 plain_multi_algo_work(std::uint8_t algo, std::uint32_t bits, const PowWindows& windows, const NetworkParams& params) {
  const U256 own = compact_to_work(bits);
  std::array<U256, POW_ALGORITHM_COUNT> value;
  for (std::size_t i = 0; i < POW_ALGORITHM_COUNT; ++i) {
    const U256 limit = compact_to_work(params.pow_limit_bits[i]);
    const AlgoWindow& w = windows.algos[i];
    // An algorithm without a block stands at its limit. The block's own algorithm goes on
    // regardless, because its list holds at least the block itself.
    if (i != algo && !w.has_block) {
      value[i] = limit;
      continue;
    }
    std::vector<U256> list;
    const std::size_t take = std::min(MAX_WINDOW_ENTRIES, w.entries.size());
    for (std::size_t j = w.entries.size() - take; j < w.entries.size(); ++j) list.push_back(compact_to_work(w.entries[j].bits));
    std::uint64_t idle = 0;
    // The block's own algorithm counts as active now, so its idle time stays 0 and it never
    // decays. For the others the comparison prevents the unsigned subtraction from wrapping when
    // the last height isn't below the window's.
    if (i == algo) list.push_back(own);
    else idle = windows.height > w.last_height ? windows.height - w.last_height : 0;
    // A full window plus the block's own work is one entry too many, and the oldest gives way.
    // This must happen before sorting, while the list is still in order of age.
    if (list.size() > MAX_WINDOW_ENTRIES) list.erase(list.begin(), list.end() - MAX_WINDOW_ENTRIES);
    // Padding short lists with the limit gives a fixed length, so one index is the median in every
    // case and a few early blocks can't set it alone.
    list.resize(MAX_WINDOW_ENTRIES, limit);
    std::sort(list.begin(), list.end());
    const U256 median = list[WORK_MEDIAN_INDEX];
    // Nothing within the grace, then one step per block up to the full count: idle 26 gives 1 of
    // 75, idle 75 gives 50, and 100 or 1000 give 75.
    const std::uint64_t decay = idle <= WORK_IDLE_GRACE ? 0 : std::min(idle - WORK_IDLE_GRACE, WORK_IDLE_DECAY_STEPS);
    // The product needs up to 512 bits. As decay is at most the number of steps, the quotient is
    // at most the median, so narrowing loses nothing and the subtraction below can't go negative.
    const U256 cut = (U256::widening_mul(median, U256(decay)) / U512(WORK_IDLE_DECAY_STEPS)).truncate<4>();
    value[i] = std::max(median - cut, limit);
  }
  const U256 g = geometric_mean_of_four(value[0], value[1], value[2], value[3]);
  // Avoids a division by zero when both the median and the limit's work are 0.
  const U256 v = value[algo].is_zero() ? U256(1) : value[algo];
  // A quotient too large for 256 bits becomes the maximum, which the min below reduces to g. A
  // block with more work than is typical for its algorithm is credited g and no more.
  const U256 quotient = (U256::widening_mul(own, g) / U512(v)).checked_narrow<4>().value_or(U256::max());
  return std::min(g, quotient);
}

// Random windows whose bits repeat, vary, sit at and beyond the limits or have no target
// at all (work 0, the least), against every entry's work sorted.
TEST(MultiAlgoWork, TheMedianIsTheOneEveryEntrysWorkSortedGives) {
  const NetworkParams p = equal_limits();
  // A fixed start value repeats the sequence, so a failing round can be run again in the same
  // build. It must not be zero, since shifts and xors would then yield only zeros.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto some_bits = [&]() -> std::uint32_t {
    switch (next() % 8) {
      case 0: return 0x1d00ffff;
      case 1: return p.pow_limit_bits[next() % 4];
      case 2: return 0x00800000 | static_cast<std::uint32_t>(next() & 0xff7fffff);  // sign bit
      case 3: return static_cast<std::uint32_t>(next() % 36) << 24;                   // mantissa 0
      case 4: return 0x2200ffff;                                                      // too large
      case 5: return 0x01003456;                                                      // target 0
      default: return static_cast<std::uint32_t>((next() % 34) + 1) << 24 | static_cast<std::uint32_t>(next() & 0x7fffff);
    }
  };
  for (int round = 0; round < 400; ++round) {
    PowWindows w;
    w.height = 200 + next() % 400;
    for (AlgoWindow& a : w.algos) {
      a.has_block = next() % 4 != 0;
      // Always below the window's height, so idle is at least 1. With heights up to 599 it covers
      // the grace, the decay and the time after it.
      a.last_height = next() % w.height;
      const std::size_t n = a.has_block ? next() % (MAX_WINDOW_ENTRIES + 1) : 0;
      const std::uint32_t repeated = some_bits();
      // About two thirds of the entries repeat one value, so the median often lies inside a run of
      // equal works, and the rest are scattered around it.
      for (std::size_t k = 0; k < n; ++k) a.entries.push_back(WindowEntry{k, next() % 3 == 0 ? some_bits() : repeated, 0});
    }
    const std::uint8_t algo = static_cast<std::uint8_t>(next() % POW_ALGORITHM_COUNT);
    const std::uint32_t bits = next() % 5 == 0 ? some_bits() : 0x1d00ffff;
    ASSERT_EQ(multi_algo_work(algo, bits, w, p).value(), plain_multi_algo_work(algo, bits, w, p)) << round;
  }
}

// Encodings where the order of the targets is easy to get wrong: one target written with
// different exponents, mantissas cut by a small exponent, a larger exponent holding the
// smaller target, the largest targets the top exponents allow and the first they refuse,
// and bits without a target. For every three of them the window holds about a third of
// each, so which one is the median depends on the order of all three.
TEST(MultiAlgoWork, MedianAcrossAwkwardEncodings) {
  const NetworkParams p = equal_limits();
  const std::vector<std::uint32_t> encodings = {
      0x04000100, 0x03010000, 0x05000001,  // one target, 65,536, three ways
      0x02012345, 0x02012300, 0x01120000,  // cut to 0x123, 0x123 and 0x12
      0x01000001, 0x03000001, 0x03000002,  // target 0, then the two smallest
      0x03020000, 0x027fffff, 0x03000100, 0x0400ffff,  // 0x20000 > 0x10000; 0x7fff > 0x100; 0xffff00
      0x1d00ffff, 0x1d00fffe, 0x1c7fffff, 0x1d008000,
      0x2200ff00, 0x220000ff, 0x220000ff + 1, 0x2100ffff, 0x21010000,  // top exponents
      0x23000001, 0x1d80ffff, 0x1d000000, 0x1f00ffff, 0x20000001};
  // 27 encodings give 19,683 ordered triples. Repeats such as a, a, b are included and put two
  // thirds of the window on one value.
  for (std::uint32_t a : encodings) {
    for (std::uint32_t b : encodings) {
      for (std::uint32_t c : encodings) {
        PowWindows w;
        w.height = 300;
        const std::array<std::uint32_t, 3> each = {a, b, c};
        // The 101 entries split 34, 34 and 33, so the sorted middle falls in the group with the
        // middle work whenever the three differ.
        for (std::size_t k = 0; k < MAX_WINDOW_ENTRIES; ++k) w.algos[1].entries.push_back(WindowEntry{k, each[k % 3], 1});
        w.algos[1].has_block = true;
        // One block ago is within the grace, so the median isn't reduced by decay.
        w.algos[1].last_height = 299;
        // Algorithm 0 sees this window as another algorithm's, algorithm 1 as its own with the
        // block's work added.
        for (std::uint8_t algo : {std::uint8_t{0}, std::uint8_t{1}})
          ASSERT_EQ(multi_algo_work(algo, a, w, p).value(), plain_multi_algo_work(algo, a, w, p))
              << std::hex << a << " " << b << " " << c << " algo " << int(algo);
      }
    }
  }
}

TEST(MultiAlgoWork, OwnAlgorithmWithoutHistory) {
  // The own list is the block's work and 100 copies of the limit: the median is the limit.
  const NetworkParams p = equal_limits();
  PowWindows w;
  // All four values are L, and so is the mean. The block's own work W would give W * L / L = W,
  // which the upper bound cuts to L = 65,537.
  EXPECT_EQ(multi_algo_work(2, 0x1d00ffff, w, p).value(), U256(65537));
}

TEST(NormalizedWork, LateBlocksAddNothing) {
  const NetworkParams p = equal_limits();
  PowWindows w;
  w.height = 101;
  w.algos[0] = full_window(0x1d00ffff, 100);
  const U256 full = multi_algo_work(0, 0x1d00ffff, w, p).value();
  // 599 s after the parent the block still earns its full work; from 600 s on it earns none, the
  // same delay at which the algorithm cap lapses.
  EXPECT_EQ(normalized_work(0, 0x1d00ffff, 10'599, 10'000, 100, w, p).value(), full);
  EXPECT_TRUE(normalized_work(0, 0x1d00ffff, 10'600, 10'000, 100, w, p).value().is_zero());
  // While block voting is active the growth cap also applies (here below the cap lapse).
  NetworkParams v = p;
  // Moved far out of the way, so that the zero at a delay of 3600 s can only come from the growth
  // cap.
  v.algo_cap_lapse = 100'000;
  v.committee_growth_cap = 3600;
  v.staking_epoch_blocks = 20;
  v.stake_snapshot_interval = 10;
  v.voting_start_height = 0;
  EXPECT_TRUE(normalized_work(0, 0x1d00ffff, 13'600, 10'000, 100, w, v).value().is_zero());
  EXPECT_EQ(normalized_work(0, 0x1d00ffff, 13'599, 10'000, 100, w, v).value(), full);
  EXPECT_EQ(normalized_work(0, 0x1d00ffff, 13'600, 10'000, 19, w, v).value(), full);  // not yet active
  v.voting_start_height = 110;
  // Heights are rounded down to the snapshot interval of 10 before the comparison with the start:
  // 109 becomes 100 and is too early, 110 stays 110. Rounding to the epoch of 20 would give 100
  // for both.
  EXPECT_EQ(normalized_work(0, 0x1d00ffff, 13'600, 10'000, 109, w, v).value(), full);  // 100 < 110
  EXPECT_TRUE(normalized_work(0, 0x1d00ffff, 13'600, 10'000, 110, w, v).value().is_zero());
  // A header time before its parent's counts as no delay.
  EXPECT_EQ(normalized_work(0, 0x1d00ffff, 9'000, 10'000, 110, w, v).value(), full);
}

TEST(IntegerSqrt, FloorRoots) {
  struct Case {
    U512 x;
    U256 root;
  };
  // Roots on either side of this value differ: 2^256 has the exact root 2^128, and one less must
  // round down to 2^128 - 1.
  const U512 two256 = U512::pow2(256);
  const Case cases[] = {
      {U512(0), U256(0)},
      {U512(1), U256(1)},
      {U512(3), U256(1)},
      {U512(4), U256(2)},
      {U512(99), U256(9)},
      {two256, U256::pow2(128)},
      {two256 - 1, U256::pow2(128) - 1},
      {U512::max(), U256::max()},  // (2^256 - 1)^2 < 2^512 - 1 < 2^512
  };
  for (const auto& c : cases) EXPECT_EQ(integer_sqrt_u512(c.x), c.root) << c.x;
  // The exponents average to (40 + 60 + 80 + 100) / 4 = 70. The two cases below are the extremes:
  // four maxima must not overflow on the way, and a single zero makes the whole mean zero.
  EXPECT_EQ(geometric_mean_of_four(U256::pow2(40), U256::pow2(60), U256::pow2(80), U256::pow2(100)), U256::pow2(70));
  EXPECT_EQ(geometric_mean_of_four(U256::max(), U256::max(), U256::max(), U256::max()), U256::max());
  EXPECT_EQ(geometric_mean_of_four(U256(0), U256::max(), U256::max(), U256::max()), U256(0));
}

// The expected values follow 1,000 per unit of the first argument and 250,000 per unit of the
// second. For 300 and 1 these are 300,000 and 250,000, so the second decides; for 300 and 2 it is
// 300,000 against 500,000, so the first does.
TEST(UnstakeFeeCap, SmallerOfTheTwoBounds) {
  EXPECT_EQ(unstake_fee_cap(300, 1), 250'000u);
  EXPECT_EQ(unstake_fee_cap(200, 1), 200'000u);
  EXPECT_EQ(unstake_fee_cap(300, 2), 300'000u);
  EXPECT_EQ(unstake_fee_cap(UINT64_MAX / 10, 3), 750'000u);
  EXPECT_EQ(unstake_fee_cap(UINT64_MAX / 10, UINT64_MAX / 1000), UINT64_MAX);  // 1000 * size saturates; the product overflows
  // The second bound overflows here, and the answer is still the first one, 5 * 1,000.
  EXPECT_EQ(unstake_fee_cap(5, UINT64_MAX), 5'000u);
}

}  // namespace
}  // namespace qmar
