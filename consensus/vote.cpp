#include "consensus/vote.h"

#include <algorithm>
#include <memory>

#include "common/amount.h"
#include "common/arith.h"
#include "common/secp256k1.h"
#include "common/tags.h"

namespace qmar {

void encode_block_vote(const BlockVote& vote, Encoder& e) {
  write_outpoint(vote.stake, e);
  e.write_hash(vote.block);
  e.write_u8(vote.choice);
  e.write_u32(vote.extra);
  e.write_array(vote.signature);
}

DecodeResult<BlockVote> decode_block_vote(Decoder& d) {
  BlockVote v;
  v.stake = QMAR_TRY(read_outpoint(d));
  v.block = QMAR_TRY(d.read_hash());
  v.choice = QMAR_TRY(d.read_u8());
  if (v.choice > 1) return Err{DecodeError::invalid_value("vote must be 0 or 1")};
  v.extra = QMAR_TRY(d.read_u32());
  v.signature = QMAR_TRY(d.read_array64());
  return v;
}

Hash256 vote_signing_digest(const ByteArray<4>& magic, const OutPoint& stake, const Hash256& block,
                            std::uint8_t choice, std::uint32_t extra) {
  Encoder e(77);
  e.write_array(magic);
  write_outpoint(stake, e);
  e.write_hash(block);
  e.write_u8(choice);
  e.write_u32(extra);
  return tagged_hash(tags::VOTE_V2(), e.bytes());
}

bool verify_block_vote(const BlockVote& vote, const PublicKey33& signing_key, const ByteArray<4>& magic) {
  Hash256 digest = vote_signing_digest(magic, vote.stake, vote.block, vote.choice, vote.extra);
  return ecdsa_verify(signing_key, digest, vote.signature);
}

namespace {

// Prefix sums of the current weights over positions 1..m.
class FenwickTree {
 public:
  // Built in one pass over the entries, which in a snapshot are hundreds of bytes apart:
  // node i holds the sum of positions i - lowbit(i) + 1 .. i, the difference of two prefix
  // sums. The pass keeps the running sum in registers and stores each prefix sum in node i;
  // a pass over the nodes alone, from the last down, then subtracts the prefix sum at
  // i - lowbit(i) from each, a node below i that it hasn't reached yet. Adding each node into
  // its parent as the first pass goes instead made every step wait for the store before it,
  // and took twice the time of a plain pass over the entries.
  explicit FenwickTree(const std::vector<StakeEntry>& entries)
      : m_size(entries.size() + 1), m_tree(new u128[entries.size() + 1]) {
    const std::size_t m = entries.size();
    u128* const tree = m_tree.get();
    // The running sum in a local of its own, so that it stays in registers.
    u128 prefix = 0;
    tree[0] = 0;
    for (std::size_t i = 1; i <= m; ++i) {
      prefix += entries[i - 1].amount;
      tree[i] = prefix;
    }
    m_total = prefix;
    for (std::size_t i = m; i > 0; --i) tree[i] -= tree[i - (i & (~i + 1))];
    m_top = 1;
    while (m_top * 2 <= m) m_top *= 2;
    if (m == 0) m_top = 0;
  }

  // The sum of every entry's amount as built.
  u128 total() const { return m_total; }

  // The 0-based position of the first entry whose running sum exceeds t (t below the
  // total): the largest prefix not above t, descended from the highest power of two.
  std::size_t find(u128 t) const {
    std::size_t pos = 0;
    for (std::size_t step = m_top; step > 0; step >>= 1) {
      if (pos + step < m_size && m_tree[pos + step] <= t) {
        pos += step;
        t -= m_tree[pos];
      }
    }
    return pos;
  }

  void subtract(std::size_t index, std::uint64_t amount) {
    for (std::size_t i = index + 1; i < m_size; i += i & (~i + 1)) m_tree[i] -= amount;
  }

 private:
  std::size_t m_size;                // nodes, the unused node 0 included
  std::unique_ptr<u128[]> m_tree;  // every node written as it is built, so not zeroed first
  u128 m_total = 0;
  std::size_t m_top = 0;
};

u128 draw_point(const Hash256& seed, std::uint32_t k) {
  ByteArray<36> msg;
  std::copy(seed.bytes.begin(), seed.bytes.end(), msg.begin());
  for (int i = 0; i < 4; ++i) msg[32 + i] = std::uint8_t(k >> (8 * i));
  Hash256 d = tagged_hash(tags::VOTE_DRAW_V1(), msg);
  u128 x = 0;
  for (int i = 0; i < 16; ++i) x = (x << 8) | d.bytes[i];
  return x;
}

}  // namespace

std::vector<StakeEntry> draw_vote_committee(const StakeSnapshot& snapshot, const Hash256& seed, std::uint64_t n) {
  const std::vector<StakeEntry>& entries = snapshot.entries;
  FenwickTree tree(entries);
  u128 remaining = tree.total();
  const std::uint64_t seats = std::min<std::uint64_t>(entries.size(), n);
  std::vector<StakeEntry> committee;
  committee.reserve(std::size_t(seats));
  for (std::uint64_t k = 0; k < seats && remaining > 0; ++k) {
    u128 t = draw_point(seed, std::uint32_t(k)) % remaining;
    std::size_t at = tree.find(t);
    const StakeEntry& drawn = entries[at];
    committee.push_back(drawn);
    remaining -= drawn.amount;
    tree.subtract(at, drawn.amount);
  }
  return committee;
}

std::uint64_t vote_committee_size(std::uint64_t parent_time, std::uint64_t block_time,
                                  std::uint64_t stake_count, const NetworkParams& params) {
  const std::uint64_t elapsed = block_time > parent_time ? block_time - parent_time : 0;
  const std::uint64_t step = params.committee_growth_step == 0 ? 1 : params.committee_growth_step;
  const std::uint64_t extra = std::min(params.committee_growth_cap, elapsed) / step;
  const std::uint64_t size = saturating_add(COUNTED_SEATS, extra);
  return std::min(size, stake_count);
}

Result<ParentVerdict, BlockError> check_parent_votes(std::span<const BlockVote> votes, const Hash256& parent_id,
                                                     const Hash256& seed, std::uint64_t parent_time,
                                                     std::uint64_t block_time, const StakeSnapshot& snapshot,
                                                     const NetworkParams& params) {
  return check_parent_votes(votes, parent_id, seed, parent_time, block_time, snapshot, params,
                            [&](std::size_t i, const PublicKey33& key) { return verify_block_vote(votes[i], key, params.magic); });
}

Result<ParentVerdict, BlockError> check_parent_votes(std::span<const BlockVote> votes, const Hash256& parent_id,
                                                     const Hash256& seed, std::uint64_t parent_time,
                                                     std::uint64_t block_time, const StakeSnapshot& snapshot,
                                                     const NetworkParams& params,
                                                     const VoteSignatureCheck& signatures) {
  using K = BlockError::Kind;
  if (!snapshot.voting_active) {
    if (!votes.empty()) return Err{BlockError(K::VotesNotAllowed)};
    return ParentVerdict::none;
  }
  if (votes.size() > MAX_BLOCK_VOTES) return Err{BlockError(K::TooManyVotes)};
  const std::uint64_t elapsed = block_time > parent_time ? block_time - parent_time : 0;
  std::uint64_t size;
  if (votes.size() <= 2) {
    if (elapsed < params.committee_growth_cap) return Err{BlockError(K::NotEnoughVotes)};
    if (votes.empty()) return ParentVerdict::none;
    size = vote_committee_size(0, params.committee_growth_cap, snapshot.entries.size(), params);
  } else {
    size = vote_committee_size(parent_time, block_time, snapshot.entries.size(), params);
  }
  const std::vector<StakeEntry> committee =
      draw_vote_committee(snapshot, seed, std::min<std::uint64_t>(snapshot.entries.size(), size));

  std::size_t rejections = 0;
  std::size_t previous_seat = 0;
  for (std::size_t i = 0; i < votes.size(); ++i) {
    const BlockVote& v = votes[i];
    if (v.block != parent_id) return Err{BlockError(K::VoteForWrongBlock)};
    auto it = std::find_if(committee.begin(), committee.end(),
                           [&](const StakeEntry& e) { return e.outpoint == v.stake; });
    if (it == committee.end()) return Err{BlockError(K::VoteNotAdmissible)};
    const std::size_t seat = std::size_t(it - committee.begin());
    if (i > 0 && seat <= previous_seat) return Err{BlockError(K::VotesOutOfOrder)};
    if (!signatures(i, it->signing_key)) return Err{BlockError(K::BadVoteSignature)};
    if (seat < COUNTED_SEATS && v.choice == 0) ++rejections;
    previous_seat = seat;
  }
  return rejections >= 3 ? ParentVerdict::cancelled : ParentVerdict::accepted;
}

void count_committee_votes(VoteCounterMap& counters, const StakeSnapshot& snapshot, const Hash256& seed,
                           std::span<const BlockVote> votes) {
  const bool thin = votes.size() < 3;
  for (const StakeEntry& e : draw_vote_committee(snapshot, seed, COUNTED_SEATS)) {
    VoteCounters& c = counters[e.outpoint];
    c.seats = saturating_inc(c.seats);
    if (thin) c.thin_seats = saturating_inc(c.thin_seats);
  }
  for (const BlockVote& v : votes) {
    VoteCounters& c = counters[v.stake];
    c.votes = saturating_inc(c.votes);
  }
}

std::set<OutPoint> select_inactive_voters(const VoteCounterMap& counters, const StakeSnapshot& next,
                                          const NetworkParams& params) {
  std::set<OutPoint> result;
  if (!next.voting_active) return result;
  struct Candidate {
    OutPoint outpoint;
    Amount amount;
    std::uint32_t seats;
    std::uint32_t thin_seats;
  };
  std::vector<Candidate> candidates;
  for (const auto& [outpoint, c] : counters) {
    if (c.votes != 0) continue;
    if (c.seats < params.idle_voter_seats && c.thin_seats < params.idle_voter_thin_seats) continue;
    const StakeEntry* entry = find_stake_by_outpoint(next, outpoint);
    if (entry == nullptr) continue;
    candidates.push_back({outpoint, entry->amount, c.seats, c.thin_seats});
  }
  const u128 total = total_stake_amount(next.entries);
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.thin_seats != b.thin_seats) return a.thin_seats > b.thin_seats;
    if (a.seats != b.seats) return a.seats > b.seats;
    return a.outpoint < b.outpoint;
  });
  u128 removed = 0;
  std::uint64_t picked = 0;
  for (const Candidate& c : candidates) {
    if (next.entries.size() - picked <= params.min_voting_stakes) break;
    if (3 * (removed + c.amount) > total) continue;
    result.insert(c.outpoint);
    removed += c.amount;
    ++picked;
  }
  return result;
}

}  // namespace qmar
