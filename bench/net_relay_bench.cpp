// Relay to peers: frames relayed per second from one node to 8 loopback peers, against the
// bare encryption of the same frames (eight sealed copies of each, on one thread), timed
// alternately in the same loop.
//
// Target, read from the "relay_per_encrypt" counter (relay throughput over bare-encryption
// throughput, the inverse of the time ratio): at least 0.5. Arg: the payload size in bytes
// of each relayed message (a BlockIds of that many bytes / 32 ids). The loopback figure
// needs idle cores: the node's side runs on nine threads (the relaying one and eight
// writers) and the kernel's loopback, against one thread of encryption, so a machine
// already busy with other work pulls it far down.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "node/chain/memory_store.h"
#include "node/net/listen.h"
#include "node/net/node.h"
#include "node/net/relay.h"
#include "consensus/genesis.h"
#include "test-peer/test_peer.h"
#include "wire/frame.h"

namespace qmar {
namespace {

constexpr int PEERS = 8;
constexpr int FRAMES_PER_ROUND = 128;

struct RelayBench {
  std::shared_ptr<Node> node;
  std::vector<std::unique_ptr<TestPeer>> peers;
  std::vector<std::thread> readers;
  std::atomic<std::uint64_t> received{0};  // plaintext bytes announced, all peers together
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
    for (auto& p : peers)
      readers.emplace_back([this, socket = p->socket().try_clone().value()]() mutable {
        (void)socket.set_read_timeout(Timeout(std::chrono::seconds(1)));
        std::vector<std::uint8_t> buffer(1 << 18);
        std::uint8_t prefix[2];
        std::size_t prefix_have = 0;  // bytes of the next length prefix seen so far
        std::size_t body_left = 0;    // ciphertext bytes of the current frame still to come
        while (!done.load(std::memory_order_relaxed)) {
          IoResult<std::size_t> n = socket.recv(buffer);
          if (!n.ok() || *n == 0) continue;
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
          received.fetch_add(plaintext, std::memory_order_relaxed);
        }
      });
  }
  ~RelayBench() {
    done = true;
    request_stop(*node);
    for (auto& t : readers) t.join();
  }
};

void BM_relay_to_8_peers_vs_encryption(benchmark::State& state) {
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

  bench::Paired timing;
  double queueing_s = 0;  // the part of the relay side spent in relay_message itself
  for (auto _ : state) {
    timing.round(
        [&] {
          const std::uint64_t target = rig.received.load() + std::uint64_t{PEERS} * FRAMES_PER_ROUND * frame.size();
          queueing_s += bench::seconds([&] {
            for (int i = 0; i < FRAMES_PER_ROUND; ++i) (void)relay_message(*rig.node, message, std::nullopt);
          });
          while (rig.received.load(std::memory_order_relaxed) < target) std::this_thread::yield();
        },
        [&] {
          for (int i = 0; i < FRAMES_PER_ROUND; ++i)
            for (int p = 0; p < PEERS; ++p)
              chacha20poly1305_seal_into(key, noise::chachapoly_nonce(nonce++), ByteSpan{}, frame, sealed.data());
          benchmark::DoNotOptimize(sealed.data());
        });
  }
  timing.report(state, "relay_frame", FRAMES_PER_ROUND, "encrypt_8_copies", FRAMES_PER_ROUND);
  const double relay_s = timing.total_seconds(0), encrypt_s = timing.total_seconds(1);
  state.counters["relay_frames_per_s"] =
      relay_s > 0 ? static_cast<double>(timing.rounds()) * FRAMES_PER_ROUND / relay_s : 0;
  state.counters["relay_per_encrypt"] = relay_s > 0 ? encrypt_s / relay_s : 0;
  state.counters["queueing_ns"] =
      timing.rounds() > 0 ? queueing_s * 1e9 / (static_cast<double>(timing.rounds()) * FRAMES_PER_ROUND) : 0;
}
BENCHMARK(BM_relay_to_8_peers_vs_encryption)->Arg(1'024)->Arg(16'000)->UseRealTime()->MinTime(2.0);

// The relay's own part on one thread, without sockets or writer threads: framing once and
// queueing eight copies (the queues drained after each frame), against the same bare
// encryption. Read "ratio" (queueing time over encryption time); it shows what the
// machine's load leaves out of the loopback figure above, where the writers and the
// kernel's loopback dominate.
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
  for (auto _ : state) {
    timing.round(
        [&] {
          // Drained after each frame, as writers that keep up would.
          for (int i = 0; i < FRAMES_PER_ROUND; ++i) {
            (void)relay_message(*node, message, std::nullopt);
            for (auto& p : peers)
              while (p->send_queue.queued_frames() > 0) {
                (void)p->send_queue.take_waiting(taken, WRITE_GATHER_BYTES);
                taken.clear();
              }
          }
        },
        [&] {
          for (int i = 0; i < FRAMES_PER_ROUND; ++i)
            for (int p = 0; p < PEERS; ++p)
              chacha20poly1305_seal_into(key, noise::chachapoly_nonce(nonce++), ByteSpan{}, frame, sealed.data());
          benchmark::DoNotOptimize(sealed.data());
        });
  }
  timing.report(state, "relay_frame", FRAMES_PER_ROUND, "encrypt_8_copies", FRAMES_PER_ROUND);
}
BENCHMARK(BM_relay_queueing_vs_encryption)->Arg(1'024)->Arg(16'000);

}  // namespace
}  // namespace qmar
