#include "pow-algos/kawpow.h"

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
  const std::uint64_t low = magic * x;
  return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * d) >> 64);
}

inline void keccak512_words(const std::uint32_t in[16], std::uint32_t out[16]) {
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
  st[8] = static_cast<std::uint32_t>(nonce);
  st[9] = static_cast<std::uint32_t>(nonce >> 32);
  for (int i = 0; i < 15; ++i) st[10 + i] = PADDING_WORDS[i];
  keccak_f800(st);
  for (int i = 0; i < 8; ++i) out[i] = st[i];
}

// Second absorb: the first absorb's words and the mix, then the first nine padding words.
Hash256 absorb_mix(const std::uint32_t seed_words[8], const std::uint32_t mix[8]) {
  std::uint32_t st[25];
  for (int i = 0; i < 8; ++i) st[i] = seed_words[i];
  for (int i = 0; i < 8; ++i) st[8 + i] = mix[i];
  for (int i = 0; i < 9; ++i) st[16 + i] = PADDING_WORDS[i];
  keccak_f800(st);
  Hash256 out;
  std::memcpy(out.data(), st, 32);
  return out;
}

inline std::uint32_t merge(std::uint32_t a, std::uint32_t b, std::uint32_t sel) {
  const int x = static_cast<int>(((sel >> 16) % 31) + 1);
  switch (sel % 4) {
    case 0:
      return a * 33 + b;
    case 1:
      return (a ^ b) * 33;
    case 2:
      return std::rotl(a, x) ^ b;
    default:
      return std::rotr(a, x) ^ b;
  }
}

inline std::uint32_t math(std::uint32_t a, std::uint32_t b, std::uint32_t sel) {
  switch (sel % 11) {
    case 0:
      return a + b;
    case 1:
      return a * b;
    case 2:
      return static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * b) >> 32);
    case 3:
      return a < b ? a : b;
    case 4:
      return std::rotl(a, static_cast<int>(b & 31));
    case 5:
      return std::rotr(a, static_cast<int>(b & 31));
    case 6:
      return a & b;
    case 7:
      return a | b;
    case 8:
      return a ^ b;
    case 9:
      return static_cast<std::uint32_t>(std::countl_zero(a) + std::countl_zero(b));
    default:
      return static_cast<std::uint32_t>(std::popcount(a) + std::popcount(b));
  }
}

// One lane's share of a round: the interleaved cache reads and math steps, then the merges of
// the lane's four dataset words.
inline void run_lane(std::uint32_t reg[REGS], const PeriodProgram& prog, const std::uint32_t* l1,
                     const std::uint32_t dag_words[DAG_LOADS]) {
  for (int i = 0; i < MATH_OPS; ++i) {
    if (i < CACHE_OPS) {
      const CacheOp& c = prog.cache[i];
      reg[c.dst] = merge(reg[c.dst], l1[reg[c.src] % L1_WORDS], c.sel);
    }
    const MathOp& m = prog.math[i];
    reg[m.dst] = merge(reg[m.dst], math(reg[m.src1], reg[m.src2], m.sel1), m.sel2);
  }
  for (int k = 0; k < DAG_LOADS; ++k)
    reg[prog.dag_dst[k]] = merge(reg[prog.dag_dst[k]], dag_words[k], prog.dag_sel[k]);
}

}  // namespace

namespace kawpow_internal {

void keccak_f800(std::uint32_t st[25]) {
  // Rotation offsets (taken modulo the 32-bit lane) and the lane order of rho + pi, walking
  // the lanes from lane 1.
  static constexpr int ROTATIONS[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                        27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
  static constexpr int PI_LANES[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                       15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
  for (int round = 0; round < 22; ++round) {
    std::uint32_t bc[5];
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      const std::uint32_t t = bc[(i + 4) % 5] ^ std::rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    std::uint32_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      const int j = PI_LANES[i];
      const std::uint32_t next = st[j];
      st[j] = std::rotl(t, ROTATIONS[i] % 32);
      t = next;
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= ~bc[(i + 1) % 5] & bc[(i + 2) % 5];
    }
    st[0] ^= static_cast<std::uint32_t>(KECCAK_ROUND_CONSTANTS[round]);
  }
}

Hash256 epoch_seed(std::int32_t epoch) {
  std::uint64_t words[4] = {};
  for (std::int32_t i = 0; i < epoch; ++i) keccak256_32(words, words);
  Hash256 seed;
  std::memcpy(seed.data(), words, 32);
  return seed;
}

std::uint32_t largest_prime_at_most(std::uint32_t n) {
  auto is_prime = [](std::uint32_t x) {
    if (x < 2) return false;
    if (x % 2 == 0) return x == 2;
    for (std::uint64_t d = 3; d * d <= x; d += 2)
      if (x % d == 0) return false;
    return true;
  };
  while (n > 2 && !is_prime(n)) --n;
  return n;
}

PeriodProgram period_program(std::uint64_t period) {
  const auto lo = static_cast<std::uint32_t>(period);
  const auto hi = static_cast<std::uint32_t>(period >> 32);
  Kiss99 rng;
  rng.z = fnv1a(FNV_OFFSET_BASIS, lo);
  rng.w = fnv1a(rng.z, hi);
  rng.jsr = fnv1a(rng.w, lo);
  rng.jcong = fnv1a(rng.jsr, hi);

  std::uint8_t dst_seq[REGS];
  std::uint8_t src_seq[REGS];
  for (int i = 0; i < REGS; ++i) dst_seq[i] = src_seq[i] = static_cast<std::uint8_t>(i);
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
      c.src = src_seq[src_count++ % REGS];
      c.dst = dst_seq[dst_count++ % REGS];
      c.sel = rng.next();
    }
    MathOp& m = prog.math[i];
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
    x[k] = index * DAG_LOADS + static_cast<std::uint32_t>(k);
    std::memcpy(mix[k], cache + std::size_t{fastmod(x[k], magic, n)} * ITEM_WORDS, 64);
    mix[k][0] ^= x[k];
    keccak512_words(mix[k], mix[k]);
  }
  // The four items are independent chains of parent reads; interleaving them lets their
  // cache misses overlap.
  for (std::uint32_t j = 0; j < DATASET_PARENTS; ++j) {
    for (int k = 0; k < DAG_LOADS; ++k) {
      const std::uint32_t parent = fastmod(fnv1(x[k] ^ j, mix[k][j % ITEM_WORDS]), magic, n);
      const std::uint32_t* p = cache + std::size_t{parent} * ITEM_WORDS;
      for (std::size_t w = 0; w < ITEM_WORDS; ++w) mix[k][w] = fnv1(mix[k][w], p[w]);
    }
  }
  for (int k = 0; k < DAG_LOADS; ++k) keccak512_words(mix[k], out + k * ITEM_WORDS);
}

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
  return static_cast<std::int32_t>(largest_prime_at_most(
      LIGHT_CACHE_INIT_ITEMS + LIGHT_CACHE_GROWTH_ITEMS * static_cast<std::uint32_t>(epoch)));
}

std::int32_t kawpow_full_dataset_items(std::int32_t epoch) {
  return static_cast<std::int32_t>(largest_prime_at_most(
      FULL_DATASET_INIT_ITEMS + FULL_DATASET_GROWTH_ITEMS * static_cast<std::uint32_t>(epoch)));
}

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
  void* memory = std::calloc(cache_bytes + l1_bytes + 64, 1);
  if (memory == nullptr) return nullptr;
  ctx->m_memory = memory;
  auto base = reinterpret_cast<std::uintptr_t>(memory);
  base = (base + 63) & ~std::uintptr_t{63};
  ctx->m_light_cache = reinterpret_cast<std::uint32_t*>(base);
  ctx->m_l1 = reinterpret_cast<std::uint32_t*>(base + cache_bytes);

  std::uint32_t* cache = ctx->m_light_cache;
  const ByteArray<64> first = keccak512(epoch_seed(epoch).span());
  std::memcpy(cache, first.data(), 64);
  for (std::uint32_t i = 1; i < n; ++i)
    keccak512_words(cache + std::size_t{i - 1} * ITEM_WORDS, cache + std::size_t{i} * ITEM_WORDS);
  for (int round = 0; round < LIGHT_CACHE_ROUNDS; ++round) {
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t* item = cache + std::size_t{i} * ITEM_WORDS;
      const std::uint32_t v = item[0] % n;
      const std::uint32_t w = (i + n - 1) % n;
      const std::uint32_t* a = cache + std::size_t{w} * ITEM_WORDS;
      const std::uint32_t* b = cache + std::size_t{v} * ITEM_WORDS;
      std::uint32_t t[ITEM_WORDS];
      for (std::size_t k = 0; k < ITEM_WORDS; ++k) t[k] = a[k] ^ b[k];
      keccak512_words(t, item);
    }
  }

  for (std::uint32_t y = 0; y < L1_WORDS / 64; ++y) dataset_item_2048(*ctx, y, ctx->m_l1 + y * 64);
  return ctx;
}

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
  std::uint32_t reg[LANES][REGS];
  const std::uint32_t z = fnv1a(FNV_OFFSET_BASIS, seed_words[0]);
  const std::uint32_t w = fnv1a(z, seed_words[1]);
  for (std::uint32_t l = 0; l < LANES; ++l) {
    Kiss99 rng;
    rng.z = z;
    rng.w = w;
    rng.jsr = fnv1a(w, l);
    rng.jcong = fnv1a(rng.jsr, l);
    for (int i = 0; i < REGS; ++i) reg[l][i] = rng.next();
  }

  const std::uint64_t period =
      static_cast<std::uint32_t>(height) / static_cast<std::uint32_t>(KAWPOW_PERIOD_LENGTH);
  const PeriodProgram prog = period_program(period);
  const auto items_2048 = static_cast<std::uint32_t>(context.full_dataset_items()) / 2;
  const std::uint32_t* l1 = context.l1_table();

  alignas(64) std::uint32_t item[64];
  for (std::uint32_t r = 0; r < ROUNDS; ++r) {
    dataset_item_2048(context, reg[r % LANES][0] % items_2048, item);
    for (std::uint32_t l = 0; l < LANES; ++l)
      run_lane(reg[l], prog, l1, item + ((l ^ r) % LANES) * DAG_LOADS);
  }

  std::uint32_t mix[8];
  for (auto& m : mix) m = FNV_OFFSET_BASIS;
  for (int l = 0; l < LANES; ++l) {
    std::uint32_t lane_hash = FNV_OFFSET_BASIS;
    for (int i = 0; i < REGS; ++i) lane_hash = fnv1a(lane_hash, reg[l][i]);
    mix[l % 8] = fnv1a(mix[l % 8], lane_hash);
  }

  KawPowHashes out;
  std::memcpy(out.mix.data(), mix, 32);
  out.final_hash = absorb_mix(seed_words, mix);
  return out;
}

}  // namespace qmar
