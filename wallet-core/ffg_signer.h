// Slashing protection for one finality key: the watch that comes before the first vote of
// every run, the floors raised at every start, and the only way a vote is signed.
//
// A new vote is signed only when its target lies above every target signed or raised as a
// floor and its source at or above every source: no new vote can then be a double vote or
// surround one signed before, in either direction. The same vote for a signed target may be
// signed again (peers may have missed it); any other vote for that target never is.
//
// Every change is saved before it takes effect outside (a signature, a started watch). A
// signer belongs to one thread; nothing here locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/bls.h"
#include "common/result.h"
#include "consensus/finality_records.h"
#include "platform/os_error.h"
#include "wallet-core/signer_error.h"
#include "wallet-core/signing_record.h"

namespace qmar {

inline constexpr std::uint64_t LONG_WATCH_EXTRA_EPOCHS = 34;

// Fills a buffer from the system's random source; tests hand in one that fails.
using SignerRandom = OsStatus (*)(std::uint8_t* out, std::size_t size);

enum class WatchKind : std::uint8_t { Watching, Signing, Stopped };

struct WatchState {
  WatchKind kind = WatchKind::Watching;
  std::uint64_t epoch = 0;  // Watching: until when at the soonest; else the current epoch
  friend bool operator==(const WatchState&, const WatchState&) = default;
};

struct FinalitySigner {
  Record record;
  std::string record_path;
  FfgDomain domain;
  BlsSecretKey secret_key;  // wiped when the signer is dropped
  BlsPublicKey public_key{};
  std::string label;  // the first 16 hex digits of the public key

  std::optional<std::uint64_t> watch_start;
  std::uint64_t watch_len = 0;
  std::uint64_t drawn_watch_len = 0;
  std::uint64_t due_epochs = 0;
  std::optional<std::uint64_t> last_due_epoch;
  bool long_watch = false;
  bool save_pending = false;

  SignerRandom random = nullptr;  // the system's random source when null
};

// The watch length drawn from one random byte: 2, 3 or 4 epochs.
inline std::uint64_t watch_len_from_byte(std::uint8_t b) { return b % 3 + 2; }

// Writes the signer's record to its file (see write_signing_record).
Status<SignerError> save_signing_record(const FinalitySigner& signer);

// Starts a watch at `epoch`, raising the record's floors to the epoch and `source_floor`,
// and saves; a usual watch also marks the record confirmed. Nothing changes on failure.
Status<SignerError> start_signer_watch(FinalitySigner& signer, std::uint64_t epoch, std::uint64_t source_floor,
                                       bool long_watch);
inline Status<SignerError> start_usual_watch(FinalitySigner& s, std::uint64_t epoch, std::uint64_t floor) {
  return start_signer_watch(s, epoch, floor, false);
}
inline Status<SignerError> start_long_watch(FinalitySigner& s, std::uint64_t epoch, std::uint64_t floor) {
  return start_signer_watch(s, epoch, floor, true);
}

// Marks the record confirmed at the end of a long watch, and saves.
Status<SignerError> finish_long_watch(FinalitySigner& signer);

// Looks at the votes of this key seen on the network: this node's own are skipped, older
// ones from elsewhere raise the floors, and one at or after the watch start stops the key
// for good. Returns whether the key was stopped by this call.
Result<bool, SignerError> check_seen_votes(FinalitySigner& signer, std::span<const FinalityVote> seen);

WatchState watch_state(const FinalitySigner& signer, std::uint64_t epoch);

// Whether the record lets a vote with this encoding (`vote_hex`) be signed, by the record's
// rules alone: the identical vote again, or one above every floor.
enum class RecordVerdict : std::uint8_t { SameAgain, New, Refused };
RecordVerdict record_verdict(const Record& record, const FinalityVote& vote, const std::string& vote_hex);

// The signature of `vote`, after the record that names it is saved; nothing when the watch
// is not over or the record refuses the vote.
Result<std::optional<BlsSignature>, SignerError> sign_finality_vote(FinalitySigner& signer, const FinalityVote& vote,
                                                                   std::uint64_t epoch);

}  // namespace qmar
