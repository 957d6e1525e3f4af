/*
 * Computes KawPow hashes from an epoch's light cache, along with the sizes, tables and random
 * programs they need. build_kawpow_light_context fills the light cache from the epoch seed, then
 * derives the L1 table from the finished cache. kawpow_hash_full absorbs header hash and nonce,
 * expands the result into lane registers and runs the period's compiled program once per round,
 * each time over a dataset item that a register selects and that is computed on the spot. The
 * registers are folded into the mix, which the second absorb turns into the final hash. Hashing
 * only reads the context; its working state is on the stack.
 */
#include "pow-algos/kawpow.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/keccak.h"
#include "pow-algos/internal/kawpow_internal.h"

namespace qmar {

static_assert(std::endian::native == std::endian::little,
              "words are loaded and stored with memcpy and assume a little-endian machine");

using namespace kawpow_internal;

namespace {

// These item counts are upper bounds: the real count is the largest prime at or below initial +
// growth * epoch. Epoch 0 has 262139 light cache items, not 262144.
constexpr std::uint32_t LIGHT_CACHE_INIT_ITEMS = 262144;  // 16 MiB of 64-byte items
constexpr std::uint32_t LIGHT_CACHE_GROWTH_ITEMS = 2048;  // 128 KiB per epoch
constexpr std::uint32_t FULL_DATASET_INIT_ITEMS = 8388608;  // 1 GiB of 128-byte items
constexpr std::uint32_t FULL_DATASET_GROWTH_ITEMS = 65536;  // 8 MiB per epoch
constexpr std::size_t ITEM_WORDS = 16;  // u32 words in a 64-byte item

// The words of both Keccak-f[800] absorbs after the hashed input.
constexpr std::uint32_t PADDING_WORDS[15] = {0x72, 0x41, 0x56, 0x45, 0x4E, 0x43, 0x4F, 0x49,
                                             0x4E, 0x4B, 0x41, 0x57, 0x50, 0x4F, 0x57};

// x mod d through a precomputed 64-bit reciprocal (exact for every 32-bit x and d ≥ 1).
std::uint64_t fastmod_magic(std::uint32_t d) { return ~std::uint64_t{0} / d + 1; }
inline std::uint32_t fastmod(std::uint32_t x, std::uint64_t magic, std::uint32_t d) {
  // The wrapped product is the fractional part of x / d scaled by 2^64, and multiplying it by d
  // brings the remainder into the high 64 bits. For x = 10 and d = 7 the fraction is 3/7, which
  // gives 3. With d = 1 the reciprocal wraps to 0 and the result is 0, as it should be.
  const std::uint64_t low = magic * x;
  return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * d) >> 64);
}

inline void keccak512_words(const std::uint32_t in[16], std::uint32_t out[16]) {
  // The local copy lets in and out be the same array, which the dataset item functions rely on.
  std::uint64_t lanes[8];
  std::memcpy(lanes, in, 64);
  keccak512_64(lanes, lanes);
  std::memcpy(out, lanes, 64);
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// First absorb: header hash and nonce, then the padding words; returns the first eight words.
void absorb_header(const Hash256& header_hash, std::uint64_t nonce, std::uint32_t out[8]) {
  std::uint32_t st[25];
  for (int i = 0; i < 8; ++i) st[i] = load_le32(header_hash.data() + 4 * i);
  // The nonce goes in low word first: 0x1122334455667788 puts 0x55667788 in st[8] and 0x11223344
  // in st[9].
  st[8] = static_cast<std::uint32_t>(nonce);
  st[9] = static_cast<std::uint32_t>(nonce >> 32);
  // Eight header words, two nonce words and fifteen padding words fill the 25-word state exactly.
  for (int i = 0; i < 15; ++i) st[10 + i] = PADDING_WORDS[i];
  keccak_f800(st);
  for (int i = 0; i < 8; ++i) out[i] = st[i];
}

// Second absorb: the first absorb's words and the mix, then the first nine padding words.
Hash256 absorb_mix(const std::uint32_t seed_words[8], const std::uint32_t mix[8]) {
  std::uint32_t st[25];
  for (int i = 0; i < 8; ++i) st[i] = seed_words[i];
  for (int i = 0; i < 8; ++i) st[8 + i] = mix[i];
  // 8 + 8 + 9 words fill the state again, so only nine of the padding words fit here.
  for (int i = 0; i < 9; ++i) st[16 + i] = PADDING_WORDS[i];
  keccak_f800(st);
  Hash256 out;
  std::memcpy(out.data(), st, 32);
  return out;
}

// Registers are held register-major (reg[i][lane]) so that each step of the program runs as
// one loop over the 16 lanes, with the step's kind chosen once for all lanes.
using Registers = std::uint32_t[REGS][LANES];

// The merge of b into a, kind sel mod 4, with the rotation x = ((sel >> 16) mod 31) + 1.
template <int KIND>
inline std::uint32_t merge_as(std::uint32_t a, std::uint32_t b, int x) {
  if constexpr (KIND == 0) return a * 33 + b;
  if constexpr (KIND == 1) return (a ^ b) * 33;
  if constexpr (KIND == 2) return std::rotl(a, x) ^ b;
  if constexpr (KIND == 3) return std::rotr(a, x) ^ b;
}

// The math step of kind sel mod 11.
template <int KIND>
inline std::uint32_t math_as(std::uint32_t a, std::uint32_t b) {
  if constexpr (KIND == 0) return a + b;
  if constexpr (KIND == 1) return a * b;
  // The operand is widened before multiplying, or the high half of the product would be lost.
  if constexpr (KIND == 2) return static_cast<std::uint32_t>((std::uint64_t{a} * b) >> 32);
  if constexpr (KIND == 3) return a < b ? a : b;
  // Masking keeps the rotation count in 0..31, so that a large register value never turns negative
  // in the cast to int.
  if constexpr (KIND == 4) return std::rotl(a, static_cast<int>(b & 31));
  if constexpr (KIND == 5) return std::rotr(a, static_cast<int>(b & 31));
  if constexpr (KIND == 6) return a & b;
  if constexpr (KIND == 7) return a | b;
  if constexpr (KIND == 8) return a ^ b;
  if constexpr (KIND == 9)
    return static_cast<std::uint32_t>(std::countl_zero(a) + std::countl_zero(b));
  if constexpr (KIND == 10)
    return static_cast<std::uint32_t>(std::popcount(a) + std::popcount(b));
}

// The kind comes from the low bits of sel and the rotation from the high half, in 1..31, so a
// rotation never leaves its operand unchanged by count 0. For sel = 0x00210002 the kind is 2 and
// the rotation is 33 mod 31 + 1 = 3.
inline int merge_rotation(std::uint32_t sel) { return static_cast<int>(((sel >> 16) % 31) + 1); }

// dst[l] = merge(dst[l], math(a[l], b[l])) for every lane. dst may be a or b: each lane reads
// its operands before writing.
template <int MATH, int MERGE>
void math_merge_lanes(std::uint32_t* dst, const std::uint32_t* a, const std::uint32_t* b, int x) {
  std::uint32_t out[LANES];
  for (int l = 0; l < LANES; ++l) out[l] = merge_as<MERGE>(dst[l], math_as<MATH>(a[l], b[l]), x);
  for (int l = 0; l < LANES; ++l) dst[l] = out[l];
}

// dst[l] = merge(dst[l], L1[src[l] mod 4096]) for every lane.
template <int MERGE>
void cache_merge_lanes(std::uint32_t* dst, const std::uint32_t* src, const std::uint32_t* l1,
                       int x) {
  // Results are gathered in a local array, so src may be the same register as dst. The modulo
  // keeps each index inside the L1 table whatever the register holds.
  std::uint32_t out[LANES];
  for (int l = 0; l < LANES; ++l) out[l] = merge_as<MERGE>(dst[l], l1[src[l] % L1_WORDS], x);
  for (int l = 0; l < LANES; ++l) dst[l] = out[l];
}

// dst[l] = merge(dst[l], words[l]) for every lane.
template <int MERGE>
void word_merge_lanes(std::uint32_t* dst, const std::uint32_t* words, int x) {
  for (int l = 0; l < LANES; ++l) dst[l] = merge_as<MERGE>(dst[l], words[l], x);
}

using MathMergeFn = void (*)(std::uint32_t*, const std::uint32_t*, const std::uint32_t*, int);
using CacheMergeFn = void (*)(std::uint32_t*, const std::uint32_t*, const std::uint32_t*, int);
using WordMergeFn = void (*)(std::uint32_t*, const std::uint32_t*, int);

template <int MATH>
constexpr std::array<MathMergeFn, 4> math_row() {
  return {&math_merge_lanes<MATH, 0>, &math_merge_lanes<MATH, 1>, &math_merge_lanes<MATH, 2>,
          &math_merge_lanes<MATH, 3>};
}
// Indexed as [sel1 % 11][sel2 % 4]. The order of rows and columns must match the KIND numbers in
// math_as and merge_as, since the selectors pick by position.
constexpr std::array<std::array<MathMergeFn, 4>, 11> MATH_MERGE = {
    math_row<0>(), math_row<1>(), math_row<2>(), math_row<3>(), math_row<4>(), math_row<5>(),
    math_row<6>(), math_row<7>(), math_row<8>(), math_row<9>(), math_row<10>()};
constexpr std::array<CacheMergeFn, 4> CACHE_MERGE = {&cache_merge_lanes<0>, &cache_merge_lanes<1>,
                                                     &cache_merge_lanes<2>, &cache_merge_lanes<3>};
constexpr std::array<WordMergeFn, 4> WORD_MERGE = {&word_merge_lanes<0>, &word_merge_lanes<1>,
                                                   &word_merge_lanes<2>, &word_merge_lanes<3>};

// A period's program with every step's kind resolved to the function that runs it.
struct CompiledStep {
  MathMergeFn math;  // null for a cache read
  CacheMergeFn cache;
  std::uint8_t dst, src1, src2;
  int x;
};
// Steps are stored in execution order, cache reads and math steps mixed; the dataset merges are
// kept apart because they run after the last step.
struct CompiledProgram {
  CompiledStep steps[CACHE_OPS + MATH_OPS];
  WordMergeFn dag[DAG_LOADS];
  std::uint8_t dag_dst[DAG_LOADS];
  int dag_x[DAG_LOADS];
};

// Resolves the selectors once per hash, so that the rounds only follow function pointers. The
// steps array is filled completely only while CACHE_OPS is at most MATH_OPS, as cache steps are
// added inside the loop over math steps.
CompiledProgram compile(const PeriodProgram& prog) {
  CompiledProgram out{};
  int n = 0;
  for (int i = 0; i < MATH_OPS; ++i) {
    if (i < CACHE_OPS) {
      const CacheOp& c = prog.cache[i];
      // The null math pointer is what run_round tests to recognise a cache read. The single source
      // register goes in src1, and src2 is left at 0.
      out.steps[n++] = {nullptr, CACHE_MERGE[c.sel % 4], c.dst, c.src, 0, merge_rotation(c.sel)};
    }
    const MathOp& m = prog.math[i];
    out.steps[n++] = {MATH_MERGE[m.sel1 % 11][m.sel2 % 4], nullptr, m.dst, m.src1, m.src2,
                      merge_rotation(m.sel2)};
  }
  for (int k = 0; k < DAG_LOADS; ++k) {
    out.dag[k] = WORD_MERGE[prog.dag_sel[k] % 4];
    out.dag_dst[k] = prog.dag_dst[k];
    out.dag_x[k] = merge_rotation(prog.dag_sel[k]);
  }
  return out;
}

// One round over all lanes: the interleaved cache reads and math steps, then the merges of each
// lane's four words of the round's dataset item.
void run_round(Registers& reg, const CompiledProgram& prog, const std::uint32_t* l1,
               const std::uint32_t item[64], std::uint32_t r) {
  // The order matters: a step may read a register that an earlier step of the same round has just
  // written.
  for (const CompiledStep& s : prog.steps) {
    if (s.math != nullptr)
      s.math(reg[s.dst], reg[s.src1], reg[s.src2], s.x);
    else
      s.cache(reg[s.dst], reg[s.src1], l1, s.x);
  }
  for (int k = 0; k < DAG_LOADS; ++k) {
    std::uint32_t words[LANES];
    // XOR with the round number deals the sixteen four-word groups out to the lanes in a different
    // order, with no group used twice in a round. In round 3, lane 5 takes group 5 ^ 3 = 6, which
    // is words 24 to 27. The modulo handles rounds past 15: in round 17, lane 5 takes group 20 mod
    // 16 = 4.
    for (std::uint32_t l = 0; l < LANES; ++l) words[l] = item[((l ^ r) % LANES) * DAG_LOADS + k];
    prog.dag[k](reg[prog.dag_dst[k]], words, prog.dag_x[k]);
  }
}

}  // namespace

namespace kawpow_internal {


// Starts from 32 zero bytes and applies Keccak-256 once per epoch, so the cost grows linearly with
// the epoch number.
Hash256 epoch_seed(std::int32_t epoch) {
  std::uint64_t words[4] = {};
  for (std::int32_t i = 0; i < epoch; ++i) keccak256_32(words, words);
  Hash256 seed;
  std::memcpy(seed.data(), words, 32);
  return seed;
}

// Walks down from n and tests each candidate by trial division with odd divisors. Inputs of 2 or
// less come back unchanged, so 0 and 1 are returned although they are not prime.
std::uint32_t largest_prime_at_most(std::uint32_t n) {
  auto is_prime = [](std::uint32_t x) {
    if (x < 2) return false;
    if (x % 2 == 0) return x == 2;
    // The divisor is 64-bit so that d * d cannot wrap when x is close to 2^32.
    for (std::uint64_t d = 3; d * d <= x; d += 2)
      if (x % d == 0) return false;
    return true;
  };
  while (n > 2 && !is_prime(n)) --n;
  return n;
}

// Expands a period number into its random program. The result depends on the exact sequence of
// rng.next() calls, so moving, adding or dropping a single draw changes what follows and with it
// the hashes.
PeriodProgram period_program(std::uint64_t period) {
  const auto lo = static_cast<std::uint32_t>(period);
  const auto hi = static_cast<std::uint32_t>(period >> 32);
  Kiss99 rng;
  // The four generator words are chained: each is the FNV-1a of the previous one with the low or
  // high half of the period.
  rng.z = fnv1a(FNV_OFFSET_BASIS, lo);
  rng.w = fnv1a(rng.z, hi);
  rng.jsr = fnv1a(rng.w, lo);
  rng.jcong = fnv1a(rng.jsr, hi);

  std::uint8_t dst_seq[REGS];
  std::uint8_t src_seq[REGS];
  for (int i = 0; i < REGS; ++i) dst_seq[i] = src_seq[i] = static_cast<std::uint8_t>(i);
  // Two Fisher-Yates shuffles share one generator and take turns drawing from it; as two separate
  // loops they would yield other permutations.
  for (std::uint32_t i = REGS; i > 1; --i) {
    std::swap(dst_seq[i - 1], dst_seq[rng.next() % i]);
    std::swap(src_seq[i - 1], src_seq[rng.next() % i]);
  }

  PeriodProgram prog{};
  unsigned dst_count = 0;
  unsigned src_count = 0;
  for (int i = 0; i < MATH_OPS; ++i) {
    if (i < CACHE_OPS) {
      CacheOp& c = prog.cache[i];
      // Walking a permutation makes the sequence name each register once before any repeats. Cache
      // and math steps share dst_count, so their destinations come from the same walk.
      c.src = src_seq[src_count++ % REGS];
      c.dst = dst_seq[dst_count++ % REGS];
      c.sel = rng.next();
    }
    MathOp& m = prog.math[i];
    // One draw encodes an ordered pair of different registers. The quotient has one value fewer
    // than there are registers, and bumping it when it reaches src1 skips the equal case. With 32
    // registers, r1 = 165 gives src1 = 5 and quotient 5, bumped to 6, while r1 = 100 gives src1 =
    // 4 and src2 = 3.
    const std::uint32_t r1 = rng.next() % (REGS * (REGS - 1));
    m.src1 = static_cast<std::uint8_t>(r1 % REGS);
    std::uint32_t src2 = r1 / REGS;
    if (src2 >= m.src1) ++src2;
    m.src2 = static_cast<std::uint8_t>(src2);
    m.sel1 = rng.next();
    m.dst = dst_seq[dst_count++ % REGS];
    m.sel2 = rng.next();
  }
  for (int k = 0; k < DAG_LOADS; ++k) {
    // The first load is fixed to register 0, the register from which kawpow_hash_full takes the
    // next dataset index. This ties the choice of later items to the data already loaded.
    prog.dag_dst[k] = k == 0 ? 0 : dst_seq[dst_count++ % REGS];
    prog.dag_sel[k] = rng.next();
  }
  return prog;
}

void dataset_item_2048(const KawPowLightContext& context, std::uint32_t index,
                       std::uint32_t out[64]) {
  const std::uint32_t* cache = context.light_cache();
  const auto n = static_cast<std::uint32_t>(context.light_cache_items());
  const std::uint64_t magic = fastmod_magic(n);

  alignas(64) std::uint32_t mix[DAG_LOADS][ITEM_WORDS];
  std::uint32_t x[DAG_LOADS];
  for (int k = 0; k < DAG_LOADS; ++k) {
    // A 2048-bit item is four consecutive 512-bit items: index 10 covers 40 to 43. Indices stay
    // below half the full dataset count, itself below 2^31, so the product fits in 32 bits.
    x[k] = index * DAG_LOADS + static_cast<std::uint32_t>(k);
    std::memcpy(mix[k], cache + std::size_t{fastmod(x[k], magic, n)} * ITEM_WORDS, 64);
    // Mixing in the index separates items that start from the same light cache entry, which
    // happens whenever their indices are equal modulo n.
    mix[k][0] ^= x[k];
    keccak512_words(mix[k], mix[k]);
  }
  // The four items are independent chains of parent reads; interleaving them lets their
  // cache misses overlap.
  for (std::uint32_t j = 0; j < DATASET_PARENTS; ++j) {
    const std::uint32_t* parents[DAG_LOADS];
    for (int k = 0; k < DAG_LOADS; ++k) {
      // Each parent depends on the mix left by the previous step, so the steps of one chain cannot
      // be reordered or run in parallel.
      const std::uint32_t parent = fastmod(fnv1(x[k] ^ j, mix[k][j % ITEM_WORDS]), magic, n);
      parents[k] = cache + std::size_t{parent} * ITEM_WORDS;
      __builtin_prefetch(parents[k]);
    }
    // The mixing waits until all four prefetches have been issued.
    for (int k = 0; k < DAG_LOADS; ++k)
      for (std::size_t w = 0; w < ITEM_WORDS; ++w) mix[k][w] = fnv1(mix[k][w], parents[k][w]);
  }
  for (int k = 0; k < DAG_LOADS; ++k) keccak512_words(mix[k], out + k * ITEM_WORDS);
}

// Computes a single 512-bit item with the same steps as one chain of dataset_item_2048, using the
// plain remainder. Index 41 gives the words that dataset_item_2048 writes at offset 16 for index
// 10.
void dataset_item_512(const KawPowLightContext& context, std::uint32_t index,
                      std::uint32_t out[16]) {
  const std::uint32_t* cache = context.light_cache();
  const auto n = static_cast<std::uint32_t>(context.light_cache_items());
  std::uint32_t mix[ITEM_WORDS];
  std::memcpy(mix, cache + std::size_t{index % n} * ITEM_WORDS, 64);
  mix[0] ^= index;
  keccak512_words(mix, mix);
  for (std::uint32_t j = 0; j < DATASET_PARENTS; ++j) {
    const std::uint32_t parent = fnv1(index ^ j, mix[j % ITEM_WORDS]) % n;
    for (std::size_t w = 0; w < ITEM_WORDS; ++w)
      mix[w] = fnv1(mix[w], cache[std::size_t{parent} * ITEM_WORDS + w]);
  }
  keccak512_words(mix, out);
}

}  // namespace kawpow_internal

std::int32_t kawpow_light_cache_items(std::int32_t epoch) {
  if (epoch < 0 || epoch > KAWPOW_MAX_EPOCH) return 0;
  return static_cast<std::int32_t>(largest_prime_at_most(
      LIGHT_CACHE_INIT_ITEMS + LIGHT_CACHE_GROWTH_ITEMS * static_cast<std::uint32_t>(epoch)));
}

// At epoch 32639 the bound is 8388608 + 65536 * 32639 = 2147418112, still below 2^31, so the cast
// to a signed count keeps the value. Epoch 0 gives 8388593.
std::int32_t kawpow_full_dataset_items(std::int32_t epoch) {
  if (epoch < 0 || epoch > KAWPOW_MAX_EPOCH) return 0;
  return static_cast<std::int32_t>(largest_prime_at_most(
      FULL_DATASET_INIT_ITEMS + FULL_DATASET_GROWTH_ITEMS * static_cast<std::uint32_t>(epoch)));
}

// The cache and L1 pointers point into this block and must not be freed themselves. A context
// dropped before its allocation succeeded holds null, which free accepts.
KawPowLightContext::~KawPowLightContext() { std::free(m_memory); }

std::unique_ptr<KawPowLightContext> build_kawpow_light_context(std::int32_t epoch) {
  if (epoch < 0 || epoch > KAWPOW_MAX_EPOCH) return nullptr;
  std::unique_ptr<KawPowLightContext> ctx(new (std::nothrow) KawPowLightContext());
  if (!ctx) return nullptr;
  ctx->m_epoch = epoch;
  ctx->m_light_cache_items = kawpow_light_cache_items(epoch);
  ctx->m_full_dataset_items = kawpow_full_dataset_items(epoch);
  const auto n = static_cast<std::uint32_t>(ctx->m_light_cache_items);

  // One zeroed block: the light cache, then the L1 table, aligned to a cache line.
  const std::size_t cache_bytes = std::size_t{n} * 64;
  const std::size_t l1_bytes = std::size_t{L1_WORDS} * 4;
  // The 64 spare bytes leave room for moving the start up to a 64-byte boundary, by at most 63.
  void* memory = std::calloc(cache_bytes + l1_bytes + 64, 1);
  if (memory == nullptr) return nullptr;
  ctx->m_memory = memory;
  auto base = reinterpret_cast<std::uintptr_t>(memory);
  // Rounds up to a multiple of 64: 0x1010 becomes 0x1040. The cache size is itself a multiple of
  // 64, so the L1 table behind it is aligned too. The unrounded pointer stays in m_memory for
  // free.
  base = (base + 63) & ~std::uintptr_t{63};
  ctx->m_light_cache = reinterpret_cast<std::uint32_t*>(base);
  ctx->m_l1 = reinterpret_cast<std::uint32_t*>(base + cache_bytes);

  std::uint32_t* cache = ctx->m_light_cache;
  // Item 0 is the Keccak-512 of the epoch seed, and each later item is the hash of the one before
  // it.
  const ByteArray<64> first = keccak512(epoch_seed(epoch).span());
  std::memcpy(cache, first.data(), 64);
  for (std::uint32_t i = 1; i < n; ++i)
    keccak512_words(cache + std::size_t{i - 1} * ITEM_WORDS, cache + std::size_t{i} * ITEM_WORDS);
  for (int round = 0; round < LIGHT_CACHE_ROUNDS; ++round) {
    // Items are rewritten in place, so item i sees the new values of items before it and the old
    // values of those after it. The loop must therefore run in ascending order on one thread.
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t* item = cache + std::size_t{i} * ITEM_WORDS;
      const std::uint32_t v = item[0] % n;
      // Adding n before subtracting 1 avoids unsigned wraparound at i = 0, whose predecessor is
      // the last item, n - 1.
      const std::uint32_t w = (i + n - 1) % n;
      const std::uint32_t* a = cache + std::size_t{w} * ITEM_WORDS;
      const std::uint32_t* b = cache + std::size_t{v} * ITEM_WORDS;
      std::uint32_t t[ITEM_WORDS];
      for (std::size_t k = 0; k < ITEM_WORDS; ++k) t[k] = a[k] ^ b[k];
      keccak512_words(t, item);
    }
  }

  // This has to come after the last cache round, because the items are computed from the finished
  // cache. 64 items of 64 words make up the 4096-word table.
  for (std::uint32_t y = 0; y < L1_WORDS / 64; ++y) dataset_item_2048(*ctx, y, ctx->m_l1 + y * 64);
  return ctx;
}

// Takes the mix as given and does not recompute it; kawpow_hash_full is the function that derives
// the mix. Given that function's mix for the same header hash and nonce, both return the same
// final hash.
Hash256 kawpow_hash_final_only(std::int32_t /*height*/, const Hash256& header_hash,
                               const Hash256& mix, std::uint64_t nonce) {
  std::uint32_t seed_words[8];
  absorb_header(header_hash, nonce, seed_words);
  std::uint32_t mix_words[8];
  for (int i = 0; i < 8; ++i) mix_words[i] = load_le32(mix.data() + 4 * i);
  return absorb_mix(seed_words, mix_words);
}

KawPowHashes kawpow_hash_full(const KawPowLightContext& context, std::int32_t height,
                              const Hash256& header_hash, std::uint64_t nonce) {
  std::uint32_t seed_words[8];
  absorb_header(header_hash, nonce, seed_words);

  // Each lane's registers from the hash seed (the first two words of the first absorb).
  Registers reg;
  // z and w are common to the lanes; the lane number enters through jsr and jcong, which gives
  // each lane its own register stream.
  const std::uint32_t z = fnv1a(FNV_OFFSET_BASIS, seed_words[0]);
  const std::uint32_t w = fnv1a(z, seed_words[1]);
  for (std::uint32_t l = 0; l < LANES; ++l) {
    Kiss99 rng;
    rng.z = z;
    rng.w = w;
    rng.jsr = fnv1a(w, l);
    rng.jcong = fnv1a(rng.jsr, l);
    for (int i = 0; i < REGS; ++i) reg[i][l] = rng.next();
  }

  // Integer division groups three heights under one program: 6, 7 and 8 are all period 2.
  const std::uint64_t period =
      static_cast<std::uint32_t>(height) / static_cast<std::uint32_t>(KAWPOW_PERIOD_LENGTH);
  const CompiledProgram prog = compile(period_program(period));
  // The dataset count is in 1024-bit items, two to each 2048-bit item. It is an odd prime, so the
  // last one is left out: 8388593 gives 4194296.
  const auto items_2048 = static_cast<std::uint32_t>(context.full_dataset_items()) / 2;
  const std::uint32_t* l1 = context.l1_table();

  alignas(64) std::uint32_t item[64];
  for (std::uint32_t r = 0; r < ROUNDS; ++r) {
    // The index is read before the round runs, from register 0 of a lane that changes with the
    // round number.
    dataset_item_2048(context, reg[0][r % LANES] % items_2048, item);
    run_round(reg, prog, l1, item, r);
  }

  std::uint32_t mix[8];
  for (auto& m : mix) m = FNV_OFFSET_BASIS;
  for (int l = 0; l < LANES; ++l) {
    std::uint32_t lane_hash = FNV_OFFSET_BASIS;
    for (int i = 0; i < REGS; ++i) lane_hash = fnv1a(lane_hash, reg[i][l]);
    // Sixteen lane hashes go into eight words, so lanes 0 and 8 both feed word 0. FNV-1a depends
    // on order, so lanes must be folded in ascending order.
    mix[l % 8] = fnv1a(mix[l % 8], lane_hash);
  }

  KawPowHashes out;
  std::memcpy(out.mix.data(), mix, 32);
  out.final_hash = absorb_mix(seed_words, mix);
  return out;
}

}  // namespace qmar
