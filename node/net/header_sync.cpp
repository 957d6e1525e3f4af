/*
 * Drives one peer's header sync from request to finished branch. An answer that matches the
 * pending request feeds the pre-sync state, the scheduler plans from that state, and
 * follow_up_sync_outcome sends the next request, pauses the peer or ends the session. Timers, a
 * matching Pong, the last block in flight and an orphan can start the round again from our own
 * tip. Everything hangs on the fields in s.sync, where one header request at a time is pending and
 * a new one replaces it. chain_mutex is held while the chain is read or planned against, and
 * released before anything is sent or proofs are checked.
 */
#include "node/net/header_sync.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "node/chain/chain_queries.h"
#include "node/chain/pow_check_context.h"
#include "node/net/addr_gossip.h"

namespace qmar {

namespace {

constexpr SessionStep kContinue = SessionStep::Continue;

// A dropped branch of this many headers or more costs the peer one hourly allowance.
constexpr std::uint64_t COSTLY_BRANCH_HEADERS = 7;
// A reply this long may have more behind it.
constexpr std::size_t FULL_HEADERS_REPLY = 2'000;

// Kind and number must both match, so a Headers message never answers a request made with proofs.
// sync_timers uses this to avoid timing out a request whose answer is the very message in hand.
bool answers_request(const HeadersRequest& request, const Message& message) {
  if (const auto* h = message.get_if<msg::Headers>()) return !request.with_proofs && h->request == request.number;
  if (const auto* p = message.get_if<msg::ProvenHeadersNumbered>())
    return request.with_proofs && p->request == request.number;
  return false;
}

// Gives 0 when the clock has stepped back: now 100 and since 105 would otherwise wrap to a huge
// age and fire every timer.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

// Overwrites any pending request, so a late answer to the earlier one carries an old number and is
// ignored. The locator is kept with the request because the answer's first parent is checked
// against it.
SyncStep request_headers(SyncSession& s, bool with_proofs, const std::vector<Hash256>& locator, std::uint64_t now) {
  s.sync.request_number += 1;  // wraps; the reply only echoes it
  s.sync.headers_retry_at = 0;  // this request is the retry, or makes it pointless
  const std::uint32_t number = s.sync.request_number;
  s.sync.pending_request = HeadersRequest{locator, now, number, with_proofs};
  Message message = with_proofs ? Message(msg::GetProvenHeadersNumbered{number, locator})
                                : Message(msg::GetHeaders{number, locator});
  QMAR_CHECK(send_message(s.peer, message, s.node.magic()));
  return kContinue;
}

// The caller must already have cut ids to the room in flight; nothing here enforces the cap. The
// Ping sent behind the GetBlocks lets on_pong notice blocks the peer passed over.
SyncStep request_blocks(SyncSession& s, std::vector<Hash256> ids, std::uint64_t now) {
  if (ids.empty()) return kContinue;
  SyncFields& f = s.sync;
  // The progress clock restarts only when nothing was in flight, so adding a batch does not extend
  // the wait for older blocks.
  if (f.in_flight_blocks.empty()) f.download_progress = now;
  f.in_flight_blocks.insert(ids.begin(), ids.end());
  QMAR_CHECK(send_message(s.peer, Message(msg::GetBlocks{std::move(ids)}), s.node.magic()));
  // A new probe replaces the last: its Pong comes after the answers to every earlier request.
  const std::uint64_t nonce = random_u64(s.node);
  f.blocks_probe = nonce;
  QMAR_CHECK(send_message(s.peer, Message(msg::Ping{nonce}), s.node.magic()));
  return kContinue;
}

// Once the latest probe is answered, blocks still in flight are taken as not coming, and the sync
// starts over from our tip without waiting for the 300-second timer.
SyncStep on_pong(SyncSession& s, const msg::Pong& pong, std::uint64_t now) {
  SyncFields& f = s.sync;
  if (!f.blocks_probe || pong.nonce != *f.blocks_probe) return kContinue;
  f.blocks_probe.reset();
  if (f.in_flight_blocks.empty()) return kContinue;
  // Limits these restarts to one per SKIP_RESTART_SECS. The probe is already spent by now, so
  // inside that window the missing blocks are left to sync_timers.
  if (f.skip_restart_at && elapsed(now, *f.skip_restart_at) < SKIP_RESTART_SECS) return kContinue;
  f.skip_restart_at = now;
  f.in_flight_blocks.clear();
  f.presync.reset();
  // Must be cleared before the call below, which sends nothing while a request is pending.
  f.pending_request.reset();
  f.request_retries = 0;
  // What the peer offered has changed: a pause waiting for something new from it is over.
  f.headers_paused = false;
  return request_headers_from_tip(s, now);
}

// Silently does nothing for a client, a paused peer or a request still pending. A caller that
// needs a request to go out must clear headers_paused and pending_request first.
SyncStep request_headers_from_tip(SyncSession& s, std::uint64_t now) {
  if (s.peer.client || s.sync.headers_paused || s.sync.pending_request) return kContinue;
  std::vector<Hash256> locator;
  {
    MutexLock lock(s.node.chain_mutex);
    locator = chain::block_locator(s.node.chain);
  }
  return request_headers(s, /*with_proofs=*/false, locator, now);
}

// The checks run in order, and a request sent by one carries sent_at equal to now, so the later
// ones do not time it out in the same call.
SyncStep sync_timers(SyncSession& s, const Message& message, std::uint64_t now) {
  SyncFields& f = s.sync;
  if (!f.in_flight_blocks.empty() && elapsed(now, f.download_progress) > 300) {
    f.in_flight_blocks.clear();
    f.presync.reset();
    f.pending_request.reset();
    QMAR_CHECK(request_headers_from_tip(s, now));
  }
  // A request sent at 1000 expires at 1061, unless this message is its answer.
  if (f.pending_request && !answers_request(*f.pending_request, message) &&
      elapsed(now, f.pending_request->sent_at) >= 61) {
    HeadersRequest request = std::move(*f.pending_request);
    f.pending_request.reset();
    // With a pre-sync running, the same locator is sent again up to three times under new numbers:
    // a request from second 0 is repeated at 61, 122 and 183, and at 244 the pre-sync is dropped.
    // Without one, a timeout asks afresh from the tip.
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
  // Zero means no retry is planned. A due retry waits while a pre-sync is running, and is then
  // spent even if request_headers_from_tip declines to ask.
  if (f.headers_retry_at != 0 && now >= f.headers_retry_at && !f.presync) {
    f.headers_retry_at = 0;
    QMAR_CHECK(request_headers_from_tip(s, now));
  }
  return kContinue;
}

// Carries out a plan. The first three kinds send a request; Idle closes the pre-sync and decides
// from where its branch ended up whether to ask again, retry later or pause.
SyncStep follow_up_sync_outcome(SyncSession& s, const SyncPlan& plan, std::uint64_t now) {
  SyncFields& f = s.sync;
  switch (plan.kind) {
    case SyncPlanKind::MoreHeaders:
      return request_headers(s, /*with_proofs=*/false, plan.ids, now);
    case SyncPlanKind::ProvenHeaders:
      return request_headers(s, /*with_proofs=*/true, plan.ids, now);
    case SyncPlanKind::Blocks: {
      // Blocks asked for by announcements or again after a deferral may take room: the
      // batch is cut to what fits under the in-flight cap, the rest goes back to the front
      // of the queue, and the next batch, planned once everything in flight has arrived,
      // starts with it.
      std::vector<Hash256> ids = plan.ids;
      const std::size_t fit = blocks_that_fit_in_flight(f, ids);
      if (fit < ids.size()) {
        if (f.presync && f.presync->proof_phase) {
          ProofPhase& phase = *f.presync->proof_phase;
          phase.download_queue.insert(phase.download_queue.begin(), ids.begin() + static_cast<std::ptrdiff_t>(fit),
                                      ids.end());
          // block_in_proof_batch searches this list, so it must hold just what is requested now.
          // If 300 of 500 ids fit, it shrinks to 300; the min keeps resize from adding blank ids.
          phase.in_flight.resize(std::min(phase.in_flight.size(), fit));
          phase.in_flight_next = 0;
        }
        // With no room at all this leaves an empty list and request_blocks sends nothing;
        // after_block plans again once the blocks in flight have arrived.
        ids.resize(fit);
      }
      return request_blocks(s, std::move(ids), now);
    }
    case SyncPlanKind::Idle:
      break;
  }
  if (!f.presync) return kContinue;
  // Moving out of an optional leaves it engaged, so the reset is needed too. The local copy is
  // what the decisions below read.
  const PresyncState state = std::move(*f.presync);
  f.presync.reset();
  const bool had_proofs = state.proof_phase.has_value();
  // The last header proved if a proof phase began, otherwise the last header of the unproved
  // branch.
  const Hash256 t = had_proofs ? state.proof_phase->branch.last_id : state.branch.last_id;
  bool t_active = false;
  bool t_indexed = false;
  bool branch_tip_indexed = false;
  bool branch_tip_active = false;
  {
    // The lookups share one lock, so they describe the same moment of the chain.
    MutexLock lock(s.node.chain_mutex);
    t_active = chain::is_on_active_chain(s.node.chain, t);
    t_indexed = s.node.chain.entry(t) != nullptr;
    branch_tip_indexed = had_proofs && s.node.chain.entry(state.branch.last_id) != nullptr;
    branch_tip_active = chain::is_on_active_chain(s.node.chain, state.branch.last_id);
  }
  const bool costly = branch_headers(state) >= COSTLY_BRANCH_HEADERS;
  // Ask on at once when the last header followed is active, or when a proof phase stopped short of
  // its branch tip with no blocks to wait for.
  if ((had_proofs && branch_tip_indexed && t_active) || (!had_proofs && t_active) ||
      (had_proofs && !branch_tip_indexed && (t_active || !state.waiting_for_blocks))) {
    f.headers_paused = false;
    // All the peer showed before a header the clock refused is on the active chain: asked
    // again now, it answers with that same header, round after round, for as long as the
    // header stays too far ahead. The clock needs time to catch up first.
    if (state.saw_future_header && branch_tip_active) {
      f.headers_retry_at = now + FUTURE_HEADER_RETRY_SECONDS;
      return kContinue;
    }
    return request_headers_from_tip(s, now);
  }
  if (had_proofs && branch_tip_indexed) {  // the branch is in, but tip choice kept ours
    f.headers_paused = true;
  } else if (state.saw_future_header || !t_indexed) {
    // A pause would make request_headers_from_tip ignore the retry set below, so a header from the
    // future lifts the pause and relies on the timer.
    f.headers_paused = !state.saw_future_header;
    // Nothing else would ask again for the branch beyond the header that was too far ahead.
    if (state.saw_future_header) f.headers_retry_at = now + FUTURE_HEADER_RETRY_SECONDS;
  } else {
    // Here t is indexed but off the active chain, and the clock refused nothing: the peer is
    // paused without spending its allowance.
    f.headers_paused = true;
    return kContinue;
  }
  // The order matters: a branch of 6 headers never reaches allow_hourly_request, one of 7 does,
  // and a refusal ends the session.
  if (costly && !s.limits.allow_hourly_request(now)) return SessionStep::End;
  return kContinue;
}

// Handles a failed check. Restart spends an hourly allowance whatever the branch length, while
// Unusable does so only for a costly branch.
SyncStep follow_up_sync_outcome(SyncSession& s, const PresyncOutcome& outcome, std::uint64_t now) {
  SyncFields& f = s.sync;
  switch (outcome.kind) {
    case PresyncKind::BadWork:
      ban_for_bad_work(s.node, s.peer);
      return SessionStep::End;
    case PresyncKind::Misbehaving:
      return SessionStep::End;
    case PresyncKind::Restart:
      f.presync.reset();
      f.headers_paused = true;
      if (!s.limits.allow_hourly_request(now)) return SessionStep::End;
      f.headers_paused = false;
      return request_headers_from_tip(s, now);
    case PresyncKind::Unusable: {
      f.headers_paused = true;
      if (!f.presync) return kContinue;
      // Counted before the reset, which destroys the state it is read from.
      const bool costly = branch_headers(*f.presync) >= COSTLY_BRANCH_HEADERS;
      f.presync.reset();
      if (costly && !s.limits.allow_hourly_request(now)) return SessionStep::End;
      return kContinue;
    }
  }
  return SessionStep::End;
}

// When checked is ok, s.sync.presync must be set, as it is dereferenced without a test. A failed
// check goes to the outcome handler without touching the chain.
SyncStep plan_and_follow_up(SyncSession& s, PresyncStatus checked, std::uint64_t now) {
  if (!checked.ok()) return follow_up_sync_outcome(s, checked.error(), now);
  SyncPlan plan;
  {
    MutexLock lock(s.node.chain_mutex);
    plan = schedule_block_download(*s.sync.presync, s.node.chain);
  }
  return follow_up_sync_outcome(s, plan, now);
}

// Takes an answer without proofs: checks that it starts from something we named, skips headers
// already active, then extends the running pre-sync or starts one.
SyncStep on_headers(SyncSession& s, const msg::Headers& answer, std::uint64_t now) {
  SyncFields& f = s.sync;
  if (!f.pending_request || f.pending_request->with_proofs || f.pending_request->number != answer.request)
    return kContinue;
  // Cleared before any follow-up, since request_headers_from_tip refuses while a request is
  // pending.
  const HeadersRequest request = std::move(*f.pending_request);
  f.pending_request.reset();
  f.request_retries = 0;

  const std::span<const HeaderWithProofDigest> headers(answer.headers);
  const std::vector<Hash256> ids = header_ids(headers);
  const bool full = headers.size() >= FULL_HEADERS_REPLY;
  std::size_t known = 0;
  {
    MutexLock lock(s.node.chain_mutex);
    if (!headers.empty()) {
      const Hash256& parent = headers.front().header.parent;
      // The first header must build on the genesis block or an id from our locator; anything else
      // ends the session.
      const bool asked = parent == s.node.chain.active.front() ||
                         std::find(request.locator.begin(), request.locator.end(), parent) != request.locator.end();
      if (!asked) return SessionStep::End;
    }
    // Skipping applies only without a pre-sync. If 1,500 of 2,000 headers are active, 500 are
    // fresh, yet full stays true because it counts the whole reply.
    if (!f.presync)
      while (known < ids.size() && chain::is_on_active_chain(s.node.chain, ids[known])) ++known;
  }
  if (known == headers.size()) {
    if (!f.presync) {
      if (!full) return kContinue;  // the peer has nothing more
      std::vector<Hash256> locator;
      {
        MutexLock lock(s.node.chain_mutex);
        // Asking from the peer's last header, not our tip, carries the next answer past the known
        // stretch. A full reply is never empty, so ids.back() exists.
        locator = branch_locator(s.node.chain, ids.back());
      }
      return request_headers(s, /*with_proofs=*/false, locator, now);
    }
    // With a pre-sync, known stays 0, so this is an empty answer: an empty, not full batch tells
    // the check that the peer has no more.
    return plan_and_follow_up(s, check_presync_headers(*f.presync, {}, /*full=*/false, now), now);
  }

  const std::span<const HeaderWithProofDigest> fresh = headers.subspan(known);
  const std::span<const Hash256> fresh_ids = std::span<const Hash256>(ids).subspan(known);
  if (f.presync) {
    // A reference into presync, not to be read after the reset below.
    const Hash256& tip = f.presync->proof_phase ? f.presync->proof_phase->branch.last_id : f.presync->branch.last_id;
    if (fresh.front().header.parent != tip) {
      const bool costly = branch_headers(*f.presync) >= COSTLY_BRANCH_HEADERS;
      f.presync.reset();
      // Stays set if the new start below fails; a successful start clears it.
      f.headers_paused = true;
      if (costly && !s.limits.allow_hourly_request(now)) return SessionStep::End;
    }
  }
  if (!f.presync) {
    Result<PresyncState, PresyncOutcome> started = [&] {
      MutexLock lock(s.node.chain_mutex);
      return handle_unconnected_headers(s.node.chain, fresh.front().header.parent, PresyncLimits{}, now);
    }();
    if (!started.ok()) {
      if (started.error().kind != PresyncKind::Unusable) return SessionStep::End;
      f.headers_paused = true;
      return kContinue;
    }
    f.presync = std::move(started).value();
    f.headers_paused = false;
    // Passes on a notice that came before this pre-sync existed; on_tip_notice covers later ones.
    if (f.tip_noticed) f.presync->announced_tip = f.noticed_tip;
  }
  {
    MutexLock lock(s.node.chain_mutex);
    update_presync_state(*f.presync, s.node.chain, fresh_ids);
  }
  return plan_and_follow_up(s, check_presync_headers(*f.presync, fresh, full, now, fresh_ids), now);
}

SyncStep on_proven_headers(SyncSession& s, const msg::ProvenHeadersNumbered& answer, std::uint64_t now) {
  SyncFields& f = s.sync;
  if (!f.pending_request || !f.pending_request->with_proofs || f.pending_request->number != answer.request)
    return kContinue;
  const HeadersRequest request = std::move(*f.pending_request);
  f.pending_request.reset();
  f.request_retries = 0;
  if (!f.presync || !f.presync->proof_phase) return kContinue;

  const std::span<const HeaderWithProof> headers(answer.headers);
  // An answer not continuing the proved branch is a restart if it begins at our tip or a locator
  // id, otherwise the end of the session.
  if (!headers.empty() && headers.front().header.parent != f.presync->proof_phase->branch.last_id) {
    const Hash256& parent = headers.front().header.parent;
    bool ours = false;
    {
      MutexLock lock(s.node.chain_mutex);
      ours = parent == s.node.chain.tip_id() ||
             std::find(request.locator.begin(), request.locator.end(), parent) != request.locator.end();
    }
    if (!ours) return SessionStep::End;
    return follow_up_sync_outcome(s, PresyncOutcome{PresyncKind::Restart, "its answer forks elsewhere"}, now);
  }

  // These shared pointers keep both caches alive after the lock is released, so the slow proof
  // checks run without chain_mutex.
  std::shared_ptr<chain::PowChecker> main_cache;
  std::shared_ptr<chain::SharedPowCache> second_cache;
  const std::vector<Hash256> ids = header_ids(headers);
  {
    MutexLock lock(s.node.chain_mutex);
    update_presync_state(*f.presync, s.node.chain, ids);
    main_cache = s.node.chain.pow_checker;
    second_cache = s.node.chain.pow_cache;
  }
  PresyncStatus checked = handle_headers_with_proofs(*f.presync, headers, ids, *main_cache, *second_cache, now,
                                                     chain::hashing_threads());
  if (checked.ok()) {
    // Only ever raises the shared height. With fork height 100 and 50 proved it offers 150; a
    // failed exchange reloads seen, so if another thread stored 160 the loop stops and 160 stays.
    const std::uint64_t proven = f.presync->fork_height + f.presync->proven_count;
    std::uint64_t seen = s.node.best_header_height.load();
    while (seen < proven && !s.node.best_header_height.compare_exchange_weak(seen, proven)) {
    }
  }
  return plan_and_follow_up(s, std::move(checked), now);
}

void on_tip_notice(SyncSession& s, const msg::TipNotice& notice) {
  s.peer.set_reported_tip(notice.tip);
  s.sync.tip_noticed = true;
  s.sync.noticed_tip = AnnouncedTip{notice.tip, notice.justified_epoch};
  if (s.sync.presync) s.sync.presync->announced_tip = s.sync.noticed_tip;
}

// A match also renews last_progress, which holds off the stall check in sync_timers.
bool block_in_proof_batch(SyncSession& s, const Hash256& block_id, std::uint64_t now) {
  if (!s.sync.presync || !s.sync.presync->proof_phase) return false;
  ProofPhase& phase = *s.sync.presync->proof_phase;
  // A peer sends a batch in the order asked, so the search starts after the last block
  // found and goes round: one comparison a block instead of half the batch.
  const std::size_t n = phase.in_flight.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (phase.in_flight_next + k) % n;
    if (phase.in_flight[i] == block_id) {
      // May equal n after the last entry; the modulo brings it back to 0. With an empty batch the
      // loop body, and so the modulo, never runs.
      phase.in_flight_next = i + 1;
      s.sync.presync->last_progress = now;
      return true;
    }
  }
  return false;
}

// Plans only when the last block in flight has arrived and no header request is pending, as that
// request's answer will plan anyway.
SyncStep after_block(SyncSession& s, bool was_last_in_flight, std::uint64_t now) {
  if (!was_last_in_flight || s.sync.pending_request) return kContinue;
  if (!s.sync.presync) return request_headers_from_tip(s, now);
  SyncPlan plan;
  {
    MutexLock lock(s.node.chain_mutex);
    plan = schedule_block_download(*s.sync.presync, s.node.chain);
  }
  return follow_up_sync_outcome(s, plan, now);
}

SyncStep after_orphan(SyncSession& s, std::uint64_t now) {
  s.sync.headers_paused = false;
  if (!s.sync.presync) return request_headers_from_tip(s, now);
  return kContinue;
}

// Walks from parent_id back through the index until it meets the active chain. It takes no lock
// itself although it reads the chain throughout.
bool joins_active_near_tip(const chain::Chain& chain, const Hash256& parent_id) {
  // A chain still catching up takes its blocks through the header sync, which weighs a
  // branch before it fetches it: blocks pushed at a chain of little work near its tip would
  // otherwise each be checked and stored, however cheap they were to make.
  const NetworkParams& params = chain.network();
  const chain::IndexEntry* tip = chain.entry(chain.tip_id());
  if (tip == nullptr || tip->chain_work < params.min_chain_work) return false;
  if (const auto& checkpoint = params.assumed_checkpoint)
    if (checkpoint->height >= chain.active.size() || chain.active[checkpoint->height] != checkpoint->block_hash)
      return false;
  const std::uint64_t tip_height = chain.tip_height();
  Hash256 at = parent_id;
  for (;;) {
    const chain::IndexEntry* e = chain.entry(at);
    if (!e) return false;
    // With the tip at 100, height 94 passes and 93 fails. Adding to the height avoids an underflow
    // when the tip is below 6. It also bounds the walk.
    if (e->height + 6 < tip_height) return false;
    // The size test comes first because a side branch can be higher than the active chain.
    if (e->height < chain.active.size() && chain.active[e->height] == at) return true;
    at = e->header.parent;
  }
}

// Copies the cache pointers under chain_mutex, then locks each cache in turn, so waiting for a
// busy cache does not hold up the chain. The caller keeps marks between calls.
std::size_t release_idle_randomx(Node& node, IdleRandomXMarks& marks) {
  std::shared_ptr<chain::PowChecker> main_cache;
  std::shared_ptr<chain::SharedPowCache> second_cache;
  {
    MutexLock lock(node.chain_mutex);
    main_cache = node.chain.pow_checker;
    second_cache = node.chain.pow_cache;
  }
  const MonotonicTime now = node.clock.monotonic();
  std::size_t released = 0;
  if (main_cache) {
    std::lock_guard<std::mutex> lock(main_cache->mutex);
    released += marks.main.pass(main_cache->cache, now);
  }
  if (second_cache) {
    std::lock_guard<std::mutex> lock(second_cache->mutex);
    released += marks.second.pass(second_cache->cache, now);
  }
  return released;
}

}  // namespace qmar
