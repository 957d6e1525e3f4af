// Block votes and their committees. Once voting is on, a block carries up to five votes
// on its parent from a committee drawn for the parent out of the voter period's snapshot,
// each stake's chance proportional to its amount. Three or more rejections among the
// first five seats cancel the parent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "common/codec.h"
#include "common/result.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "consensus/stake.h"

namespace qmar {

inline constexpr std::size_t BLOCK_VOTE_SIZE = 137;
inline constexpr std::uint64_t MAX_BLOCK_VOTES = 5;
// Seats 0 to 4: those whose rejections count and whose attendance is counted.
inline constexpr std::size_t COUNTED_SEATS = 5;

struct BlockVote {
  OutPoint stake;
  Hash256 block;
  std::uint8_t choice = 1;  // 1 accepts, 0 rejects
  std::uint32_t extra = 0;  // signed and carried, read by no rule
  Signature64 signature{};

  friend bool operator==(const BlockVote&, const BlockVote&) = default;
};

void encode_block_vote(const BlockVote& vote, Encoder& e);
// A choice above 1 fails with "vote must be 0 or 1".
DecodeResult<BlockVote> decode_block_vote(Decoder& d);

// tagged_hash("QMAR/vote/v2", magic || stake txid || index || block || choice || extra).
Hash256 vote_signing_digest(const ByteArray<4>& magic, const OutPoint& stake, const Hash256& block,
                            std::uint8_t choice, std::uint32_t extra);

// True when the key and the signature parse and the (lower-s) signature verifies.
bool verify_block_vote(const BlockVote& vote, const PublicKey33& signing_key, const ByteArray<4>& magic);

// Draws up to `n` distinct entries of the snapshot, each draw weighted by amount and
// seeded by `seed` and the draw number, in seat order.
std::vector<StakeEntry> draw_vote_committee(const StakeSnapshot& snapshot, const Hash256& seed, std::uint64_t n);

// 5 seats plus one per `committee_growth_step` seconds the block comes after its parent,
// counting at most `committee_growth_cap` seconds, and at most the stake count.
std::uint64_t vote_committee_size(std::uint64_t parent_time, std::uint64_t block_time,
                                  std::uint64_t stake_count, const NetworkParams& params);

enum class ParentVerdict : std::uint8_t { none, accepted, cancelled };

// Checks the votes a block carries on its parent; the first failing vote decides.
Result<ParentVerdict, BlockError> check_parent_votes(std::span<const BlockVote> votes, const Hash256& parent_id,
                                                     const Hash256& seed, std::uint64_t parent_time,
                                                     std::uint64_t block_time, const StakeSnapshot& snapshot,
                                                     const NetworkParams& params);

// The signature verdict of vote `index` under `key`: exactly verify_block_vote's. The chain
// hands in verdicts its workers worked out ahead.
using VoteSignatureCheck = std::function<bool(std::size_t index, const PublicKey33& key)>;

// check_parent_votes with each vote's signature verdict taken from `signatures`.
Result<ParentVerdict, BlockError> check_parent_votes(std::span<const BlockVote> votes, const Hash256& parent_id,
                                                     const Hash256& seed, std::uint64_t parent_time,
                                                     std::uint64_t block_time, const StakeSnapshot& snapshot,
                                                     const NetworkParams& params,
                                                     const VoteSignatureCheck& signatures);

// Per stake over one voter period.
struct VoteCounters {
  std::uint32_t seats = 0;       // blocks in which it held one of the first five seats
  std::uint32_t thin_seats = 0;  // of those, blocks whose carrying block held under three votes
  std::uint32_t votes = 0;       // its votes carried in blocks

  friend bool operator==(const VoteCounters&, const VoteCounters&) = default;
};

using VoteCounterMap = std::map<OutPoint, VoteCounters>;

// Adds one voted block: its first five seats, drawn with its seed, and the votes carried.
void count_committee_votes(VoteCounterMap& counters, const StakeSnapshot& snapshot, const Hash256& seed,
                           std::span<const BlockVote> votes);

// The idle stakes to leave out of the next snapshot: stakes that held seats but never
// voted, worst first, removing at most a third of the amount and keeping at least
// `min_voting_stakes` entries.
std::set<OutPoint> select_inactive_voters(const VoteCounterMap& counters, const StakeSnapshot& next,
                                          const NetworkParams& params);

}  // namespace qmar
