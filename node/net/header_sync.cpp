#include "node/net/header_sync.h"

#include <utility>

#include "node/chain/chain_queries.h"

namespace qmar {

namespace {

constexpr SessionStep kContinue = SessionStep::Continue;

bool answers_request(const HeadersRequest& request, const Message& message) {
  if (const auto* h = message.get_if<msg::Headers>()) return !request.with_proofs && h->request == request.number;
  if (const auto* p = message.get_if<msg::ProvenHeadersNumbered>())
    return request.with_proofs && p->request == request.number;
  return false;
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

SyncStep request_headers(SyncSession& s, bool with_proofs, const std::vector<Hash256>& locator, std::uint64_t now) {
  s.sync.request_number += 1;  // wraps; the reply only echoes it
  const std::uint32_t number = s.sync.request_number;
  s.sync.pending_request = HeadersRequest{locator, now, number, with_proofs};
  Message message = with_proofs ? Message(msg::GetProvenHeadersNumbered{number, locator})
                                : Message(msg::GetHeaders{number, locator});
  QMAR_CHECK(send_message(s.peer, message, s.node.magic()));
  return kContinue;
}

SyncStep request_headers_from_tip(SyncSession& s, std::uint64_t now) {
  if (s.peer.client || s.sync.headers_paused || s.sync.pending_request) return kContinue;
  std::vector<Hash256> locator;
  {
    MutexLock lock(s.node.chain_mutex);
    locator = chain::block_locator(s.node.chain);
  }
  return request_headers(s, /*with_proofs=*/false, locator, now);
}

SyncStep sync_timers(SyncSession& s, const Message& message, std::uint64_t now) {
  SyncFields& f = s.sync;
  if (!f.in_flight_blocks.empty() && elapsed(now, f.download_progress) > 300) {
    f.in_flight_blocks.clear();
    f.presync.reset();
    f.pending_request.reset();
    QMAR_CHECK(request_headers_from_tip(s, now));
  }
  if (f.pending_request && !answers_request(*f.pending_request, message) &&
      elapsed(now, f.pending_request->sent_at) >= 61) {
    HeadersRequest request = std::move(*f.pending_request);
    f.pending_request.reset();
    if (!f.presync || f.request_retries >= 3) {
      f.presync.reset();
      QMAR_CHECK(request_headers_from_tip(s, now));
      f.request_retries = 0;
    } else {
      QMAR_CHECK(request_headers(s, request.with_proofs, request.locator, now));
      f.request_retries += 1;
    }
  }
  if (f.presync && elapsed(now, f.presync->last_progress) > f.presync->limits.stall_secs) {
    f.presync.reset();
    f.in_flight_blocks.clear();
    f.pending_request.reset();
    QMAR_CHECK(request_headers_from_tip(s, now));
  }
  return kContinue;
}

SyncStep on_headers(SyncSession& s, const msg::Headers& answer, std::uint64_t now) {
  SyncFields& f = s.sync;
  if (!f.pending_request || f.pending_request->with_proofs || f.pending_request->number != answer.request)
    return kContinue;
  f.pending_request.reset();
  f.request_retries = 0;
  (void)now;
  return kContinue;
}

SyncStep on_proven_headers(SyncSession& s, const msg::ProvenHeadersNumbered& answer, std::uint64_t now) {
  SyncFields& f = s.sync;
  if (!f.pending_request || !f.pending_request->with_proofs || f.pending_request->number != answer.request)
    return kContinue;
  f.pending_request.reset();
  f.request_retries = 0;
  (void)now;
  return kContinue;
}

void on_tip_notice(SyncSession& s, const msg::TipNotice& notice) {
  s.peer.set_reported_tip(notice.tip);
  s.sync.tip_noticed = true;
  s.sync.noticed_tip = AnnouncedTip{notice.tip, notice.justified_epoch};
  if (s.sync.presync) s.sync.presync->announced_tip = s.sync.noticed_tip;
}

bool block_in_proof_batch(SyncSession& s, const Hash256& block_id, std::uint64_t now) {
  if (!s.sync.presync || !s.sync.presync->proof_phase) return false;
  for (const Hash256& id : s.sync.presync->proof_phase->in_flight) {
    if (id == block_id) {
      s.sync.presync->last_progress = now;
      return true;
    }
  }
  return false;
}

SyncStep after_block(SyncSession& s, bool was_last_in_flight, std::uint64_t now) {
  if (!was_last_in_flight || s.sync.pending_request) return kContinue;
  if (!s.sync.presync) return request_headers_from_tip(s, now);
  return kContinue;
}

SyncStep after_orphan(SyncSession& s, std::uint64_t now) {
  s.sync.headers_paused = false;
  if (!s.sync.presync) return request_headers_from_tip(s, now);
  return kContinue;
}

bool joins_active_near_tip(const chain::Chain& chain, const Hash256& parent_id) {
  const std::uint64_t tip_height = chain.tip_height();
  Hash256 at = parent_id;
  for (;;) {
    const chain::IndexEntry* e = chain.entry(at);
    if (!e) return false;
    if (e->height + 6 < tip_height) return false;
    if (e->height < chain.active.size() && chain.active[e->height] == at) return true;
    at = e->header.parent;
  }
}

}  // namespace qmar
