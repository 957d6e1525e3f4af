// The verdict of every block and transaction error, one row each, in the order of the
// enumerations: a new variant without a row fails the size checks, and a row moved to
// another verdict fails its own line.
#include "consensus/relay_verdict.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace qmar {
namespace {

using V = RelayVerdict;
using BK = BlockError::Kind;
using TK = TxError::Kind;

struct BlockRow {
  BK kind;
  V verdict;
};

// A failed proof of work bans for 24 hours; a block judged against our clock (too new) or
// left unjudged by our own engine bans nobody; every other rule bans for 10 minutes.
constexpr BlockRow block_rows[] = {
    {BK::BadVersion, V::BrokeRule},
    {BK::WrongParent, V::BrokeRule},
    {BK::BadBits, V::BrokeRule},
    {BK::WrongBits, V::BrokeRule},
    {BK::InsufficientWork, V::BadWork},
    {BK::TimeTooOld, V::BrokeRule},
    {BK::TimeTooNew, V::Refused},
    {BK::Empty, V::BrokeRule},
    {BK::TooLarge, V::BrokeRule},
    {BK::BadMerkleRoot, V::BrokeRule},
    {BK::BadFilterRoot, V::BrokeRule},
    {BK::BadAlgo, V::BrokeRule},
    {BK::BadExtraField, V::BrokeRule},
    {BK::BadSeed, V::BrokeRule},
    {BK::BadMix, V::BadWork},
    {BK::CapExceeded, V::BrokeRule},
    {BK::PowEngine, V::OwnFailure},
    {BK::BadAuxPow, V::BadWork},
    {BK::BadMoneroProof, V::BadWork},
    {BK::SeedNotAllowed, V::BrokeRule},
    {BK::ProofNotAllowed, V::BadWork},
    {BK::MergedNonce, V::BadWork},
    {BK::BadStakeRoot, V::BrokeRule},
    {BK::TooManyStakeChanges, V::BrokeRule},
    {BK::BadExtensions, V::BrokeRule},
    {BK::BadFinalityData, V::BrokeRule},
    {BK::MissingCoinbase, V::BrokeRule},
    {BK::BadCoinbaseHeight, V::BrokeRule},
    {BK::MissingFundOutputs, V::BrokeRule},
    {BK::BadDevFundOutput, V::BrokeRule},
    {BK::BadLpOutput, V::BrokeRule},
    {BK::BadFinderOutputs, V::BrokeRule},
    {BK::BadCoinbaseOutputKind, V::BrokeRule},
    {BK::BadStakingOutputs, V::BrokeRule},
    {BK::VotesNotAllowed, V::BrokeRule},
    {BK::NotEnoughVotes, V::BrokeRule},
    {BK::TooManyVotes, V::BrokeRule},
    {BK::VoteForWrongBlock, V::BrokeRule},
    {BK::VoteNotAdmissible, V::BrokeRule},
    {BK::VotesOutOfOrder, V::BrokeRule},
    {BK::BadVoteSignature, V::BrokeRule},
    {BK::CancellingBlockHasTransactions, V::BrokeRule},
    {BK::RewardOverflow, V::BrokeRule},
    {BK::SupplyCapExceeded, V::BrokeRule},
    {BK::Tx, V::BrokeRule},
};

struct TxRow {
  TK kind;
  V verdict;
};

// Only a broken key or signature is held against the peer (as a strike); the rest may be
// right at another tip.
constexpr TxRow tx_rows[] = {
    {TK::BadVersion, V::Refused},
    {TK::TooLarge, V::Refused},
    {TK::TooManyItems, V::Refused},
    {TK::NoOutputs, V::Refused},
    {TK::ZeroOutput, V::Refused},
    {TK::OutputOverflow, V::Refused},
    {TK::DuplicateInput, V::Refused},
    {TK::BadCondition, V::Refused},
    {TK::BadSignatureList, V::Refused},
    {TK::MissingInput, V::Refused},
    {TK::ImmatureCoinbase, V::Refused},
    {TK::WrongCondition, V::Refused},
    {TK::BadPubkey, V::BrokenSignature},
    {TK::BadSignature, V::BrokenSignature},
    {TK::InputOverflow, V::Refused},
    {TK::Overspend, V::Refused},
    {TK::NotFinal, V::Refused},
    {TK::UnexpectedCoinbase, V::Refused},
    {TK::StakeTooSmall, V::Refused},
    {TK::BadVoteKey, V::Refused},
    {TK::BadFfgKey, V::Refused},
    {TK::BadDepositSignature, V::BrokenSignature},
    {TK::StakesOfSeveralKeys, V::Refused},
    {TK::StillUnbonding, V::Refused},
    {TK::BadUnstake, V::Refused},
    {TK::UnexpectedUnbonding, V::Refused},
    {TK::UnstakeFeeTooHigh, V::Refused},
    {TK::BadExtensions, V::Refused},
    {TK::Record, V::Refused},
    {TK::BadDataOutput, V::Refused},
    {TK::SpendsData, V::Refused},
    {TK::BadWitness, V::Refused},
    {TK::TooSoon, V::Refused},
    {TK::UnstakeLeavesPolicy, V::Refused},
    {TK::BadHashLock, V::Refused},
    {TK::WrongSecret, V::Refused},
};

TEST(RelayVerdict, EveryBlockErrorHasItsVerdict) {
  static_assert(std::size(block_rows) == static_cast<std::size_t>(BK::Tx) + 1);
  for (std::size_t i = 0; i < std::size(block_rows); ++i) {
    const BlockRow& row = block_rows[i];
    SCOPED_TRACE(BlockError(row.kind).debug());
    ASSERT_EQ(static_cast<std::size_t>(row.kind), i) << "rows follow the enumeration";
    EXPECT_EQ(relay_verdict(BlockError(row.kind)), row.verdict);
  }
}

TEST(RelayVerdict, EveryTransactionErrorHasItsVerdict) {
  static_assert(std::size(tx_rows) == static_cast<std::size_t>(TK::WrongSecret) + 1);
  for (std::size_t i = 0; i < std::size(tx_rows); ++i) {
    const TxRow& row = tx_rows[i];
    SCOPED_TRACE(TxError(row.kind).debug());
    ASSERT_EQ(static_cast<std::size_t>(row.kind), i) << "rows follow the enumeration";
    EXPECT_EQ(relay_verdict(TxError(row.kind)), row.verdict);
  }
}

TEST(RelayVerdict, ABrokenSignatureInsideABlockIsTheBlocksRuleBroken) {
  // In a relayed transaction it is a strike; inside a block the whole block is invalid.
  const BlockError e = BlockError::tx(3, Hash256{}, TxError(TK::BadSignature, 0));
  EXPECT_EQ(relay_verdict(e), V::BrokeRule);
  EXPECT_EQ(relay_verdict(e.source), V::BrokenSignature);
}

TEST(RelayVerdict, BanLengths) {
  struct Row {
    V verdict;
    std::uint64_t seconds;
  };
  const Row rows[] = {
      {V::BadWork, 86'400}, {V::BrokeRule, 600}, {V::BrokenSignature, 0},
      {V::Refused, 0},      {V::NotPeersFault, 0}, {V::OwnFailure, 0},
  };
  static_assert(std::size(rows) == static_cast<std::size_t>(V::OwnFailure) + 1);
  for (const Row& r : rows) EXPECT_EQ(ban_seconds(r.verdict), r.seconds) << static_cast<int>(r.verdict);
  EXPECT_EQ(TX_STRIKES_PER_BAN, 11u);
}

}  // namespace
}  // namespace qmar
