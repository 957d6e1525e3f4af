// What the finality signer asks of the node, and where it hands its votes. The signer's
// rounds see the node only through this interface, so they run the same against the node
// (node_signer_services.h) and against a test's fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bls.h"
#include "common/hash.h"
#include "common/result.h"
#include "consensus/finality_records.h"

namespace qmar {

struct SignerTip {
  std::uint64_t height = 0;
  std::uint64_t block_time = 0;
  std::uint64_t justified_epoch = 0;
};

// The vote due from one key in the tip's epoch.
struct SignerDuty {
  FinalityVote vote;
  std::uint32_t position = 0;
  std::uint64_t committee_size = 0;
  std::uint32_t slot_index = 0;
};

class SignerServices {
 public:
  virtual ~SignerServices() = default;

  virtual bool is_stopping() = 0;
  virtual std::uint64_t unix_now() = 0;
  virtual bool is_regtest() = 0;
  virtual std::uint64_t finality_epoch_blocks() = 0;

  // Whether an outbound connection to a full node is up.
  virtual bool has_outbound_full_node() = 0;
  // The tip under one short hold of the chain lock; a chain error's text.
  virtual Result<SignerTip, std::string> tip() = 0;
  // The key's duty at the tip, nothing when none is due; a chain error's text.
  virtual Result<std::optional<SignerDuty>, std::string> duty(const BlsPublicKey& key) = 0;

  // The confirmation gate's counts.
  virtual std::uint64_t count_group_confirmations() = 0;
  virtual std::uint64_t count_seed_confirmations() = 0;
  virtual bool peer_shows_conflicting_branch() = 0;

  // The votes of `key` the node has seen from anywhere.
  virtual std::vector<FinalityVote> votes_seen_for_key(const BlsPublicKey& key) = 0;
  // Hands one signed vote (a single-signer attestation) to the node's vote intake, which
  // pools and relays it; true when it was new there.
  virtual bool accept_finality_vote(const Attestation& vote, const BlsPublicKey& key) = 0;
};

}  // namespace qmar
