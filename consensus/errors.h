// The consensus errors: BlockError for a block and its header, TxError for one
// transaction, DelegationError for delegation and service-node records and state. Each
// variant has one fixed English text (text()); debug() gives the variant name and fields.
#pragma once

#include <cstdint>
#include <string>

#include "common/hash.h"

namespace qmar {

struct DelegationError {
  enum class Kind : std::uint8_t {
    Malformed,
    InCoinbase,
    NotYetActive,
    Expired,
    BadSequence,
    BadSignature,
    AlreadyRegistered,
    UnknownNode,
    BelowMinimum,
    NotAStake,
    SelfDelegation,
    OverCap,
    Overflow,
  };

  Kind kind = Kind::Malformed;

  DelegationError() = default;
  DelegationError(Kind k) : kind(k) {}  // NOLINT: implicit, so `Err{Kind::X}` converts

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const DelegationError&, const DelegationError&) = default;
};

struct TxError {
  enum class Kind : std::uint8_t {
    BadVersion,
    TooLarge,
    TooManyItems,
    NoOutputs,
    ZeroOutput,
    OutputOverflow,
    DuplicateInput,
    BadCondition,
    BadSignatureList,
    MissingInput,
    ImmatureCoinbase,
    WrongCondition,
    BadPubkey,
    BadSignature,
    InputOverflow,
    Overspend,
    NotFinal,
    UnexpectedCoinbase,
    StakeTooSmall,
    BadVoteKey,
    BadFfgKey,
    BadDepositSignature,
    StakesOfSeveralKeys,
    StillUnbonding,
    BadUnstake,
    UnexpectedUnbonding,
    UnstakeFeeTooHigh,
    BadExtensions,
    Record,
    BadDataOutput,
    SpendsData,
    BadWitness,
    TooSoon,
    UnstakeLeavesPolicy,
    BadHashLock,
    WrongSecret,
  };

  Kind kind = Kind::BadVersion;
  // The version for BadVersion, the input index for the variants that name an input.
  std::uint64_t value = 0;
  // The wrapped error of Record.
  DelegationError record;

  TxError() = default;
  TxError(Kind k, std::uint64_t v = 0) : kind(k), value(v) {}  // NOLINT: implicit on purpose
  TxError(DelegationError d) : kind(Kind::Record), record(d) {}  // NOLINT: wraps, as Record

  // The variants whose value is an input index.
  bool names_input() const;
  std::string text() const;
  std::string debug() const;
  friend bool operator==(const TxError&, const TxError&) = default;
};

struct BlockError {
  enum class Kind : std::uint8_t {
    BadVersion,
    WrongParent,
    BadBits,
    WrongBits,
    InsufficientWork,
    TimeTooOld,
    TimeTooNew,
    Empty,
    TooLarge,
    BadMerkleRoot,
    BadFilterRoot,
    BadAlgo,
    BadExtraField,
    BadSeed,
    BadMix,
    CapExceeded,
    PowEngine,
    BadAuxPow,
    BadMoneroProof,
    SeedNotAllowed,
    ProofNotAllowed,
    MergedNonce,
    BadStakeRoot,
    TooManyStakeChanges,
    BadExtensions,
    BadFinalityData,
    MissingCoinbase,
    BadCoinbaseHeight,
    MissingFundOutputs,
    BadDevFundOutput,
    BadLpOutput,
    BadFinderOutputs,
    BadCoinbaseOutputKind,
    BadStakingOutputs,
    VotesNotAllowed,
    NotEnoughVotes,
    TooManyVotes,
    VoteForWrongBlock,
    VoteNotAdmissible,
    VotesOutOfOrder,
    BadVoteSignature,
    CancellingBlockHasTransactions,
    RewardOverflow,
    SupplyCapExceeded,
    Tx,
  };

  Kind kind = Kind::BadVersion;
  // BadVersion: the version; BadAlgo, CapExceeded, ProofNotAllowed: the algorithm byte;
  // Tx: the transaction's index in the block.
  std::uint64_t value = 0;
  std::uint32_t got = 0;       // WrongBits
  std::uint32_t expected = 0;  // WrongBits
  // PowEngine: the engine's text; BadAuxPow, BadMoneroProof, BadFinalityData: the reason.
  std::string reason;
  Hash256 txid;     // Tx
  TxError source;   // Tx

  BlockError() = default;
  BlockError(Kind k) : kind(k) {}  // NOLINT: implicit, so `Err{Kind::X}` converts

  static BlockError bad_version(std::uint32_t version);
  static BlockError wrong_bits(std::uint32_t got, std::uint32_t expected);
  static BlockError bad_algo(std::uint8_t algo);
  static BlockError cap_exceeded(std::uint8_t algo);
  static BlockError pow_engine(std::string text);
  static BlockError bad_aux_pow(std::string reason);
  static BlockError bad_monero_proof(std::string reason);
  static BlockError proof_not_allowed(std::uint8_t algo);
  static BlockError bad_finality_data(std::string reason);
  static BlockError tx(std::uint64_t index, const Hash256& txid, TxError source);

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const BlockError&, const BlockError&) = default;
};

}  // namespace qmar
