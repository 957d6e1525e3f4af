/*
 * Runs the voting loop for the configured finality keys. Each round checks for a peer and a recent
 * tip, works out the epoch, and gives each key a turn under the list's mutex. A turn passes the
 * gate, starts the watch, compares seen votes, asks for the duty, waits out the delay and signs; a
 * step that isn't satisfied ends the turn, and the next round begins again from the top. Progress
 * must therefore live in SignerEntry, since Round is rebuilt each time. open_finality_signer
 * prepares a key and spawn_finality_signer starts the loop over the list.
 */
#include "node/ffg_signer/finality_signer.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "consensus/genesis.h"
#include "platform/os_random.h"
#include "platform/thread_name.h"
#include "wallet-core/finality_seed.h"

namespace qmar {
namespace {

// Clamps instead of wrapping: a wrapped sum would be a small height that looks already reached.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Flushes after each line, since stdout is usually block-buffered when it goes to a pipe or file
// and lines would show up late.
void print_to(std::FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

// Values read once and shared by all turns of a round. The duty is not among them: it is asked for
// per key and may come from a later tip. The references mean a Round must not outlive the call
// that built it.
struct Round {
  SignerServices& services;
  const SignerOutput& output;
  std::uint64_t epoch = 0;
  std::uint64_t height = 0;
  std::uint64_t source_floor = 0;
  std::uint64_t epoch_blocks = 0;
  bool regtest = false;

  void out(const SignerEntry& e, const std::string& text) const {
    output.out("finality signer " + e.signer.label + ": " + text + "\n");
  }
  void err(const SignerEntry& e, const std::string& text) const {
    output.err("finality signer " + e.signer.label + ": " + text + "\n");
  }

  // Steps 4 of a turn: the ".used" marker and the watch start. False ends the turn.
  bool start_watch(SignerEntry& e, bool long_watch) const {
    // A pending marker lets the key skip the gate. Once it is cleared, a failed write leaves an
    // unconfirmed key to pass the gate in later rounds. The path is copied first because reset()
    // destroys it.
    if (e.pending_used_file) {
      const std::string marker = *e.pending_used_file;
      e.pending_used_file.reset();  // gone whether or not the write succeeds
      if (auto w = write_used_marker(marker); !w.ok()) {
        err(e, "writing " + marker + ": " + w.error() + "; this key now waits for the chain to be confirmed");
        return false;
      }
    }
    auto started = long_watch ? start_long_watch(e.signer, epoch, source_floor)
                              : start_usual_watch(e.signer, epoch, source_floor);
    // On failure `watching` stays false, so the next round tries to start again.
    if (!started.ok()) {
      err(e, started.error().text());
      return false;
    }
    if (long_watch) {
      out(e, std::to_string(GATE_SEEDS) + " seed servers confirm the chain (peers in " + std::to_string(GATE_GROUPS) +
                 " network groups weren't found): first a long watch for this key signing elsewhere, at least " +
                 std::to_string(GATE_SEEDS + LONG_WATCH_EXTRA_EPOCHS) + " epochs with a vote due");
    }
    e.watching = true;
    // Forgetting the text lets the same waiting line be printed again if the key ever returns to
    // the gate.
    e.last_wait_text.reset();
    return true;
  }

  void turn(SignerEntry& e) const {
    const bool gate = !e.pending_used_file && e.signer.record.unconfirmed && !regtest;
    if (gate) {
      if (e.watching) {
        // Only a long watch is cancelled by a conflicting branch; a usual watch goes on. Clearing
        // last_state makes the restarted watch announce itself again.
        if (e.signer.long_watch && services.peer_shows_conflicting_branch()) {
          err(e, "long watch stopped: a peer shows a conflicting branch of the chain; it begins again once no peer does");
          e.watching = false;
          e.last_state.reset();
          return;
        }
      } else {
        std::optional<WaitReason> reason;
        bool long_watch = false;
        const std::uint64_t groups = services.count_group_confirmations();
        // Enough network groups settle the matter alone, without asking about branches or seeds.
        // Below that a conflicting branch outweighs any number of seeds: 3 groups and 2 seeds give
        // a long watch, but with a conflicting branch the key waits.
        if (groups >= GATE_GROUPS) {
          long_watch = false;
        } else {
          const std::uint64_t seeds = services.count_seed_confirmations();
          if (services.peer_shows_conflicting_branch())
            reason = WaitReason{true, groups, seeds};
          else if (seeds >= GATE_SEEDS)
            long_watch = true;
          else
            reason = WaitReason{false, groups, seeds};
        }
        if (reason) {
          const std::string text = signer_wait_text(*reason);
          // Rounds come twice a second, so a line is printed only when its text changes. The
          // counts are part of the text, so a changed count may print a new line.
          if (e.last_wait_text != text) {
            out(e, text);
            e.last_wait_text = text;
          }
          return;
        }
        if (!start_watch(e, long_watch)) return;
      }
    } else if (!e.watching) {
      if (!start_watch(e, false)) return;
    }

    // Seen votes.
    const std::vector<FinalityVote> seen = services.votes_seen_for_key(e.signer.public_key);
    // Done before the watch state is read, so a vote found in this round can already hold back
    // this round's signature.
    auto stopped = check_seen_votes(e.signer, seen);
    if (!stopped.ok()) {
      err(e, stopped.error().text());
      return;
    }
    // The turn goes on after the message; the watch state below decides whether the key may sign.
    if (*stopped) {
      err(e, "STOPPED: this finality key signed a vote somewhere else; no more votes from here (signing twice would "
             "burn its stakes)");
    }

    // The key's duty.
    auto viewed = services.duty(e.signer.public_key);
    if (!viewed.ok()) {
      err(e, viewed.error());
      return;
    }
    const std::optional<SignerDuty>& duty = *viewed;
    // Counts an epoch once, however many rounds see its duty, and ignores those before the watch.
    // With watch_start 3, targets 2, 3, 3, 4 count as two. It comes before watch_state, which is
    // given the same signer.
    if (duty && e.signer.watch_start && duty->vote.target_epoch >= *e.signer.watch_start &&
        (!e.signer.last_due_epoch || *e.signer.last_due_epoch < duty->vote.target_epoch)) {
      ++e.signer.due_epochs;
      e.signer.last_due_epoch = duty->vote.target_epoch;
    }

    const WatchState st = watch_state(e.signer, epoch);
    // Prints when the kind changes or when the end of the watch moves. Kinds other than Watching
    // and Signing are remembered without a line.
    if (!e.last_state || e.last_state->kind != st.kind ||
        (st.kind == WatchKind::Watching && e.last_state->epoch != st.epoch)) {
      if (st.kind == WatchKind::Watching)
        out(e, "watching for this key signing elsewhere, until epoch " + std::to_string(st.epoch) + " at the soonest");
      else if (st.kind == WatchKind::Signing)
        out(e, "signing");
      e.last_state = st;
    }
    if (!duty || st.kind != WatchKind::Signing) return;

    // Must succeed before the first signature; after an error the key signs nothing and tries
    // again next round.
    if (e.signer.long_watch && e.signer.record.unconfirmed) {
      if (auto finished = finish_long_watch(e.signer); !finished.ok()) {
        err(e, finished.error().text());
        return;
      }
      out(e, "long watch over; later starts use the usual watch");
    }

    // Drawn once per epoch and kept, since a new draw each round would keep moving the signing
    // height. With 5 blocks half is 2, so the delay is 0 or 1. An epoch of one block or a failed
    // draw gives 0.
    if (!e.delay || e.delay->first != epoch) {
      std::uint64_t blocks = 0;
      const std::uint64_t half = epoch_blocks / 2;
      std::uint8_t raw[8];
      SignerRandom random = e.signer.random ? e.signer.random : os_random_bytes;
      if (half > 0 && random(raw, sizeof raw).ok()) {
        std::uint64_t r = 0;
        // Reads the bytes with raw[0] lowest: a first byte of 7 and seven zeros make 7, and 7 % 2
        // is a delay of 1.
        for (int i = 7; i >= 0; --i) r = (r << 8) | raw[i];
        blocks = r % half;
      }
      e.delay = {epoch, blocks};
    }
    // The epoch's last height, (epoch + 1) * S - 1: a late slot still signs in its epoch.
    const std::uint64_t last_height = saturating_mul(saturating_add(epoch, 1), epoch_blocks) - 1;
    // With epoch 2 and 5 blocks the last height is 14, so slot 14 with delay 1 signs at 14, not
    // 15. The subtraction above can't wrap because a zero epoch length ends the round earlier.
    const std::uint64_t signing_height = std::min(saturating_add(duty->vote.slot_height, e.delay->second), last_height);
    if (height < signing_height) return;

    auto signature = sign_finality_vote(e.signer, duty->vote, epoch);
    if (!signature.ok()) {
      err(e, signature.error().text());
      return;
    }
    // An empty result is not an error: there is nothing to hand over, and the turn ends without a
    // line.
    if (!*signature) return;
    Attestation a;
    a.slot_index = duty->slot_index;
    a.vote = duty->vote;
    const std::uint32_t position = duty->position;
    a.participation_bits = make_participation_bits(duty->committee_size, std::span<const std::uint32_t>(&position, 1));
    a.signature = **signature;
    // The vote is handed over before the log check, so the intake gets it even when this epoch's
    // line was already printed.
    if (services.accept_finality_vote(a, e.signer.public_key) && e.signed_epoch_logged != epoch) {
      out(e, "signed epoch " + std::to_string(duty->vote.target_epoch) + " (source " +
                 std::to_string(duty->vote.source_epoch) + ")");
      e.signed_epoch_logged = epoch;
    }
  }
};

}  // namespace

std::string signer_wait_text(const WaitReason& r) {
  if (r.conflicting_branch)
    return "waiting: a peer shows a conflicting branch of the chain; not signing until no peer does";
  if (r.seeds > 0) {
    return "waiting to confirm the chain before the watch: peers in " + std::to_string(r.groups) + " of " +
           std::to_string(GATE_GROUPS) + " network groups and " + std::to_string(r.seeds) + " of " +
           std::to_string(GATE_SEEDS) + " seed servers confirm it; not signing until then";
  }
  return "waiting to confirm the chain before the watch: peers in " + std::to_string(r.groups) + " of " +
         std::to_string(GATE_GROUPS) +
         " network groups confirm it, and no seed server is reachable either (it needs " +
         std::to_string(GATE_GROUPS) + " groups, or " + std::to_string(GATE_SEEDS) +
         " seed servers); not signing until then";
}

SignerOutput standard_signer_output() {
  return {[](std::string_view l) { print_to(stdout, l); }, [](std::string_view l) { print_to(stderr, l); }};
}

Result<FinalitySigner, SignerError> open_finality_signer(const std::string& seed_path, const std::string& record_path,
                                                         const NetworkParams& params) {
  if (params.network == Network::mainnet) return Err{SignerError::mainnet()};
  FinalitySeed seed = QMAR_TRY(read_finality_seed(seed_path, params.network));
  std::uint8_t byte = 0;
  if (!os_random_bytes(&byte, 1).ok()) return Err{SignerError::rng()};
  FinalitySigner s;
  s.secret_key = seed.secret_key;
  s.public_key = derive_finality_key(s.secret_key);
  const std::string hex = to_hex(s.public_key);
  s.label = hex.substr(0, 16);
  // The record is asked for by the network and the full key in hex; the 16-digit label serves only
  // for output.
  s.record = QMAR_TRY(load_signing_record(record_path, network_name(params.network), hex));
  s.record_path = record_path;
  s.domain = genesis_ffg_domain(params);
  s.drawn_watch_len = s.watch_len = watch_len_from_byte(byte);
  return s;
}

void run_finality_signer_round(SignerList& list, SignerServices& services, const SignerOutput& output) {
  const bool outbound = services.has_outbound_full_node();
  auto tip = services.tip();
  if (!tip.ok()) {
    // A tip error ends the round for all keys, before any of them has a turn.
    output.err("finality signer: " + tip.error() + "\n");
    return;
  }
  const std::uint64_t now = services.unix_now();
  // A clock before 1970 reads 0 and counts as recent.
  const bool recent = now == 0 || (now > tip->block_time ? now - tip->block_time : 0) < RECENT_TIP_SECS;
  const bool regtest = services.is_regtest();
  // A tip 1800 s old passes and one 1801 s old doesn't; a block time ahead of the clock counts as
  // age 0. Regtest lifts the need for a peer, but not for a recent tip.
  if (!((outbound || regtest) && recent)) return;
  Round round{services, output};
  round.epoch_blocks = services.finality_epoch_blocks();
  // Must come before the division below.
  if (round.epoch_blocks == 0) return;
  round.height = tip->height;
  round.epoch = tip->height / round.epoch_blocks;
  round.source_floor = tip->justified_epoch;
  round.regtest = regtest;
  // Held through all turns, while services may take the chain lock inside them. Code that holds
  // the chain lock must not wait for this mutex, or the two could deadlock.
  MutexLock lock(list.mutex);
  for (SignerEntry& e : list.signers) round.turn(e);
}

std::shared_ptr<SignerList> spawn_finality_signer(std::shared_ptr<SignerServices> services,
                                                  std::vector<SignerEntry> signers,
                                                  const std::function<Status<IoError>(std::function<void()>)>& start,
                                                  SignerOutput output) {
  auto list = std::make_shared<SignerList>();
  {
    MutexLock lock(list->mutex);
    list->signers = std::move(signers);
  }
  // Captures the shared pointers by value, so the list and services live as long as the loop does.
  auto body = [list, services, output]() {
    set_current_thread_name("finality-signer");
    while (!services->is_stopping()) {
      // An exception costs the rest of this round only: keys after the failing one wait for the
      // next round.
      try {
        run_finality_signer_round(*list, *services, output);
      } catch (const std::exception&) {
        output.err("finality signer: a look failed; trying again\n");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(SIGNER_ROUND_MS));
    }
  };
  if (auto started = start(body); !started.ok())
    output.err("finality signer: NOT RUNNING: couldn't start its thread: " + started.error().text() + "\n");
  // Returned even when the start failed; the keys are then in the list, but no loop visits them.
  return list;
}

}  // namespace qmar
