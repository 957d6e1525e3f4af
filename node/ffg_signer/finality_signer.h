// The "finality-signer" thread: every 0.5 s it looks at the tip and, for each configured
// key, passes the confirmation gate, runs the watch, and signs the vote due once the watch
// is over and the key's random delay in the epoch has passed. The record rules that decide
// what may be signed are wallet-core's; this is the loop around them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_safety.h"
#include "consensus/params.h"
#include "node/ffg_signer/signer_services.h"
#include "platform/io_error.h"
#include "wallet-core/ffg_signer.h"

namespace qmar {

inline constexpr int SIGNER_ROUND_MS = 500;
inline constexpr std::uint64_t RECENT_TIP_SECS = 1801;
inline constexpr std::uint64_t GATE_GROUPS = 4;  // more than 3 groups
inline constexpr std::uint64_t GATE_SEEDS = 2;   // more than 1 seed server

struct WaitReason {
  bool conflicting_branch = false;
  std::uint64_t groups = 0;
  std::uint64_t seeds = 0;
};
std::string signer_wait_text(const WaitReason& reason);

// One key on the signer thread: its record and watch, and the round's own bookkeeping.
struct SignerEntry {
  FinalitySigner signer;
  std::optional<std::string> pending_used_file;
  bool watching = false;
  std::optional<WatchState> last_state;
  std::optional<std::string> last_wait_text;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> delay;  // (epoch, blocks)
  std::optional<std::uint64_t> signed_epoch_logged;
};

struct SignerList {
  Mutex mutex;
  std::vector<SignerEntry> signers GUARDED_BY(mutex);
};

// Where the signer's lines go: state lines to `out`, errors and STOPPED lines to `err`.
struct SignerOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
SignerOutput standard_signer_output();

// Reads the seed, derives the key and loads its record; writes nothing. Mainnet is refused
// before anything is read.
Result<FinalitySigner, SignerError> open_finality_signer(const std::string& seed_path, const std::string& record_path,
                                                         const NetworkParams& params);

// One round over every signer.
void run_finality_signer_round(SignerList& list, SignerServices& services, const SignerOutput& output);

// Starts the thread over `list`; its failure is printed and the node runs on without it.
std::shared_ptr<SignerList> spawn_finality_signer(std::shared_ptr<SignerServices> services,
                                                  std::vector<SignerEntry> signers,
                                                  const std::function<Status<IoError>(std::function<void()>)>& start,
                                                  SignerOutput output);

}  // namespace qmar
