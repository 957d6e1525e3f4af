// The parts of a peer session that concern seed servers: the opening of an outbound session
// with a node (tip notice, seed recognition, the daily note and its visit, the feeler end,
// the address request, the port advertisement or reachability request), the per-message
// note and reachability timers of a seed-server session, and on a node that counts notes the
// handling of notes and reachability checks from inbound peers.
#pragma once

#include <cstdint>
#include <functional>

#if __has_include("node/net/sync_state.h")
#include "node/net/sync_state.h"
#else
namespace qmar {
// Stands in for the session loop's own until that lands.
enum class SessionStep { Continue, End };
}  // namespace qmar
#endif

#include "common/result.h"
#include "node/net/addr_gossip.h"
#include "node/net/frame_io.h"
#include "node/net/node.h"
#include "node/net/reachability_check.h"
#include "wire/message.h"

namespace qmar {

inline constexpr std::uint32_t SEED_MIN_PROTOCOL = 31;
inline constexpr std::uint64_t REACHABILITY_ANSWER_WAIT = 14;      // seconds a request stays pending
inline constexpr std::uint64_t REACHABILITY_REQUEST_INTERVAL = 599;  // a new request only after more
inline constexpr std::uint64_t CHECK_ANSWER_INTERVAL = 600;         // one check answered per session per this
inline constexpr std::size_t NOTE_VISIT_READS = 64;

// The session's seed-server fields; all start clear.
struct SeedSessionFields {
  bool seed_peer = false;
  bool reachability_pending = false;
  std::uint64_t reachability_asked_at = 0;
  std::uint16_t reachability_port = 0;
  bool note_seen = false;
  ByteArray<16> note_seen_id{};
  std::uint64_t note_day = 0;
  bool note_counted = false;
  bool check_answered = false;
  std::uint64_t check_answered_at = 0;
};

// The next message of the session's connection (a read error ends the session).
using ReadMessage = std::function<Result<Message, FrameError>()>;

// The opening's first message, on every session: the active tip and the justified epoch at
// it. Nothing is sent when the chain can't say.
Status<FrameError> send_opening_tip_notice(Node& node, Peer& peer) EXCLUDES(node.chain_mutex);

// The rest of the opening of an outbound session with a node (not a client): seed
// recognition, the good address, the daily note (and in a note visit the ping and the
// reachability answer, read through `read`), the end of a note visit or feeler, then the
// address request and either a reachability request (seed servers) or the port
// advertisement. End: the session ends here with ok.
Result<SessionStep, FrameError> open_outbound_node_session(Node& node, Peer& peer, SeedSessionFields& seed,
                                                           AddressExchange& exchange, const ReadMessage& read);

// Before each message a seed-server session handles: the next day's note, and the
// reachability request's time-out or renewal.
Status<FrameError> before_seed_peer_message(Node& node, Peer& peer, SeedSessionFields& seed);

// A note from an inbound node peer, counted at most once per session and UTC day when the
// node counts notes.
void take_stats_note(Node& node, const Peer& peer, SeedSessionFields& seed, const msg::StatsNote& note);
// An inbound node peer's request to dial its port back, answered once per 600 s per session
// when the node counts notes.
Status<FrameError> answer_check_reachability(Node& node, Peer& peer, SeedSessionFields& seed,
                                             const msg::CheckReachability& request, const DialBack& dial = {});
// The answer to our request, from any peer; ignored unless one is pending.
Status<FrameError> take_reachability_result(Node& node, Peer& peer, SeedSessionFields& seed,
                                            const msg::ReachabilityResult& result);

// Ask this peer to test `port` now: never for port 0; at once when never answered; after a
// failure more than 599 s later, otherwise more than 3,599 s.
bool should_request_reachability(Node& node, const SocketAddress& peer, std::uint16_t port, std::uint64_t now)
    EXCLUDES(node.reachability_mutex);
void record_reachability(Node& node, bool ipv6, bool reachable, std::uint64_t now) EXCLUDES(node.reachability_mutex);

// The sender's address as it connected, without the port, as the counter takes it.
IpAddress peer_ip(const SocketAddress& address);

}  // namespace qmar
