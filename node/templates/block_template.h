// The block template: the next block on the tip for one proof-of-work algorithm, complete
// but for its proof of work (nonce 0, no proof; for KawPow the mix left zero for the miner).
// It settles what the chain would refuse in a block: the RandomX seed, the required bits,
// the share cap, the parent's committee votes while the parent is recent, the byte and
// signature budgets, and the exact coinbase.
//
// An engine: the caller holds the chain lock and the mempool lock (chain first) and hands
// in the time, the pooled votes for the tip and the finality content it chose; nothing in
// the chain or the pool changes.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/amount.h"
#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/checked_block.h"
#include "consensus/filter.h"
#include "consensus/finality_records.h"
#include "consensus/params.h"
#include "consensus/stake.h"
#include "consensus/vote.h"
#include "node/chain/chain.h"
#include "node/chain/connect_block.h"
#include "node/mempool/mempool.h"

namespace qmar::templates {

// What a template carries of the finality data: attestations always, evidence unless the
// template cancels its parent, and then those items that fit the block's signature checks
// after the attestations, in their order.
struct FinalityContent {
  std::vector<Attestation> attestations;
  std::vector<Evidence> evidence;
};

// The block bytes left for transactions before the finality data takes its share.
inline constexpr std::uint64_t TEMPLATE_BYTE_BUDGET = 996'000;
// A recent parent needs this many committee votes before a child may be built.
inline constexpr std::size_t TEMPLATE_MIN_VOTES = 3;
inline constexpr std::size_t TEMPLATE_MAX_VOTES = 5;
// Reject votes among the first seats that cancel the parent.
inline constexpr std::size_t CANCEL_SEATS = 5;
inline constexpr std::size_t CANCEL_REJECTS = 3;

class MinerError {
 public:
  enum class Kind : std::uint8_t {
    HeightTagOverflow,
    RewardOverflow,
    WaitingForVotes,
    ChainState,
    AlgorithmCapped,
    UnsupportedAlgorithm,
  };

  static MinerError height_tag_overflow() { return MinerError(Kind::HeightTagOverflow); }
  static MinerError reward_overflow() { return MinerError(Kind::RewardOverflow); }
  static MinerError waiting_for_votes(std::uint64_t have, std::uint64_t need);
  // Keeps the chain error's text, not the error.
  static MinerError chain_state(std::string text);
  static MinerError algorithm_capped(std::uint8_t algo);
  static MinerError unsupported_algorithm(std::uint8_t algo);

  Kind kind() const { return m_kind; }
  std::uint64_t have() const { return m_have; }
  std::uint64_t need() const { return m_need; }
  std::uint8_t algorithm() const { return m_algo; }
  std::string text() const;

  friend bool operator==(const MinerError&, const MinerError&) = default;

 private:
  explicit MinerError(Kind k) : m_kind(k) {}

  Kind m_kind;
  std::uint64_t m_have = 0;
  std::uint64_t m_need = 0;
  std::uint8_t m_algo = 0;
  std::string m_text;
};

// What the template paths report: the share cap singled out, so that a miner can switch
// algorithms, everything else as the builder's text.
class TemplateError {
 public:
  static TemplateError from(const MinerError& e);
  bool is_algorithm_capped() const { return m_capped; }
  std::uint8_t algorithm() const { return m_algo; }
  const std::string& text() const { return m_text; }

 private:
  bool m_capped = false;
  std::uint8_t m_algo = 0;
  std::string m_text;
};

// What the vote collection reads of the tip.
struct VoteContext {
  std::uint64_t tip_time = 0;
  chain::SharedSnapshot snapshot;
  const NetworkParams* params = nullptr;
  Hash256 work_hash;
  std::set<BlsKey48> burned;
  std::span<const BlockVote> pooled;
  Hash256 tip;
};

struct VoteCollection {
  std::vector<BlockVote> votes;  // at most five, in seat order
  std::size_t rejects = 0;       // among the first five seats
};

// The votes a block at `time` carries: seat by seat of the committee drawn for that time,
// the first pooled vote for the tip by the seat's stake, burned seats skipped.
VoteCollection collect_block_votes(const VoteContext& context, std::uint64_t time);

struct TemplateTransactions {
  std::vector<Transaction> transactions;
  std::vector<Amount> fees;  // each one's pool fee, in the same order
  std::vector<TxIdentity> identities;  // each one's ids and size, as the pool keeps them
  Amount fee_sum = 0;
};

// The pool's entries in fee-rate order that fit the byte budget and the signature budget
// (one check per new stake); an entry that does not fit is skipped and the walk goes on.
// The chosen entries are decoded through `parallel` when it is given, in runs long enough
// that handing them out costs little beside the decoding.
TemplateTransactions select_template_transactions(const mempool::Mempool& pool, std::uint64_t byte_budget,
                                                  std::uint64_t signature_budget, const ParallelFor& parallel = {});

// The elements of several lists of filter hashes as one list ordered by hash
// (HashedFilterElement::before; equal hashes in any order).
std::vector<HashedFilterElement> sort_filter_hashes(const std::vector<std::vector<HashedFilterElement>>& runs);

// The merkle root of `items` (merkle_root's), its subtrees of aligned runs of items worked
// out through `parallel`.
Hash256 spread_merkle_root(std::span<const Hash256> items, const ParallelFor& parallel);

// The template on the chain's tip. The chain's signature workers are woken as it begins; once
// the pool is walked, they decode the chosen transactions, hash the filter's elements and the
// merkle subtrees of the chosen transactions as they go, and sort the filter's hashes once all
// are in: what is left for the end is what the coinbase and the block's commitments change.
Result<Block, MinerError> build_block_template(chain::Chain& chain, const mempool::Mempool& pool,
                                               const Hash256& payout_lock, std::uint64_t now,
                                               std::span<const BlockVote> votes, std::uint8_t algo,
                                               const FinalityContent& finality);

}  // namespace qmar::templates
