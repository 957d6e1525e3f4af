// Feeds arbitrary bytes to the handshake message readers as they arrive from a peer.
//
// Input: one selector byte, then handshake messages as on the wire (u16 big-endian length,
// 1 to 128, then the message). An even selector plays the listener (message 1, then its own
// message 2, then message 3 from the input); an odd one plays the dialler (its own message 1,
// then message 2 from the input). The keys are the fixed ones of the first transcript in
// testdata/noise, so the corpus can hold a real handshake that reaches the end.
//
// An honest peer with those keys runs alongside, reading what this side writes. A handshake
// that completes must have read exactly the honest peer's messages, and both sides must end
// with the same handshake hash, crossed transport keys and each other's static key.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "transport/encrypted_connection.h"
#include "transport/noise.h"

namespace {

template <std::size_t N>
qmar::ByteArray<N> fixed(std::uint8_t first) {
  qmar::ByteArray<N> a;
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return a;
}

// The next framed message, or nothing when the framing is refused.
std::optional<qmar::ByteSpan> next_message(qmar::ByteSpan& in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t len = (std::size_t{in[0]} << 8) | in[1];
  if (len == 0 || len > qmar::MAX_HANDSHAKE_MESSAGE || in.size() - 2 < len) return std::nullopt;
  qmar::ByteSpan msg = in.subspan(2, len);
  in = in.subspan(2 + len);
  return msg;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_same_session(const qmar::noise::HandshakeState& ours, const qmar::noise::HandshakeState& peer,
                        const qmar::X25519Public& our_public, const qmar::X25519Public& peer_public) {
  check(peer.is_finished());
  check(ours.handshake_hash() == peer.handshake_hash());
  check(ours.remote_static() == peer_public && peer.remote_static() == our_public);
  auto a = ours.split();
  auto b = peer.split();
  check(a && b && a->send == b->receive && a->receive == b->send && a->send != a->receive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar::noise;
  if (size == 0) return 0;
  qmar::ByteSpan in(data + 1, size - 1);
  auto prologue = qmar::build_noise_prologue(0x52524d51, 29);
  const bool listener = data[0] % 2 == 0;
  const auto our_secret = fixed<32>(listener ? 0x40 : 0x00);
  const auto peer_secret = fixed<32>(listener ? 0x00 : 0x40);
  HandshakeState hs(listener ? Role::Responder : Role::Initiator, our_secret, prologue);
  hs.set_ephemeral_for_test(fixed<32>(listener ? 0x60 : 0x20));
  HandshakeState peer(listener ? Role::Initiator : Role::Responder, peer_secret, prologue);
  peer.set_ephemeral_for_test(fixed<32>(listener ? 0x20 : 0x60));
  bool peer_in_step = true;  // every message read so far is the honest peer's

  while (!hs.is_finished()) {
    if (hs.writes_next()) {
      // Only a low-order key from the peer stops our own message.
      auto ours = hs.write_message({});
      if (!ours.ok()) return 0;
      if (peer_in_step) check(peer.read_message(*ours).ok());
      continue;
    }
    auto msg = next_message(in);
    if (!msg) return 0;
    if (peer_in_step) {
      auto honest = peer.write_message({});
      check(honest.ok());
      peer_in_step = std::equal(msg->begin(), msg->end(), honest->begin(), honest->end());
    }
    auto payload = hs.read_message(*msg);
    if (!payload) return 0;
    if (payload->size() > qmar::MAX_HANDSHAKE_MESSAGE) std::abort();
  }
  // Completing on anything but the honest peer's messages would mean a forged tag.
  check(peer_in_step);
  check(hs.remote_static().has_value());
  check_same_session(hs, peer, qmar::x25519_public_key(our_secret), qmar::x25519_public_key(peer_secret));
  return 0;
}
