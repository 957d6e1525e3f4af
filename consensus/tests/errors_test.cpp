/*
 * Pins the strings that block, transaction and delegation errors turn into: the sentence from
 * text() and the structured form from debug(). Errors are built from a bare kind, from a kind with
 * a number, or through a factory when they carry more, and the result is compared whole, so a
 * changed comma or capital fails. Errors nest, a delegation error inside a transaction error and a
 * transaction error inside a block error, and the tests check how the inner string shows through
 * at each level. The tests share no state and can run in any order.
 */
#include "consensus/errors.h"

#include <gtest/gtest.h>

namespace qmar {
namespace {

using BK = BlockError::Kind;
using TK = TxError::Kind;
using DK = DelegationError::Kind;

// Holding two plain strings rather than an error object lets rows for three unrelated error
// classes sit in one array and go through one loop.
struct TextCase {
  // Filled by calling text() while the table is being built. The string is owned by the row, so it
  // doesn't depend on the temporary error that produced it.
  std::string text;
  // Written out by hand and not assembled from the error classes, so a deliberate rewording has to
  // be made here as well.
  std::string want;
};

// Rows follow the order of the variants to make them easy to compare with the enums. Nothing here
// counts rows against kinds, so a new kind needs its row added by hand.
TEST(Errors, EveryTextExactly) {
  // Only the two end bytes are set below. The expected text has zeros for the rest, so this relies
  // on a default-constructed Hash256 being all zero.
  Hash256 txid;
  // The two ends differ so that byte order is tested: byte 0 must be printed first. A reversed
  // print would begin with 01 and end with ab, and fail the row for BlockError::tx.
  txid.bytes[0] = 0xab;
  txid.bytes[31] = 0x01;
  // 32 bytes make 64 hex digits: 2 for the first byte, 60 zeros for the 30 untouched bytes, and 2
  // for the last.
  const std::string txid_hex = "ab" + std::string(60, '0') + "01";
  // Rows with arguments also fix argument order and number format. wrong_bits takes the bits
  // found, then the bits required, and prints eight lower-case hex digits, so 0x0000ff00 keeps its
  // leading zeros. The number given to TxError depends on the kind: 9 is a version for BadVersion
  // but an input index for TooSoon. Reasons passed as strings follow a fixed prefix unchanged. The
  // tx row nests two levels: position 2 and the hash come from the block error, "input 1 spends"
  // from the transaction error inside it.
  const TextCase cases[] = {
      // BlockError, in variant order.
      {BlockError::bad_version(7).text(), "unsupported block version 7"},
      {BlockError(BK::WrongParent).text(), "block does not build on the expected parent"},
      {BlockError(BK::BadBits).text(), "difficulty bits are malformed or easier than the network limit"},
      {BlockError::wrong_bits(0x1d00ffff, 0x207fffff).text(),
       "difficulty bits 0x1d00ffff do not match the required 0x207fffff"},
      {BlockError::wrong_bits(0x00000001, 0x0000ff00).text(),
       "difficulty bits 0x00000001 do not match the required 0x0000ff00"},
      {BlockError(BK::InsufficientWork).text(), "block hash does not meet its difficulty target"},
      {BlockError(BK::TimeTooOld).text(), "timestamp is not later than the median of recent blocks"},
      {BlockError(BK::TimeTooNew).text(), "timestamp is too far in the future"},
      {BlockError(BK::Empty).text(), "block has no transactions"},
      {BlockError(BK::TooLarge).text(), "block is larger than the size limit"},
      {BlockError(BK::BadMerkleRoot).text(), "merkle root does not match the transactions"},
      {BlockError(BK::BadFilterRoot).text(), "filter root does not match the block's contents and parent"},
      {BlockError::bad_algo(4).text(), "unsupported proof-of-work algorithm 4"},
      {BlockError(BK::BadExtraField).text(), "the header's extra field must be zero"},
      {BlockError(BK::BadSeed).text(), "a RandomX block names a seed other than the chain's (multi-algo §8.1)"},
      {BlockError(BK::BadMix).text(), "a KawPow block's mix doesn't match its header (multi-algo §3)"},
      {BlockError::cap_exceeded(2).text(),
       "algorithm 2 would pass 40 of the last 100 blocks while the cap is in force"},
      {BlockError::pow_engine("kawpow epoch 9 is out of range").text(),
       "the proof-of-work engine failed: kawpow epoch 9 is out of range"},
      {BlockError::bad_aux_pow("the proof is over 101,000 bytes").text(),
       "invalid merged-mining proof: the proof is over 101,000 bytes"},
      {BlockError::bad_monero_proof("parent_hash must be zero").text(),
       "invalid Monero merge-mining proof: parent_hash must be zero"},
      {BlockError(BK::SeedNotAllowed).text(),
       "a merged RandomX seed introduced too soon after another (multi-algo §8.2)"},
      {BlockError::proof_not_allowed(3).text(),
       "algorithm 3 can't be proven by this kind of proof (multi-algo §4)"},
      {BlockError(BK::MergedNonce).text(), "a merged-mined block's header nonce must be zero (multi-algo §4)"},
      {BlockError(BK::BadStakeRoot).text(), "the header's stake root does not match the chain's stake state"},
      {BlockError(BK::TooManyStakeChanges).text(), "too many stake changes for one block"},
      {BlockError(BK::BadExtensions).text(), "block extension area is over its limits or out of order"},
      {BlockError::bad_finality_data("too many attestations").text(),
       "invalid finality data: too many attestations"},
      {BlockError(BK::MissingCoinbase).text(), "first transaction is not a coinbase"},
      {BlockError(BK::BadCoinbaseHeight).text(), "coinbase height tag does not match the block height"},
      {BlockError(BK::MissingFundOutputs).text(), "coinbase is missing the dev-fund and liquidity-pool outputs"},
      {BlockError(BK::BadDevFundOutput).text(), "coinbase does not pay the dev fund exactly"},
      {BlockError(BK::BadLpOutput).text(), "coinbase does not pay the liquidity pool exactly"},
      {BlockError(BK::BadFinderOutputs).text(), "coinbase does not pay the block finder exactly their share"},
      {BlockError(BK::BadCoinbaseOutputKind).text(), "coinbase outputs must be ordinary payments"},
      {BlockError(BK::BadStakingOutputs).text(),
       "coinbase does not pay the block's voters exactly their staking rewards"},
      {BlockError(BK::VotesNotAllowed).text(), "block carries votes although voting is not active"},
      {BlockError(BK::NotEnoughVotes).text(), "block does not carry enough votes for its parent"},
      {BlockError(BK::TooManyVotes).text(), "block carries more votes than allowed"},
      {BlockError(BK::VoteForWrongBlock).text(), "block carries a vote for a block other than its parent"},
      {BlockError(BK::VoteNotAdmissible).text(), "block carries a vote from a stake that may not vote on its parent"},
      {BlockError(BK::VotesOutOfOrder).text(), "votes are not in voting order, or a stake voted twice"},
      {BlockError(BK::BadVoteSignature).text(), "block carries a vote with an invalid signature"},
      {BlockError(BK::CancellingBlockHasTransactions).text(),
       "a block that cancels its parent may contain only its coinbase"},
      {BlockError(BK::RewardOverflow).text(), "reward or fee total overflows"},
      {BlockError(BK::SupplyCapExceeded).text(), "block would push total supply past the hard cap"},
      {BlockError::tx(2, txid, TxError(TK::MissingInput, 1)).text(),
       "transaction 2 (" + txid_hex + ") is invalid: input 1 spends a coin that does not exist or is already spent"},
      // TxError, in variant order.
      {TxError(TK::BadVersion, 9).text(), "unsupported transaction version 9"},
      {TxError(TK::TooLarge).text(), "transaction is larger than the size limit"},
      {TxError(TK::TooManyItems).text(), "too many inputs or outputs"},
      {TxError(TK::NoOutputs).text(), "transaction has no outputs"},
      {TxError(TK::ZeroOutput).text(), "output amount is zero"},
      {TxError(TK::OutputOverflow).text(), "output total overflows or exceeds the supply cap"},
      {TxError(TK::DuplicateInput).text(), "the same coin is spent twice in one transaction"},
      {TxError(TK::BadCondition).text(), "spend condition is malformed"},
      {TxError(TK::BadSignatureList).text(), "signature list is malformed"},
      {TxError(TK::MissingInput, 0).text(), "input 0 spends a coin that does not exist or is already spent"},
      {TxError(TK::ImmatureCoinbase, 3).text(), "input 3 spends a mining reward that is not yet mature"},
      {TxError(TK::WrongCondition, 4).text(), "input 4 reveals a spend condition that does not match the coin"},
      {TxError(TK::BadPubkey, 5).text(), "input 5 has an invalid public key"},
      {TxError(TK::BadSignature, 6).text(), "input 6 has an invalid signature"},
      {TxError(TK::InputOverflow).text(), "input total overflows"},
      {TxError(TK::Overspend).text(), "outputs are worth more than inputs"},
      {TxError(TK::NotFinal).text(), "transaction is locked until a later block"},
      {TxError(TK::UnexpectedCoinbase).text(), "coinbase transaction outside the first position of a block"},
      {TxError(TK::StakeTooSmall).text(), "a stake must be at least the minimum stake amount"},
      {TxError(TK::BadVoteKey).text(), "a stake's voting key is not a valid public key"},
      {TxError(TK::BadFfgKey).text(), "a stake's finality key is not a valid BLS public key"},
      {TxError(TK::BadDepositSignature).text(), "a stake's deposit signature doesn't verify under its finality key"},
      {TxError(TK::StakesOfSeveralKeys).text(), "an unstaking transaction spends stakes of more than one finality key"},
      {TxError(TK::StillUnbonding, 7).text(), "input 7 spends coins that are still unlocking from staking"},
      {TxError(TK::BadUnstake).text(),
       "staked coins can only be moved into unlocking outputs, and not mixed with other coins"},
      {TxError(TK::UnexpectedUnbonding).text(), "only a transaction that unstakes coins may create unlocking outputs"},
      {TxError(TK::UnstakeFeeTooHigh).text(), "an unstaking transaction's fee is above the allowed maximum"},
      {TxError(TK::BadExtensions).text(),
       "extensions are malformed: too many or too large, out of order, or on a version 2 transaction"},
      {TxError(DelegationError(DK::OverCap)).text(), "the delegation would put the node over the concentration cap"},
      {TxError(TK::BadDataOutput).text(),
       "a data output must have amount zero and no lock, and a transaction may have at most one"},
      {TxError(TK::SpendsData, 8).text(), "input 8 spends a data output, which is never spendable"},
      {TxError(TK::BadWitness).text(),
       "a witness is malformed: a policy branch out of place, a reserved version carrying more than its body, "
       "or anything but a plain witness on a version 2 transaction"},
      {TxError(TK::TooSoon, 9).text(), "input 9 spends through a policy branch whose waiting period isn't over"},
      {TxError(TK::UnstakeLeavesPolicy, 10).text(),
       "input 10 unstakes through a branch with a wait, so every output must keep its lock"},
      {TxError(TK::BadHashLock).text(),
       "a hash-locked spend is malformed: its program or its data isn't in the one valid form"},
      {TxError(TK::WrongSecret, 11).text(), "input 11 claims a hash-locked coin with the wrong secret"},
      // DelegationError, in variant order.
      {DelegationError(DK::Malformed).text(), "a delegation or service-node record doesn't decode, or breaks a format rule"},
      {DelegationError(DK::InCoinbase).text(), "delegation and service-node records aren't allowed in a coinbase"},
      {DelegationError(DK::NotYetActive).text(),
       "delegation and service-node records aren't allowed before the delegation height"},
      {DelegationError(DK::Expired).text(), "a record's expiry is past, or more than an epoch ahead"},
      {DelegationError(DK::BadSequence).text(), "a record's sequence number isn't the next one"},
      {DelegationError(DK::BadSignature).text(), "a record's signature is invalid"},
      {DelegationError(DK::AlreadyRegistered).text(), "the service node is already registered"},
      {DelegationError(DK::UnknownNode).text(), "the service node isn't registered, or is retiring"},
      {DelegationError(DK::BelowMinimum).text(), "the node's self-stake is below the minimum"},
      {DelegationError(DK::NotAStake).text(), "a delegation names a coin that isn't an unspent stake"},
      {DelegationError(DK::SelfDelegation).text(), "a stake can't be delegated to its own voting key"},
      {DelegationError(DK::OverCap).text(), "the delegation would put the node over the concentration cap"},
      {DelegationError(DK::Overflow).text(), "delegation state overflowed"},
  };
  // EXPECT rather than ASSERT keeps the loop going after a mismatch, so one run lists every wrong
  // text. The printed strings are what identify the failing row, as no index is reported.
  for (const TextCase& c : cases) EXPECT_EQ(c.text, c.want);
}

// Covers the shapes debug() produces: a bare name, a name with a value in parentheses, and a name
// with labelled fields in braces.
TEST(Errors, DebugForms) {
  Hash256 zero;
  // Numbers are plain decimal here, while text() shows the same bits as padded hex: 1 is "1" in
  // this form and "0x00000001" in the sentence.
  EXPECT_EQ(BlockError::wrong_bits(1, 2).debug(), "WrongBits { got: 1, expected: 2 }");
  EXPECT_EQ(BlockError(BK::Empty).debug(), "Empty");
  // The source field holds the inner error's debug form, the bare name Overspend, and not its
  // sentence. The hash is again written as 64 digits, wrapped in its type name.
  EXPECT_EQ(BlockError::tx(0, zero, TxError(TK::Overspend)).debug(),
            "Tx { index: 0, txid: Hash256(" + std::string(64, '0') + "), source: Overspend }");
  // The wrapper is visible in this form, unlike in text(), so a log can tell a delegation error
  // that came through a transaction from a bare one.
  EXPECT_EQ(TxError(DelegationError(DK::Expired)).debug(), "Record(Expired)");
  // The input index appears in parentheses. Overspend, nested in the tx case above, has no index
  // to show and prints its name alone.
  EXPECT_EQ(TxError(TK::MissingInput, 3).debug(), "MissingInput(3)");
}

// The copy-style initialisation of t compiles only while the conversion from DelegationError is
// implicit. Marking that constructor explicit would break this line.
TEST(Errors, ConversionsAndWrapping) {
  // A delegation error converts into a TxError as Record, keeping its text.
  TxError t = DelegationError(DK::BadSequence);
  // The outer kind is Record whichever delegation error went in, so code that switches on
  // TxError's kind sees one case for them all. The specific reason stays inside, as
  // Record(Expired) shows in the debug test.
  EXPECT_EQ(t.kind, TK::Record);
  // Compares two live results instead of a literal, because the wording itself is pinned in the
  // table. What this adds is that wrapping puts no prefix or suffix around the sentence.
  EXPECT_EQ(t.text(), DelegationError(DK::BadSequence).text());
  // Variants without an input index ignore the value in their text.
  EXPECT_FALSE(TxError(TK::Overspend, 5).names_input());
  // Both calls pass the same 5 and get opposite answers, so the result depends on the kind and not
  // on whether a number was supplied.
  EXPECT_TRUE(TxError(TK::WrongSecret, 5).names_input());
}

}  // namespace
}  // namespace qmar
