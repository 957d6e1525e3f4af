#include "consensus/relay_verdict.h"

namespace qmar {

RelayVerdict relay_verdict(const BlockError& e) {
  using K = BlockError::Kind;
  switch (e.kind) {
    // The proof of work itself failed.
    case K::InsufficientWork:
    case K::BadMix:
    case K::BadAuxPow:
    case K::BadMoneroProof:
    case K::ProofNotAllowed:
    case K::MergedNonce:
      return RelayVerdict::BadWork;
    // Judged against our clock, which may be behind the peer's: refused, remembered, no ban.
    case K::TimeTooNew:
      return RelayVerdict::Refused;
    // Our proof-of-work engine was not ready (a seed allowance used up, a context not built).
    case K::PowEngine:
      return RelayVerdict::OwnFailure;
    // Every other rule, a transaction inside the block included.
    case K::BadVersion:
    case K::WrongParent:
    case K::BadBits:
    case K::WrongBits:
    case K::TimeTooOld:
    case K::Empty:
    case K::TooLarge:
    case K::BadMerkleRoot:
    case K::BadFilterRoot:
    case K::BadAlgo:
    case K::BadExtraField:
    case K::BadSeed:
    case K::CapExceeded:
    case K::SeedNotAllowed:
    case K::BadStakeRoot:
    case K::TooManyStakeChanges:
    case K::BadExtensions:
    case K::BadFinalityData:
    case K::MissingCoinbase:
    case K::BadCoinbaseHeight:
    case K::MissingFundOutputs:
    case K::BadDevFundOutput:
    case K::BadLpOutput:
    case K::BadFinderOutputs:
    case K::BadCoinbaseOutputKind:
    case K::BadStakingOutputs:
    case K::VotesNotAllowed:
    case K::NotEnoughVotes:
    case K::TooManyVotes:
    case K::VoteForWrongBlock:
    case K::VoteNotAdmissible:
    case K::VotesOutOfOrder:
    case K::BadVoteSignature:
    case K::CancellingBlockHasTransactions:
    case K::RewardOverflow:
    case K::SupplyCapExceeded:
    case K::Tx:
      return RelayVerdict::BrokeRule;
  }
  return RelayVerdict::BrokeRule;
}

RelayVerdict relay_verdict(const TxError& e) {
  using K = TxError::Kind;
  switch (e.kind) {
    // A broken key or signature costs the sender a strike: a peer cannot have made it by
    // accident of timing, only by forging or mangling it.
    case K::BadPubkey:
    case K::BadSignature:
    case K::BadDepositSignature:
      return RelayVerdict::BrokenSignature;
    // Everything else may be right at another tip (a spent or missing input, a lock not
    // yet reached, a fee rule): refused at this tip, without blame.
    case K::BadVersion:
    case K::TooLarge:
    case K::TooManyItems:
    case K::NoOutputs:
    case K::ZeroOutput:
    case K::OutputOverflow:
    case K::DuplicateInput:
    case K::BadCondition:
    case K::BadSignatureList:
    case K::MissingInput:
    case K::ImmatureCoinbase:
    case K::WrongCondition:
    case K::InputOverflow:
    case K::Overspend:
    case K::NotFinal:
    case K::UnexpectedCoinbase:
    case K::StakeTooSmall:
    case K::BadVoteKey:
    case K::BadFfgKey:
    case K::StakesOfSeveralKeys:
    case K::StillUnbonding:
    case K::BadUnstake:
    case K::UnexpectedUnbonding:
    case K::UnstakeFeeTooHigh:
    case K::BadExtensions:
    case K::Record:
    case K::BadDataOutput:
    case K::SpendsData:
    case K::BadWitness:
    case K::TooSoon:
    case K::UnstakeLeavesPolicy:
    case K::BadHashLock:
    case K::WrongSecret:
      return RelayVerdict::Refused;
  }
  return RelayVerdict::Refused;
}

std::uint64_t ban_seconds(RelayVerdict v) {
  switch (v) {
    case RelayVerdict::BadWork:
      return BAD_WORK_BAN_SECONDS;
    case RelayVerdict::BrokeRule:
      return RULE_BAN_SECONDS;
    case RelayVerdict::BrokenSignature:
    case RelayVerdict::Refused:
    case RelayVerdict::NotPeersFault:
    case RelayVerdict::OwnFailure:
      return 0;
  }
  return 0;
}

}  // namespace qmar
