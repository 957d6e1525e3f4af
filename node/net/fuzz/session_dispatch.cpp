// The session loop's handling of decoded messages, as a peer could order them, on a node of
// its own over a regtest chain in memory with one more peer to receive relays.
//
// Input: one byte of settings (bit 0: the peer dialled us; bit 1: it is a client; bits 2-3:
// its protocol, 29 + value mod 3), then records of a type code, a number of seconds the
// clock moves on before the message, a u16 little-endian length and that many payload bytes.
// A record whose payload does not decode is passed over (a real session would end there);
// a session that ends is followed by a fresh one of the same peer.
//
// Nothing may crash, and the session's own bounds hold after every message: at most 1,000
// blocks in flight, at most 1,000 refused and 64 deferred.
#include <algorithm>
#include <cstdlib>

#include "node/net/peer_session.h"
#include "node/net/session.h"
#include "node/net/tests/session_rig.h"
#include "wire/message.h"

namespace {

using namespace qmar;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint8_t take(const std::uint8_t*& p, std::size_t& left) {
  if (left == 0) return 0;
  --left;
  return *p++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t settings = data[0];
  const bool inbound = (settings & 1) != 0;
  const bool client = inbound && (settings & 2) != 0;  // outbound sessions are only to nodes
  const std::uint32_t protocol = 29 + ((settings >> 2) & 3) % 3;

  test::NodeRig rig;
  std::shared_ptr<Peer> peer = rig.add_peer(1, 2, inbound, protocol, client);
  std::shared_ptr<Peer> other = rig.add_peer(2, 3, true, 31, false);
  auto fresh_session = [&]() {
    auto s = std::make_unique<PeerSession>();
    s->limits = limits_for_peer(*rig.node, *peer);
    return s;
  };
  std::unique_ptr<PeerSession> session = fresh_session();
  auto env = std::make_unique<SessionEnv>(SessionEnv{*rig.node, *peer, 1, Hash256{}, *session});
  (void)start_session(*env);

  const std::uint8_t* p = data + 1;
  std::size_t left = size - 1;
  while (left > 0) {
    const std::uint8_t code = take(p, left);
    const std::uint8_t step = take(p, left);
    std::size_t len = take(p, left);
    len |= std::size_t{take(p, left)} << 8;
    len = std::min(len, left);
    ByteSpan payload(p, len);
    p += len;
    left -= len;

    rig.clock.advance(std::chrono::seconds(step));
    Result<Message, WireError> message = decode_message(code, payload, protocol);
    if (!message.ok()) continue;
    SessionResult result = handle_message(*env, *message);
    (void)test::drain_messages(*peer);
    (void)test::drain_messages(*other);
    check(session->sync.in_flight_blocks.size() <= IN_FLIGHT_BLOCKS_MAX);
    check(session->refused_blocks.size() <= REFUSED_BLOCKS_MAX);
    check(session->deferred.size() <= 64);
    if (!result.ok() || *result == SessionStep::End) {
      session = fresh_session();
      env = std::make_unique<SessionEnv>(SessionEnv{*rig.node, *peer, 1, Hash256{}, *session});
      (void)start_session(*env);
      (void)test::drain_messages(*peer);
    }
  }
  return 0;
}
