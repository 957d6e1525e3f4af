#include "node/net/header_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "consensus/block.h"
#include "consensus/merged_mining.h"
#include "node/chain/add_block.h"
#include "node/chain/chain_load.h"
#include "node/chain/chain_queries.h"
#include "node/chain/index_entry.h"
#include "node/chain/memory_store.h"
#include "node/chain/serve_records.h"
#include "node/chain/tip_choice.h"
#include "node/net/block_intake.h"
#include "consensus/genesis.h"
#include "consensus/pow_rules.h"
#include "testing/chain/chain_fixture.h"
#include "testing/test_util.h"
#include "wire/frame.h"

namespace qmar {
namespace {

using test::filled_hash;

constexpr std::uint64_t T0 = 1'900'000'000;

// The peer's chain, mined once per test binary: the tests only read it. Destroyed as the
// process ends, so that its folder goes with it.
test::ChainFixture& peer_chain(std::uint64_t at_least) {
  static test::ChainFixture fixture(test::FixtureStore::memory);
  if (fixture.height() < at_least) fixture.mine_many(at_least - fixture.height());
  return fixture;
}

HeaderWithProofDigest header_at(const chain::Chain& c, std::uint64_t h) {
  const chain::IndexEntry* e = c.entry(c.active[h]);
  return HeaderWithProofDigest{e->header, e->proof_digest};
}

std::vector<HeaderWithProofDigest> headers_of(const chain::Chain& c, std::uint64_t from, std::uint64_t count) {
  std::vector<HeaderWithProofDigest> out;
  for (std::uint64_t h = from; h < from + count && h <= c.tip_height(); ++h) out.push_back(header_at(c, h));
  return out;
}

std::vector<HeaderWithProof> proven_of(const chain::Chain& c, std::uint64_t from, std::uint64_t count) {
  std::vector<HeaderWithProof> out;
  for (std::uint64_t h = from; h < from + count && h <= c.tip_height(); ++h) {
    HeaderWithProof hp;
    hp.header = c.entry(c.active[h])->header;
    // The fixture's blocks carry their work in their own headers, with no proof beside.
    out.push_back(hp);
  }
  return out;
}

// A node over a chain of its genesis alone, one peer without a connection (what the hooks
// send stays in its queue), and the session's sync fields. Time is handed in by each call.
struct SyncRig {
  std::shared_ptr<Node> node;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<PeerLimits> limits;
  SyncFields sync;
  SyncSession session;
  std::uint64_t now = T0;  // the clock of sync_from

  SyncRig()
      : node(make_node()),
        peer(make_peer()),
        limits(std::make_shared<PeerLimits>(T0, MonotonicTime{})),
        session{*node, *peer, *limits, sync} {
    sync.download_progress = T0;
  }

  static std::shared_ptr<Node> make_node() {
    StaticKeypair key = derive_static_keypair(X25519Secret{7});
    auto c = chain::load_chain_state(std::make_unique<chain::MemoryStore>(), test::fixture_params()).value();
    return new_node(std::move(c), key).value();
  }
  static std::shared_ptr<Peer> make_peer() {
    PeerInit init;
    init.address = SocketAddress::ipv4({10, 0, 0, 9}, 1);
    init.protocol = 31;
    return std::make_shared<Peer>(std::move(init));
  }

  // The messages queued to the peer since the last call, decoded.
  std::vector<Message> sent() {
    std::vector<Message> out;
    while (peer->send_queue.queued_frames() > 0) {
      Bytes frame = *peer->send_queue.next();
      auto m = decode_message(frame[4], ByteSpan(frame.data() + FrameHeader::SIZE, frame.size() - FrameHeader::SIZE), 31);
      EXPECT_TRUE(m.ok());
      if (m.ok()) out.push_back(std::move(m).value());
    }
    return out;
  }

  // Blocks of the peer's chain that arrive and are added through the node's tip choice.
  void deliver(const chain::Chain& from, const std::vector<Hash256>& ids) {
    MutexLock lock(node->chain_mutex);
    for (const Hash256& id : ids) {
      auto block = chain::read_block(from, id).value();
      ASSERT_TRUE(block.has_value());
      auto added = chain::add_block(node->chain, *block, T0 + 100'000,
                                    [](chain::Chain& c, const Hash256& h) { return chain::choose_and_commit_tip(c, h); });
      ASSERT_TRUE(added.ok()) << added.error().text();
      sync.in_flight_blocks.erase(id);
    }
  }

  std::uint64_t tip_height() {
    MutexLock lock(node->chain_mutex);
    return node->chain.tip_height();
  }
};

const msg::GetHeaders* as_get_headers(const Message& m) { return m.get_if<msg::GetHeaders>(); }

// A pre-sync that never stalls on its own while the timers are tested.
PresyncState idle_presync(std::uint64_t now) {
  PresyncState p;
  p.params = &test::fixture_params();
  p.last_progress = now;
  return p;
}

Message ping() { return Message(msg::Ping{1}); }

// ---- the timers, on a hand-set clock ----

TEST(SyncTimers, AnUnansweredRequestIsResentThreeTimesThenSyncRestartsFromTheTip) {
  SyncRig rig;
  rig.sync.presync = idle_presync(T0);
  ASSERT_TRUE(request_headers(rig.session, /*with_proofs=*/true, {filled_hash(1), filled_hash(2)}, T0).ok());
  ASSERT_EQ(rig.sent().size(), 1u);
  std::uint64_t sent_at = T0;
  for (std::uint32_t resend = 1; resend <= 3; ++resend) {
    SCOPED_TRACE(resend);
    rig.sync.presync->last_progress = sent_at + 60;
    ASSERT_TRUE(sync_timers(rig.session, ping(), sent_at + 60).ok());
    EXPECT_TRUE(rig.sent().empty()) << "60 s is not yet a time-out";
    const std::uint64_t now = sent_at + 61;
    rig.sync.presync->last_progress = now;
    ASSERT_TRUE(sync_timers(rig.session, ping(), now).ok());
    auto out = rig.sent();
    ASSERT_EQ(out.size(), 1u);
    const auto* again = out[0].get_if<msg::GetProvenHeadersNumbered>();
    ASSERT_NE(again, nullptr) << "the same kind of request";
    EXPECT_EQ(again->locator, (std::vector<Hash256>{filled_hash(1), filled_hash(2)}));
    EXPECT_EQ(again->request, resend + 1) << "under a new number";
    EXPECT_EQ(rig.sync.request_retries, resend);
    EXPECT_TRUE(rig.sync.presync.has_value());
    sent_at = now;
  }
  ASSERT_TRUE(sync_timers(rig.session, ping(), sent_at + 61).ok());
  EXPECT_FALSE(rig.sync.presync.has_value()) << "the pre-sync is given up";
  EXPECT_EQ(rig.sync.request_retries, 0u);
  auto out = rig.sent();
  ASSERT_EQ(out.size(), 1u);
  const auto* fresh = as_get_headers(out[0]);
  ASSERT_NE(fresh, nullptr) << "a plain headers request from the tip";
  EXPECT_EQ(fresh->locator, std::vector<Hash256>{genesis_block_id(test::fixture_params())});
  ASSERT_TRUE(rig.sync.pending_request.has_value());
  EXPECT_FALSE(rig.sync.pending_request->with_proofs);
}

TEST(SyncTimers, WithoutPresyncTheFirstTimeOutRestartsFromTheTip) {
  SyncRig rig;
  ASSERT_TRUE(request_headers_from_tip(rig.session, T0).ok());
  (void)rig.sent();
  ASSERT_TRUE(sync_timers(rig.session, ping(), T0 + 61).ok());
  auto out = rig.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(as_get_headers(out[0])->request, 2u);
  EXPECT_EQ(rig.sync.request_retries, 0u);
}

TEST(SyncTimers, TheAnswerItselfDoesNotTimeTheRequestOut) {
  SyncRig rig;
  ASSERT_TRUE(request_headers_from_tip(rig.session, T0).ok());
  (void)rig.sent();
  const Message answer(msg::Headers{1, {}});
  ASSERT_TRUE(sync_timers(rig.session, answer, T0 + 500).ok());
  EXPECT_TRUE(rig.sent().empty());
  const Message wrong_number(msg::Headers{7, {}});
  const Message wrong_kind(msg::ProvenHeadersNumbered{1, {}});
  for (const Message* m : {&wrong_number, &wrong_kind}) {
    SyncRig other;
    ASSERT_TRUE(request_headers_from_tip(other.session, T0).ok());
    (void)other.sent();
    ASSERT_TRUE(sync_timers(other.session, *m, T0 + 61).ok());
    EXPECT_EQ(other.sent().size(), 1u) << "not the answer: the request timed out";
  }
}

TEST(SyncTimers, BlocksInFlightStallAfter300Seconds) {
  SyncRig rig;
  rig.sync.in_flight_blocks = {filled_hash(5), filled_hash(6)};
  rig.sync.download_progress = T0;
  rig.sync.presync = idle_presync(T0 + 300);
  ASSERT_TRUE(sync_timers(rig.session, ping(), T0 + 300).ok());
  EXPECT_EQ(rig.sync.in_flight_blocks.size(), 2u);
  EXPECT_TRUE(rig.sent().empty());
  rig.sync.presync->last_progress = T0 + 301;
  ASSERT_TRUE(sync_timers(rig.session, ping(), T0 + 301).ok());
  EXPECT_TRUE(rig.sync.in_flight_blocks.empty());
  EXPECT_FALSE(rig.sync.presync.has_value());
  auto out = rig.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(as_get_headers(out[0]), nullptr);
}

TEST(SyncTimers, APresyncWithoutProgressIsDroppedAfter360Seconds) {
  SyncRig rig;
  rig.sync.presync = idle_presync(T0);
  rig.sync.in_flight_blocks = {filled_hash(5)};
  rig.sync.download_progress = T0 + 200;
  ASSERT_TRUE(sync_timers(rig.session, ping(), T0 + 360).ok());
  EXPECT_TRUE(rig.sync.presync.has_value());
  EXPECT_TRUE(rig.sent().empty());
  ASSERT_TRUE(sync_timers(rig.session, ping(), T0 + 361).ok());
  EXPECT_FALSE(rig.sync.presync.has_value());
  EXPECT_TRUE(rig.sync.in_flight_blocks.empty());
  EXPECT_EQ(rig.sent().size(), 1u);
}

TEST(RequestHeadersFromTip, NothingForClientsWhilePausedOrWhileARequestIsOutstanding) {
  {
    SyncRig rig;
    rig.sync.headers_paused = true;
    ASSERT_TRUE(request_headers_from_tip(rig.session, T0).ok());
    EXPECT_TRUE(rig.sent().empty());
  }
  {
    SyncRig rig;
    ASSERT_TRUE(request_headers_from_tip(rig.session, T0).ok());
    ASSERT_TRUE(request_headers_from_tip(rig.session, T0).ok());
    EXPECT_EQ(rig.sent().size(), 1u);
  }
  {
    SyncRig rig;
    PeerInit init;
    init.protocol = 31;
    init.client = true;
    Peer client(std::move(init));
    SyncSession s{*rig.node, client, *rig.limits, rig.sync};
    ASSERT_TRUE(request_headers_from_tip(s, T0).ok());
    EXPECT_EQ(client.send_queue.queued_frames(), 0u);
  }
}

// ---- the whole road: headers, proofs, blocks ----

// How the played peer answers.
struct PlayedPeer {
  // The blocks it sends when asked; the others it skips without a word, as a node does with
  // blocks off its active chain.
  std::function<bool(const Hash256&)> serves = [](const Hash256&) { return true; };
  // Whether its Pongs come back within the sync; false plays a peer whose answers to the
  // session's probes are still behind other traffic.
  bool answers_probes = true;
};

// Plays the peer: answers each request of the rig from `from` until nothing more is asked,
// on the rig's clock, a second a turn. Returns the sizes of the block requests.
std::vector<std::size_t> sync_from(SyncRig& rig, const chain::Chain& from, const PlayedPeer& peer = {}) {
  std::vector<std::size_t> batches;
  for (int turn = 0; turn < 200; ++turn) {
    auto out = rig.sent();
    if (out.empty()) break;
    // One request a turn; a block request comes with the probe behind it.
    const bool probed = out.size() == 2 && out[0].get_if<msg::GetBlocks>() && out[1].get_if<msg::Ping>();
    EXPECT_TRUE(out.size() == 1 || probed) << out.size() << " messages";
    const Message& m = out[0];
    rig.now += 1;
    const std::uint64_t now = rig.now;
    if (const auto* gh = m.get_if<msg::GetHeaders>()) {
      const auto after = chain::locate_after(from, gh->locator, 2'000);
      std::vector<HeaderWithProofDigest> hs;
      for (const Hash256& id : after) hs.push_back(HeaderWithProofDigest{from.entry(id)->header, from.entry(id)->proof_digest});
      auto step = on_headers(rig.session, msg::Headers{gh->request, hs}, now);
      EXPECT_TRUE(step.ok() && *step == SessionStep::Continue);
    } else if (const auto* gp = m.get_if<msg::GetProvenHeadersNumbered>()) {
      const auto after = chain::locate_after(from, gp->locator, 2'000);
      std::vector<HeaderWithProof> hs;
      for (const Hash256& id : after) hs.push_back(HeaderWithProof{from.entry(id)->header, PowProof{}});
      auto step = on_proven_headers(rig.session, msg::ProvenHeadersNumbered{gp->request, hs}, now);
      EXPECT_TRUE(step.ok() && *step == SessionStep::Continue);
    } else if (const auto* gb = m.get_if<msg::GetBlocks>()) {
      EXPECT_TRUE(probed) << "a block request without its probe";
      EXPECT_LE(rig.sync.in_flight_blocks.size(), IN_FLIGHT_BLOCKS_MAX);
      batches.push_back(gb->ids.size());
      EXPECT_LE(gb->ids.size(), MAX_BLOCKS_PER_REQUEST);
      std::vector<Hash256> served;
      std::copy_if(gb->ids.begin(), gb->ids.end(), std::back_inserter(served), peer.serves);
      rig.deliver(from, served);
      if (!served.empty()) {
        auto step = after_block(rig.session, /*was_last_in_flight=*/rig.sync.in_flight_blocks.empty(), now);
        EXPECT_TRUE(step.ok() && *step == SessionStep::Continue);
      }
      if (probed && peer.answers_probes) {
        // The Pong comes after the blocks, and so after whatever they led the session to ask.
        auto step = on_pong(rig.session, msg::Pong{out[1].get_if<msg::Ping>()->nonce}, now);
        EXPECT_TRUE(step.ok() && *step == SessionStep::Continue);
      }
    } else {
      ADD_FAILURE() << "unexpected message kind " << static_cast<int>(m.kind());
      break;
    }
  }
  return batches;
}

TEST(HeaderSync, AFreshNodeCatchesUpThroughPresyncProofsAndBatchesOf500) {
  const chain::Chain& a = peer_chain(2'500).chain();
  SyncRig rig;
  ASSERT_TRUE(request_headers_from_tip(rig.session, T0).ok());
  const std::vector<std::size_t> batches = sync_from(rig, a);
  EXPECT_EQ(rig.tip_height(), a.tip_height());
  {
    MutexLock lock(rig.node->chain_mutex);
    EXPECT_EQ(rig.node->chain.tip_id(), a.tip_id());
  }
  const std::uint64_t tail = a.tip_height() - 2'000;
  std::vector<std::size_t> want{500, 500, 500, 500};
  for (std::uint64_t left = tail; left > 0; left -= std::min<std::uint64_t>(left, 500))
    want.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(left, 500)));
  EXPECT_EQ(batches, want);
  EXPECT_FALSE(rig.sync.presync.has_value());
  {
    // The blocks took their header checks from the proof phase: what those gave must be what
    // checking them again gives, down to each index entry's work and work hash.
    MutexLock lock(rig.node->chain_mutex);
    const chain::Chain& e = rig.node->chain;
    for (std::uint64_t h = 1; h <= a.tip_height(); ++h) {
      ASSERT_NE(e.entry(a.active[h]), nullptr) << h;
      ASSERT_EQ(chain::index_entry_bytes(*e.entry(a.active[h])), chain::index_entry_bytes(*a.entry(a.active[h]))) << h;
    }
    std::lock_guard<std::mutex> pow_lock(e.pow_checker->mutex);
    EXPECT_EQ(e.pow_checker->checked.size(), 0u) << "each block's record goes once it is stored";
  }
  EXPECT_GE(rig.node->best_header_height.load(), a.tip_height());
}

// A peer that skips blocks it offered (they left its active chain, or its serving budget ran
// out) is found out by the Pong to the probe behind the request: the session drops the plan
// and asks for headers from its tip at once, rather than waiting out the download stall.
// Once in SKIP_RESTART_SECS: a peer that keeps offering a branch it never serves meets the
// stall rule as before. Neither is held against the peer.
TEST(BlocksProbe, SkippedBlocksRestartTheSyncFromTheTipAtMostOnceInFiveMinutes) {
  struct Case {
    const char* name;
    bool keep_alive_pong;                        // a Pong with another nonce
    bool all_arrived;
    std::optional<std::uint64_t> restarted_ago;  // the last restart for skipped blocks
    bool paused;
    bool restarts;
  };
  const Case cases[] = {
      {"skipped", false, false, std::nullopt, false, true},
      {"skipped while headers were paused", false, false, std::nullopt, true, true},
      {"skipped, the last restart 300 s ago", false, false, 300, false, true},
      {"skipped, the last restart 299 s ago", false, false, 299, false, false},
      {"everything arrived", false, true, std::nullopt, false, false},
      {"a keep-alive Pong", true, false, std::nullopt, false, false},
  };
  const std::uint64_t now = T0 + 1'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRig rig;
    rig.sync.presync = idle_presync(now);
    rig.sync.headers_paused = c.paused;
    if (c.restarted_ago) rig.sync.skip_restart_at = now - *c.restarted_ago;
    const std::vector<Hash256> ids{filled_hash(5), filled_hash(6)};
    ASSERT_TRUE(request_blocks(rig.session, ids, now - 10).ok());
    auto out = rig.sent();
    ASSERT_EQ(out.size(), 2u);
    ASSERT_NE(out[0].get_if<msg::GetBlocks>(), nullptr);
    EXPECT_EQ(out[0].get_if<msg::GetBlocks>()->ids, ids);
    ASSERT_NE(out[1].get_if<msg::Ping>(), nullptr) << "the probe goes behind the request";
    const std::uint64_t nonce = out[1].get_if<msg::Ping>()->nonce;
    EXPECT_EQ(rig.sync.in_flight_blocks.size(), 2u);
    EXPECT_EQ(rig.sync.download_progress, now - 10);

    rig.sync.in_flight_blocks.erase(ids[0]);
    if (c.all_arrived) rig.sync.in_flight_blocks.clear();
    auto step = on_pong(rig.session, msg::Pong{c.keep_alive_pong ? nonce + 1 : nonce}, now);
    ASSERT_TRUE(step.ok());
    EXPECT_EQ(*step, SessionStep::Continue) << "the session goes on";
    out = rig.sent();
    if (c.restarts) {
      EXPECT_TRUE(rig.sync.in_flight_blocks.empty());
      EXPECT_FALSE(rig.sync.presync.has_value());
      ASSERT_EQ(out.size(), 1u);
      EXPECT_NE(as_get_headers(out[0]), nullptr);
      EXPECT_EQ(rig.sync.skip_restart_at, now);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(rig.sync.in_flight_blocks.size(), c.all_arrived ? 0u : 1u);
      EXPECT_TRUE(rig.sync.presync.has_value());
    }
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(rig.limits->allow_hourly_request(now)) << "the hourly allowance is whole";
    EXPECT_FALSE(is_banned(*rig.node, peer_key_for(rig.peer->address, rig.peer->inbound)));
  }
}

TEST(HeaderSync, APeerThatStopsServingItsBranchIsAskedForHeadersAtOnceThenLeftToTheStall) {
  const chain::Chain& a = peer_chain(2'500).chain();
  SyncRig rig;
  // The peer sends blocks up to 1,200 and then none: its branch above is gone from its
  // active chain, though it still answers headers from it.
  const auto up_to = [&](std::uint64_t height) {
    return [&a, height](const Hash256& id) { return a.entry(id)->height <= height; };
  };
  ASSERT_TRUE(request_headers_from_tip(rig.session, T0).ok());
  const std::vector<std::size_t> batches = sync_from(rig, a, PlayedPeer{.serves = up_to(1'200)});
  EXPECT_EQ(rig.tip_height(), 1'200u);
  // 1..500, 501..1000, 1001..1500 (cut at 1,200); at the Pong the sync starts again from
  // 1,200 and asks for 1201..1700, which the peer skips too: that waits for the stall.
  EXPECT_EQ(batches, (std::vector<std::size_t>{500, 500, 500, 500}));
  EXPECT_EQ(rig.sync.in_flight_blocks.size(), 500u);
  EXPECT_LT(rig.now, T0 + 300) << "all within one stall period";

  // The stall rule still ends the download 301 s after the last block, and the sync goes on
  // from the tip once the peer serves again.
  ASSERT_TRUE(sync_timers(rig.session, ping(), rig.sync.download_progress + 300).ok());
  EXPECT_TRUE(rig.sent().empty());
  rig.now = rig.sync.download_progress + 301;
  ASSERT_TRUE(sync_timers(rig.session, ping(), rig.now).ok());
  EXPECT_TRUE(rig.sync.in_flight_blocks.empty());
  sync_from(rig, a);
  EXPECT_EQ(rig.tip_height(), a.tip_height());
  EXPECT_FALSE(is_banned(*rig.node, peer_key_for(rig.peer->address, rig.peer->inbound)));
}

}  // namespace
}  // namespace qmar


namespace qmar {
namespace {

// ---- the pre-sync engine ----

// A pre-sync from genesis on the rig's node, with the branch phase fed `count` of the
// peer's headers from height 1 in replies of at most 2,000.
struct PresyncRig {
  SyncRig rig;
  const chain::Chain& a;
  PresyncState state;

  explicit PresyncRig(std::uint64_t count, std::uint64_t now = T0) : a(peer_chain(count).chain()) {
    MutexLock lock(rig.node->chain_mutex);
    state = handle_unconnected_headers(rig.node->chain, rig.node->chain.active[0], PresyncLimits{}, now).value();
  }
  // With `with_ids`, the check is handed the ids the update was, as a session hands them.
  PresyncStatus feed(const std::vector<HeaderWithProofDigest>& hs, bool full, std::uint64_t now = T0,
                     bool with_ids = false) {
    const std::vector<Hash256> ids = header_ids(hs);
    {
      MutexLock lock(rig.node->chain_mutex);
      update_presync_state(state, rig.node->chain, ids);
    }
    return with_ids ? check_presync_headers(state, hs, full, now, ids) : check_presync_headers(state, hs, full, now);
  }
  void feed_branch(std::uint64_t count, bool with_ids = false) {
    for (std::uint64_t from = 1; from <= count; from += 2'000) {
      const std::uint64_t n = std::min<std::uint64_t>(2'000, count - from + 1);
      ASSERT_TRUE(feed(headers_of(a, from, n), n == 2'000, T0, with_ids).ok());
    }
  }
  void start_proofs() {
    MutexLock lock(rig.node->chain_mutex);
    state.proof_phase = ProofPhase{};
    state.proof_phase->branch = find_fork_point(rig.node->chain, state.fork_id).value();
  }
  PresyncStatus prove(const std::vector<HeaderWithProof>& hs) {
    std::shared_ptr<chain::PowChecker> main_cache;
    std::shared_ptr<chain::SharedPowCache> second_cache;
    {
      MutexLock lock(rig.node->chain_mutex);
      std::vector<Hash256> ids = header_ids(hs);
      update_presync_state(state, rig.node->chain, ids);
      main_cache = rig.node->chain.pow_checker;
      second_cache = rig.node->chain.pow_cache;
    }
    return handle_headers_with_proofs(state, hs, *main_cache, *second_cache, T0, 2);
  }
};

TEST(Presync, ABranchOf1500KeepsEveryIdAndEveryProvedIdQueuesAtOnce) {
  PresyncRig p(1'500);
  p.feed_branch(1'500);
  EXPECT_FALSE(p.state.all_ids_overflowed);
  EXPECT_EQ(p.state.all_ids.size(), 1'500u);
  EXPECT_EQ(p.state.sample_ids, std::vector<Hash256>{p.a.active[1'000]});
  EXPECT_EQ(p.state.branch.last_height, 1'500u);
  p.start_proofs();
  ASSERT_TRUE(p.prove(proven_of(p.a, 1, 700)).ok());
  EXPECT_EQ(p.state.proof_phase->download_queue.size(), 700u);
  EXPECT_TRUE(p.state.proof_phase->pending_ids.empty());
  EXPECT_EQ(p.state.proven_count, 700u);
  // Every height is compared: a header changed below the first sample is caught.
  auto rest = proven_of(p.a, 701, 800);
  rest[5].header.nonce ^= 1;
  auto changed = p.prove(rest);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind, PresyncKind::Restart);
  EXPECT_EQ(changed.error().reason, "headers that differ from the ones it sent before");
  EXPECT_EQ(p.state.proof_phase->branch.last_height, 700u) << "a refused batch leaves the proof branch";
}

TEST(Presync, ABranchOf2500ComparesOnlySamplesAndTheTip) {
  PresyncRig p(2'500);
  p.feed_branch(2'500);
  EXPECT_TRUE(p.state.all_ids_overflowed);
  EXPECT_TRUE(p.state.all_ids.empty());
  EXPECT_EQ(p.state.sample_ids, (std::vector<Hash256>{p.a.active[1'000], p.a.active[2'000]}));
  p.start_proofs();
  // A header changed between samples is not seen yet...
  auto first = proven_of(p.a, 1, 1'500);
  ASSERT_TRUE(p.prove(first).ok());
  EXPECT_EQ(p.state.proof_phase->download_queue.size(), 1'000u) << "confirmed up to the sample at 1,000";
  EXPECT_EQ(p.state.proof_phase->pending_ids.size(), 500u);
  // ...and one at a sample height is refused although its proof may be good.
  {
    PresyncRig q(2'500);
    q.feed_branch(2'500);
    q.start_proofs();
    auto hs = proven_of(q.a, 1, 2'000);
    hs[999].header.nonce ^= 1;  // height 1,000
    // The next header names the changed one as its parent, so the walk stops at 1,000.
    auto r = q.prove(hs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PresyncKind::Restart);
  }
  ASSERT_TRUE(p.prove(proven_of(p.a, 1'501, 2'000)).ok());
  EXPECT_EQ(p.state.proof_phase->download_queue.size(), 2'500u);
  EXPECT_TRUE(p.state.proof_phase->pending_ids.empty());
}

// The proof walk steps past the headers the branch phase kept without checking their rules
// again, and checks in full those it kept only samples of: either way it ends where the
// branch phase did, with the same work.
TEST(Presync, TheProofWalkEndsWhereTheBranchPhaseDid) {
  for (const std::uint64_t count : {1'500u, 2'500u}) {
    SCOPED_TRACE(count);
    PresyncRig p(count);
    p.feed_branch(count);
    EXPECT_EQ(p.state.all_ids_overflowed, count > 2'000);
    p.start_proofs();
    for (std::uint64_t from = 1; from <= count; from += 2'000)
      ASSERT_TRUE(p.prove(proven_of(p.a, from, std::min<std::uint64_t>(2'000, count - from + 1))).ok());
    const BranchContext& walked = p.state.proof_phase->branch;
    EXPECT_EQ(walked.last_id, p.state.branch.last_id);
    EXPECT_EQ(walked.last_height, p.state.branch.last_height);
    EXPECT_EQ(walked.count, p.state.branch.count);
    EXPECT_EQ(walked.work, p.state.branch.work);
    EXPECT_EQ(walked.windows, p.state.branch.windows);
    EXPECT_EQ(walked.recent, p.state.branch.recent);
    EXPECT_EQ(walked.branch_seeds, p.state.branch.branch_seeds);
    EXPECT_EQ(p.state.proof_phase->download_queue.size(), count);
  }
}

// The branch phase handed the headers' ids records the very branch it works out without
// them, ids, samples and work, and refuses a broken batch at the same header.
TEST(Presync, TheBranchPhaseGivenTheIdsRecordsWhatItWorksOutWithout) {
  for (const std::uint64_t count : {1'500u, 2'500u}) {
    SCOPED_TRACE(count);
    PresyncRig worked(count), given(count);
    worked.feed_branch(count);
    given.feed_branch(count, /*with_ids=*/true);
    EXPECT_EQ(given.state.branch.last_id, worked.a.active[count]);
    EXPECT_EQ(given.state.branch.last_id, worked.state.branch.last_id);
    EXPECT_EQ(given.state.branch.last_height, worked.state.branch.last_height);
    EXPECT_EQ(given.state.branch.work, worked.state.branch.work);
    EXPECT_EQ(given.state.branch.windows, worked.state.branch.windows);
    EXPECT_EQ(given.state.branch.branch_seeds, worked.state.branch.branch_seeds);
    EXPECT_EQ(given.state.all_ids, worked.state.all_ids);
    EXPECT_EQ(given.state.all_works, worked.state.all_works);
    EXPECT_EQ(given.state.sample_ids, worked.state.sample_ids);
  }
  PresyncRig p(30);
  auto gap = headers_of(p.a, 1, 5);
  gap.erase(gap.begin() + 2);
  auto r = p.feed(gap, false, T0, /*with_ids=*/true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (PresyncOutcome{PresyncKind::Misbehaving, "headers that don't follow one another"}));
  EXPECT_EQ(p.state.branch.last_height, 2u);
  EXPECT_EQ(p.state.branch.last_id, p.a.active[2]);
}

TEST(Presync, AProofsReplyIsCutAtTheBranchTipAndAnEmptyOneAtTheTipIsFine) {
  PresyncRig p(30);
  p.feed_branch(10);
  p.start_proofs();
  ASSERT_TRUE(p.prove(proven_of(p.a, 1, 20)).ok());
  EXPECT_EQ(p.state.proof_phase->branch.last_height, 10u);
  EXPECT_EQ(p.state.proof_phase->download_queue.size(), 10u);
  EXPECT_TRUE(p.prove({}).ok());
  PresyncRig q(30);
  q.feed_branch(10);
  q.start_proofs();
  auto r = q.prove({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (PresyncOutcome{PresyncKind::Restart, "no more headers of the branch it sent"}));
}

TEST(Presync, AHeaderTooFarAheadEndsTheBatchWithoutRefusal) {
  const chain::Chain& a = peer_chain(30).chain();
  const std::uint64_t now = a.entry(a.active[6])->header.time - test::fixture_params().max_future_time - 1;
  PresyncRig p(30, now);
  auto r = p.feed(headers_of(a, 1, 10), /*full=*/true, now);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(p.state.branch.last_height, 5u);
  EXPECT_TRUE(p.state.saw_future_header);
  EXPECT_FALSE(p.state.last_batch_full);
  ASSERT_TRUE(p.feed(headers_of(a, 6, 5), false, now + 1'000).ok()) << "the next batch goes on from there";
  EXPECT_EQ(p.state.branch.last_height, 10u);
}

TEST(Presync, BranchPhaseRefusals) {
  PresyncRig p(30);
  auto gap = headers_of(p.a, 1, 5);
  gap.erase(gap.begin() + 2);
  auto r = p.feed(gap, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (PresyncOutcome{PresyncKind::Misbehaving, "headers that don't follow one another"}));
  EXPECT_EQ(p.state.branch.last_height, 2u) << "the headers before the refused one stay applied";

  PresyncRig q(30);
  q.start_proofs();
  auto in_proofs = q.feed(headers_of(q.a, 1, 3), false);
  ASSERT_FALSE(in_proofs.ok());
  EXPECT_EQ(in_proofs.error().reason, "headers without proofs where proofs were asked for");

  SyncRig rig;
  MutexLock lock(rig.node->chain_mutex);
  auto nothing = handle_unconnected_headers(rig.node->chain, filled_hash(3), PresyncLimits{}, T0);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), (PresyncOutcome{PresyncKind::Unusable, "headers that connect to nothing we have"}));
}

// A batch that runs through a block this node has indexed and found invalid is refused in
// either phase, wherever in the batch that block is: the node holds blocks 1 to 5 of the
// peer's chain and has flagged one of them (or none) invalid.
TEST(Presync, ABatchThroughABlockKnownToBeInvalidIsRefusedInEitherPhase) {
  const std::string refusal = "a branch through a block known to be invalid";
  for (const bool in_proofs : {false, true}) {
    for (const std::uint64_t bad : {0u, 1u, 3u, 5u}) {
      SCOPED_TRACE(testing::Message() << (in_proofs ? "proof phase" : "branch phase") << ", invalid at " << bad);
      PresyncRig p(30);
      if (in_proofs) {
        ASSERT_TRUE(p.feed(headers_of(p.a, 1, 10), false).ok());
      }
      p.rig.deliver(p.a, {p.a.active.begin() + 1, p.a.active.begin() + 6});
      if (bad != 0) {
        MutexLock lock(p.rig.node->chain_mutex);
        ASSERT_TRUE(chain::flag_blocks_invalid(p.rig.node->chain, {p.a.active[bad]}).ok());
      }
      PresyncStatus r = PresyncStatus{};
      if (in_proofs) {
        p.start_proofs();
        r = p.prove(proven_of(p.a, 1, 10));
      } else {
        r = p.feed(headers_of(p.a, 1, 10), false);
      }
      if (bad == 0) {
        EXPECT_TRUE(r.ok()) << r.error().reason;
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (PresyncOutcome{PresyncKind::Misbehaving, refusal}));
      }
    }
  }
}

// The peer's first `good` headers, then one whose nonce misses its target.
std::pair<std::vector<HeaderWithProofDigest>, std::vector<HeaderWithProof>> branch_with_bad_work(const chain::Chain& a,
                                                                                                 std::uint64_t good) {
  auto digests = headers_of(a, 1, good + 1);
  auto proven = proven_of(a, 1, good + 1);
  BlockHeader bad = proven.back().header;
  for (;;) {
    ++bad.nonce;
    if (!check_hash_against_bits(header_hash(bad), bad.bits, test::fixture_params()).ok()) break;
  }
  proven.back().header = bad;
  digests.back().header = bad;
  return {digests, proven};
}

TEST(Presync, AFailingProofOfWorkIsBadWorkAndBansFor24Hours) {
  PresyncRig p(30);
  auto [digests, proven] = branch_with_bad_work(p.a, 9);
  ASSERT_TRUE(p.feed(digests, false).ok()) << "the branch phase checks no proof";
  p.start_proofs();
  auto r = p.prove(proven);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PresyncKind::BadWork);
  auto step = follow_up_sync_outcome(p.rig.session, r.error(), T0);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(*step, SessionStep::End);
  const auto until = p.rig.node->bans.until(peer_key_for(p.rig.peer->address, p.rig.peer->inbound));
  ASSERT_TRUE(until.has_value());
  EXPECT_GE(*until, p.rig.node->unix_now() + 86'400 - 5);
}

TEST(FollowUp, MisbehavingEndsWithoutABanAndRestartsSpendTheHourlyAllowance) {
  SyncRig rig;
  auto step = follow_up_sync_outcome(rig.session, PresyncOutcome{PresyncKind::Misbehaving, "x"}, T0);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(*step, SessionStep::End);
  EXPECT_FALSE(rig.node->bans.until(peer_key_for(rig.peer->address, rig.peer->inbound)).has_value());

  SyncRig restarts;
  for (int i = 1; i <= 7; ++i) {
    restarts.sync.pending_request.reset();
    auto r = follow_up_sync_outcome(restarts.session, PresyncOutcome{PresyncKind::Restart, "x"}, T0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, i <= 6 ? SessionStep::Continue : SessionStep::End) << i;
  }
  EXPECT_EQ(restarts.sent().size(), 6u) << "each granted restart asks from the tip";

  SyncRig unusable;
  unusable.sync.presync = idle_presync(T0);
  auto u = follow_up_sync_outcome(unusable.session, PresyncOutcome{PresyncKind::Unusable, "x"}, T0);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, SessionStep::Continue);
  EXPECT_TRUE(unusable.sync.headers_paused);
  EXPECT_FALSE(unusable.sync.presync.has_value());
}

// ---- the scheduler ----

TEST(Schedule, AQueueOf1200GoesOutAs500500And200EachAfterThePreviousIsIndexed) {
  PresyncRig p(1'200);
  p.feed_branch(1'200);
  SyncPlan plan;
  {
    MutexLock lock(p.rig.node->chain_mutex);
    plan = schedule_block_download(p.state, p.rig.node->chain);
  }
  ASSERT_EQ(plan.kind, SyncPlanKind::ProvenHeaders);
  EXPECT_EQ(plan.ids.front(), p.a.active[0]) << "the proof branch starts at the fork";
  ASSERT_TRUE(p.prove(proven_of(p.a, 1, 1'200)).ok());
  std::vector<std::size_t> sizes;
  for (int round = 0; round < 4; ++round) {
    {
      MutexLock lock(p.rig.node->chain_mutex);
      plan = schedule_block_download(p.state, p.rig.node->chain);
    }
    if (plan.kind != SyncPlanKind::Blocks) break;
    sizes.push_back(plan.ids.size());
    // Half the batch arrives: no new batch yet.
    const std::vector<Hash256> half(plan.ids.begin(), plan.ids.begin() + static_cast<std::ptrdiff_t>(plan.ids.size() / 2));
    p.rig.deliver(p.a, half);
    {
      MutexLock lock(p.rig.node->chain_mutex);
      EXPECT_EQ(schedule_block_download(p.state, p.rig.node->chain).kind, SyncPlanKind::Idle);
    }
    EXPECT_TRUE(p.state.waiting_for_blocks);
    p.rig.deliver(p.a, plan.ids);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(plan.kind, SyncPlanKind::Idle);
}

TEST(Schedule, ABranchThatMustStillMeetTheCheckpointAsksForHeadersOnlyWhileRepliesAreFull) {
  PresyncRig p(30);
  p.feed_branch(20);
  p.state.must_meet_checkpoint = true;
  MutexLock lock(p.rig.node->chain_mutex);
  p.state.last_batch_full = true;
  SyncPlan plan = schedule_block_download(p.state, p.rig.node->chain);
  EXPECT_EQ(plan.kind, SyncPlanKind::MoreHeaders);
  EXPECT_EQ(plan.ids.front(), p.a.active[20]);
  p.state.last_batch_full = false;
  EXPECT_EQ(schedule_block_download(p.state, p.rig.node->chain).kind, SyncPlanKind::Idle);
  EXPECT_FALSE(p.state.proof_phase.has_value());
}

TEST(BranchBeatsTip, EqualWorkWinsOnlyWithAGreaterHeight) {
  SyncRig rig;
  MutexLock lock(rig.node->chain_mutex);
  chain::Chain& c = rig.node->chain;
  const U512 tip_work = c.entry(c.tip_id())->chain_work;
  struct Case {
    U512 branch_work;
    std::uint64_t branch_height;
    bool beats;
  };
  for (const Case& k : {Case{tip_work, 1, true}, Case{tip_work, 0, false}, Case{tip_work - 1, 5, false},
                        Case{tip_work + 1, 0, true}}) {
    PresyncState s;
    s.fork_work = 0;
    s.branch.work = k.branch_work;
    s.branch.last_height = k.branch_height;
    EXPECT_EQ(branch_beats_tip(s, c), k.beats) << k.branch_height;
  }
}

TEST(NearFork, TheWorkShareIsExact) {
  struct Case {
    std::uint64_t branch;
    std::uint64_t ours;
    std::uint64_t share;
    bool passes;
  };
  for (const Case& k : {Case{5'000, 10'000, 5'000, true}, Case{4'999, 10'000, 5'000, false},
                        Case{0, 10'000, 0, true}, Case{1, 0, 5'000, true}}) {
    EXPECT_EQ(work_share_passes(U512(k.branch), U512(k.ours), k.share), k.passes) << k.branch << "/" << k.ours;
  }
  // No overflow at the top of the range.
  EXPECT_TRUE(work_share_passes(U512::max(), U512::max(), 10'000));
  EXPECT_FALSE(work_share_passes(U512::max() - 1, U512::max(), 10'000));
}

TEST(JoinsActiveNearTip, WithinSixBlocksOfTheTip) {
  const chain::Chain& a = peer_chain(30).chain();
  SyncRig rig;
  std::vector<Hash256> ids(a.active.begin() + 1, a.active.begin() + 21);
  rig.deliver(a, ids);
  MutexLock lock(rig.node->chain_mutex);
  const chain::Chain& c = rig.node->chain;
  ASSERT_EQ(c.tip_height(), 20u);
  EXPECT_TRUE(joins_active_near_tip(c, c.active[20]));
  EXPECT_TRUE(joins_active_near_tip(c, c.active[14]));
  EXPECT_FALSE(joins_active_near_tip(c, c.active[13]));
  EXPECT_FALSE(joins_active_near_tip(c, filled_hash(9)));
}

// A block pushed by a peer is checked at once only on a chain that has done with its
// catching up: one with at least the network's least chain work, and one that holds the
// release's checkpoint where the network has one. Until then the header sync brings blocks.
TEST(JoinsActiveNearTip, NotWhileTheChainIsShortOfItsLeastWorkOrOfTheCheckpoint) {
  const chain::Chain& a = peer_chain(30).chain();
  SyncRig rig;
  std::vector<Hash256> ids(a.active.begin() + 1, a.active.begin() + 21);
  rig.deliver(a, ids);
  MutexLock lock(rig.node->chain_mutex);
  chain::Chain& c = rig.node->chain;
  const U512 tip_work = c.entry(c.tip_id())->chain_work;
  struct Case {
    const char* name;
    U512 least_work;
    std::optional<AssumedCheckpoint> checkpoint;
    bool joins;
  };
  const Case cases[] = {
      {"caught up, no checkpoint", tip_work, std::nullopt, true},
      {"short of the least work", tip_work + U512(1), std::nullopt, false},
      {"holds the checkpoint", U512(0), AssumedCheckpoint{10, c.active[10], nullptr, 0}, true},
      {"another block at the checkpoint's height", U512(0), AssumedCheckpoint{10, filled_hash(3), nullptr, 0}, false},
      {"the checkpoint lies above the tip", U512(0), AssumedCheckpoint{25, a.active[25], nullptr, 0}, false},
  };
  const NetworkParams* const own = c.params;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NetworkParams p = test::fixture_params();
    p.min_chain_work = k.least_work;
    p.assumed_checkpoint = k.checkpoint;
    c.params = &p;
    EXPECT_EQ(joins_active_near_tip(c, c.active[20]), k.joins);
    EXPECT_EQ(joins_active_near_tip(c, c.active[15]), k.joins);
    c.params = own;
  }
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// A RandomX header on the branch tip after the peer's first `good` headers, under the
// native seed (genesis below height 2,113), with a nonce whose hash meets the target or not.
HeaderWithProof randomx_tip(PresyncRig& p, bool meets) {
  const BranchContext& ctx = p.state.branch;
  HeaderWithProof h;
  h.header = ctx.last_header;
  h.header.parent = ctx.last_id;
  h.header.time = ctx.last_header.time + 60;
  h.header.algo = static_cast<std::uint8_t>(PowAlgorithm::randomx);
  h.header.bits = next_required_bits(h.header.algo, ctx.windows.algos, test::fixture_params()).value();
  h.header.extra = genesis_block_id(test::fixture_params());
  PowCache cache = new_pow_cache(1, 1);
  RandomXVm& vm = **cache.get_randomx_vm(h.header.extra);
  const U256 target = checked_target(h.header.bits, h.header.algo, test::fixture_params()).value();
  for (;;) {
    ++h.header.nonce;
    const auto bytes = header_bytes(h.header);
    if (hash_meets_target(randomx_hash(vm, bytes), /*little_endian=*/true, target) == meets) return h;
  }
}

TEST(PresyncRandomX, ProofsAreHashedAtTheEndAndAMissNamesTheHeader) {
  for (bool meets : {true, false}) {
    SCOPED_TRACE(meets);
    PresyncRig p(30);
    p.feed_branch(9);
    const HeaderWithProof tip = randomx_tip(p, meets);
    ASSERT_TRUE(p.feed({HeaderWithProofDigest{tip.header, pow_proof_digest(tip.pow_proof)}}, false).ok());
    p.start_proofs();
    std::vector<HeaderWithProof> hs = proven_of(p.a, 1, 9);
    hs.push_back(tip);
    auto r = p.prove(hs);
    if (meets) {
      ASSERT_TRUE(r.ok()) << r.error().reason;
      EXPECT_EQ(p.state.proof_phase->download_queue.size(), 10u);
      // A proof checked once is remembered: the same header needs no second hash.
      MutexLock lock(p.rig.node->chain_mutex);
      std::lock_guard<std::mutex> pow_lock(p.rig.node->chain.pow_checker->mutex);
      chain::PowChecker& checker = *p.rig.node->chain.pow_checker;
      EXPECT_TRUE(checker.verified.contains(chain::hash_header_with_proof(tip)));
      // Its block will not hash it again either: the record holds the hash the group
      // computed for this header, not another header's of the batch.
      EXPECT_EQ(checker.checked.size(), 10u);
      auto record = checker.checked.find(block_id_of_header_with_proof(tip), T0);
      ASSERT_TRUE(record.has_value());
      RandomXVm& vm = **checker.cache.get_randomx_vm(tip.header.extra);
      EXPECT_EQ(record->pow_hash, randomx_hash(vm, header_bytes(tip.header)));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, PresyncKind::BadWork);
      MutexLock lock(p.rig.node->chain_mutex);
      std::lock_guard<std::mutex> pow_lock(p.rig.node->chain.pow_checker->mutex);
      EXPECT_EQ(p.rig.node->chain.pow_checker->checked.size(), 0u) << "a refused batch vouches for none of its headers";
      EXPECT_EQ(r.error().reason, "header " + format_hash_hex(block_id_of_header_with_proof(tip)) +
                                      ": its proof of work doesn't meet its target");
    }
  }
}

// A sync that proves RandomX headers leaves the checker's own cache alone: the blocks take
// their hashes from the proof phase, which hashed them on the second cache, so a sync across
// many seeds holds one RandomX machine, not one per seed. The block is indexed exactly as a
// full check of it indexes it (its work hash is made of the RandomX hash).
TEST(PresyncRandomX, AProvedBlockIsAddedWithoutAMachineOfItsOwnAndIndexedAsAFullCheckWould) {
  PresyncRig p(30);
  p.feed_branch(9);
  // Block 10 on the peer's first nine, mined with RandomX under the native seed.
  test::ChainFixture maker{test::FixtureStore::memory};
  for (std::uint64_t h = 1; h <= 9; ++h) ASSERT_TRUE(maker.add(*chain::read_block(p.a, p.a.active[h]).value()).ok());
  Block block = maker.make_block();
  block.header.algo = static_cast<std::uint8_t>(PowAlgorithm::randomx);
  block.header.bits =
      next_required_bits(block.header.algo, p.state.branch.windows.algos, test::fixture_params()).value();
  block.header.extra = genesis_block_id(test::fixture_params());
  {
    PowCache grinder = new_pow_cache(1, 1);
    RandomXVm& vm = **grinder.get_randomx_vm(block.header.extra);
    const U256 target = checked_target(block.header.bits, block.header.algo, test::fixture_params()).value();
    while (!hash_meets_target(randomx_hash(vm, header_bytes(block.header)), /*little_endian=*/true, target))
      ++block.header.nonce;
  }
  ASSERT_TRUE(p.feed({HeaderWithProofDigest{block.header, pow_proof_digest(block.pow_proof)}}, false).ok());
  p.start_proofs();
  std::vector<HeaderWithProof> hs = proven_of(p.a, 1, 9);
  hs.push_back(HeaderWithProof{block.header, block.pow_proof});
  auto proved = p.prove(hs);
  ASSERT_TRUE(proved.ok()) << proved.error().reason;

  p.rig.deliver(p.a, std::vector<Hash256>(p.a.active.begin() + 1, p.a.active.begin() + 10));
  MutexLock lock(p.rig.node->chain_mutex);
  auto added = chain::add_block(p.rig.node->chain, block, T0 + 100'000,
                                [](chain::Chain& c, const Hash256& h) { return chain::choose_and_commit_tip(c, h); });
  ASSERT_TRUE(added.ok()) << added.error().text();
  {
    std::lock_guard<std::mutex> pow_lock(p.rig.node->chain.pow_checker->mutex);
    EXPECT_EQ(p.rig.node->chain.pow_checker->cache.randomx_size(), 0u);
    EXPECT_EQ(p.rig.node->chain.pow_checker->checked.size(), 0u);
  }
  // The same block checked in full, on the maker's chain.
  ASSERT_TRUE(maker.add(block).ok());
  const Hash256 id = block_id(block);
  ASSERT_NE(p.rig.node->chain.entry(id), nullptr);
  EXPECT_EQ(chain::index_entry_bytes(*p.rig.node->chain.entry(id)), chain::index_entry_bytes(*maker.chain().entry(id)));
  EXPECT_EQ(p.rig.node->chain.tip_id(), id);
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// The node holds the peer's first 20 blocks; the peer shows a branch of 3 lighter blocks
// from height 15, ending at the tip it announced.
struct NearForkRig {
  SyncRig rig;
  test::ChainFixture branch{test::FixtureStore::memory};
  PresyncState state;

  NearForkRig() {
    const chain::Chain& a = peer_chain(30).chain();
    rig.deliver(a, std::vector<Hash256>(a.active.begin() + 1, a.active.begin() + 21));
    for (std::uint64_t h = 1; h <= 15; ++h) EXPECT_TRUE(branch.add(*chain::read_block(a, a.active[h]).value()).ok());
    for (int i = 0; i < 3; ++i) {
      test::BlockContents later;
      later.time = branch.chain().entry(branch.chain().tip_id())->header.time + 61;
      branch.mine(later);
    }
    MutexLock lock(rig.node->chain_mutex);
    state = handle_unconnected_headers(rig.node->chain, a.active[15], PresyncLimits{}, T0).value();
    const auto hs = headers_of(branch.chain(), 16, 3);
    update_presync_state(state, rig.node->chain, header_ids(hs));
    EXPECT_TRUE(check_presync_headers(state, hs, /*full=*/false, T0).ok());
  }
  SyncPlan schedule() {
    MutexLock lock(rig.node->chain_mutex);
    return schedule_block_download(state, rig.node->chain);
  }
};

TEST(NearFork, ALighterBranchIsFetchedOnlyForTheAnnouncedTipWithAHigherJustifiedEpoch) {
  {
    NearForkRig n;
    MutexLock lock(n.rig.node->chain_mutex);
    EXPECT_FALSE(branch_beats_tip(n.state, n.rig.node->chain)) << "3 blocks against our 5";
  }
  {
    NearForkRig n;
    EXPECT_EQ(n.schedule().kind, SyncPlanKind::Idle) << "no announced tip";
    EXPECT_FALSE(n.state.proof_phase.has_value());
  }
  {
    NearForkRig n;
    n.state.announced_tip = AnnouncedTip{n.branch.chain().tip_id(), 0};
    EXPECT_EQ(n.schedule().kind, SyncPlanKind::Idle) << "a justified epoch no higher than ours";
  }
  {
    NearForkRig n;
    n.state.announced_tip = AnnouncedTip{filled_hash(4), 1};
    EXPECT_EQ(n.schedule().kind, SyncPlanKind::Idle) << "another tip than the branch's";
  }
  {
    NearForkRig n;
    n.state.announced_tip = AnnouncedTip{n.branch.chain().tip_id(), 1};
    const SyncPlan plan = n.schedule();
    EXPECT_EQ(plan.kind, SyncPlanKind::ProvenHeaders);
    EXPECT_TRUE(n.state.near_fork_candidate);
    ASSERT_TRUE(n.state.proof_phase.has_value());
    EXPECT_EQ(plan.ids.front(), n.state.fork_id) << "the proof branch starts again at the fork";
  }
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

TEST(HeadersAnswer, AFullAnswerOfKnownHeadersAsksOnFromItsLastHeader) {
  const chain::Chain& a = peer_chain(2'500).chain();
  SyncRig rig;
  rig.deliver(a, std::vector<Hash256>(a.active.begin() + 1, a.active.begin() + 2'101));
  ASSERT_TRUE(request_headers(rig.session, false, {a.active[0]}, T0).ok());
  (void)rig.sent();
  auto step = on_headers(rig.session, msg::Headers{1, headers_of(a, 1, 2'000)}, T0);
  ASSERT_TRUE(step.ok());
  auto out = rig.sent();
  ASSERT_EQ(out.size(), 1u);
  const auto* next = as_get_headers(out[0]);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->locator.front(), a.active[2'000]);
  EXPECT_EQ(next->locator[1], a.active[2'100]) << "then the active chain's locator";
  EXPECT_LE(next->locator.size(), 64u);
  EXPECT_FALSE(rig.sync.presync.has_value());

  // A shorter answer of known headers: the peer has nothing more.
  ASSERT_TRUE(request_headers(rig.session, false, {a.active[0]}, T0).ok());
  (void)rig.sent();
  ASSERT_TRUE(on_headers(rig.session, msg::Headers{3, headers_of(a, 1, 10)}, T0).ok());
  EXPECT_TRUE(rig.sent().empty());
}

// The peer's next header is stamped further ahead than the clock allows: everything before
// it is already the node's, so asking again at once would only bring back the same header,
// answer after answer. The node asks again a minute on, when the clock may have caught up.
TEST(HeadersAnswer, AHeaderTooFarAheadIsAskedForAgainAMinuteOnNotAtOnce) {
  const chain::Chain& a = peer_chain(30).chain();
  struct Case {
    const char* name;
    std::uint64_t known;  // headers of the answer the node holds already
  };
  for (const Case& c : {Case{"the first header is too far ahead", 0}, Case{"after three known headers", 3}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t now = a.entry(a.active[c.known + 1])->header.time - test::fixture_params().max_future_time - 1;
    SyncRig rig;
    if (c.known > 0) rig.deliver(a, std::vector<Hash256>(a.active.begin() + 1, a.active.begin() + 1 + c.known));
    ASSERT_TRUE(request_headers_from_tip(rig.session, now).ok());
    (void)rig.sent();
    auto step = on_headers(rig.session, msg::Headers{1, headers_of(a, 1, c.known + 5)}, now);
    ASSERT_TRUE(step.ok());
    EXPECT_EQ(*step, SessionStep::Continue);
    EXPECT_TRUE(rig.sent().empty()) << "the same header would come back at once";
    EXPECT_FALSE(rig.sync.pending_request.has_value());
    EXPECT_FALSE(rig.sync.headers_paused);

    ASSERT_TRUE(sync_timers(rig.session, ping(), now + 59).ok());
    EXPECT_TRUE(rig.sent().empty());
    ASSERT_TRUE(sync_timers(rig.session, ping(), now + 60).ok());
    auto out = rig.sent();
    ASSERT_EQ(out.size(), 1u) << "a minute on the node asks again";
    const auto* again = as_get_headers(out[0]);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->locator.front(), a.active[c.known]) << "from its own tip";
    ASSERT_TRUE(sync_timers(rig.session, ping(), now + 120).ok());
    EXPECT_TRUE(rig.sent().empty()) << "once, the request then times out as any other";
  }

  // A request sent in the meantime (here for a block whose parent was unknown) takes the
  // retry's place: no second request follows it when the minute is up, which would answer
  // from the tip and could cut a branch the session is fetching by then.
  const std::uint64_t now = a.entry(a.active[1])->header.time - test::fixture_params().max_future_time - 1;
  SyncRig rig;
  ASSERT_TRUE(request_headers_from_tip(rig.session, now).ok());
  ASSERT_TRUE(on_headers(rig.session, msg::Headers{1, headers_of(a, 1, 5)}, now).ok());
  ASSERT_EQ(rig.sent().size(), 1u) << "the first request alone";
  ASSERT_TRUE(after_orphan(rig.session, now + 10).ok());
  ASSERT_EQ(rig.sent().size(), 1u);
  ASSERT_TRUE(on_headers(rig.session, msg::Headers{2, {}}, now + 11).ok());
  ASSERT_TRUE(sync_timers(rig.session, ping(), now + 60).ok());
  EXPECT_TRUE(rig.sent().empty());
}

TEST(HeadersAnswer, WrongNumbersAreIgnoredAndAnswersThatConnectToNothingAskedEndTheSession) {
  const chain::Chain& a = peer_chain(30).chain();
  SyncRig rig;
  ASSERT_TRUE(request_headers_from_tip(rig.session, T0).ok());
  auto ignored = on_headers(rig.session, msg::Headers{9, headers_of(a, 1, 5)}, T0);
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(*ignored, SessionStep::Continue);
  EXPECT_TRUE(rig.sync.pending_request.has_value()) << "the request is kept and still times out";
  auto proven_instead = on_proven_headers(rig.session, msg::ProvenHeadersNumbered{1, {}}, T0);
  ASSERT_TRUE(proven_instead.ok());
  EXPECT_TRUE(rig.sync.pending_request.has_value());
  auto elsewhere = on_headers(rig.session, msg::Headers{1, headers_of(a, 5, 5)}, T0);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(*elsewhere, SessionStep::End) << "block 4 was never asked about";
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// Headers of the older format, whose block ids are their header hashes alone: a peer proves
// a branch with the proofs its blocks were mined with, then hands over one block with other
// proof bytes under the same id. The pre-sync's check of the first proof is no check of the
// second, so the block is refused as its proof deserves, and the genuine block still goes in.
TEST(PresyncOlderFormat, ABlockWithAnotherProofThanTheOneProvedIsRefused) {
  static const NetworkParams older = [] {
    NetworkParams p = test::fixture_params();
    p.version5_height = 1'000;
    return p;
  }();
  // The peer's chain: six blocks of the older format.
  test::ChainFixture maker{test::FixtureStore::memory};
  maker.chain().params = &older;
  for (int i = 0; i < 6; ++i) {
    Block b = maker.make_block();
    b.header.version = HEADER_FORMAT_4;
    maker.reseal(b);
    ASSERT_TRUE(maker.add(b).ok());
  }
  const chain::Chain& a = maker.chain();

  StaticKeypair key = derive_static_keypair(X25519Secret{7});
  auto node = new_node(chain::load_chain_state(std::make_unique<chain::MemoryStore>(), older).value(), key).value();
  PresyncState state;
  {
    MutexLock lock(node->chain_mutex);
    state = handle_unconnected_headers(node->chain, node->chain.active[0], PresyncLimits{}, T0).value();
    const std::vector<HeaderWithProofDigest> hs = headers_of(a, 1, 6);
    update_presync_state(state, node->chain, header_ids(hs));
    ASSERT_TRUE(check_presync_headers(state, hs, false, T0).ok());
    state.proof_phase = ProofPhase{};
    state.proof_phase->branch = find_fork_point(node->chain, state.fork_id).value();
  }
  const std::vector<HeaderWithProof> proven = proven_of(a, 1, 6);
  {
    std::shared_ptr<chain::PowChecker> main_cache;
    std::shared_ptr<chain::SharedPowCache> second_cache;
    {
      MutexLock lock(node->chain_mutex);
      update_presync_state(state, node->chain, header_ids(proven));
      main_cache = node->chain.pow_checker;
      second_cache = node->chain.pow_cache;
    }
    auto r = handle_headers_with_proofs(state, proven, *main_cache, *second_cache, T0, 2);
    ASSERT_TRUE(r.ok()) << r.error().reason;
  }

  Block genuine = *chain::read_block(a, a.active[1]).value();
  Block forged = genuine;
  forged.pow_proof = PowProof::from_merged_mining(MergedMiningProof{});
  ASSERT_EQ(block_id(forged), block_id(genuine));
  MutexLock lock(node->chain_mutex);
  const auto follow = [](chain::Chain& c, const Hash256& h) { return chain::choose_and_commit_tip(c, h); };
  auto added = chain::add_block(node->chain, forged, T0 + 100'000, follow);
  ASSERT_FALSE(added.ok()) << "a block whose proof of work no one checked was taken in";
  ASSERT_NE(added.error().block_error(), nullptr) << added.error().text();
  // A refusal for its proof of work: the sender is the one banned.
  EXPECT_TRUE(is_bad_work_error(*added.error().block_error())) << added.error().text();
  EXPECT_EQ(node->chain.tip_height(), 0u);
  auto kept = chain::add_block(node->chain, genuine, T0 + 100'000, follow);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(node->chain.tip_height(), 1u);
}

TEST(HeaderSync, ABatchPlannedWhileOtherBlocksAreInFlightIsCutToTheCapAndTheRestComesNext) {
  const chain::Chain& a = peer_chain(2'500).chain();
  SyncRig rig;
  // Blocks announced by the peer and asked for before the sync began, still on their way.
  std::vector<Hash256> announced;
  for (std::size_t i = 0; i < 700; ++i) {
    Hash256 id = filled_hash(0xA7);
    id.bytes[0] = static_cast<std::uint8_t>(i);
    id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    announced.push_back(id);
  }
  rig.sync.in_flight_blocks.insert(announced.begin(), announced.end());
  ASSERT_TRUE(request_headers_from_tip(rig.session, T0).ok());
  // The announced blocks come before the answers to the sync's probes, so none comes yet.
  const PlayedPeer still_sending{.answers_probes = false};
  EXPECT_EQ(sync_from(rig, a, still_sending), std::vector<std::size_t>{300}) << "the first batch fills the set to the cap";
  EXPECT_EQ(rig.tip_height(), 300u);
  ASSERT_TRUE(rig.sync.presync.has_value());

  // The announced blocks arrive (the peer had none of them): the next batch starts with the
  // 200 blocks cut from the first, and the sync goes on to the peer's tip.
  for (const Hash256& id : announced) rig.sync.in_flight_blocks.erase(id);
  ASSERT_TRUE(after_block(rig.session, /*was_last_in_flight=*/true, T0 + 1'000).ok());
  const std::vector<std::size_t> rest = sync_from(rig, a);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), MAX_BLOCKS_PER_REQUEST);
  std::size_t fetched = 300;
  for (std::size_t n : rest) fetched += n;
  EXPECT_EQ(fetched, a.tip_height()) << "every block asked for once";
  EXPECT_EQ(rig.tip_height(), a.tip_height());
  MutexLock lock(rig.node->chain_mutex);
  EXPECT_EQ(rig.node->chain.tip_id(), a.tip_id());
}

}  // namespace
}  // namespace qmar
