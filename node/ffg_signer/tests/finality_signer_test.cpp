/*
 * Drives whole signer rounds against a fake node and checks the printed lines, the accepted votes
 * and the record on disk. Five-block epochs, a watch length of 2 and zero random bytes make the
 * fixture's heights predictable. A test sets the fake's fields, moves the tip with round_at, and
 * reads what came out; the rounds run on the test's own thread, with no sleeping.
 */
#include "node/ffg_signer/finality_signer.h"

#include <gtest/gtest.h>

#include "consensus/genesis.h"
#include "platform/file.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "wallet-core/finality_seed.h"

namespace qmar {
namespace {

// Blocks per epoch: heights 10 to 14 are epoch 2, and 15 opens epoch 3.
constexpr std::uint64_t S = 5;

struct FakeServices : SignerServices {
  bool stopping = false;
  std::uint64_t now = 1'000'000;
  // By default the gate and the need for a peer are out of the way; tests of those turn this off.
  bool regtest = true;
  bool outbound = false;
  // The tip's time equals `now`, so it is recent until a test changes one of them.
  SignerTip t{0, 1'000'000, 0};
  std::uint64_t groups = 0, seeds = 0;
  bool conflicting = false;
  bool due = true;
  std::vector<FinalityVote> seen;
  std::vector<Attestation> accepted;

  bool is_stopping() override { return stopping; }
  std::uint64_t unix_now() override { return now; }
  bool is_regtest() override { return regtest; }
  std::uint64_t finality_epoch_blocks() override { return S; }
  bool has_outbound_full_node() override { return outbound; }
  Result<SignerTip, std::string> tip() override { return t; }
  Result<std::optional<SignerDuty>, std::string> duty(const BlsPublicKey&) override {
    if (!due) return std::optional<SignerDuty>();
    const std::uint64_t epoch = t.height / S;
    SignerDuty d;
    // The slot is the epoch's second block: 11 for epoch 2. At height 10 the check below therefore
    // reports no duty yet.
    d.vote.slot_height = epoch * S + 1;
    d.vote.source_epoch = t.justified_epoch;
    d.vote.target_epoch = epoch;
    // Fills the hash from the epoch, so neighbouring epochs have different targets.
    d.vote.target_hash = test::filled_hash(static_cast<std::uint8_t>(epoch));
    d.position = 2;
    d.committee_size = 3;
    d.slot_index = 1;
    if (t.height < d.vote.slot_height) return std::optional<SignerDuty>();
    return std::optional<SignerDuty>(d);
  }
  std::uint64_t count_group_confirmations() override { return groups; }
  std::uint64_t count_seed_confirmations() override { return seeds; }
  bool peer_shows_conflicting_branch() override { return conflicting; }
  std::vector<FinalityVote> votes_seen_for_key(const BlsPublicKey&) override { return seen; }
  bool accept_finality_vote(const Attestation& a, const BlsPublicKey&) override {
    // Reports a repeated attestation as not new, so `accepted` holds each one once.
    for (const Attestation& x : accepted)
      if (x == a) return false;
    accepted.push_back(a);
    return true;
  }
};

// Zero bytes give a delay of 0, so a key that may sign does so at its slot height.
OsStatus zero_random(std::uint8_t* out, std::size_t n) {
  std::fill(out, out + n, 0);
  return {};
}

struct Fixture {
  test::TempDir dir;
  FakeServices services;
  SignerList list;
  std::vector<std::string> out, err;
  // These lambdas keep the fixture's address, so a Fixture must stay where it was built.
  SignerOutput output{[this](std::string_view l) { out.emplace_back(l); },
                      [this](std::string_view l) { err.emplace_back(l); }};

  Fixture() {
    const std::string seed_path = dir / "seed";
    std::FILE* f = std::fopen(seed_path.c_str(), "w");
    // Each fixture writes the same seed and so gets the same key; the restart test relies on this
    // when it moves a record from one fixture to another.
    std::fputs(std::string(64, '5').c_str(), f);
    std::fclose(f);
    auto s = open_finality_signer(seed_path, dir / "record.json", regtest_params());
    EXPECT_TRUE(s.ok());
    SignerEntry e;
    e.signer = std::move(s).value();
    // Replaces the random draw: a watch begun in epoch 2 now runs until epoch 4 at the soonest.
    e.signer.drawn_watch_len = e.signer.watch_len = 2;
    e.signer.random = zero_random;
    MutexLock lock(list.mutex);
    list.signers.push_back(std::move(e));
  }
  // Reads without the mutex, which works because no other thread uses the list here.
  FinalitySigner& signer() NO_THREAD_SAFETY_ANALYSIS { return list.signers[0].signer; }
  const std::string& label() { return signer().label; }
  void round_at(std::uint64_t height) {
    services.t.height = height;
    run_finality_signer_round(list, services, output);
  }
  bool said(const std::string& line) const { return std::find(out.begin(), out.end(), line) != out.end(); }
};

TEST(FinalitySignerRound, RegtestWatchesThenSignsOncePerEpoch) {
  Fixture f;
  f.round_at(10);  // epoch 2: the watch starts and the record is written
  ASSERT_TRUE(f.signer().watch_start.has_value());
  EXPECT_TRUE(path_exists(f.dir / "record.json"));
  EXPECT_TRUE(f.said("finality signer " + f.label() + ": watching for this key signing elsewhere, until epoch 4 at "
                     "the soonest\n"));
  EXPECT_TRUE(f.services.accepted.empty());
  // Height 20 opens epoch 4, where the watch may end, and its slot is 21. Height 30 opens epoch 6,
  // whose slot is 31, so the fake reports no duty there.
  for (std::uint64_t h = 11; h <= 30; ++h) f.round_at(h);
  EXPECT_TRUE(f.said("finality signer " + f.label() + ": signing\n"));
  // Epoch 2 was the start's floor: nothing is signed for it. Epochs 4 to 6 are signed once each.
  for (const Attestation& a : f.services.accepted) EXPECT_GT(a.vote.target_epoch, 2u);
  std::size_t signed_lines = 0;
  for (const std::string& l : f.out) signed_lines += l.find(": signed epoch ") != std::string::npos;
  // One line per accepted vote: rounds that offer a vote again must print nothing.
  EXPECT_EQ(signed_lines, f.services.accepted.size());
  EXPECT_GE(signed_lines, 2u);
  const Attestation& a = f.services.accepted.back();
  // Position 2 of the committee sets bit 2, and 1 << 2 is 0x04.
  EXPECT_EQ(a.participation_bits, Bytes{0x04});
  EXPECT_EQ(a.slot_index, 1u);
  // Verifies against a digest computed afresh from the vote and the signer's domain, so a
  // signature over anything else would fail.
  const Hash256 d = finality_vote_digest(f.signer().domain, a.vote);
  EXPECT_TRUE(bls_verify(f.signer().public_key, ByteSpan(d.bytes.data(), 32), a.signature));
  EXPECT_TRUE(f.err.empty());
}

TEST(FinalitySignerRound, RestartNeverSignsTheRestartEpoch) {
  Fixture f;
  // Stops at the last height of epoch 4, so that a vote of this run is on record before the
  // restart.
  for (std::uint64_t h = 10; h <= 24; ++h) f.round_at(h);
  ASSERT_FALSE(f.services.accepted.empty());
  const std::uint64_t last = f.services.accepted.back().vote.target_epoch;
  // A new run over the same record, started in the epoch after the last vote.
  Fixture again;
  std::filesystem::copy_file(f.dir / "record.json", again.dir / "record.json",
                             std::filesystem::copy_options::overwrite_existing);
  auto reopened = open_finality_signer(again.dir / "seed", again.dir / "record.json", regtest_params());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  {
    MutexLock lock(again.list.mutex);
    again.list.signers[0].signer = std::move(reopened).value();
    // The reopened signer drew its own watch length, so it is set again. The fixture's random
    // source is not carried over, but the check below needs only epochs, not exact heights.
    again.list.signers[0].signer.drawn_watch_len = again.list.signers[0].signer.watch_len = 2;
  }
  const std::uint64_t restart_epoch = last + 1;
  // If the last vote was for epoch 4, the restart epoch is 5 and the heights run from 25 to 45,
  // which leaves room for the new watch to end.
  for (std::uint64_t h = restart_epoch * S; h <= (restart_epoch + 4) * S; ++h) again.round_at(h);
  ASSERT_FALSE(again.services.accepted.empty());
  EXPECT_GT(again.services.accepted.front().vote.target_epoch, restart_epoch);
}

TEST(FinalitySignerRound, NothingWithoutARecentTipOrAnOutboundPeer) {
  Fixture f;
  // An age of 1801 s is one second too old, and regtest doesn't excuse it.
  f.services.t.block_time = f.services.now - 1801;
  f.round_at(10);
  EXPECT_FALSE(f.signer().watch_start.has_value());
  // At 1800 s the tip is recent, so the lack of an outbound peer is now what ends the round.
  f.services.t.block_time = f.services.now - 1800;
  f.services.regtest = false;
  f.round_at(10);
  EXPECT_FALSE(f.signer().watch_start.has_value());
  // Both refusals are silent: a round that doesn't qualify prints nothing.
  EXPECT_TRUE(f.out.empty() && f.err.empty());
}

TEST(FinalitySignerRound, ConfirmationGateOnTestnet) {
  Fixture f;
  f.services.regtest = false;
  f.services.outbound = true;
  f.services.groups = 3;
  f.services.seeds = 1;
  f.round_at(10);
  // Same counts as the round before, so the waiting line must not be repeated.
  f.round_at(11);
  const std::string wait = "finality signer " + f.label() +
                           ": waiting to confirm the chain before the watch: peers in 3 of 4 network groups and 1 of "
                           "2 seed servers confirm it; not signing until then\n";
  EXPECT_EQ(std::count(f.out.begin(), f.out.end(), wait), 1);
  f.services.seeds = 0;
  f.round_at(12);
  EXPECT_TRUE(f.said("finality signer " + f.label() +
                     ": waiting to confirm the chain before the watch: peers in 3 of 4 network groups confirm it, and "
                     "no seed server is reachable either (it needs 4 groups, or 2 seed servers); not signing until "
                     "then\n"));
  f.services.conflicting = true;
  // Two seeds would be enough alone; the conflicting branch must still win.
  f.services.seeds = 2;
  f.round_at(13);
  EXPECT_TRUE(f.said("finality signer " + f.label() +
                     ": waiting: a peer shows a conflicting branch of the chain; not signing until no peer does\n"));
  f.services.conflicting = false;
  // With the branch gone, 3 groups miss the mark of 4 but 2 seeds meet theirs, so a long watch
  // begins.
  f.round_at(14);
  EXPECT_TRUE(f.said("finality signer " + f.label() +
                     ": 2 seed servers confirm the chain (peers in 4 network groups weren't found): first a long "
                     "watch for this key signing elsewhere, at least 36 epochs with a vote due\n"));
  EXPECT_TRUE(f.signer().long_watch);
  // Starting the long watch must leave the record on disk unconfirmed, so that a restart faces the
  // gate again.
  EXPECT_TRUE(load_signing_record(f.dir / "record.json", "regtest", f.signer().record.pubkey)->unconfirmed);
  f.services.conflicting = true;
  f.round_at(15);
  EXPECT_EQ(f.err.back(), "finality signer " + f.label() +
                              ": long watch stopped: a peer shows a conflicting branch of the chain; it begins again "
                              "once no peer does\n");

  Fixture usual;
  usual.services.regtest = false;
  usual.services.outbound = true;
  // Four groups are enough with no seeds at all: the usual watch starts and the record counts as
  // confirmed straight away.
  usual.services.groups = 4;
  usual.round_at(10);
  EXPECT_FALSE(usual.signer().long_watch);
  EXPECT_FALSE(load_signing_record(usual.dir / "record.json", "regtest", usual.signer().record.pubkey)->unconfirmed);
}

TEST(FinalitySignerRound, KeySeenElsewhereStopsOnce) {
  Fixture f;
  f.round_at(10);
  FinalityVote elsewhere;
  // The watch began in epoch 2 and this key has signed nothing here, so a vote for epoch 3 must
  // come from elsewhere.
  elsewhere.target_epoch = 3;
  elsewhere.source_epoch = 0;
  f.services.seen = {elsewhere};
  f.round_at(15);
  // The foreign vote is still in `seen`, yet the message may appear only once.
  f.round_at(16);
  const std::string stopped = "finality signer " + f.label() +
                              ": STOPPED: this finality key signed a vote somewhere else; no more votes from here "
                              "(signing twice would burn its stakes)\n";
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), stopped), 1);
  // Goes well past epoch 4, where the watch could have ended, to show that the stop lasts.
  for (std::uint64_t h = 17; h <= 40; ++h) f.round_at(h);
  EXPECT_TRUE(f.services.accepted.empty());
}

TEST(FinalitySignerRound, UsedMarkerIsWrittenAtTheFirstWatch) {
  Fixture f;
  f.services.regtest = false;
  f.services.outbound = true;
  {
    MutexLock lock(f.list.mutex);
    // Groups and seeds are both 0, so without the pending marker this key would wait at the gate.
    f.list.signers[0].pending_used_file = f.dir / "seed.used";
  }
  f.round_at(10);  // no gate for a seed taken as never signed
  EXPECT_TRUE(f.signer().watch_start.has_value());
  EXPECT_TRUE(path_exists(f.dir / "seed.used"));
}

TEST(FinalitySignerOpen, MainnetIsRefusedFirst) {
  test::TempDir dir;
  // No seed file was made at this path, so getting the mainnet text shows that the refusal comes
  // before any reading.
  auto r = open_finality_signer(dir / "none", dir / "r.json", mainnet_params());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "finality signing outside the wallet is for test networks only");
}

}  // namespace
}  // namespace qmar
