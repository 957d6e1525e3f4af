// What the helper-node signer asks of the node, and where it hands its votes. The signer's
// passes see the node only through this interface, so they run the same against the node
// (node_helper_services.h) and against a test's fake.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/stake.h"
#include "consensus/vote.h"

namespace qmar {

// One vote this signer produced: the stake and the block it voted on. Ordered by stake
// txid, then index, then block.
struct SignedVoteRef {
  OutPoint stake;
  Hash256 block;
  friend bool operator==(const SignedVoteRef&, const SignedVoteRef&) = default;
  friend auto operator<=>(const SignedVoteRef&, const SignedVoteRef&) = default;
};

struct HelperPeers {
  bool any = false;           // some peer is connected
  bool outbound_full = false; // some connected peer was dialled by us and is not a client
};

// The tip, and what the blocks down to the last examined tip carried.
struct CarriedVotes {
  Hash256 tip;
  bool moved = false;  // the tip differs from the last examined one
  std::set<SignedVoteRef> carried;
};

struct HelperTip {
  Hash256 id;
  std::uint64_t header_time = 0;
};

// The tip and the committee stakes that may still vote on it.
struct HelperView {
  Hash256 tip;
  std::vector<StakeEntry> stakes;
};

inline constexpr std::size_t CARRIED_WALK_BLOCKS = 16;

class HelperNodeServices {
 public:
  virtual ~HelperNodeServices() = default;

  virtual bool is_stopping() = 0;
  // Unix seconds; 0 when the clock reads before 1970.
  virtual std::uint64_t unix_now() = 0;
  virtual bool is_regtest() = 0;
  virtual HelperPeers peers() = 0;
  // Under one hold of the chain lock: the tip and, when it isn't `last_tip`, the votes of the
  // blocks from the tip back to `last_tip`, at most 16 blocks, stopping at the first block
  // that can't be read.
  virtual CarriedVotes carried_votes_since(const Hash256& last_tip) = 0;
  // The tip with its header time; nothing when the chain can't say.
  virtual std::optional<HelperTip> tip() = 0;
  // The committee of the tip, less the stakes whose vote on it is pooled already; a chain
  // error's text.
  virtual Result<HelperView, std::string> view() = 0;
  // Hands one signed vote to the node's vote intake, which pools and relays it; true when it
  // was new there.
  virtual bool accept_vote(const BlockVote& vote) = 0;
};

}  // namespace qmar
