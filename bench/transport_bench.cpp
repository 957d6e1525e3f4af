// Costs of the encrypted transport, each against a baseline of the same run:
//  - BM_handshake_in_process (both sides, one thread) should take at most 1.5 times
//    BM_x25519_nine: the dialler makes its key and its ephemeral and does 3 DH, the
//    listener makes its ephemeral and does 3 DH; everything else should be small beside it.
//  - BM_encrypted_loopback_64k (bytes/s through write_encrypted, a thread draining with
//    read_encrypted over 127.0.0.1) should reach at least half of BM_chachapoly_seal_64k.
//  - BM_handshake_loopback reports handshakes per second over 127.0.0.1.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "common/crypto.h"
#include "platform/socket.h"
#include "transport/encrypted_connection.h"
#include "transport/noise.h"

namespace {

using namespace qmar;
using namespace std::chrono_literals;

constexpr std::uint32_t MAGIC = 0x52524d51;

void BM_x25519_nine(benchmark::State& state) {
  X25519Secret a = random_array<32>();
  X25519Public p = x25519_public_key(random_array<32>());
  for (auto _ : state) {
    // Three key generations and six Diffie-Hellman operations.
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(x25519_public_key(a));
    for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(x25519(a, p));
  }
}
BENCHMARK(BM_x25519_nine);

void BM_handshake_in_process(benchmark::State& state) {
  StaticKeypair identity = generate_static_keypair().value();
  auto prologue = build_noise_prologue(MAGIC, 29);
  for (auto _ : state) {
    StaticKeypair dial = generate_static_keypair().value();
    noise::HandshakeState init(noise::Role::Initiator, dial.secret, dial.public_key, prologue);
    noise::HandshakeState resp(noise::Role::Responder, identity.secret, identity.public_key, prologue);
    bool ok = resp.read_message(init.write_message({}).value()).ok();
    ok &= init.read_message(resp.write_message({}).value()).ok();
    ok &= resp.read_message(init.write_message({}).value()).ok();
    if (!ok) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(init.split());
    benchmark::DoNotOptimize(resp.split());
  }
}
BENCHMARK(BM_handshake_in_process);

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

void BM_chachapoly_seal_64k(benchmark::State& state) {
  ByteArray<32> key = random_array<32>();
  Bytes plain(MAX_FRAME_PLAINTEXT, 0x42);
  Bytes out(plain.size() + 16);
  std::uint64_t n = 0;
  for (auto _ : state) {
    chacha20poly1305_seal_into(key, noise::chachapoly_nonce(n++), {}, plain, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_chachapoly_seal_64k);

void BM_encrypted_loopback_64k(benchmark::State& state) {
  StaticKeypair identity = generate_static_keypair().value();
  auto listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  auto client = TcpStream::connect(listener.local_address().value(), Timeout(5s)).value();
  TcpStream server = accept_blocking(listener);
  std::optional<Result<EncryptedConnection, HandshakeError>> far;
  std::thread t([&] {
    auto [r, w] = forms(std::move(server));
    far.emplace(respond_handshake(std::move(r), std::move(w), identity, MAGIC, 29));
  });
  auto [r, w] = forms(std::move(client));
  auto near = initiate_handshake(std::move(r), std::move(w), generate_static_keypair().value(), MAGIC, 29);
  t.join();
  if (!near || !far->ok()) {
    state.SkipWithError("handshake failed");
    return;
  }
  // The far side decrypts everything until the near side closes.
  std::thread drain([&] {
    Bytes buf(1 << 20);
    for (;;) {
      auto n = read_encrypted(far->value().reader, buf);
      if (!n || *n == 0) return;
    }
  });
  Bytes chunk(MAX_FRAME_PLAINTEXT, 0x42);
  for (auto _ : state) {
    if (!write_encrypted(near->writer, chunk)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
  (void)near->writer.socket().stream().shutdown(ShutdownHow::Both);
  drain.join();
}
BENCHMARK(BM_encrypted_loopback_64k)->UseRealTime();

}  // namespace
