// The connection set-up as a node runs it on a socket (accept_and_handshake and
// dial_and_handshake: the length-prefixed handshake messages read and written through the
// deadline handles), against a peer at the other end of an in-memory connection.
//
// Input: one byte of settings (bit 0: this side accepts, else it dials; bit 1: an honest
// peer), then
//   - without an honest peer: the bytes the peer sends, as they are; this side must fail
//     (it draws a fresh ephemeral key, so no input can be a valid answer);
//   - with an honest peer: the sizes (1 + byte mod 64) of the pieces in which the peer
//     writes each framed message; however the messages are cut, the set-up must succeed
//     and both ends must agree on the keys.
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/socket.h"
#include "transport/encrypted_connection.h"
#include "transport/noise.h"

namespace {

using namespace qmar;
using namespace std::chrono_literals;

constexpr std::uint32_t MAGIC = 0x52524d51;

void check(bool ok) {
  if (!ok) std::abort();
}

bool send_all(TcpStream& s, ByteSpan bytes) {
  while (!bytes.empty()) {
    auto n = s.send(bytes);
    if (!n.ok() || *n == 0) return false;
    bytes = bytes.subspan(*n);
  }
  return true;
}

bool recv_exact(TcpStream& s, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto r = s.recv(std::span(out + done, n - done));
    if (!r.ok() || *r == 0) return false;
    done += *r;
  }
  return true;
}

struct HonestPeer {
  noise::HandshakeState state;
  X25519Public public_key;
  bool finished = false;

  HonestPeer(noise::Role role, const X25519Secret& secret, ByteSpan prologue)
      : state(role, secret, prologue), public_key(x25519_public_key(secret)) {}

  void run(TcpStream& s, ByteSpan sizes) {
    std::size_t next_size = 0;
    while (!state.is_finished()) {
      if (state.writes_next()) {
        auto m = state.write_message({});
        if (!m.ok()) return;
        Bytes framed{static_cast<std::uint8_t>(m->size() >> 8), static_cast<std::uint8_t>(m->size())};
        framed.insert(framed.end(), m->begin(), m->end());
        ByteSpan rest(framed);
        while (!rest.empty()) {
          std::size_t piece = sizes.empty() ? rest.size() : 1 + sizes[next_size++ % sizes.size()] % 64;
          piece = std::min(piece, rest.size());
          if (!send_all(s, rest.first(piece))) return;
          rest = rest.subspan(piece);
        }
      } else {
        std::uint8_t len[2];
        if (!recv_exact(s, len, 2)) return;
        std::size_t n = (std::size_t{len[0]} << 8) | len[1];
        if (n == 0 || n > MAX_HANDSHAKE_MESSAGE) return;
        std::uint8_t m[MAX_HANDSHAKE_MESSAGE];
        if (!recv_exact(s, m, n)) return;
        if (!state.read_message(ByteSpan(m, n)).ok()) return;
      }
    }
    finished = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool accepts = data[0] & 1;
  const bool honest = data[0] & 2;
  const ByteSpan rest(data + 1, size - 1);

  auto pair = TcpStream::local_pair();
  check(pair.ok());
  TcpStream ours = std::move(pair->first);
  TcpStream theirs = std::move(pair->second);
  static const StaticKeypair our_key = generate_static_keypair().value();
  const auto prologue = build_noise_prologue(MAGIC, NOISE_BASE_PROTOCOL_VERSION);

  std::optional<HonestPeer> peer;
  if (honest) peer.emplace(accepts ? noise::Role::Initiator : noise::Role::Responder, random_array<32>(), prologue);
  std::thread other([&] {
    if (peer) {
      peer->run(theirs, rest);
    } else {
      (void)send_all(theirs, rest);
      (void)theirs.shutdown(ShutdownHow::Write);
      // Take what this side sends until it is done, so that none of its writes waits.
      std::uint8_t sink[256];
      for (;;) {
        auto n = theirs.recv(sink);
        if (!n.ok() || *n == 0) break;
      }
    }
    theirs.close();
  });

  const HandshakeSettings settings{MAGIC, NOISE_BASE_PROTOCOL_VERSION, MonotonicClock::now() + 5s};
  auto connection = accepts ? accept_and_handshake(std::move(ours), our_key, settings)
                            : dial_and_handshake(std::move(ours), our_key, settings);
  if (connection.ok()) {
    // Ends the other side's wait on this connection.
    close_deadline_socket(connection->writer.socket());
    close_deadline_socket(connection->reader.socket());
  } else {
    (void)connection.error().text();
  }
  other.join();

  if (!honest) {
    check(!connection.ok());
  } else {
    check(connection.ok() && peer->finished);
    check(connection->peer_static_key == peer->public_key);
    check(peer->state.remote_static() == our_key.public_key);
    check(connection->handshake_hash == peer->state.handshake_hash());
  }
  return 0;
}
