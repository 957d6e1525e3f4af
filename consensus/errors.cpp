/*
 * Turns consensus error values into strings and builds the block errors that carry details. Errors
 * nest: a BlockError of kind Tx holds a TxError, and a TxError of kind Record holds a
 * DelegationError, so text() and debug() call the same method one level down and join the results.
 * The kind decides which other fields mean something, and the factories set the kind and its
 * fields together. Two of the debug() methods look names up by the enum's number, so the enums in
 * the header and the tables here must change together.
 */
#include "consensus/errors.h"

#include <cstdio>

namespace qmar {

namespace {
// Formats a 32-bit value at a fixed width, so two values line up digit for digit: 255 gives
// 0x000000ff.
std::string hex32(std::uint32_t v) {
  // Two characters of prefix, eight hex digits and the closing NUL make exactly 11, so no 32-bit
  // value is cut short.
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}
// Adds the quotes and nothing else: characters inside the text, quotes included, stay as they are.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

// ---- DelegationError ----

std::string DelegationError::text() const {
  // The switch has no default, so a compiler that warns about unhandled enumerators can point at a
  // new kind that has no text yet.
  switch (kind) {
    case Kind::Malformed: return "a delegation or service-node record doesn't decode, or breaks a format rule";
    case Kind::InCoinbase: return "delegation and service-node records aren't allowed in a coinbase";
    case Kind::NotYetActive: return "delegation and service-node records aren't allowed before the delegation height";
    case Kind::Expired: return "a record's expiry is past, or more than an epoch ahead";
    case Kind::BadSequence: return "a record's sequence number isn't the next one";
    case Kind::BadSignature: return "a record's signature is invalid";
    case Kind::AlreadyRegistered: return "the service node is already registered";
    case Kind::UnknownNode: return "the service node isn't registered, or is retiring";
    case Kind::BelowMinimum: return "the node's self-stake is below the minimum";
    case Kind::NotAStake: return "a delegation names a coin that isn't an unspent stake";
    case Kind::SelfDelegation: return "a stake can't be delegated to its own voting key";
    case Kind::OverCap: return "the delegation would put the node over the concentration cap";
    case Kind::Overflow: return "delegation state overflowed";
  }
  // Reached only when kind holds a number outside the enum, for example after a cast. The caller
  // then still gets a string, the same one as for Overflow.
  return "delegation state overflowed";
}

std::string DelegationError::debug() const {
  // Spelled out as a switch, so the order of the enumerators doesn't matter here, unlike in the
  // tables further down.
  switch (kind) {
    case Kind::Malformed: return "Malformed";
    case Kind::InCoinbase: return "InCoinbase";
    case Kind::NotYetActive: return "NotYetActive";
    case Kind::Expired: return "Expired";
    case Kind::BadSequence: return "BadSequence";
    case Kind::BadSignature: return "BadSignature";
    case Kind::AlreadyRegistered: return "AlreadyRegistered";
    case Kind::UnknownNode: return "UnknownNode";
    case Kind::BelowMinimum: return "BelowMinimum";
    case Kind::NotAStake: return "NotAStake";
    case Kind::SelfDelegation: return "SelfDelegation";
    case Kind::OverCap: return "OverCap";
    case Kind::Overflow: return "Overflow";
  }
  return "Overflow";
}

// ---- TxError ----

bool TxError::names_input() const {
  // These are the kinds whose text() puts value after the word "input". debug() relies on this
  // list to decide whether to print the number, so a new kind of that sort must be added both here
  // and in text(). BadVersion also uses value, but as a version, so it stays out and debug() tests
  // for it separately.
  switch (kind) {
    case Kind::MissingInput:
    case Kind::ImmatureCoinbase:
    case Kind::WrongCondition:
    case Kind::BadPubkey:
    case Kind::BadSignature:
    case Kind::StillUnbonding:
    case Kind::SpendsData:
    case Kind::TooSoon:
    case Kind::UnstakeLeavesPolicy:
    case Kind::WrongSecret:
      return true;
    default:
      return false;
  }
}

std::string TxError::text() const {
  // Made up front for the kinds that use it; the others ignore it. The number is printed as
  // stored, so value 0 reads as "input 0".
  const std::string n = std::to_string(value);
  switch (kind) {
    case Kind::BadVersion: return "unsupported transaction version " + n;
    case Kind::TooLarge: return "transaction is larger than the size limit";
    case Kind::TooManyItems: return "too many inputs or outputs";
    case Kind::NoOutputs: return "transaction has no outputs";
    case Kind::ZeroOutput: return "output amount is zero";
    case Kind::OutputOverflow: return "output total overflows or exceeds the supply cap";
    case Kind::DuplicateInput: return "the same coin is spent twice in one transaction";
    case Kind::BadCondition: return "spend condition is malformed";
    case Kind::BadSignatureList: return "signature list is malformed";
    case Kind::MissingInput: return "input " + n + " spends a coin that does not exist or is already spent";
    case Kind::ImmatureCoinbase: return "input " + n + " spends a mining reward that is not yet mature";
    case Kind::WrongCondition: return "input " + n + " reveals a spend condition that does not match the coin";
    case Kind::BadPubkey: return "input " + n + " has an invalid public key";
    case Kind::BadSignature: return "input " + n + " has an invalid signature";
    case Kind::InputOverflow: return "input total overflows";
    case Kind::Overspend: return "outputs are worth more than inputs";
    case Kind::NotFinal: return "transaction is locked until a later block";
    case Kind::UnexpectedCoinbase: return "coinbase transaction outside the first position of a block";
    case Kind::StakeTooSmall: return "a stake must be at least the minimum stake amount";
    case Kind::BadVoteKey: return "a stake's voting key is not a valid public key";
    case Kind::BadFfgKey: return "a stake's finality key is not a valid BLS public key";
    case Kind::BadDepositSignature: return "a stake's deposit signature doesn't verify under its finality key";
    case Kind::StakesOfSeveralKeys: return "an unstaking transaction spends stakes of more than one finality key";
    case Kind::StillUnbonding: return "input " + n + " spends coins that are still unlocking from staking";
    case Kind::BadUnstake: return "staked coins can only be moved into unlocking outputs, and not mixed with other coins";
    case Kind::UnexpectedUnbonding: return "only a transaction that unstakes coins may create unlocking outputs";
    case Kind::UnstakeFeeTooHigh: return "an unstaking transaction's fee is above the allowed maximum";
    case Kind::BadExtensions: return "extensions are malformed: too many or too large, out of order, or on a version 2 transaction";
    // The inner text stands alone with no prefix, so a wrapped record error reads the same as the
    // DelegationError itself. The wrapping shows only in debug().
    case Kind::Record: return record.text();
    case Kind::BadDataOutput: return "a data output must have amount zero and no lock, and a transaction may have at most one";
    case Kind::SpendsData: return "input " + n + " spends a data output, which is never spendable";
    case Kind::BadWitness: return "a witness is malformed: a policy branch out of place, a reserved version carrying more than its body, or anything but a plain witness on a version 2 transaction";
    case Kind::TooSoon: return "input " + n + " spends through a policy branch whose waiting period isn't over";
    case Kind::UnstakeLeavesPolicy: return "input " + n + " unstakes through a branch with a wait, so every output must keep its lock";
    case Kind::BadHashLock: return "a hash-locked spend is malformed: its program or its data isn't in the one valid form";
    case Kind::WrongSecret: return "input " + n + " claims a hash-locked coin with the wrong secret";
  }
  return "transaction is invalid";
}

std::string TxError::debug() const {
  // Entry i is the name of the enumerator with number i, so the names must keep the enum's order.
  static const char* const names[] = {
      "BadVersion", "TooLarge", "TooManyItems", "NoOutputs", "ZeroOutput", "OutputOverflow",
      "DuplicateInput", "BadCondition", "BadSignatureList", "MissingInput", "ImmatureCoinbase",
      "WrongCondition", "BadPubkey", "BadSignature", "InputOverflow", "Overspend", "NotFinal",
      "UnexpectedCoinbase", "StakeTooSmall", "BadVoteKey", "BadFfgKey", "BadDepositSignature",
      "StakesOfSeveralKeys", "StillUnbonding", "BadUnstake", "UnexpectedUnbonding",
      "UnstakeFeeTooHigh", "BadExtensions", "Record", "BadDataOutput", "SpendsData", "BadWitness",
      "TooSoon", "UnstakeLeavesPolicy", "BadHashLock", "WrongSecret"};
  // Stops the build if the table and the enum differ in length: WrongSecret is number 35, so 36
  // names are needed. Only the count is compared, so two swapped names would pass. An enumerator
  // added after WrongSecret has to take its place in this line, or the check would still measure
  // the old end.
  static_assert(sizeof(names) / sizeof(names[0]) == std::size_t(Kind::WrongSecret) + 1);
  // The lookup has no fallback for a number outside the enum, so kind must be a real enumerator
  // here.
  std::string name = names[std::size_t(kind)];
  // MissingInput with value 2 gives MissingInput(2), while NotFinal ends as the bare name even if
  // its value is set.
  if (kind == Kind::BadVersion || names_input()) return name + "(" + std::to_string(value) + ")";
  // A wrapped error of kind Expired comes out as Record(Expired).
  if (kind == Kind::Record) return name + "(" + record.debug() + ")";
  return name;
}

// ---- BlockError ----

BlockError BlockError::bad_version(std::uint32_t version) {
  // Fields that a factory doesn't set keep their defaults. That matters for the defaulted
  // operator==, which compares every field and not just those the kind uses.
  BlockError e(Kind::BadVersion);
  e.value = version;
  return e;
}
// Building WrongBits from the kind alone would report both values as zero. The two arguments have
// the same type, so a call with them swapped compiles and reports them the wrong way round.
BlockError BlockError::wrong_bits(std::uint32_t got, std::uint32_t expected) {
  BlockError e(Kind::WrongBits);
  e.got = got;
  e.expected = expected;
  return e;
}
BlockError BlockError::bad_algo(std::uint8_t algo) {
  BlockError e(Kind::BadAlgo);
  // Widened from one byte to the 64-bit value, so to_string prints it as a number: algorithm 3
  // reads as "3".
  e.value = algo;
  return e;
}
BlockError BlockError::cap_exceeded(std::uint8_t algo) {
  BlockError e(Kind::CapExceeded);
  e.value = algo;
  return e;
}
BlockError BlockError::pow_engine(std::string text) {
  BlockError e(Kind::PowEngine);
  // The string was taken by value and is moved on, so a caller that passes a temporary pays for no
  // extra copy.
  e.reason = std::move(text);
  return e;
}
BlockError BlockError::bad_aux_pow(std::string reason) {
  BlockError e(Kind::BadAuxPow);
  e.reason = std::move(reason);
  return e;
}
BlockError BlockError::bad_monero_proof(std::string reason) {
  BlockError e(Kind::BadMoneroProof);
  e.reason = std::move(reason);
  return e;
}
BlockError BlockError::proof_not_allowed(std::uint8_t algo) {
  BlockError e(Kind::ProofNotAllowed);
  e.value = algo;
  return e;
}
// Failures in evidence processing share this one kind, so the reason is what tells them apart.
BlockError BlockError::bad_finality_data(std::string reason) {
  BlockError e(Kind::BadFinalityData);
  e.reason = std::move(reason);
  return e;
}
// index and txid say which transaction failed; source says why, and its own value may be an input
// index. The two numbers are easy to confuse: index 3 with a BadSignature source of value 0 means
// input 0 of transaction 3.
BlockError BlockError::tx(std::uint64_t index, const Hash256& txid, TxError source) {
  BlockError e(Kind::Tx);
  e.value = index;
  e.txid = txid;
  e.source = source;
  return e;
}

std::string BlockError::text() const {
  const std::string n = std::to_string(value);
  switch (kind) {
    case Kind::BadVersion: return "unsupported block version " + n;
    case Kind::WrongParent: return "block does not build on the expected parent";
    case Kind::BadBits: return "difficulty bits are malformed or easier than the network limit";
    // Printed in hex at full width, whereas debug() prints the same two fields in decimal.
    case Kind::WrongBits: return "difficulty bits " + hex32(got) + " do not match the required " + hex32(expected);
    case Kind::InsufficientWork: return "block hash does not meet its difficulty target";
    case Kind::TimeTooOld: return "timestamp is not later than the median of recent blocks";
    case Kind::TimeTooNew: return "timestamp is too far in the future";
    case Kind::Empty: return "block has no transactions";
    case Kind::TooLarge: return "block is larger than the size limit";
    case Kind::BadMerkleRoot: return "merkle root does not match the transactions";
    case Kind::BadFilterRoot: return "filter root does not match the block's contents and parent";
    case Kind::BadAlgo: return "unsupported proof-of-work algorithm " + n;
    case Kind::BadExtraField: return "the header's extra field must be zero";
    case Kind::BadSeed: return "a RandomX block names a seed other than the chain's (multi-algo §8.1)";
    case Kind::BadMix: return "a KawPow block's mix doesn't match its header (multi-algo §3)";
    // The 40 and the 100 are part of the message and aren't read from a parameter, so a change to
    // the cap has to be made here as well.
    case Kind::CapExceeded: return "algorithm " + n + " would pass 40 of the last 100 blocks while the cap is in force";
    case Kind::PowEngine: return "the proof-of-work engine failed: " + reason;
    case Kind::BadAuxPow: return "invalid merged-mining proof: " + reason;
    case Kind::BadMoneroProof: return "invalid Monero merge-mining proof: " + reason;
    case Kind::SeedNotAllowed: return "a merged RandomX seed introduced too soon after another (multi-algo §8.2)";
    case Kind::ProofNotAllowed: return "algorithm " + n + " can't be proven by this kind of proof (multi-algo §4)";
    case Kind::MergedNonce: return "a merged-mined block's header nonce must be zero (multi-algo §4)";
    case Kind::BadStakeRoot: return "the header's stake root does not match the chain's stake state";
    case Kind::TooManyStakeChanges: return "too many stake changes for one block";
    case Kind::BadExtensions: return "block extension area is over its limits or out of order";
    case Kind::BadFinalityData: return "invalid finality data: " + reason;
    case Kind::MissingCoinbase: return "first transaction is not a coinbase";
    case Kind::BadCoinbaseHeight: return "coinbase height tag does not match the block height";
    case Kind::MissingFundOutputs: return "coinbase is missing the dev-fund and liquidity-pool outputs";
    case Kind::BadDevFundOutput: return "coinbase does not pay the dev fund exactly";
    case Kind::BadLpOutput: return "coinbase does not pay the liquidity pool exactly";
    case Kind::BadFinderOutputs: return "coinbase does not pay the block finder exactly their share";
    case Kind::BadCoinbaseOutputKind: return "coinbase outputs must be ordinary payments";
    case Kind::BadStakingOutputs: return "coinbase does not pay the block's voters exactly their staking rewards";
    case Kind::VotesNotAllowed: return "block carries votes although voting is not active";
    case Kind::NotEnoughVotes: return "block does not carry enough votes for its parent";
    case Kind::TooManyVotes: return "block carries more votes than allowed";
    case Kind::VoteForWrongBlock: return "block carries a vote for a block other than its parent";
    case Kind::VoteNotAdmissible: return "block carries a vote from a stake that may not vote on its parent";
    case Kind::VotesOutOfOrder: return "votes are not in voting order, or a stake voted twice";
    case Kind::BadVoteSignature: return "block carries a vote with an invalid signature";
    case Kind::CancellingBlockHasTransactions: return "a block that cancels its parent may contain only its coinbase";
    case Kind::RewardOverflow: return "reward or fee total overflows";
    case Kind::SupplyCapExceeded: return "block would push total supply past the hard cap";
    // Joins the levels, for example "transaction 3 (txid) is invalid: input 0 has an invalid
    // signature". With a Record source the chain goes one level further, down to
    // DelegationError::text().
    case Kind::Tx: return "transaction " + n + " (" + format_hash_hex(txid) + ") is invalid: " + source.text();
  }
  return "block is invalid";
}

std::string BlockError::debug() const {
  static const char* const names[] = {
      "BadVersion", "WrongParent", "BadBits", "WrongBits", "InsufficientWork", "TimeTooOld",
      "TimeTooNew", "Empty", "TooLarge", "BadMerkleRoot", "BadFilterRoot", "BadAlgo",
      "BadExtraField", "BadSeed", "BadMix", "CapExceeded", "PowEngine", "BadAuxPow",
      "BadMoneroProof", "SeedNotAllowed", "ProofNotAllowed", "MergedNonce", "BadStakeRoot",
      "TooManyStakeChanges", "BadExtensions", "BadFinalityData", "MissingCoinbase",
      "BadCoinbaseHeight", "MissingFundOutputs", "BadDevFundOutput", "BadLpOutput",
      "BadFinderOutputs", "BadCoinbaseOutputKind", "BadStakingOutputs", "VotesNotAllowed",
      "NotEnoughVotes", "TooManyVotes", "VoteForWrongBlock", "VoteNotAdmissible",
      "VotesOutOfOrder", "BadVoteSignature", "CancellingBlockHasTransactions", "RewardOverflow",
      "SupplyCapExceeded", "Tx"};
  // Tx is number 44, so the table needs 45 names. Tx must stay the last enumerator, or the new
  // last one must be named here.
  static_assert(sizeof(names) / sizeof(names[0]) == std::size_t(Kind::Tx) + 1);
  std::string name = names[std::size_t(kind)];
  // The groups follow the field each kind uses: value, the pair of bits, reason, or the
  // transaction fields. A new kind with details needs a case here, since the default prints the
  // name and drops the rest.
  switch (kind) {
    case Kind::BadVersion:
    case Kind::BadAlgo:
    case Kind::CapExceeded:
    case Kind::ProofNotAllowed:
      return name + "(" + std::to_string(value) + ")";
    case Kind::WrongBits:
      return name + " { got: " + std::to_string(got) + ", expected: " + std::to_string(expected) + " }";
    case Kind::PowEngine:
    case Kind::BadAuxPow:
    case Kind::BadMoneroProof:
    case Kind::BadFinalityData:
      return name + "(" + quoted(reason) + ")";
    case Kind::Tx:
      // A record error inside a transaction nests twice and ends in "source: Record(Expired) }".
      return name + " { index: " + std::to_string(value) + ", txid: " + debug_string(txid) +
             ", source: " + source.debug() + " }";
    default:
      return name;
  }
}

}  // namespace qmar
