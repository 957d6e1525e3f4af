/*
 * Tests a table that keeps the secp256k1 keys parsed while a block's transactions are checked, so
 * that the signature check can use them again. Each test builds the same small block, alters it
 * where needed, makes the table from it, runs check_transaction with a recorder for the
 * transaction's place, and only then looks keys up by transaction, input and key. That order
 * matters: a lookup finds only what a recorder has already seen.
 */
#include "consensus/witness_keys.h"

#include <gtest/gtest.h>

#include "consensus/block_check.h"
#include "consensus/tests/validation_fixtures.h"
#include "consensus/tx_check.h"

namespace qmar {
namespace {

// A coinbase and two spends: the fixture's two-input transaction and a one-input spend of
// two of three keys.
struct KeysWorld {
  test::TxWorld one;
  Block block;
  CoinView coins;
  TxOutput two_of_three_coin;

  // The multi-key spend has the right shape but no real signatures: two entries for a threshold of
  // two, naming keys 0 and 2, each holding zero bytes. Its check against a coin therefore fails at
  // the signatures at the latest.
  KeysWorld() {
    Transaction cb;
    cb.version = 2;
    cb.lock = 1;
    cb.outputs = {TxOutput{COIN, test::single_key_lock(9), OutputKind::pay()}};
    Transaction multi;
    multi.version = 2;
    TxInput in;
    in.prevout.txid.bytes.fill(0xc0);
    in.witness.threshold = 2;
    in.witness.keys = {test::pubkey(3), test::pubkey(4), test::pubkey(5)};
    // Sorted before the coin's lock is computed from this same list, so coin and witness agree on
    // the order of the keys.
    std::sort(in.witness.keys.begin(), in.witness.keys.end());
    in.witness.signatures = {KeySignature{0, {}}, KeySignature{2, {}}};
    multi.inputs.push_back(in);
    multi.outputs = {TxOutput{COIN, test::single_key_lock(6), OutputKind::pay()}};
    two_of_three_coin = TxOutput{2 * COIN, key_threshold_lock(2, in.witness.keys), OutputKind::pay()};
    // The tests rely on these places: 0 the coinbase, 1 the fixture's transaction, 2 the multi-key
    // spend. The block holds copies, so a later change to one.tx must be copied in again.
    block.transactions = {cb, one.tx, multi};
  }
};

TEST(WitnessKeys, EveryKeyTheChecksParsedIsFoundByItsPlaceInACopyOfTheBlock) {
  KeysWorld w;
  ParsedWitnessKeys keys(w.block);
  for (std::size_t t = 0; t < w.block.transactions.size(); ++t) {
    const KeyValidity record = keys.recorder(w.block.transactions[t], t);
    ASSERT_TRUE(check_transaction(w.block.transactions[t], tx_size(w.block.transactions[t]), &record).ok()) << t;
  }
  const Block copy = w.block;  // as the block read back from the store would be
  for (std::size_t t = 1; t < copy.transactions.size(); ++t) {
    const Transaction& tx = copy.transactions[t];
    for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
      const ParsedKeyLookup lookup = keys.lookup(tx, t, i);
      for (const PublicKey33& key : tx.inputs[i].witness.keys) {
        const ParsedSecpKey* parsed = lookup(key);
        ASSERT_NE(parsed, nullptr) << t << " " << i;
        EXPECT_EQ(parsed->point, secp256k1_parse_public_key(key)->point);
      }
      // A key equal in bytes but held elsewhere is not one of the witness's own.
      const PublicKey33 elsewhere = tx.inputs[i].witness.keys[0];
      EXPECT_EQ(lookup(elsewhere), nullptr);
      // Nor is a key of another input.
      if (i + 1 < tx.inputs.size()) {
        EXPECT_EQ(lookup(tx.inputs[i + 1].witness.keys[0]), nullptr);
      }
    }
  }
  // A transaction laid out otherwise than the block's finds nothing.
  Transaction fewer = copy.transactions[1];
  // With one input left of two, even the unchanged input 0 must not be found. The checks after it
  // try a place past the block's three transactions and a table made from no block.
  fewer.inputs.pop_back();
  EXPECT_EQ(keys.lookup(fewer, 1, 0)(fewer.inputs[0].witness.keys[0]), nullptr);
  EXPECT_EQ(keys.lookup(copy.transactions[1], 7, 0)(copy.transactions[1].inputs[0].witness.keys[0]), nullptr);
  EXPECT_EQ(ParsedWitnessKeys().lookup(copy.transactions[1], 1, 0)(copy.transactions[1].inputs[0].witness.keys[0]),
            nullptr);
}

TEST(WitnessKeys, AKeyThatDoesNotParseIsRefusedAndNeverKept) {
  KeysWorld w;
  Transaction& tx = w.block.transactions[1];
  tx.inputs[1].witness.keys[0].fill(0x05);  // no point
  ParsedWitnessKeys keys(w.block);
  const KeyValidity record = keys.recorder(tx, 1);
  auto r = check_transaction(tx, tx_size(tx), &record);
  ASSERT_FALSE(r.ok());
  // The overload without a recorder must give the same error: recording may not change a verdict.
  EXPECT_EQ(r.error(), check_transaction(tx).error());
  // Inputs are checked in order, so input 0 was recorded before input 1 failed.
  EXPECT_NE(keys.lookup(tx, 1, 0)(tx.inputs[0].witness.keys[0]), nullptr);
  EXPECT_EQ(keys.lookup(tx, 1, 1)(tx.inputs[1].witness.keys[0]), nullptr);
}

// The signature check against the kept parses gives check_input_witness's own verdict,
// signature by signature.
TEST(WitnessKeys, SignatureVerdictsAgainstKeptParsesAreTheUsualOnes) {
  struct Row {
    const char* name;
    std::function<void(KeysWorld&)> change;
  };
  const Row rows[] = {
      {"signed", [](KeysWorld&) {}},
      {"a signature flipped", [](KeysWorld& w) { w.one.tx.inputs[1].witness.signatures[0].signature[5] ^= 1; }},
      {"another coin's condition", [](KeysWorld& w) { w.one.coin(0).output.lock = test::single_key_lock(4); }},
      {"signature index beyond the keys", [](KeysWorld& w) { w.one.tx.inputs[0].witness.signatures[0].key_index = 3; }},
  };
  for (const Row& row : rows) {
    KeysWorld w;
    row.change(w);
    w.block.transactions[1] = w.one.tx;
    ParsedWitnessKeys keys(w.block);
    // Run only for what the recorders keep. The results are dropped because the comparison below
    // must hold whether or not a changed transaction passes here.
    for (std::size_t t = 0; t < w.block.transactions.size(); ++t) {
      const KeyValidity record = keys.recorder(w.block.transactions[t], t);
      (void)check_transaction(w.block.transactions[t], tx_size(w.block.transactions[t]), &record);
    }
    const Transaction& tx = w.block.transactions[1];
    // The id covers the base encoding, without witnesses, so a flipped signature byte leaves it
    // the same.
    const Hash256 id = txid(tx);
    for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
      const TxOutput& spent = w.one.coin(i).output;
      const ParsedKeyLookup lookup = keys.lookup(tx, 1, i);
      const auto plain = check_input_witness(tx, id, i, spent, w.one.params);
      const auto kept = check_input_witness(tx, id, i, spent, w.one.params, &lookup);
      EXPECT_EQ(kept.ok(), plain.ok()) << row.name << " " << i;
      if (!kept.ok() && !plain.ok()) {
        EXPECT_EQ(kept.error(), plain.error()) << row.name << " " << i;
      }
    }
    const Transaction& multi = w.block.transactions[2];
    const ParsedKeyLookup lookup = keys.lookup(multi, 2, 0);
    // error() is read without asking ok() first, since the zero signatures make both calls fail.
    EXPECT_EQ(check_input_witness(multi, txid(multi), 0, w.two_of_three_coin, w.one.params, &lookup).error(),
              check_input_witness(multi, txid(multi), 0, w.two_of_three_coin, w.one.params).error())
        << row.name;
  }
}

}  // namespace
}  // namespace qmar
