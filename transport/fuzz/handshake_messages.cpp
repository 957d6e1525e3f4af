// Feeds arbitrary bytes to the handshake message readers as they arrive from a peer.
//
// Input: one selector byte, then handshake messages as on the wire (u16 big-endian length,
// 1 to 128, then the message). An even selector plays the listener (message 1, then its own
// message 2, then message 3 from the input); an odd one plays the dialler (its own message 1,
// then message 2 from the input). The keys are the fixed ones of the first transcript in
// testdata/noise, so the corpus can hold a real handshake that reaches the end.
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

void check_finished(const qmar::noise::HandshakeState& hs) {
  if (!hs.is_finished()) return;
  if (!hs.remote_static() || !hs.split()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar::noise;
  if (size == 0) return 0;
  qmar::ByteSpan in(data + 1, size - 1);
  auto prologue = qmar::build_noise_prologue(0x52524d51, 29);
  bool listener = data[0] % 2 == 0;
  HandshakeState hs(listener ? Role::Responder : Role::Initiator,
                    fixed<32>(listener ? 0x40 : 0x00), prologue);
  hs.set_ephemeral_for_test(fixed<32>(listener ? 0x60 : 0x20));
  if (!listener && !hs.write_message({}).ok()) std::abort();
  while (!hs.is_finished()) {
    if (hs.writes_next()) {
      // Only a low-order key from the peer stops our own message.
      if (!hs.write_message({}).ok()) return 0;
      continue;
    }
    auto msg = next_message(in);
    if (!msg) return 0;
    auto payload = hs.read_message(*msg);
    if (!payload) return 0;
    if (payload->size() > qmar::MAX_HANDSHAKE_MESSAGE) std::abort();
  }
  check_finished(hs);
  return 0;
}
