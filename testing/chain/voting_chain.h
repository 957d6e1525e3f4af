// Fixture chains whose tip has a voting committee of many stakes, for the vote tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/amount.h"
#include "consensus/vote.h"
#include "node/chain/connect_block.h"
#include "testing/chain/chain_fixture.h"

namespace qmar::test {

// Deposits `count` stakes (voting scalars 40.., finality scalars 120..) and mines, with the
// committee's votes, until the tip votes with every one of them; false when voting never
// starts.
inline bool make_voting_chain(ChainFixture& f, std::uint8_t count) {
  // All deposits go in before the first of them ages into a voting snapshot, after which
  // every block needs the committee's votes; each deposit spends whole coins, so the wallet
  // is filled to twice what the stakes take first.
  const Amount need = 2 * count * (f.params().min_stake + COIN);
  for (;;) {
    Amount have = 0;
    for (const auto& [op, coin] : f.spendable()) have += coin.output.amount;
    if (have >= need) break;
    f.mine();
  }
  for (std::uint8_t first = 0; first < count; first += 5) {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> keys;
    for (std::uint8_t i = first; i < count && i < first + 5; ++i)
      keys.emplace_back(std::uint8_t(40 + i), std::uint8_t(120 + i));
    f.deposit_stakes(keys, f.params().min_stake);
  }
  for (int guard = 0; guard < 200; ++guard) {
    auto snapshot = chain::snapshot_for_block(f.chain(), f.chain().tip_id());
    if (snapshot.ok() && (*snapshot)->voting_active && (*snapshot)->entries.size() >= count) return true;
    BlockContents contents;
    contents.votes = f.accepting_votes();
    f.mine(contents);
  }
  return false;
}

// A vote by fixture voting scalar `scalar` for `stake` on `block`, signed for `params`.
inline BlockVote signed_vote(const NetworkParams& params, std::uint8_t scalar, const OutPoint& stake,
                             const Hash256& block, std::uint8_t choice = 1) {
  BlockVote vote;
  vote.stake = stake;
  vote.block = block;
  vote.choice = choice;
  const Hash256 digest = vote_signing_digest(params.magic, vote.stake, vote.block, vote.choice, vote.extra);
  vote.signature = *ecdsa_sign(fixture_secret(scalar), digest);
  return vote;
}

}  // namespace qmar::test
