// The chat relay store: deposits into a store that already holds 100,000 envelopes,
// against bare SQLite inserts of the same rows, one transaction each, into a copy of the
// same file with the same durability settings.
//
// Target, read from the "ratio" counter (bare insert time / deposit time, so deposits per
// second over bare inserts per second):
//   BM_RelayDepositVsBareInsert  ratio >= 0.5
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "common/codec.h"
#include "common/hash.h"
#include "platform/ip_address.h"
#include "relay/deposit.h"
#include "relay/relay_store.h"
#include "relay/sqlite_db.h"
#include "testing/temp_dir.h"
#include "wire/envelope.h"

namespace qmar {
namespace {

constexpr std::uint64_t NOW = 1'700'000'000;
constexpr int kStored = 100'000;
constexpr int kPerRound = 16;
constexpr std::size_t kEnvelopeBytes = 1'000;

RelayLimits bench_limits() {
  RelayLimits l;
  l.retention_secs = 30 * 86'400;
  l.max_total_bytes = 1024ull * 1'048'576;
  l.max_total_items = 4'000'000;
  l.max_mailbox_items = 1'000;
  l.max_mailbox_bytes = 4'194'304;
  l.max_idle_mailbox_bytes = 1'048'576;
  l.fetch_window_secs = 604'800;
  l.baseline_deposits = 1'000'000;  // the load of the benchmark itself asks no extra work
  l.max_room_items = 5'000;
  l.room_budget_bytes = 8'388'608;
  l.stamp_bits = 0;
  l.sender_deposits_per_window = 4'000'000'000u;
  l.sender_room_posts_per_window = 6;
  l.network = Network::regtest;
  return l;
}

Hash256 mailbox_n(std::uint64_t n) {
  Encoder e;
  e.write_u64(n);
  return sha256(e.bytes());
}

Bytes envelope_n(std::uint64_t n) {
  Bytes b(kEnvelopeBytes, 0x5a);
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

// A relay.db holding `kStored` envelopes, written in one transaction.
void fill(const std::string& path) {
  (void)open_relay_store(path, bench_limits(), NOW);  // the layout and the salt
  auto db = sqlite::Database::open(path);
  if (!db.ok() || !db->exec("BEGIN").ok()) return;
  for (int n = 0; n < kStored; ++n) {
    const Bytes env = envelope_n(n);
    auto st = db->prepare(
        "INSERT INTO items (relay_id, hash, envelope, size, received, expires) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st.ok()) return;
    (void)st->bind(1, mailbox_n(n).span())
        .bind(2, hash_envelope(env).span())
        .bind(3, ByteSpan(env))
        .bind(4, static_cast<std::int64_t>(env.size()))
        .bind(5, static_cast<std::int64_t>(NOW))
        .bind(6, static_cast<std::int64_t>(NOW + 86'400))
        .run();
  }
  (void)db->exec("COMMIT");
}

void BM_RelayDepositVsBareInsert(benchmark::State& state) {
  bench::PeakMemory memory(state);
  test::TempDir dir;
  const std::string ours_path = dir / "relay.db";
  const std::string bare_path = dir / "bare.db";
  fill(ours_path);
  std::filesystem::copy_file(ours_path, bare_path);

  auto store = open_relay_store(ours_path, bench_limits(), NOW);
  auto bare = sqlite::Database::open(bare_path);
  if (!store.ok() || !bare.ok() ||
      !bare->exec("PRAGMA locking_mode = EXCLUSIVE; PRAGMA secure_delete = ON; PRAGMA synchronous = FULL;"
                  " PRAGMA journal_mode = WAL;")
           .ok()) {
    state.SkipWithError("could not open the stores");
    return;
  }
  const IpAddress sender = IpAddress::v4({192, 0, 2, 7});
  std::uint64_t next = kStored;
  std::uint64_t refused = 0;
  bench::Paired timing;
  for (auto _ : state) {
    const std::uint64_t first = next;
    next += kPerRound;
    timing.round(
        [&] {
          for (std::uint64_t n = first; n < first + kPerRound; ++n) {
            const Bytes env = envelope_n(n);
            if (deposit_envelope(**store, sender, mailbox_n(n), env, 0, NOW) != RelayOutcome::Stored) ++refused;
          }
        },
        [&] {
          for (std::uint64_t n = first; n < first + kPerRound; ++n) {
            const Bytes env = envelope_n(n);
            (void)bare->exec("BEGIN DEFERRED");
            auto st = bare->prepare(
                "INSERT INTO items (relay_id, hash, envelope, size, received, expires)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            if (st.ok()) {
              if (!st->bind(1, mailbox_n(n).span())
                       .bind(2, hash_envelope(env).span())
                       .bind(3, ByteSpan(env))
                       .bind(4, static_cast<std::int64_t>(env.size()))
                       .bind(5, static_cast<std::int64_t>(NOW))
                       .bind(6, static_cast<std::int64_t>(NOW + 86'400))
                       .run()
                       .ok())
                ++refused;
            }
            (void)bare->exec("COMMIT");
          }
        });
  }
  if (refused > 0) state.SkipWithError("a deposit or an insert was refused");
  // Deposits per second over inserts per second: the bare side's time over ours.
  timing.report(state, "deposit", kPerRound, "bare_insert", kPerRound);
  state.counters["ratio"] = timing.ratio(1, 0);
}
BENCHMARK(BM_RelayDepositVsBareInsert)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace qmar
