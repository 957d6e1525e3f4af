// Relay to peers: frames relayed from one node to 8 loopback peers, against a bare relay of
// the same shape: the same frames handed one by one to eight writer threads (one per peer,
// behind a mutex and a condition variable each), which seal what waits as one stream of
// transport frames with OpenSSL's ChaCha20-Poly1305 and send it over their own loopback
// connections to readers that count what arrives as the node's peers' readers do. Both
// sides run the same threads (one relaying, eight writers, eight readers) and the
// kernel's loopback, so a machine busy with other work slows both alike; they are timed
// alternately in the same loop (bench_util.h).
//
// Read "ratio": the node's time per relayed frame over the bare relay's (the median over
// the rounds). What is above 1 is the node's own machinery: framing, per-peer checks, the
// send queues and their limits, the writers' linger and deadlines. Arg: the payload size in
// bytes of each relayed message (a BlockIds of that many bytes / 32 ids).
// "encrypt_8_copies_ns" is the bare encryption of eight copies of a frame on one thread,
// timed alone, for comparison with "relay_frame_ns".
//
// What moves the figure at 1,024 bytes: the two sides are unlike work. Most of the node's
// round is its relaying thread, one after another framing a message (SHA-256d and the
// encoding), pushing it to eight queues and waking the writers that sleep (some 650 of
// 1,000 us a round; the bare relay's pushes take 120 of its 650), while most of the bare
// relay's round is its writers' linger and sealing, on eight cores at once. A host that
// slows integer work or is slow to wake a sleeping core moves one side more than the
// other. And a node round that follows a node round (the first side rotates) finds some
// writers still lingering after their last burst, one that follows the bare relay finds
// all eight asleep, and the relaying thread wakes each: 4 wake-ups a round against 9, the
// rounds' ratios 1.53 against 1.83 with pushes that slept on a queue's lock held by its
// writer, 1.34 against 1.53 since they wait for it awake.
//
// What moves the figure at 16,000 bytes: how short of cores the machine is. The node's
// round is paced by its relaying thread, which frames each message (the double SHA-256 of
// 16 KB, 11 us a frame on a thread of its own) and pushes it to eight queues whose writers
// are at work on other cores: 27 to 75 us a frame here ("queueing_ns"), where the bare
// relay's pushes take under one. So its writers find fewer frames waiting each time they
// come back and send more often: the peers read 121 times a round against 85 (24 against
// 9 at 1,024 bytes, "relay_peer_reads"). The node's side took 20.7 to 21.9 ms of processor
// time a round against the bare relay's 14.5 to 15.1 (3.3 to 3.6 against 1.3 to 1.4 at
// 1,024 bytes), so when other work or the host takes cores its rounds lengthen more: the
// median round went from 4.4 to 8.3 ms over five runs at a load of 15 to 21, the bare
// relay's from 4.0 to 6.3. Over eleven pairs of whole-binary runs the ratio read 1.10 to
// 1.14 in six of the seven runs whose other work (steal time included) took half a core or
// less, 1.18 in the seventh, and 1.15 to 1.29 in all thirteen where it took 1.3 or more.
// Leaving the frame workers out of the writers' long writes changed neither the processor
// time (23.7 to 25.1 ms a round either way) nor the ratio. Each side's fastest rounds need
// all seventeen threads unshared at once: their ratio read 0.98 to 1.60 over runs where the
// median read 1.14 to 1.22, so the median stays the reduction; each side's fastest rounds
// ("relay_frame_fastest_ns", "bare_relay_frame_fastest_ns"), processor time a round
// ("relay_cpu_us", "bare_relay_cpu_us") and peers' reads stand beside it to show which side
// a run's load moved.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include "bench/bench_util.h"
#include "node/chain/memory_store.h"
#include "node/net/listen.h"
#include "node/net/node.h"
#include "node/net/relay.h"
#include "consensus/genesis.h"
#include "platform/socket.h"
#include "test-peer/test_peer.h"
#include "transport/encrypted_connection.h"
#include "wire/frame.h"

namespace qmar {
namespace {

constexpr int PEERS = 8;
constexpr int FRAMES_PER_ROUND = 128;

// A peer's reader: takes the bytes off the socket and adds the plaintext they carry to
// `received`, by the transport frames' length prefixes, without decrypting, until `done`;
// counts in `reads` the reads that brought bytes (each one a wake-up of the reader, as
// near as one send of the writer's).
void count_arrivals(TcpStream socket, std::atomic<std::uint64_t>* received, std::atomic<std::uint64_t>* reads,
                    const std::atomic<bool>* done) {
  (void)socket.set_read_timeout(Timeout(std::chrono::seconds(1)));
  std::vector<std::uint8_t> buffer(1 << 18);
  std::uint8_t prefix[2];
  std::size_t prefix_have = 0;  // bytes of the next length prefix seen so far
  std::size_t body_left = 0;    // ciphertext bytes of the current frame still to come
  while (!done->load(std::memory_order_relaxed)) {
    IoResult<std::size_t> n = socket.recv(buffer);
    if (!n.ok() || *n == 0) continue;
    reads->fetch_add(1, std::memory_order_relaxed);
    std::uint64_t plaintext = 0;
    for (std::size_t at = 0; at < *n;) {
      if (body_left > 0) {
        const std::size_t take = std::min(body_left, *n - at);
        body_left -= take;
        at += take;
        continue;
      }
      prefix[prefix_have++] = buffer[at++];
      if (prefix_have == 2) {
        body_left = (std::size_t{prefix[0]} << 8) | prefix[1];
        plaintext += body_left - noise::TAG_LEN;
        prefix_have = 0;
      }
    }
    received->fetch_add(plaintext, std::memory_order_relaxed);
    received->notify_all();
  }
}

struct RelayBench {
  std::shared_ptr<Node> node;
  std::vector<std::unique_ptr<TestPeer>> peers;
  std::vector<std::thread> readers;
  std::atomic<std::uint64_t> received{0};  // plaintext bytes announced, all peers together
  std::atomic<std::uint64_t> reads{0};     // the peers' reads that brought bytes
  std::atomic<bool> done{false};

  RelayBench() {
    chain::Chain chain(std::make_unique<chain::MemoryStore>(), regtest_params());
    chain.active.push_back(genesis_block_id(regtest_params()));
    StaticKeypair key = generate_static_keypair().value();
    node = new_node(std::move(chain), key).value();
    const SocketAddress at = listen_on(node, SocketAddress::ipv4_loopback(0)).value();
    for (int i = 0; i < PEERS; ++i) {
      IoResult<TestPeer> dialled = TestPeer::dial(at, SocketAddress::ipv4({127, 0, 1, static_cast<std::uint8_t>(i + 1)}, 0));
      if (!dialled) std::abort();
      auto p = std::make_unique<TestPeer>(std::move(*dialled));
      msg::Hello hello = node_hello();
      hello.client = i >= 6;  // six nodes fill loopback's group; the rest come as clients
      if (!p->open_session(node->magic(), hello).ok() || !p->confirm_registered().ok()) std::abort();
      peers.push_back(std::move(p));
    }
    // The peers stand for other machines, so they do as little as they can: they take
    // the bytes off the socket and count the plaintext by the transport frames' length
    // prefixes, without decrypting. What is timed is then the node's side.
    for (auto& p : peers) readers.emplace_back(count_arrivals, p->socket().try_clone().value(), &received, &reads, &done);
  }
  ~RelayBench() {
    done = true;
    request_stop(*node);
    for (auto& t : readers) t.join();
  }
};

// The processor time this whole process has used (every thread), in seconds.
double process_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The bare relay: per peer a queue of shared frames and a writer thread, woken only when
// it waits, as the node's are; a writer woken by a frame lets WRITE_LINGER pass and then
// takes the frames waiting (up to WRITE_GATHER_BYTES, the oldest whatever its size), joins
// their plaintext into transport frames of at most MAX_FRAME_PLAINTEXT bytes, seals them
// into one buffer and sends it, ENCRYPTED_WRITE_BUFFER bytes a send at most: the node's
// writer's way without its queue limits, deadlines and framing.
class BareRelay {
 public:
  BareRelay() {
    TcpListener listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
    const SocketAddress at = listener.local_address().value();
    for (int i = 0; i < PEERS; ++i) {
      auto w = std::make_unique<Writer>();
      w->socket = TcpStream::connect_from(SocketAddress::ipv4({127, 0, 2, static_cast<std::uint8_t>(i + 1)}, 0), at,
                                          Timeout(std::chrono::seconds(5)))
                      .value();
      (void)w->socket.set_nodelay(true);
      while (!listener.wait_for_connection(Timeout(std::chrono::seconds(1)))) {
      }
      TcpStream accepted = listener.accept().value().stream;
      readers.emplace_back(count_arrivals, std::move(accepted), &received, &reads, &done);
      writers.push_back(std::move(w));
    }
    for (auto& w : writers) w->thread = std::thread([w = w.get()] { w->run(); });
  }
  ~BareRelay() {
    for (auto& w : writers) {
      {
        std::lock_guard lock(w->mutex);
        w->stop = true;
      }
      w->wake.notify_one();
      w->thread.join();
      (void)w->socket.shutdown(ShutdownHow::Both);
    }
    done = true;
    for (auto& t : readers) t.join();
  }

  void relay(const SharedFrame& frame) {
    for (auto& w : writers) {
      bool wake;
      {
        std::lock_guard lock(w->mutex);
        w->queue.push_back(frame);
        wake = w->waiting;
      }
      if (wake) w->wake.notify_one();
    }
  }

  std::atomic<std::uint64_t> received{0};  // plaintext bytes, all peers together
  std::atomic<std::uint64_t> reads{0};     // the peers' reads that brought bytes

 private:
  struct Writer {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<SharedFrame> queue;
    bool waiting = false;
    bool stop = false;
    TcpStream socket;
    ChaCha20Poly1305 cipher{ByteArray<32>{1, 2, 3}};
    std::uint64_t nonce = 0;
    std::thread thread;

    void run() {
      std::vector<SharedFrame> taken;
      Bytes plain, out;
      for (;;) {
        {
          std::unique_lock lock(mutex);
          bool waited = false;
          while (!stop && queue.empty()) {
            waited = waiting = true;
            wake.wait(lock);
            waiting = false;
          }
          if (stop) return;
          if (waited) {
            lock.unlock();
            std::this_thread::sleep_for(WRITE_LINGER);
            lock.lock();
          }
          std::size_t bytes = 0;
          while (!queue.empty() && (taken.empty() || bytes + queue.front()->size() <= WRITE_GATHER_BYTES)) {
            bytes += queue.front()->size();
            taken.push_back(std::move(queue.front()));
            queue.pop_front();
          }
        }
        plain.clear();
        for (const SharedFrame& f : taken) plain.insert(plain.end(), f->begin(), f->end());
        taken.clear();
        std::size_t used = 0;
        for (std::size_t at = 0; at < plain.size();) {
          const std::size_t chunk = std::min(plain.size() - at, MAX_FRAME_PLAINTEXT);
          const std::size_t ct_len = chunk + noise::TAG_LEN;
          if (used > 0 && used + 2 + ct_len > ENCRYPTED_WRITE_BUFFER) {
            if (!send_all(ByteSpan(out.data(), used))) return;
            used = 0;
          }
          if (out.size() < used + 2 + ct_len) out.resize(used + 2 + ct_len);
          std::uint8_t* frame = out.data() + used;
          if (!cipher.seal_into(noise::chachapoly_nonce(nonce++), ByteSpan{}, ByteSpan(plain.data() + at, chunk),
                                frame + 2))
            std::abort();
          frame[0] = static_cast<std::uint8_t>(ct_len >> 8);
          frame[1] = static_cast<std::uint8_t>(ct_len);
          used += 2 + ct_len;
          at += chunk;
        }
        if (used > 0 && !send_all(ByteSpan(out.data(), used))) return;
      }
    }
    bool send_all(ByteSpan bytes) {
      while (!bytes.empty()) {
        IoResult<std::size_t> n = socket.send(bytes);
        if (!n.ok() || *n == 0) return false;
        bytes = bytes.subspan(*n);
      }
      return true;
    }
  };

  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::thread> readers;
  std::atomic<bool> done{false};
};

void BM_relay_to_8_peers_vs_bare_relay(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  RelayBench rig;
  msg::BlockIds ids;
  ids.ids.resize(payload / 32);
  for (std::size_t i = 0; i < ids.ids.size(); ++i) ids.ids[i].bytes[0] = static_cast<std::uint8_t>(i);
  // BlockIds goes to clients too, so all eight peers get every frame.
  const Message message(std::move(ids));
  const Bytes frame = frame_message_current(message, rig.node->magic()).value();
  const ByteArray<32> key{1, 2, 3};
  Bytes sealed(frame.size() + 16);
  std::uint64_t nonce = 0;

  const SharedFrame shared = std::make_shared<const Bytes>(frame);
  BareRelay bare;
  // Waits until the readers have counted `target` bytes, asleep (a thread spinning here
  // would take a core from the writers on a busy machine).
  const auto await = [](const std::atomic<std::uint64_t>& received, std::uint64_t target) {
    for (std::uint64_t seen = received.load(); seen < target; seen = received.load()) received.wait(seen);
  };
  const std::uint64_t round_bytes = std::uint64_t{PEERS} * FRAMES_PER_ROUND * frame.size();

  bench::Paired timing;
  double queueing_s = 0;  // the part of the node's side spent in relay_message itself
  double encrypt_s = 0;   // eight copies of every frame sealed on this thread, alone
  // Processor time of each side's rounds, every thread of the process (both sides' peers'
  // readers are there alike), from its start to its last byte counted.
  double relay_cpu_s = 0, bare_cpu_s = 0;
  for (auto _ : state) {
    timing.round(
        [&] {
          const double cpu_at = process_seconds();
          const std::uint64_t target = rig.received.load() + round_bytes;
          queueing_s += bench::seconds([&] {
            for (int i = 0; i < FRAMES_PER_ROUND; ++i) (void)relay_message(*rig.node, message, std::nullopt);
          });
          await(rig.received, target);
          relay_cpu_s += process_seconds() - cpu_at;
        },
        [&] {
          const double cpu_at = process_seconds();
          const std::uint64_t target = bare.received.load() + round_bytes;
          for (int i = 0; i < FRAMES_PER_ROUND; ++i) bare.relay(shared);
          await(bare.received, target);
          bare_cpu_s += process_seconds() - cpu_at;
        });
    encrypt_s += bench::seconds([&] {
      for (int p = 0; p < PEERS; ++p)
        chacha20poly1305_seal_into(key, noise::chachapoly_nonce(nonce++), ByteSpan{}, frame, sealed.data());
      benchmark::DoNotOptimize(sealed.data());
    });
  }
  timing.report(state, "relay_frame", FRAMES_PER_ROUND, "bare_relay_frame", FRAMES_PER_ROUND);
  state.counters["relay_frame_fastest_ns"] = timing.fastest_seconds(0) * 1e9 / FRAMES_PER_ROUND;
  state.counters["bare_relay_frame_fastest_ns"] = timing.fastest_seconds(1) * 1e9 / FRAMES_PER_ROUND;
  const double relay_s = timing.total_seconds(0);
  const double rounds = static_cast<double>(timing.rounds());
  state.counters["relay_cpu_us"] = rounds > 0 ? relay_cpu_s * 1e6 / rounds : 0;
  state.counters["bare_relay_cpu_us"] = rounds > 0 ? bare_cpu_s * 1e6 / rounds : 0;
  // The eight peers' reads a round, all of them: a side whose writers send fewer frames at a
  // time wakes its readers more often.
  state.counters["relay_peer_reads"] = rounds > 0 ? static_cast<double>(rig.reads.load()) / rounds : 0;
  state.counters["bare_relay_peer_reads"] = rounds > 0 ? static_cast<double>(bare.reads.load()) / rounds : 0;
  state.counters["relay_frames_per_s"] = relay_s > 0 ? rounds * FRAMES_PER_ROUND / relay_s : 0;
  state.counters["queueing_ns"] = rounds > 0 ? queueing_s * 1e9 / (rounds * FRAMES_PER_ROUND) : 0;
  state.counters["encrypt_8_copies_ns"] = rounds > 0 ? encrypt_s * 1e9 / rounds : 0;
}
BENCHMARK(BM_relay_to_8_peers_vs_bare_relay)->Arg(1'024)->Arg(16'000)->UseRealTime()->MinTime(2.0);

// The relay's own part on one thread, without sockets or writer threads: framing once and
// queueing eight copies (the queues drained after each frame), against the same bare
// encryption. Read "ratio" (queueing time over encryption time); it shows what the
// machine's load leaves out of the loopback figure above, where the writers and the
// kernel's loopback dominate.
//
// The two sides are unlike code: a relayed frame's time is mostly the double SHA-256 of its
// payload, on the processor's SHA instructions, and the baseline is OpenSSL's vector
// ChaCha20-Poly1305. When the host shares a core with another guest the encryption slows
// by about a third (eight copies of a 16,000-byte frame took 42 to 48 us in runs the host
// left alone, 55 to 77 us in shared ones) and the relay's side by a tenth or less (14 to 19
// us), so the ratio of each round sat near 0.35 unshared and 0.26 shared. Rounds of 128
// frames took some 8 ms and the median of 60 to 85 of them read whichever state the run
// mostly spent: 0.383 in one run of the whole binary and 0.262 in the next. A round is now
// kQueueingFrames frames, some 0.6 ms at 16,000 bytes (0.13 ms at 1,024), short against
// the host's free spells of a few milliseconds, and the ratio is each side's fastest rounds
// (Rounds::fastest) over three seconds of them: five runs in turn at a load of 6 to 13
// read 0.282 to 0.289 at 16,000 bytes where the median of the long rounds read 0.262 to
// 0.287, and 0.191 to 0.194 at 1,024. Those fastest rounds still missed the unshared state
// in a run the host shared throughout, so the ratio now reads the rounds it left unshared
// (below).
constexpr int kQueueingFrames = 8;

void BM_relay_queueing_vs_encryption(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  chain::Chain chain(std::make_unique<chain::MemoryStore>(), regtest_params());
  chain.active.push_back(genesis_block_id(regtest_params()));
  StaticKeypair key_pair = generate_static_keypair().value();
  std::shared_ptr<Node> node = new_node(std::move(chain), key_pair).value();
  std::vector<std::shared_ptr<Peer>> peers;
  for (int i = 0; i < PEERS; ++i) {
    PeerInit init;
    init.protocol = 31;
    peers.push_back(std::make_shared<Peer>(std::move(init)));
    MutexLock lock(node->peers_mutex);
    node->peers.emplace(i + 1, peers.back());
  }
  msg::BlockIds ids;
  ids.ids.resize(payload / 32);
  const Message message(std::move(ids));
  const Bytes frame = frame_message_current(message, node->magic()).value();
  const ByteArray<32> key{1, 2, 3};
  Bytes sealed(frame.size() + 16);
  std::uint64_t nonce = 0;
  std::vector<SharedFrame> taken;
  bench::Paired timing;
  const auto round = [&] {
    timing.round_probed(
        [&] {
          // Drained after each frame, as writers that keep up would.
          for (int i = 0; i < kQueueingFrames; ++i) {
            (void)relay_message(*node, message, std::nullopt);
            for (auto& p : peers)
              while (p->send_queue.queued_frames() > 0) {
                (void)p->send_queue.take_waiting(taken, WRITE_GATHER_BYTES);
                taken.clear();
              }
          }
        },
        [&] {
          for (int i = 0; i < kQueueingFrames; ++i)
            for (int p = 0; p < PEERS; ++p)
              chacha20poly1305_seal_into(key, noise::chachapoly_nonce(nonce++), ByteSpan{}, frame, sealed.data());
          benchmark::DoNotOptimize(sealed.data());
        });
  };
  bench::calibrate_core_probe();
  const auto loop_start = bench::Clock::now();
  for (auto _ : state) round();
  // The rounds are probed (core_probe_seconds()), and the ratio is the median of the rounds
  // whose probes all came within UNSHARED_RELAY_MARGIN of the fastest. Each side's fastest
  // rounds over three seconds read 0.315 to 0.32 at 16,000 bytes in most runs of the whole
  // binary, and 0.377 in one that the host shared throughout: there the relay's fastest
  // frame took 13.1 us against 10.6 to 11.3 in the others, the encryption's 34.8 against
  // 33.5 to 35.9, the host slowing the SHA instructions where it left the vector unit be.
  // Rounds with every probe within 3 % of the fastest came a few to some tens in three
  // seconds, and read with the fastest rounds where there were some (0.317 and 0.318 against
  // 0.317). A run with fewer than UNSHARED_RELAY_ROUNDS goes on for up to ten seconds more,
  // into the host's next unshared spell; one that still has fewer than UNSHARED_RELAY_READ
  // reads each side's fastest rounds, the rounds run on included. Four processes in turn
  // with the former reading, at a load of 15 to 20, read 0.315 to 0.319 at 16,000 bytes (two
  // of them from the unshared rounds, two from all the fastest), the former 0.316 to 0.331,
  // its highest where the relay's fastest frame had taken 14.8 us against 12.3 to 12.7.
  constexpr double UNSHARED_RELAY_MARGIN = 1.03;
  constexpr std::size_t UNSHARED_RELAY_ROUNDS = 10;
  constexpr std::size_t UNSHARED_RELAY_READ = 5;
  std::size_t extra = 0;
  if (!state.error_occurred() && std::chrono::duration<double>(bench::Clock::now() - loop_start).count() >= 3.0)
    extra = bench::run_while([&] { return timing.unshared_rounds(UNSHARED_RELAY_MARGIN) < UNSHARED_RELAY_ROUNDS; },
                             bench::UNSHARED_BUDGET_S, round);
  timing.report(state, "relay_frame", kQueueingFrames, "encrypt_8_copies", kQueueingFrames, bench::Rounds::fastest);
  state.counters["ratio"] =
      timing.unshared_ratio_or_fastest(0, 1, UNSHARED_RELAY_MARGIN, UNSHARED_RELAY_READ);
  // Each side's fastest rounds: a run that got no unshared rounds of the relay's side reads
  // high, and these show it.
  state.counters["relay_frame_fastest_ns"] = timing.fastest_seconds(0) * 1e9 / kQueueingFrames;
  state.counters["encrypt_8_copies_fastest_ns"] = timing.fastest_seconds(1) * 1e9 / kQueueingFrames;
  state.counters["unshared_rounds"] = static_cast<double>(timing.unshared_rounds(UNSHARED_RELAY_MARGIN));
  state.counters["extra_rounds"] = static_cast<double>(extra);
}
BENCHMARK(BM_relay_queueing_vs_encryption)->Arg(1'024)->Arg(16'000)->MinTime(3.0);

}  // namespace
}  // namespace qmar
