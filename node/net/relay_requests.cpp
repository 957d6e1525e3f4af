/*
 * Turns one request message into a charge, a call into the relay store and at most one reply. Each
 * kind works out its cost, charges it before touching the store, and differs in what a refused
 * charge looks like: status and removal go silent, a post gets an outcome code, a fetch gets an
 * empty page. The handshake hash is passed on to the status, fetch and removal calls, not to
 * deposits.
 */
#include "node/net/relay_requests.h"

#include "common/arith.h"
#include "relay/deposit.h"
#include "relay/fetch.h"
#include "wire/envelope.h"

namespace qmar {

bool is_relay_request(MessageKind kind) {
  return kind == MessageKind::GetRelayStatus || kind == MessageKind::RelayPost ||
         kind == MessageKind::RelayFetch || kind == MessageKind::RelayRemove;
}

IpAddress relay_sender(const SocketAddress& address) {
  if (address.is_ipv4()) {
    const ByteArray<16>& b = address.ip_bytes();
    return IpAddress::v4({b[0], b[1], b[2], b[3]});
  }
  return IpAddress::v6(address.ip_bytes());
}

Status<FrameError> serve_relay_request(Node& node, Peer& peer, PeerLimits& limits, const Message& message,
                                       const Hash256& handshake_hash) {
  const std::uint32_t magic = node.magic();
  const std::uint64_t now = node.unix_now();
  RelayStore* store = node.relay_store();
  if (const auto* m = message.get_if<msg::GetRelayStatus>()) {
    (void)m;
    if (!limits.charge_window(now, RELAY_REQUEST_BASE_COST)) return {};
    msg::RelayStatus answer;
    // Without a store the answer goes out with its status left as constructed.
    if (store != nullptr) answer.status = relay_status(*store, handshake_hash);
    return send_message(peer, Message(std::move(answer)), magic);
  }
  if (const auto* m = message.get_if<msg::RelayPost>()) {
    // A 1,000-byte envelope costs 1,000 + 1,024 = 2,024; the saturating sum can't wrap to a small
    // charge.
    const bool charged = limits.charge_window(now, saturating_add(m->envelope.size(), RELAY_REQUEST_BASE_COST));
    RelayOutcome outcome = RelayOutcome::RateLimited;
    if (charged)
      outcome = store != nullptr ? deposit_envelope(*store, relay_sender(peer.address), m->relay_id, m->envelope,
                                                    m->stamp_nonce, now)
                                 : RelayOutcome::NoRelay;
    return send_message(peer,
                        Message(msg::RelayPostResult{m->relay_id, hash_envelope(m->envelope),
                                                     static_cast<std::uint8_t>(outcome)}),
                        magic);
  }
  if (const auto* m = message.get_if<msg::RelayFetch>()) {
    // Two proofs cost 2 * 16,384 + 1,024 = 33,792.
    const std::uint64_t cost =
        saturating_add(saturating_mul(RELAY_FETCH_COST_PER_ENTRY, m->proofs.size()), RELAY_REQUEST_BASE_COST);
    msg::RelayItems answer;
    if (!limits.charge_window(now, cost)) {
      // An empty answer with more set, so that an over-budget peer doesn't take it for the end of
      // its items.
      answer.more = true;
    } else if (store != nullptr) {
      Result<FetchPage, RelayError> page = fetch_mailboxes(*store, m->proofs, handshake_hash, m->cursor, now);
      if (!page.ok()) return {};
      std::uint64_t bytes = 0;
      for (const RelayItem& item : page->items) bytes = saturating_add(bytes, item.envelope.size());
      // What the answer carries is charged too; it is sent whatever that charge says.
      (void)limits.charge_window(now, bytes);
      answer.items = std::move(page->items);
      answer.more = page->more;
    }
    return send_message(peer, Message(std::move(answer)), magic);
  }
  if (const auto* m = message.get_if<msg::RelayRemove>()) {
    const std::uint64_t cost =
        saturating_add(saturating_mul(RELAY_REMOVE_COST_PER_HASH, m->hashes.size()), RELAY_REMOVE_BASE_COST);
    // The charge comes first in the condition, so a removal costs budget on a node without a store
    // too; ten hashes cost 640 + 17,408 = 18,048.
    if (!limits.charge_window(now, cost) || store == nullptr) return {};
    (void)remove_relay_items(*store, m->proof, handshake_hash, m->hashes);
    return {};
  }
  return {};
}

}  // namespace qmar
