/*
 * Checks when a finality vote may be signed and what must be on disk by then. SignerFixture builds
 * a FinalitySigner whose record path lies in a temporary directory; the tests then start a watch,
 * set the record or the due epochs by hand and ask for signatures. A signature needs a finished
 * watch, a record that isn't stopped and a vote that record_verdict accepts. Signed and seen votes
 * raise the floors max_target and max_source, which decide about later votes. Saves are made to
 * fail by pointing record_path into a directory that doesn't exist.
 */
#include "wallet-core/ffg_signer.h"

#include <gtest/gtest.h>

#include "consensus/genesis.h"
#include "consensus/params.h"
#include "platform/file.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "wallet-core/finality_seed.h"

namespace qmar {
namespace {

// `fill` picks the two hashes, so equal epochs with different fills give conflicting votes:
// vote(8, 10) uses fills 1 and 2, vote(8, 10, 9) uses 9 and 10. The slot height comes from the
// target alone, here 10 * 5 + 1 = 51, so it doesn't tell such a pair apart.
FinalityVote vote(std::uint64_t source, std::uint64_t target, std::uint8_t fill = 1) {
  FinalityVote v;
  v.slot_height = target * 5 + 1;
  v.source_epoch = source;
  v.source_hash = test::filled_hash(fill);
  v.target_epoch = target;
  v.target_hash = test::filled_hash(static_cast<std::uint8_t>(fill + 1));
  return v;
}

OsStatus failing_random(std::uint8_t*, std::size_t) { return Err{OsError(EIO)}; }

struct SignerFixture {
  test::TempDir dir;
  FinalitySigner s;
  explicit SignerFixture(std::uint64_t watch_len = 2) {
    std::vector<std::uint8_t> seed(32, 7);
    s.secret_key = *derive_finality_secret(seed);
    s.public_key = derive_finality_key(s.secret_key);
    s.domain = genesis_ffg_domain(regtest_params());
    const std::string hex = to_hex(s.public_key);
    s.record_path = record_path_for(dir.path(), hex);
    s.record = fresh_record("regtest", hex);
    s.drawn_watch_len = s.watch_len = watch_len;
  }
  // A watch at `epoch` that is already over by `epoch + watch_len`.
  void watch_over(std::uint64_t epoch, std::uint64_t floor = 0) {
    ASSERT_TRUE(start_usual_watch(s, epoch, floor).ok());
    // Time alone doesn't end a watch: due_epochs has to reach watch_len as well, and it is set by
    // hand here.
    s.due_epochs = s.watch_len;
  }
  // The load result is dereferenced unchecked, so a save must have succeeded before this is
  // called.
  Record on_disk() const {
    return *load_signing_record(s.record_path, s.record.network, s.record.pubkey);
  }
};

TEST(FfgSigner, RecordVerdictTable) {
  Record r = fresh_record("regtest", "p");
  // The two floors work differently: a new target must lie above max_target, but a source may
  // equal max_source. With 10 and 8, 8->11 is new while 8->10 passes only as an exact repeat of
  // the encoding stored under target 10.
  r.max_target = 10;
  r.max_source = 8;
  r.signed_votes[10] = to_hex(encode_finality_vote(vote(8, 10)));
  struct Case {
    FinalityVote v;
    RecordVerdict want;
  } cases[] = {
      {vote(8, 10), RecordVerdict::SameAgain},      // the same vote again
      {vote(8, 10, 9), RecordVerdict::Refused},     // another vote for a signed target: a double vote
      {vote(7, 10), RecordVerdict::Refused},
      {vote(8, 9), RecordVerdict::Refused},         // below the target floor
      {vote(7, 11), RecordVerdict::Refused},        // below the source floor: it would surround
      {vote(8, 11), RecordVerdict::New},
      {vote(10, 11), RecordVerdict::New},
      {vote(0, 1000), RecordVerdict::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.v.source_epoch) + "->" + std::to_string(c.v.target_epoch));
    EXPECT_EQ(record_verdict(r, c.v, to_hex(encode_finality_vote(c.v))), c.want);
  }
  // A target raised as a floor, never signed, is refused too.
  Record floors = fresh_record("regtest", "p");
  floors.max_target = 10;
  EXPECT_EQ(record_verdict(floors, vote(0, 10), to_hex(encode_finality_vote(vote(0, 10)))), RecordVerdict::Refused);
  // An unset floor isn't a floor of 0: on a fresh record even target 0 is new, though 0 isn't
  // above 0.
  EXPECT_EQ(record_verdict(fresh_record("regtest", "p"), vote(0, 0), to_hex(encode_finality_vote(vote(0, 0)))),
            RecordVerdict::New);
}

TEST(FfgSigner, SigningRulesThroughTheSigner) {
  SignerFixture f;
  f.watch_over(5);
  f.s.record.max_target = 10;
  f.s.record.max_source = 8;
  // The steps build on each other. 8->11 lifts the target floor from 10 to 11, and its repeat
  // passes because the encoding is now on record. 9->12 moves the floors to 12 and 9, so 8->13
  // fails on its source although its target is high enough.
  struct Step {
    FinalityVote v;
    bool signs;
  } steps[] = {
      {vote(8, 10), false}, {vote(7, 11), false}, {vote(8, 11), true}, {vote(8, 11), true},
      {vote(8, 11, 5), false}, {vote(9, 12), true}, {vote(8, 13), false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::to_string(st.v.source_epoch) + "->" + std::to_string(st.v.target_epoch));
    auto got = sign_finality_vote(f.s, st.v, 100);
    // A refusal is a successful result that holds no signature; errors are for failures such as a
    // save that didn't work.
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->has_value(), st.signs);
    if (st.signs) {
      const Hash256 d = finality_vote_digest(f.s.domain, st.v);
      EXPECT_TRUE(bls_verify(f.s.public_key, ByteSpan(d.bytes.data(), 32), **got));
      EXPECT_EQ(f.on_disk(), f.s.record);  // saved before the signature came out
    }
  }
  EXPECT_EQ(*f.s.record.max_target, 12u);
  EXPECT_EQ(*f.s.record.max_source, 9u);
}

TEST(FfgSigner, SameVoteTwiceGivesTheSameSignatureAndLeavesTheFile) {
  SignerFixture f;
  f.watch_over(5);
  auto first = sign_finality_vote(f.s, vote(1, 11), 100);
  ASSERT_TRUE(first.ok() && first->has_value());
  ASSERT_TRUE(remove_file(f.s.record_path).ok());  // a second save would bring it back
  auto again = sign_finality_vote(f.s, vote(1, 11), 100);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(**first, **again);
  EXPECT_FALSE(path_exists(f.s.record_path));
}

TEST(FfgSigner, SignedKeepsTheSixtyFourHighestTargets) {
  SignerFixture f;
  f.watch_over(0);
  // The 65th vote pushes out target 1 and leaves 2 to 65. That doesn't reopen target 1: max_target
  // is 65 by then, so another vote for it falls below the floor.
  for (std::uint64_t t = 1; t <= 65; ++t) ASSERT_TRUE(sign_finality_vote(f.s, vote(0, t), 100)->has_value());
  EXPECT_EQ(f.s.record.signed_votes.size(), 64u);
  EXPECT_EQ(f.s.record.signed_votes.begin()->first, 2u);
  EXPECT_EQ(f.on_disk().signed_votes.size(), 64u);
}

TEST(FfgSigner, FailedSaveSignsNothingAndRollsBack) {
  SignerFixture f;
  f.watch_over(5);
  const Record before = f.s.record;
  f.s.record_path = f.dir / "gone/r.json";
  auto got = sign_finality_vote(f.s, vote(1, 11), 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), SignerError::Kind::Io);
  // The whole record must go back. If the vote stayed in signed_votes, a retry would count as the
  // same vote again and could be signed with nothing on disk.
  EXPECT_EQ(f.s.record, before);
}

TEST(FfgSigner, NothingIsSignedBeforeTheWatchIsOver) {
  SignerFixture f(3);
  EXPECT_FALSE(sign_finality_vote(f.s, vote(0, 200), 200)->has_value());  // no watch
  ASSERT_TRUE(start_usual_watch(f.s, 100, 0).ok());
  f.s.due_epochs = 2;
  EXPECT_FALSE(sign_finality_vote(f.s, vote(0, 104), 104)->has_value());  // too few due epochs
  f.s.due_epochs = 3;
  EXPECT_FALSE(sign_finality_vote(f.s, vote(0, 102), 102)->has_value());  // too early
  EXPECT_TRUE(sign_finality_vote(f.s, vote(0, 103), 103)->has_value());
  f.s.record.stopped = true;
  EXPECT_FALSE(sign_finality_vote(f.s, vote(0, 104), 104)->has_value());
}

TEST(FfgSigner, WatchStateTable) {
  SignerFixture f(3);
  EXPECT_EQ(watch_state(f.s, 50), (WatchState{WatchKind::Watching, 53}));
  f.s.watch_start = 100;
  // While watching, the second number of `want` is the earliest epoch for signing: the later of
  // watch_start + watch_len and the current epoch plus the due epochs still missing. For 1 due
  // epoch at 110 that is max(100 + 3, 110 + 2) = 112; for 3 at 102 it is max(103, 102) = 103.
  // Having 5 due epochs out of 3 must count as none missing, not wrap below zero.
  struct Case {
    std::uint64_t due, epoch;
    WatchState want;
  } cases[] = {
      {2, 104, {WatchKind::Watching, 105}},
      {3, 103, {WatchKind::Signing, 103}},
      {3, 102, {WatchKind::Watching, 103}},
      {0, 100, {WatchKind::Watching, 103}},
      {1, 110, {WatchKind::Watching, 112}},
      {5, 120, {WatchKind::Signing, 120}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.due) + "@" + std::to_string(c.epoch));
    f.s.due_epochs = c.due;
    EXPECT_EQ(watch_state(f.s, c.epoch), c.want);
  }
  f.s.record.stopped = true;
  EXPECT_EQ(watch_state(f.s, 120), (WatchState{WatchKind::Stopped, 120}));
}

TEST(FfgSigner, WatchStartsRaiseTheFloorsAndSave) {
  SignerFixture f(3);
  // Each floor keeps the higher value: a start at epoch 7 with floor 6 lifts max_target from 4 to
  // 7 but leaves max_source at 9.
  f.s.record.max_target = 4;
  f.s.record.max_source = 9;
  ASSERT_TRUE(start_long_watch(f.s, 7, 6).ok());
  EXPECT_EQ(f.s.watch_len, 37u);
  EXPECT_TRUE(f.s.long_watch);
  EXPECT_EQ(*f.s.record.max_target, 7u);
  EXPECT_EQ(*f.s.record.max_source, 9u);
  Record saved = f.on_disk();
  EXPECT_TRUE(saved.unconfirmed);  // a long watch leaves it until it ends
  // The first file of a long watch has eight keys.
  EXPECT_NE(record_to_json(saved).find("\"unconfirmed\": true"), std::string::npos);

  // A second long watch in this run draws a new length; a failed draw changes nothing.
  f.s.random = failing_random;
  auto failed = start_long_watch(f.s, 9, 8);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "the system's random number generator failed");
  EXPECT_EQ(*f.s.watch_start, 7u);
  EXPECT_EQ(*f.s.record.max_target, 7u);

  ASSERT_TRUE(finish_long_watch(f.s).ok());
  EXPECT_FALSE(f.on_disk().unconfirmed);
  EXPECT_EQ(record_to_json(f.on_disk()).find("unconfirmed"), std::string::npos);

  SignerFixture usual;
  ASSERT_TRUE(start_usual_watch(usual.s, 3, 1).ok());
  EXPECT_FALSE(usual.on_disk().unconfirmed);  // seven keys
  EXPECT_EQ(usual.s.watch_len, 2u);

  // A failed save leaves the record and the watch as they were.
  SignerFixture broken;
  broken.s.record_path = broken.dir / "gone/r.json";
  ASSERT_FALSE(start_usual_watch(broken.s, 3, 1).ok());
  EXPECT_FALSE(broken.s.watch_start.has_value());
  EXPECT_TRUE(broken.s.record.unconfirmed);
  EXPECT_FALSE(broken.s.record.max_target.has_value());
}

TEST(FfgSigner, SeenVotes) {
  SignerFixture f;
  const FinalityVote old_vote = vote(30, 40);
  EXPECT_FALSE(*check_seen_votes(f.s, std::vector<FinalityVote>{vote(60, 90)}));  // no watch yet: ignored
  EXPECT_FALSE(f.s.record.stopped);

  f.watch_over(50, 3);
  auto own = sign_finality_vote(f.s, vote(3, 52), 60);
  ASSERT_TRUE(own.ok() && own->has_value());
  // Our own vote is no sign of another signer.
  EXPECT_FALSE(*check_seen_votes(f.s, std::vector<FinalityVote>{vote(3, 52)}));
  EXPECT_FALSE(f.s.record.stopped);

  // An old vote from elsewhere raises the floors and saves.
  f.s.record.max_target = 20;
  // Our own vote had pushed the target floor to 52, which target 40 couldn't raise, so both floors
  // are first set below the old vote.
  f.s.record.max_source = 3;
  EXPECT_FALSE(*check_seen_votes(f.s, std::vector<FinalityVote>{old_vote}));
  EXPECT_EQ(*f.s.record.max_target, 40u);
  EXPECT_EQ(*f.s.record.max_source, 30u);
  EXPECT_EQ(f.on_disk().max_source, 30u);

  // One at or after the watch start stops the key, once, and the stop is saved.
  EXPECT_TRUE(*check_seen_votes(f.s, std::vector<FinalityVote>{vote(3, 52, 9)}));
  EXPECT_FALSE(*check_seen_votes(f.s, std::vector<FinalityVote>{vote(3, 53, 9)}));
  EXPECT_TRUE(f.on_disk().stopped);
  // 40->60 clears both floors and the watch is over, so the stop alone refuses it.
  EXPECT_FALSE(sign_finality_vote(f.s, vote(40, 60), 60)->has_value());
}

TEST(FfgSigner, FailedSeenVoteSaveIsRetriedWithoutNewVotes) {
  SignerFixture f;
  f.watch_over(50);
  const std::string good_path = f.s.record_path;
  f.s.record_path = f.dir / "gone/r.json";
  // Unlike a failed save while signing, this one isn't rolled back: undoing the stop would let the
  // key go on signing beside another signer.
  EXPECT_FALSE(check_seen_votes(f.s, std::vector<FinalityVote>{vote(3, 60, 9)}).ok());
  EXPECT_TRUE(f.s.record.stopped);  // in force in memory all the same
  EXPECT_TRUE(f.s.save_pending);
  f.s.record_path = good_path;
  // The empty list brings nothing new, so it is save_pending that makes this call write the
  // record. The result is false because the stop was already in force.
  auto retried = check_seen_votes(f.s, {});
  ASSERT_TRUE(retried.ok());
  EXPECT_FALSE(*retried);
  EXPECT_FALSE(f.s.save_pending);
  EXPECT_TRUE(f.on_disk().stopped);
}

}  // namespace
}  // namespace qmar
