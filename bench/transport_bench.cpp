// Costs of the encrypted transport, each against a baseline timed in the same loop
// (bench_util.h); read the counters:
//  - BM_handshake_vs_x25519: one in-process handshake (both sides, one thread) against the
//    nine X25519 operations it cannot avoid (the dialler makes its key and its ephemeral
//    and does 3 DH, the listener makes its ephemeral and does 3 DH): ratio <= 1.5.
//  - BM_encrypted_loopback_64k: batches of 64 full frames (4 MiB) through write_encrypted over
//    127.0.0.1, each timed until the far side's read_encrypted has opened all of it,
//    against the bare OpenSSL seal of the same frames: ratio_to_seal (throughput over the
//    seal's, each side's fastest rounds against the other's) >= 0.5. Each end has frame
//    workers as a node makes them (node_frame_lanes()), so a write is a pipeline (a worker
//    seals frames while the writer sends those sealed) and so is a long read (a worker opens
//    frames while the reader takes in the next); with every core busy the ends work alone
//    (FanOutGate). The near end runs on one half of the cores and the far end on the other
//    (Halves), as two nodes on machines of their own. fan_out_speedup is its throughput over
//    the same transport without frame workers, each side's fastest rounds against the
//    other's. The same batches through the transport as it was before it moved to OpenSSL
//    (FormerTransport: libsodium's cipher and that transport's socket calls, kept here as
//    "before") give speedup_over_libsodium (throughput over the before's, fastest rounds
//    against fastest rounds) >= 2; libsodium's bare seal of the same frames, in the same
//    rounds, says which state of the host its cipher was read in (bare_seal_speedup).
//    Every side's fastest rounds are read among rounds that had every core (RoundWindows).
//  - BM_seal_64k_openssl_vs_libsodium: the transport's cipher against libsodium's, sealing
//    the same full frames: speedup (libsodium's time over OpenSSL's, fastest rounds).
//  - BM_handshake_loopback reports handshakes per second over 127.0.0.1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/bench_util.h"
#include "common/crypto.h"
#include "node/net/frame_worker_threads.h"
#include "platform/socket.h"
#include "transport/encrypted_connection.h"
#include "transport/frame_workers.h"
#include "transport/noise.h"

namespace {

using namespace qmar;
using namespace std::chrono_literals;

constexpr std::uint32_t MAGIC = 0x52524d51;

// The cores the process may use, split in two: the near end of a connection (the writer,
// which is the timing thread, and its frame workers) on one half, the far end (the reader and
// its frame workers) on the other, as two nodes have a machine each. Over loopback the
// writer's send wakes the far reader as a wake-up from a thread about to sleep, and the
// system then queues the reader on the writer's core, where it waits for the writer's time
// slice to end (0.5 ms a wake-up on average at load 9, against 0.09 ms on a core of its own)
// and the two ends take turns on one core rather than work side by side: at load 9 the far
// reader was queued on the writer's core in 28 % of its wake-ups, and a near worker and a
// far one watching for work took turns on one core too. Within a half the system places the
// threads as it likes. Every side that has a far end (the transport with and without its
// workers, the libsodium transport) has it on the far half; the bare seal runs on the
// timing thread. Nothing is moved on a machine with a single core. The near end is
// CoreHalves' first half, the far end its second.
using Halves = bench::CoreHalves;

// A thread's sleeps so far (its voluntary context switches), which any thread may read:
// the far reader of a side records its id as it starts, and the timing thread reads its
// count after the loop, so that the side's reads pay nothing for it.
class ThreadSleeps {
 public:
  void here() { m_tid.store(static_cast<long>(gettid())); }
  double count() const {
    std::ifstream in("/proc/self/task/" + std::to_string(m_tid.load()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stod(line.substr(24));
    return 0;
  }

 private:
  std::atomic<long> m_tid{0};
};

void x25519_nine(const X25519Secret& a, const X25519Public& p) {
  // Three key generations and six Diffie-Hellman operations.
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(x25519_public_key(a));
  for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(x25519(a, p));
}

void BM_handshake_vs_x25519(benchmark::State& state) {
  bench::PeakMemory memory(state);
  StaticKeypair identity = generate_static_keypair().value();
  auto prologue = build_noise_prologue(MAGIC, 29);
  X25519Secret a = random_array<32>();
  X25519Public p = x25519_public_key(random_array<32>());
  bench::Paired timing;
  bool ok = true;
  for (auto _ : state) {
    timing.round(
        [&] {
          StaticKeypair dial = generate_static_keypair().value();
          noise::HandshakeState init(noise::Role::Initiator, dial.secret, dial.public_key, prologue);
          noise::HandshakeState resp(noise::Role::Responder, identity.secret, identity.public_key,
                                     prologue);
          ok &= resp.read_message(init.write_message({}).value()).ok();
          ok &= init.read_message(resp.write_message({}).value()).ok();
          ok &= resp.read_message(init.write_message({}).value()).ok();
          benchmark::DoNotOptimize(init.split());
          benchmark::DoNotOptimize(resp.split());
        },
        [&] {
          benchmark::DoNotOptimize(a);
          benchmark::DoNotOptimize(p);
          x25519_nine(a, p);
        });
  }
  if (!ok) state.SkipWithError("handshake failed");
  timing.report(state, "handshake", "x25519_nine");
}
BENCHMARK(BM_handshake_vs_x25519);

// The transport's cipher (OpenSSL, its key loaded once) against libsodium's, which the
// transport used before, each sealing the same full frames in the same rounds.
void BM_seal_64k_openssl_vs_libsodium(benchmark::State& state) {
  constexpr std::size_t FRAMES = 8;
  Bytes plain(FRAMES * MAX_FRAME_PLAINTEXT, 0x42), sealed(MAX_FRAME_CIPHERTEXT);
  const ByteArray<32> key = random_array<32>();
  ChaCha20Poly1305 openssl(key);
  std::uint64_t openssl_counter = 0, sodium_counter = 0;
  bool ok = true;
  bench::Paired timing;
  for (auto _ : state) {
    timing.round(
        [&] {
          for (std::size_t i = 0; i < FRAMES; ++i) {
            ok &= openssl.seal_into(noise::chachapoly_nonce(openssl_counter++), ByteSpan{},
                                    ByteSpan(plain).subspan(i * MAX_FRAME_PLAINTEXT, MAX_FRAME_PLAINTEXT),
                                    sealed.data());
            benchmark::DoNotOptimize(sealed.data());
          }
        },
        [&] {
          for (std::size_t i = 0; i < FRAMES; ++i) {
            chacha20poly1305_seal_into_sodium(key, noise::chachapoly_nonce(sodium_counter++), ByteSpan{},
                                              ByteSpan(plain).subspan(i * MAX_FRAME_PLAINTEXT, MAX_FRAME_PLAINTEXT),
                                              sealed.data());
            benchmark::DoNotOptimize(sealed.data());
          }
        });
  }
  if (!ok) state.SkipWithError("seal failed");
  // libsodium's ChaCha20 runs its AVX2 code where the processor has AVX2, as OpenSSL's does,
  // but its Poly1305 is SSE2 integer multiplies, which the host's sharing of a core slows:
  // in one process on an AMD EPYC (AVX2, no AVX-512) its Poly1305 of a frame took 20 us in
  // some spells of seconds and 26 to 34 us in others, where its ChaCha20 held at 32-45 us
  // and OpenSSL's whole seal at 33-49 us. The fastest rounds read each cipher unslowed;
  // speedup_median (the rounds' middle ratio) is the state the host most often left. Five
  // fresh runs at load 1.3 to 4.5 read speedup 1.605 to 1.609 (OpenSSL 30.2 to 32.0 us a
  // frame, libsodium 48.6 to 51.5 us) and speedup_median 1.64 to 1.67.
  const double frame_us = 1e6 / FRAMES;
  state.counters["openssl_frame_us"] = timing.fastest_seconds(0) * frame_us;
  state.counters["libsodium_frame_us"] = timing.fastest_seconds(1) * frame_us;
  state.counters["openssl_MB/s"] = FRAMES * MAX_FRAME_PLAINTEXT / timing.fastest_seconds(0) / 1e6;
  state.counters["libsodium_MB/s"] = FRAMES * MAX_FRAME_PLAINTEXT / timing.fastest_seconds(1) / 1e6;
  state.counters["speedup"] = timing.ratio(1, 0, bench::Rounds::fastest);
  state.counters["speedup_median"] = timing.ratio(1, 0);
}
BENCHMARK(BM_seal_64k_openssl_vs_libsodium)->MinTime(3);

std::pair<DeadlineSocket, DeadlineSocket> forms(TcpStream s) {
  // Each frame goes out as one send; without this, the short tail of a 65,537-byte frame
  // waits for the acknowledgement of the segment before it.
  (void)s.set_nodelay(true);
  TcpStream clone = s.try_clone().value();
  return {DeadlineSocket::for_reading(std::move(s), std::nullopt),
          DeadlineSocket::for_sending(std::move(clone), std::make_shared<WriteDeadline>())};
}

TcpStream accept_blocking(TcpListener& l) {
  for (;;) {
    auto a = l.accept();
    if (a) return std::move(a->stream);
    std::this_thread::yield();
  }
}

void BM_handshake_loopback(benchmark::State& state) {
  bench::PeakMemory memory(state);
  StaticKeypair identity = generate_static_keypair().value();
  auto listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  auto where = listener.local_address().value();
  for (auto _ : state) {
    auto client = TcpStream::connect(where, Timeout(5s)).value();
    TcpStream server = accept_blocking(listener);
    std::thread t([&] {
      auto [r, w] = forms(std::move(server));
      benchmark::DoNotOptimize(respond_handshake(std::move(r), std::move(w), identity, MAGIC, 29).ok());
    });
    auto [r, w] = forms(std::move(client));
    auto conn = initiate_handshake(std::move(r), std::move(w), generate_static_keypair().value(), MAGIC, 29);
    t.join();
    if (!conn) state.SkipWithError("handshake failed");
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_handshake_loopback)->UseRealTime();

// The far side's count of the bytes it has opened, which the near side waits on to end a
// timed batch. Only the read that brings the count to what the near side waits for wakes
// it: a batch takes the far side several reads, and a wake-up for each would make the
// timing thread sleep and be woken again before the batch is over, and every read pay for
// waking it.
class Received {
 public:
  void add(std::uint64_t n) {
    const std::uint64_t now = m_bytes.fetch_add(n) + n;
    // A stale awaited total is the batch before's, which `now` has passed: it wakes too.
    if (now >= m_awaited.load()) m_bytes.notify_all();
  }
  void wait_for(std::uint64_t total) {
    m_awaited.store(total);
    for (std::uint64_t seen = m_bytes.load(); seen < total; seen = m_bytes.load()) m_bytes.wait(seen);
  }

 private:
  std::atomic<std::uint64_t> m_bytes{0};
  std::atomic<std::uint64_t> m_awaited{0};
};

// Frame workers with threads of their own, as a node holds them (one set per node).
class WorkerThreads {
 public:
  // `place` runs first on each thread (moving it to its end's half).
  WorkerThreads(unsigned lanes, unsigned threads, std::function<void()> place = {})
      : m_workers(std::make_shared<FrameWorkers>(lanes)) {
    for (unsigned i = 0; i < threads; ++i)
      m_threads.emplace_back([w = m_workers, place] {
        if (place) place();
        w->work();
      });
  }
  ~WorkerThreads() {
    m_workers->stop();
    for (std::thread& t : m_threads) t.join();
  }
  const std::shared_ptr<FrameWorkers>& workers() const { return m_workers; }
  // Returns once every thread sleeps, or after 50 ms at most: a worker that has just worked
  // watches half a millisecond for the next run before it sleeps.
  void wait_until_asleep() const {
    const auto give_up = std::chrono::steady_clock::now() + 50ms;
    while (m_workers->sleeping_for_test() < m_threads.size() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
  }

 private:
  std::shared_ptr<FrameWorkers> m_workers;
  std::vector<std::thread> m_threads;
};

// A connected pair over 127.0.0.1.
struct LoopbackPair {
  TcpStream near;
  TcpStream far;
};

LoopbackPair loopback_pair() {
  auto listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  auto client = TcpStream::connect(listener.local_address().value(), Timeout(5s)).value();
  return {std::move(client), accept_blocking(listener)};
}

// The transport as it was before it moved to OpenSSL, as the "before" of the same run:
// the same frames (u16 length, ciphertext, tag) under libsodium's ChaCha20-Poly1305, which
// sets its state up anew for every frame, with the socket calls that transport made: the
// writer seals one frame and sends it whole before it seals the next; the reader waits
// for a frame with a one-byte read, reads the second length byte, then reads the
// ciphertext to its end, and opens it straight into the caller's buffer when the whole
// frame fits (as it always does here). Only the cipher and those calls differ from the
// transport beside it; the sockets, their options and the drain are the same. Its reader
// sleeps in the one-byte read whenever it has caught up with the writer, which seals
// every frame itself: 20 to 40 sleeps a round of 64 frames (before_reader_sleeps), where
// the transport's far reader, which watches the socket a little before it sleeps, 2 to 3.
class FormerTransport {
 public:
  // The reader's thread is moved to `halves`' far half.
  explicit FormerTransport(const Halves& halves) : m_key(random_array<32>()), m_frame(2 + MAX_FRAME_CIPHERTEXT) {
    LoopbackPair p = loopback_pair();
    auto [far_read, far_send] = forms(std::move(p.far));
    auto [near_read, near_send] = forms(std::move(p.near));
    m_near = std::move(near_send);
    m_near_read = std::move(near_read);
    m_far_send = std::move(far_send);
    m_drain = std::thread([this, &halves, r = std::move(far_read)]() mutable {
      halves.second();
      m_reader_sleeps.here();
      drain(r);
    });
  }
  ~FormerTransport() {
    (void)m_near.stream().shutdown(ShutdownHow::Both);
    m_drain.join();
  }

  bool write(ByteSpan bytes) {
    while (!bytes.empty()) {
      const std::size_t chunk = std::min(bytes.size(), MAX_FRAME_PLAINTEXT);
      const std::size_t ct_len = chunk + noise::TAG_LEN;
      m_frame.resize(2 + ct_len);
      chacha20poly1305_seal_into_sodium(m_key, noise::chachapoly_nonce(m_send_counter++), ByteSpan{},
                                        bytes.first(chunk), m_frame.data() + 2);
      m_frame[0] = static_cast<std::uint8_t>(ct_len >> 8);
      m_frame[1] = static_cast<std::uint8_t>(ct_len);
      if (!write_all_with_deadline(m_near, m_frame)) return false;
      bytes = bytes.subspan(chunk);
    }
    return true;
  }
  Received& received() { return m_received; }
  const ThreadSleeps& reader_sleeps() const { return m_reader_sleeps; }

 private:
  // One read_encrypted of the former transport into `dest`: the frame's plaintext size,
  // or nothing at the end of the stream or on any failure.
  std::optional<std::size_t> read_frame(DeadlineSocket& r, std::span<std::uint8_t> dest) {
    std::uint8_t len_bytes[2];
    auto first = read_before_handshake_deadline(r, std::span(len_bytes, 1));
    if (!first || *first == 0) return std::nullopt;
    if (!read_exact_with_deadline(r, std::span(len_bytes + 1, 1))) return std::nullopt;
    const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    if (len <= noise::TAG_LEN || len - noise::TAG_LEN > dest.size()) return std::nullopt;
    m_ciphertext.resize(len);
    if (!read_exact_with_deadline(r, m_ciphertext)) return std::nullopt;
    if (!chacha20poly1305_open_into_sodium(m_key, noise::chachapoly_nonce(m_receive_counter++), ByteSpan{},
                                           m_ciphertext, dest.data()))
      return std::nullopt;
    return len - noise::TAG_LEN;
  }

  void drain(DeadlineSocket& r) {
    Bytes buf(1 << 20);
    for (;;) {
      auto n = read_frame(r, buf);
      if (!n) return;
      m_received.add(*n);
    }
  }

  ByteArray<32> m_key;
  Bytes m_frame, m_ciphertext;
  std::uint64_t m_send_counter = 0, m_receive_counter = 0;
  DeadlineSocket m_near, m_near_read, m_far_send;
  Received m_received;
  ThreadSleeps m_reader_sleeps;
  std::thread m_drain;
};

// A handshaken connection over 127.0.0.1 whose far side opens everything until the near
// side closes; write() returns once the far side has opened what it wrote.
class DrainedConnection {
 public:
  // The far reader's thread is moved to `halves`' far half.
  DrainedConnection(const Halves& halves, std::shared_ptr<FrameWorkers> near_workers,
                    std::shared_ptr<FrameWorkers> far_workers) {
    StaticKeypair identity = generate_static_keypair().value();
    LoopbackPair pair = loopback_pair();
    std::thread t([&] {
      auto [r, w] = forms(std::move(pair.far));
      m_far.emplace(respond_handshake(std::move(r), std::move(w), identity, MAGIC, 29));
    });
    auto [r, w] = forms(std::move(pair.near));
    m_near.emplace(initiate_handshake(std::move(r), std::move(w), generate_static_keypair().value(), MAGIC, 29));
    t.join();
    if (!ok()) return;
    if (near_workers) near().writer.use_workers(std::move(near_workers));
    if (far_workers) far().reader.use_workers(std::move(far_workers));
    m_drain = std::thread([this, &halves] {
      halves.second();
      m_reader_sleeps.here();
      Bytes buf(1 << 20);
      for (;;) {
        auto n = read_encrypted(far().reader, buf);
        if (!n || *n == 0) return;
        m_received.add(*n);
      }
    });
  }
  ~DrainedConnection() {
    if (!m_drain.joinable()) return;
    (void)near().writer.socket().stream().shutdown(ShutdownHow::Both);
    m_drain.join();
  }
  bool ok() const { return m_near && m_near->ok() && m_far && m_far->ok(); }
  bool write(ByteSpan bytes) {
    const bool sent = write_encrypted(near().writer, bytes).ok();
    m_sent += bytes.size();
    if (sent) m_received.wait_for(m_sent);
    return sent;
  }
  const ThreadSleeps& reader_sleeps() const { return m_reader_sleeps; }

 private:
  EncryptedConnection& near() { return m_near->value(); }
  EncryptedConnection& far() { return m_far->value(); }
  std::optional<Result<EncryptedConnection, HandshakeError>> m_near, m_far;
  Received m_received;
  std::uint64_t m_sent = 0;
  ThreadSleeps m_reader_sleeps;
  std::thread m_drain;
};

constexpr double LOOPBACK_MIN_TIME_S = 6.0;

void BM_encrypted_loopback_64k(benchmark::State& state) {
  bench::PeakMemory memory(state);
  // Each end is a node of its own, with frame workers as a node makes them; the same
  // transport without them (every frame on the connection's own threads, as before the
  // workers came) runs beside it, for fan_out_speedup.
  // Each end on a half of the cores (Halves), as on machines of their own.
  const Halves halves;
  halves.first();  // the timing thread writes: the near end while the benchmark lasts
  const unsigned lanes = node_frame_lanes();
  WorkerThreads near_workers(lanes, lanes - 1, [&halves] { halves.first(); });
  WorkerThreads far_workers(lanes, lanes - 1, [&halves] { halves.second(); });
  std::optional<DrainedConnection> fanned, alone;
  fanned.emplace(halves, near_workers.workers(), far_workers.workers());
  alone.emplace(halves, nullptr, nullptr);
  if (!fanned->ok() || !alone->ok()) {
    state.SkipWithError("handshake failed");
    return;
  }
  FormerTransport before(halves);

  // A batch of 64 full frames (4 MiB); the bare seal gets the same frames under the same kind of
  // keyed context the connection holds.
  constexpr std::size_t FRAMES = 64;
  Bytes batch(FRAMES * MAX_FRAME_PLAINTEXT, 0x42);
  ChaCha20Poly1305 bare(random_array<32>());
  Bytes sealed(MAX_FRAME_CIPHERTEXT);
  std::uint64_t sent_before = 0, bare_counter = 0;
  bool ok = true;
  ByteArray<32> sodium_key = random_array<32>();
  std::uint64_t sodium_counter = 0;
  enum : std::size_t { TRANSPORT, BEFORE, SEAL, ALONE, SODIUM_SEAL };
  bench::Alternation<5> timing;
  // Every side is read among the rounds of windows the host and the other processes left
  // every core to (see the ratios below).
  bench::RoundWindows windows(std::max(1u, std::thread::hardware_concurrency()));
  const auto one_round = [&] {
    if (!ok) return;
    benchmark::DoNotOptimize(batch.data());
    // Each side starts with the workers asleep: those that worked on the transport's round
    // watch for another run for a while after it, on cores of their own that the side after
    // it would otherwise share with them.
    timing.round_each_after(
        [&] {
          near_workers.wait_until_asleep();
          far_workers.wait_until_asleep();
        },
        [&] { ok &= fanned->write(batch); },
        [&] {
          ok &= before.write(batch);
          sent_before += batch.size();
          before.received().wait_for(sent_before);
        },
        [&] {
          for (std::size_t i = 0; i < FRAMES; ++i) {
            ok &= bare.seal_into(noise::chachapoly_nonce(bare_counter++), ByteSpan{},
                                 ByteSpan(batch).subspan(i * MAX_FRAME_PLAINTEXT, MAX_FRAME_PLAINTEXT),
                                 sealed.data());
            benchmark::DoNotOptimize(sealed.data());
          }
        },
        [&] { ok &= alone->write(batch); },
        [&] {
          for (std::size_t i = 0; i < FRAMES; ++i) {
            chacha20poly1305_seal_into_sodium(sodium_key, noise::chachapoly_nonce(sodium_counter++), ByteSpan{},
                                              ByteSpan(batch).subspan(i * MAX_FRAME_PLAINTEXT, MAX_FRAME_PLAINTEXT),
                                              sealed.data());
            benchmark::DoNotOptimize(sealed.data());
          }
        });
    if (!ok) state.SkipWithError("write failed");
    windows.after_round();
  };
  const auto loop_start = bench::Clock::now();
  for (auto _ : state) {
    one_round();
    if (!ok) break;
  }
  const std::size_t extra = windows.finish_after_loop(state, loop_start, LOOPBACK_MIN_TIME_S, one_round);
  const double rounds = static_cast<double>(std::max<std::uint64_t>(1, timing.rounds()));
  state.counters["transport_reader_sleeps"] = fanned->reader_sleeps().count() / rounds;
  state.counters["before_reader_sleeps"] = before.reader_sleeps().count() / rounds;
  fanned.reset();
  alone.reset();

  auto mb_per_s = [&](std::size_t side) {
    const double s = timing.total_seconds(side);
    return s > 0 ? static_cast<double>(timing.rounds() * batch.size()) / s / 1e6 : 0;
  };
  state.counters["transport_MB/s"] = mb_per_s(TRANSPORT);
  state.counters["libsodium_before_MB/s"] = mb_per_s(BEFORE);
  state.counters["bare_seal_MB/s"] = mb_per_s(SEAL);
  // A round of the transport is threads handing frames to each other over the loopback:
  // the writer, the far reader and their frame workers sleep between batches, and a round
  // of 64 frames wakes them a few times (the three workers that seal, in one wake-up call,
  // the reader when the first frames come and once more when it has caught up with the
  // writer, and its workers, again in one call; they stay from one read's run to the next,
  // and the timing thread seldom
  // sleeps at all: nine wake-ups a round before the workers watched after a run and the
  // timing thread was woken once a batch). How long a round takes
  // then depends on how soon the host runs each thread it wakes, and that changes with its
  // sharing of the cores, from one millisecond to the next and for seconds at a time:
  // between runs of the whole binary on an idle machine the transport's mean round went
  // from 2.6 to 10 ms, where the seal's, one thread that never sleeps, went from 1.6 to
  // 3.5 ms, and the median of the rounds' ratios read 0.62 in one run and 0.32 in another;
  // within one run the transport's rounds spread from 2.3 to 10 ms around a middle of 4,
  // the seal's from 1.7 to 3. A round can only be slowed by a wake-up that
  // came late, never sped up, so each side's fastest rounds are the ones whose threads ran
  // when woken: the ratios below read each side's fastest rounds against the other's, what
  // the transport gives when its cores are there, against the same rounds of its baselines.
  // The libsodium transport is two threads too (a writer and a reader that sleep on their
  // sockets, the reader some 30 times a round); the seals are one each. The MB/s figures
  // above are each side's mean over every round, late wake-ups included: transport_MB/s
  // over bare_seal_MB/s is what a typical round gives, beside the ratio of the fastest ones
  // below.
  //
  // The fastest rounds are taken among those of the windows the host and the other
  // processes left every core to (bench::RoundWindows: windows of a quarter of a second, the
  // host's steal counted as the rest of the machine's use). A round of the transport with
  // workers needs eight threads on two halves to run when woken, the one without workers two,
  // the seal one, and the host takes cores in spells of under a second to tens of seconds:
  // in two runs of the whole binary in which it took 0.86 of a core throughout this
  // benchmark, the transport's fastest rounds read 2.1 and 2.4 ms, against 1.4 and 1.8 in
  // the runs after them (steal 0 and 0.6), the transport's without workers 2.9 and 3.2
  // against 2.6 and 2.7, and fan_out_speedup 1.38 and 1.33 against 1.79 and 1.54. What the
  // transport gains from fanning out is a figure of the cores it fans out to, so it is read
  // where each of its threads had one. When fewer than three windows had every core the
  // benchmark runs on for at most bench::EVERY_CORE_BUDGET_S, and reads among every round if
  // none came ("windows", "every_core_windows", "extra_rounds"; "free_cores" is the mean of
  // the windows read, "steal_cores" the host's steal over every window). All five sides are
  // read in the same rounds, so each ratio compares rounds of one state of the machine.
  std::array<double, 5> fastest{};
  for (std::size_t side = 0; side < fastest.size(); ++side) {
    const std::vector<double> t = timing.side_seconds(side);
    fastest[side] = bench::mean_at(t, windows.fastest(t));
  }
  const auto faster = [&](std::size_t baseline, std::size_t ours) {
    return fastest[ours] > 0 ? fastest[baseline] / fastest[ours] : 0;
  };
  state.counters["ratio_to_seal"] = faster(SEAL, TRANSPORT);
  state.counters["speedup_over_libsodium"] = faster(BEFORE, TRANSPORT);
  state.counters["one_thread_MB/s"] = mb_per_s(ALONE);
  // The same holds for the transport without workers, whose round keeps two threads busy
  // and wakes them too.
  state.counters["fan_out_speedup"] = faster(ALONE, TRANSPORT);
  // The fastest rounds the ratios above divide, for which side a run of the host moved. Of
  // fan_out_speedup's two sides the transport with workers moves most: its round needs eight
  // threads on two halves run when woken (writer, three sealing workers, far reader and its
  // three), the one without workers two. Over 20 fresh runs at load 7-42 its fastest rounds
  // went 1.22-3.56 ms, the transport's without workers 2.07-3.31 ms, the seal's 1.22-1.65 ms
  // (on a host with AVX-512, two sealing workers and one opening). On an AMD EPYC with AVX2
  // only, whose seal of a frame takes 31 us, three workers at each end and every worker woken
  // in one call took the transport's fastest rounds from 2.18-2.52 ms to 1.61-2.00 and
  // speedup_over_libsodium from 1.82-2.24 to 2.44-2.92 (three fresh processes each in turn,
  // three helpers' builds beside, load 10 to 15).
  state.counters["transport_fastest_ms"] = fastest[TRANSPORT] * 1e3;
  state.counters["one_thread_fastest_ms"] = fastest[ALONE] * 1e3;
  state.counters["seal_fastest_ms"] = fastest[SEAL] * 1e3;
  state.counters["before_fastest_ms"] = fastest[BEFORE] * 1e3;
  // The before's fastest rounds move between runs far more than the transport's: 5.23 and
  // 6.00 ms in a pair of runs of the whole binary on an idle machine whose transport read
  // 2.693 and 2.691 ms (speedup_over_libsodium 1.94 and 2.23), 4.39 to 7.07 ms over 16
  // fresh runs of this benchmark alone at load 1.3 to 7.3 (the transport 1.98 to 3.21). Two
  // things it holds and the transport doesn't move it. One is libsodium's cipher: its
  // ChaCha20 runs AVX2 code on an AVX2 processor (sodium_init's choice on an AMD EPYC
  // without AVX-512), as OpenSSL's does, but its Poly1305 is SSE2 integer multiplies, which
  // the host's sharing of the core slows: in one process its Poly1305 of a frame took 20 us
  // in spells of seconds and 26 to 34 us in others, its ChaCha20 32 to 45 us and OpenSSL's
  // whole seal 33 to 49 us throughout. libsodium's bare seal of the batch
  // (libsodium_seal_fastest_ms: 3.15 to 3.46 ms in ten of those runs, OpenSSL's 1.97 to
  // 2.15, bare_seal_speedup 1.58 to 1.61) says which state a run read it in. The other is its
  // reader's sleep for most frames (before_reader_sleeps, beside transport_reader_sleeps):
  // each wake-up costs what the host takes to run a woken core, and the two runs whose
  // rounds were read in only three windows with every core read the before at 6.85 and 7.07
  // ms, the rest at 4.39 to 5.25.
  state.counters["libsodium_seal_fastest_ms"] = fastest[SODIUM_SEAL] * 1e3;
  state.counters["bare_seal_speedup"] = faster(SODIUM_SEAL, SEAL);
  state.counters["extra_rounds"] = static_cast<double>(extra);
  state.counters["windows"] = static_cast<double>(windows.windows());
  state.counters["every_core_windows"] = static_cast<double>(windows.every_core_windows());
  state.counters["free_cores"] = windows.free_cores();
  state.counters["steal_cores"] = windows.steal_cores();
}
// Enough rounds for each side to have a few that no late wake-up slowed.
BENCHMARK(BM_encrypted_loopback_64k)->UseRealTime()->MinTime(LOOPBACK_MIN_TIME_S);

}  // namespace

