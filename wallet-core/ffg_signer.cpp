/*
 * Decides whether a finality vote may be signed, and keeps the record that decision rests on.
 * start_signer_watch opens a watch and raises the floors, check_seen_votes takes in votes observed
 * on the network, and sign_finality_vote signs only once the watch has run its length and
 * record_verdict agrees. They share one FinalitySigner, whose watch fields stay in memory while
 * its record is also written to record_path. When a save fails, starting, finishing and signing
 * put the old record back, but check_seen_votes keeps the stricter one.
 */
#include "wallet-core/ffg_signer.h"

#include "common/bytes.h"
#include "platform/os_random.h"

namespace qmar {
namespace {

std::string vote_hex(const FinalityVote& vote) { return to_hex(encode_finality_vote(vote)); }

// A floor only moves up: an empty one takes any value, and an equal or lower `to` changes nothing.
// `changed` is never cleared here, so one flag can gather several calls.
void raise(std::optional<std::uint64_t>& floor, std::uint64_t to, bool& changed) {
  if (!floor || *floor < to) {
    floor = to;
    changed = true;
  }
}

// Sticks at UINT64_MAX instead of wrapping, since a wrapped watch end would be a small epoch and
// the watch would look over too soon.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

Status<SignerError> save_signing_record(const FinalitySigner& signer) {
  return write_signing_record(signer.record_path, signer.record);
}

Status<SignerError> start_signer_watch(FinalitySigner& signer, std::uint64_t epoch, std::uint64_t source_floor,
                                       bool long_watch) {
  std::uint64_t len = signer.drawn_watch_len;
  // Only a long watch that replaces one already started draws a new length; every other start
  // reuses drawn_watch_len. The draw comes before any change, so a failing random source leaves
  // the signer as it was.
  if (long_watch && signer.watch_start) {
    std::uint8_t byte = 0;
    SignerRandom random = signer.random ? signer.random : os_random_bytes;
    if (!random(&byte, 1).ok()) return Err{SignerError::rng()};
    len = watch_len_from_byte(byte);
  }
  const Record kept = signer.record;
  bool changed = false;
  raise(signer.record.max_target, epoch, changed);
  raise(signer.record.max_source, source_floor, changed);
  if (!long_watch) signer.record.unconfirmed = false;
  // The watch fields are set only after this save, so on failure the record is all that has to be
  // put back.
  if (auto saved = save_signing_record(signer); !saved.ok()) {
    signer.record = kept;
    return saved;
  }
  signer.watch_start = epoch;
  signer.long_watch = long_watch;
  signer.drawn_watch_len = len;
  // A drawn byte of 7 gives 7 % 3 + 2 = 3 epochs, so a long watch then lasts 3 + 34 = 37.
  signer.watch_len = long_watch ? len + LONG_WATCH_EXTRA_EPOCHS : len;
  signer.due_epochs = 0;
  signer.last_due_epoch.reset();
  return {};
}

Status<SignerError> finish_long_watch(FinalitySigner& signer) {
  if (!signer.record.unconfirmed) return {};
  signer.record.unconfirmed = false;
  if (auto saved = save_signing_record(signer); !saved.ok()) {
    // Without this a later call would return early at the top and never try the save again.
    signer.record.unconfirmed = true;
    return saved;
  }
  return {};
}

Result<bool, SignerError> check_seen_votes(FinalitySigner& signer, std::span<const FinalityVote> seen) {
  if (!signer.watch_start) return false;
  bool changed = false;
  bool newly_stopped = false;
  for (const FinalityVote& vote : seen) {
    auto own = signer.record.signed_votes.find(vote.target_epoch);
    // The whole encoding is compared, because a different vote for a target signed here is not
    // this node's own and must go on to the checks below.
    if (own != signer.record.signed_votes.end() && own->second == vote_hex(vote)) continue;
    // With a watch started at epoch 100, an unknown vote for target 99 only raises the floors,
    // while one for target 100 stops the key.
    if (vote.target_epoch < *signer.watch_start) {
      raise(signer.record.max_target, vote.target_epoch, changed);
      raise(signer.record.max_source, vote.source_epoch, changed);
    } else if (!signer.record.stopped) {
      signer.record.stopped = true;
      changed = true;
      newly_stopped = true;
    }
  }
  if (changed || signer.save_pending) {
    // The stricter record stays in force in memory whatever the save does; the flag makes
    // the next call save again.
    signer.save_pending = true;
    QMAR_CHECK(save_signing_record(signer));
    signer.save_pending = false;
  }
  return newly_stopped;
}

WatchState watch_state(const FinalitySigner& signer, std::uint64_t epoch) {
  if (signer.record.stopped) return {WatchKind::Stopped, epoch};
  if (!signer.watch_start) return {WatchKind::Watching, saturating_add(epoch, signer.watch_len)};
  const std::uint64_t end = saturating_add(*signer.watch_start, signer.watch_len);
  if (signer.due_epochs >= signer.watch_len && epoch >= end) return {WatchKind::Signing, epoch};
  // With start 100, length 3, one due epoch and current epoch 105, `end` is 103 and 2 due epochs
  // are left, so the soonest end is max(103, 107) = 107.
  const std::uint64_t left = signer.due_epochs >= signer.watch_len ? 0 : signer.watch_len - signer.due_epochs;
  return {WatchKind::Watching, std::max(end, saturating_add(epoch, left))};
}

// The stored votes are looked up before the floors, because a vote signed earlier lies at or below
// max_target and its repeat would be refused there. With max_target 10 and max_source 8, a vote
// from 8 to 11 is new, while 7 to 11 and 8 to 10 meet a floor.
RecordVerdict record_verdict(const Record& record, const FinalityVote& vote, const std::string& hex) {
  auto signed_for_target = record.signed_votes.find(vote.target_epoch);
  if (signed_for_target != record.signed_votes.end())
    return signed_for_target->second == hex ? RecordVerdict::SameAgain : RecordVerdict::Refused;
  if (record.max_target && vote.target_epoch <= *record.max_target) return RecordVerdict::Refused;
  if (record.max_source && vote.source_epoch < *record.max_source) return RecordVerdict::Refused;
  return RecordVerdict::New;
}

Result<std::optional<BlsSignature>, SignerError> sign_finality_vote(FinalitySigner& signer, const FinalityVote& vote,
                                                                   std::uint64_t epoch) {
  using Signed = std::optional<BlsSignature>;
  if (signer.record.stopped) return Signed{};
  // These are the conditions for Signing in watch_state; the two must change together, or the
  // state reported would differ from what gets signed.
  if (!signer.watch_start || signer.due_epochs < signer.watch_len ||
      epoch < saturating_add(*signer.watch_start, signer.watch_len))
    return Signed{};
  const Bytes encoded = encode_finality_vote(vote);
  const std::string hex = to_hex(encoded);
  const Hash256 digest = finality_vote_digest(signer.domain, vote);
  switch (record_verdict(signer.record, vote, hex)) {
    case RecordVerdict::Refused:
      return Signed{};
    case RecordVerdict::SameAgain:
      return Signed{bls_sign(signer.secret_key, ByteSpan(digest.bytes.data(), digest.bytes.size()))};
    case RecordVerdict::New:
      break;
  }
  const Record kept = signer.record;
  signer.record.max_target = vote.target_epoch;
  signer.record.max_source = std::max(signer.record.max_source.value_or(0), vote.source_epoch);
  signer.record.signed_votes[vote.target_epoch] = hex;
  // Dropping an entry does not free its target for another vote, since max_target stays at or
  // above the targets signed here. Only the repeat of that same vote is lost.
  while (signer.record.signed_votes.size() > RECORD_SIGNED_KEPT)
    signer.record.signed_votes.erase(signer.record.signed_votes.begin());
  // Signing first could release a signature that a restarted node has no record of, and it might
  // then sign a conflicting vote.
  if (auto saved = save_signing_record(signer); !saved.ok()) {
    signer.record = kept;
    return Err{saved.error()};
  }
  return Signed{bls_sign(signer.secret_key, ByteSpan(digest.bytes.data(), digest.bytes.size()))};
}

}  // namespace qmar
