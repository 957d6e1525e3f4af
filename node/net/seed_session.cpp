/*
 * Runs the extra exchanges of a node session around seeds: daily notes, reachability checks and
 * port advertising. On an outbound session open_outbound_node_session goes first and fills
 * SeedSessionFields, which before_seed_peer_message and take_reachability_result then read and
 * update as the session goes on. On an inbound one, take_stats_note records the peer's note and
 * answer_check_reachability uses it to count a listener. A node-wide reachability record, under
 * its own mutex, is shared by the sessions and helps decide when to ask again.
 */
#include "node/net/seed_session.h"

#include "node/chain/chain_finality.h"

namespace qmar {

namespace {

constexpr std::uint64_t DAY_SECONDS = 86'400;

// A clock that stepped back gives 0 elapsed seconds instead of a huge wrapped number.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now - std::min(then, now); }

bool is_seed_address(Node& node, const SocketAddress& address) EXCLUDES(node.seed_mutex) {
  MutexLock lock(node.seed_mutex);
  return node.seed_addresses.contains(address);
}

bool take_note_visit(Node& node, const SocketAddress& address) EXCLUDES(node.dial_mutex) {
  MutexLock lock(node.dial_mutex);
  // Erasing is the test, so a mark is used up by the first session that takes it.
  return node.note_visits.erase(address) > 0;
}

bool take_feeler(Node& node, const SocketAddress& address) EXCLUDES(node.dial_mutex) {
  MutexLock lock(node.dial_mutex);
  return node.feelers.erase(address) > 0;
}

Status<FrameError> send_request(Node& node, Peer& peer, SeedSessionFields& seed, std::uint16_t port,
                                std::uint64_t now) {
  // The fields change after the send has succeeded, so a failed send leaves no request pending.
  QMAR_CHECK(send_message(peer, Message(msg::CheckReachability{port}), node.magic()));
  seed.reachability_pending = true;
  seed.reachability_asked_at = now;
  seed.reachability_port = port;
  return {};
}

// The note visit's wait for the pong (and the reachability answer, when one was asked),
// within 64 messages.
Status<FrameError> finish_note_visit(Node& node, Peer& peer, SeedSessionFields& seed, std::uint64_t t,
                                     const ReadMessage& read) {
  const std::uint64_t nonce = random_u64(node);
  const bool ipv6 = is_true_ipv6(peer.address);
  const std::uint16_t port = port_for_family(node, peer.address);
  if (should_request_reachability(node, peer.address, port, t)) QMAR_CHECK(send_request(node, peer, seed, port, t));
  // The ping goes behind the note, and its pong is taken as the sign that the note arrived.
  QMAR_CHECK(send_message(peer, Message(msg::Ping{nonce}), node.magic()));
  bool pong_came = false;
  for (std::size_t i = 0; i < NOTE_VISIT_READS; ++i) {
    Message message = QMAR_TRY(read());
    const std::uint64_t now = node.unix_now();
    peer.last_heard.store(now);
    // True once no answer is outstanding or more than REACHABILITY_ANSWER_WAIT has passed since t.
    // It is worked out before the message is looked at, so a result that came earlier lets the
    // pong end the visit at once.
    const bool waited_enough = !seed.reachability_pending || since(now, t) > REACHABILITY_ANSWER_WAIT;
    if (const msg::Pong* pong = message.get_if<msg::Pong>(); pong && pong->nonce == nonce) {
      node.daily_note.mark_note_sent(peer.address, now);
      if (waited_enough) return {};
      // The answer is still due: go on reading until it comes or a later message finds the wait
      // over.
      pong_came = true;
    } else if (const msg::ReachabilityResult* result = message.get_if<msg::ReachabilityResult>();
               result && seed.reachability_pending) {
      // A result for a port the node no longer uses isn't recorded, but still ends the wait.
      if (port_for_family(node, peer.address) == seed.reachability_port)
        record_reachability(node, ipv6, result->reachable, now);
      seed.reachability_pending = false;
      if (pong_came) return {};
    } else if (pong_came && waited_enough) {
      return {};
    }
  }
  // No pong within the reads: the note stays pending for the next visit.
  return {};
}

}  // namespace

IpAddress peer_ip(const SocketAddress& address) {
  if (address.is_ipv4()) {
    const auto& b = address.ip_bytes();
    return IpAddress::v4({b[0], b[1], b[2], b[3]});
  }
  return IpAddress::v6(address.ip_bytes());
}

bool should_request_reachability(Node& node, const SocketAddress& peer, std::uint16_t port, std::uint64_t now) {
  if (port == 0) return false;
  ReachabilityEntry entry;
  {
    MutexLock lock(node.reachability_mutex);
    // Copied under the lock, with slot 1 for IPv6 and 0 for IPv4, as record_reachability writes
    // them.
    entry = node.reachability.family[is_true_ipv6(peer) ? 1 : 0];
  }
  if (entry.last_time == 0) return true;
  const std::uint64_t elapsed = since(now, entry.last_time);
  // After 700 seconds a record with exactly one failure is asked about again; with none or two it
  // waits until 3,600.
  return elapsed > 3'599 || (elapsed > 599 && entry.failures == 1);
}

void record_reachability(Node& node, bool ipv6, bool reachable, std::uint64_t now) {
  MutexLock lock(node.reachability_mutex);
  node.reachability.record(ipv6 ? 1 : 0, reachable, now);
}

Status<FrameError> send_opening_tip_notice(Node& node, Peer& peer) {
  // Built under chain_mutex and sent after it is released, so a send doesn't hold up the chain. An
  // error from the epoch or an empty chain means no notice and no error.
  std::optional<msg::TipNotice> notice;
  {
    MutexLock lock(node.chain_mutex);
    if (auto epoch = chain::justification_at_tip(node.chain); epoch.ok() && !node.chain.active.empty())
      notice = msg::TipNotice{node.chain.tip_id(), *epoch};
  }
  if (!notice) return {};
  return send_message(peer, Message(*notice), node.magic());
}

Result<SessionStep, FrameError> open_outbound_node_session(Node& node, Peer& peer, SeedSessionFields& seed,
                                                           AddressExchange& exchange, const ReadMessage& read) {
  const SocketAddress& address = peer.address;
  seed.seed_peer = peer.protocol >= SEED_MIN_PROTOCOL && is_seed_address(node, address);
  {
    MutexLock lock(node.addr_book_mutex);
    // Marked before the early ends below, so note visits and feelers count as successes too.
    node.addr_book.mark_address_good(address, node.unix_now());
  }
  // Taken even when no note is due; the visit then just ends below.
  const bool visit = take_note_visit(node, address);
  const std::uint64_t t = node.unix_now();
  if (seed.seed_peer && node.daily_note.note_due_for_peer(address, t)) {
    if (std::optional<TodaysNote> note = node.daily_note.todays_note(t)) {
      QMAR_CHECK(send_message(peer, Message(msg::StatsNote{note->id, Bytes(note->release.begin(), note->release.end())}),
                              node.magic()));
      // A visit waits for the pong before marking the note sent; an ordinary session marks it
      // right after the send.
      if (visit)
        QMAR_CHECK(finish_note_visit(node, peer, seed, t, read));
      else
        node.daily_note.mark_note_sent(address, t);
    }
  }
  if (visit) return SessionStep::End;
  // A feeler test only wanted to know the address answers; the book has the success now.
  if (take_feeler(node, address)) return SessionStep::End;

  QMAR_CHECK(send_message(peer, Message(msg::GetAddresses{}), node.magic()));
  exchange.asked = true;
  const std::uint16_t port = port_for_family(node, address);
  if (port != 0) {
    // With a request out, the port isn't advertised yet: that is left to the result or to the wait
    // running out.
    if (seed.seed_peer && should_request_reachability(node, address, port, t))
      QMAR_CHECK(send_request(node, peer, seed, port, t));
    else if (should_advertise_address(node, is_true_ipv6(address)))
      QMAR_CHECK(send_message(peer, Message(msg::ListenPort{port}), node.magic()));
  }
  return SessionStep::Continue;
}

Status<FrameError> before_seed_peer_message(Node& node, Peer& peer, SeedSessionFields& seed) {
  if (!seed.seed_peer) return {};
  const std::uint64_t now = node.unix_now();
  // A session that lives across midnight UTC sends the new day's note.
  if (node.daily_note.note_due_for_peer(peer.address, now)) {
    if (std::optional<TodaysNote> note = node.daily_note.todays_note(now)) {
      QMAR_CHECK(send_message(peer, Message(msg::StatsNote{note->id, Bytes(note->release.begin(), note->release.end())}),
                              node.magic()));
      node.daily_note.mark_note_sent(peer.address, now);
    }
  }
  const std::uint16_t port = port_for_family(node, peer.address);
  if (seed.reachability_pending) {
    // While an answer is awaited nothing more is asked or advertised here.
    if (since(now, seed.reachability_asked_at) <= REACHABILITY_ANSWER_WAIT) return {};
    // No answer came: advertise the port on what the record already says.
    seed.reachability_pending = false;
    if (port != 0 && port == seed.reachability_port && should_advertise_address(node, is_true_ipv6(peer.address)))
      QMAR_CHECK(send_message(peer, Message(msg::ListenPort{port}), node.magic()));
    return {};
  }
  // Two limits apply: this session's own interval and the node-wide record.
  if (since(now, seed.reachability_asked_at) > REACHABILITY_REQUEST_INTERVAL &&
      should_request_reachability(node, peer.address, port, now))
    QMAR_CHECK(send_request(node, peer, seed, port, now));
  return {};
}

void take_stats_note(Node& node, const Peer& peer, SeedSessionFields& seed, const msg::StatsNote& note) {
  if (!peer.inbound || peer.client) return;
  const std::uint64_t now = node.unix_now();
  const std::uint64_t day = now / DAY_SECONDS;
  // One note per UTC day counts in a session: second 172,799 falls in day 1, 172,800 in day 2.
  if (seed.note_counted && seed.note_day == day) return;
  seed.note_seen_id = note.daily_id;
  if (netstats::StatsCounter* counter = node.stats_counter())
    counter->count_note(peer_ip(peer.address), note.daily_id, note.release, now);
  seed.note_seen = true;
  seed.note_day = day;
  seed.note_counted = true;
}

Status<FrameError> answer_check_reachability(Node& node, Peer& peer, SeedSessionFields& seed,
                                             const msg::CheckReachability& request, const DialBack& dial) {
  if (!peer.inbound || peer.client) return {};
  netstats::StatsCounter* counter = node.stats_counter();
  if (!counter) return {};
  const std::uint64_t now = node.unix_now();
  if (seed.check_answered && since(now, seed.check_answered_at) < CHECK_ANSWER_INTERVAL) return {};
  // Stamped before the dial, so a refused or failed check uses up the interval as well.
  seed.check_answered = true;
  seed.check_answered_at = now;
  const ReachabilityCheck result = check_peer_reachability(node, peer.address, request.port, now, dial);
  if (result == ReachabilityCheck::Refused) return {};
  const bool reachable = result == ReachabilityCheck::Reachable;
  // A listener is counted under the id of the note this session took; without one the peer still
  // gets its answer.
  if (reachable && seed.note_seen) counter->count_listener(peer_ip(peer.address), seed.note_seen_id, now);
  return send_message(peer, Message(msg::ReachabilityResult{reachable}), node.magic());
}

Status<FrameError> take_reachability_result(Node& node, Peer& peer, SeedSessionFields& seed,
                                            const msg::ReachabilityResult& result) {
  if (!seed.reachability_pending) return {};
  // Cleared before the port test, so each request takes at most one result.
  seed.reachability_pending = false;
  if (port_for_family(node, peer.address) != seed.reachability_port) return {};
  record_reachability(node, is_true_ipv6(peer.address), result.reachable, node.unix_now());
  // An unreachable result is recorded but sends no port.
  if (result.reachable && seed.reachability_port != 0)
    QMAR_CHECK(send_message(peer, Message(msg::ListenPort{seed.reachability_port}), node.magic()));
  return {};
}

}  // namespace qmar
