/*
 * Checks transaction validation in its two stages: check_transaction, which needs nothing but the
 * transaction, and check_transaction_against_coins, which also needs the coins spent, the height
 * and the network parameters. Most rules are rows of one table: a row alters a fresh valid world,
 * the world is signed, and the first error text is compared with the expected one. The table is
 * then run through both stages again with already parsed public keys, which must not change a
 * verdict. Edits have to come before signing unless they are meant to spoil a signature. Separate
 * tests cover the fee, the coinbase and the exact size limit.
 */
#include "consensus/tx_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/amount.h"
#include "consensus/delegation_records.h"
#include "consensus/hash_lock.h"
#include "consensus/pow_rules.h"
#include "consensus/tests/validation_fixtures.h"

namespace qmar {
namespace {

using test::TxWorld;

// Both coins become stakes (of one finality key unless told otherwise), and the outputs
// unbonding outputs to the first coin's lock with a fee of 100,000 base units.
void make_unstake(TxWorld& w, std::uint8_t second_key = 9) {
  // The new stakes take over the locks the coins already had, so the witnesses on the inputs still
  // match them.
  w.coin(0).output = test::stake_output(10 * COIN, w.coin(0).output.lock, 9, w.params);
  w.coin(1).output = test::stake_output(10 * COIN, w.coin(1).output.lock, second_key, w.params);
  Hash256 lock = w.coin(0).output.lock;
  // Inputs of 20 COIN against outputs of 20 COIN - 100,000 leave the fee, which has to stay within
  // the cap for unstaking transactions.
  w.tx.outputs = {TxOutput{10 * COIN, lock, OutputKind::unbonding()},
                  TxOutput{10 * COIN - 100'000, lock, OutputKind::unbonding()}};
}

// Input 0 spends through a one-branch policy of its key with `wait`.
void spend_by_policy(TxWorld& w, std::uint32_t wait) {
  w.tx.inputs[0].witness = test::policy_witness(1, wait);
  // The coin commits to its spend condition by hash, so its lock has to follow the new witness;
  // otherwise the mismatch would be reported in place of the rule under test.
  w.coin(0).output.lock = lock_hash(w.tx.inputs[0].witness);
}

// Input 0 spends a hash lock through its claim path with `secret`, against a lock whose
// secret is all 0x5a bytes.
void spend_by_hash_lock(TxWorld& w, std::uint8_t secret_byte) {
  ByteArray<32> secret;
  secret.fill(0x5a);
  HashLock h;
  h.secret_hash = sha256(secret);
  h.claim_threshold = 1;
  h.claim_keys = {test::pubkey(1)};
  h.timeout = 10;
  h.refund_threshold = 1;
  h.refund_keys = {test::pubkey(2)};
  Witness wit;
  wit.form = HASH_LOCK_VERSION;
  wit.program = encode_hash_lock(h);
  // Set before the digest is taken, because the digest covers the spent output and with it the
  // lock.
  w.coin(0).output.lock = program_lock_hash(HASH_LOCK_VERSION, wit.program);
  w.tx.inputs[0].witness = wit;
  // The signature also commits to the txid, so a row must not alter inputs or outputs after
  // calling this helper. Filling in the witness arguments afterwards is fine, since the txid
  // leaves witnesses out.
  Hash256 digest = sighash_v3(w.params.magic, txid(w.tx), 0, w.coin(0).output, HashLockPath::Claim);
  ByteArray<32> given;
  // The signature is valid whichever byte is given, so with 0x5b the secret is the one thing
  // wrong.
  given.fill(secret_byte);
  w.tx.inputs[0].witness.args =
      hash_lock_claim_args(given, {KeySignature{0, *ecdsa_sign(test::secret(1), digest)}});
}

// One rule and one way to meet or break it. `change` runs before signing, so its edits end up
// covered by fresh signatures. `text` is the first error reported by either stage, so a change
// must leave the rules checked earlier intact.
struct Row {
  const char* rule;
  std::function<void(TxWorld&)> change;
  std::string text;  // empty: passes
  bool coins_only = false;                        // skip check_transaction
  std::function<void(TxWorld&)> after_signing{};  // changes the signatures would not cover
};

Bytes data_of_size(std::size_t n) { return Bytes(n, 0x01); }

TEST(TxRules, OneRowPerRule) {
  // Some rows capture this by reference, so it must outlive the table.
  const NetworkParams& p = regtest_params();
  const Row rows[] = {
      {"valid", [](TxWorld&) {}, ""},
      // check_transaction
      {"version", [](TxWorld& w) { w.tx.version = 4; }, "unsupported transaction version 4"},
      {"extension on version 2",
       [](TxWorld& w) {
         w.tx.version = 2;
         w.tx.extensions = {TxExtension{9, {}}};
       },
       "extensions are malformed: too many or too large, out of order, or on a version 2 transaction"},
      {"nine extensions",
       [](TxWorld& w) {
         // Types 10 to 18 are nine ascending, empty extensions, so the count alone is at fault and
         // neither order nor size.
         for (std::uint32_t t = 10; t < 19; ++t) w.tx.extensions.push_back(TxExtension{t, {}});
       },
       "extensions are malformed: too many or too large, out of order, or on a version 2 transaction"},
      {"extension data 1,024 bytes", [](TxWorld& w) { w.tx.extensions = {{9, data_of_size(1000)}, {10, data_of_size(24)}}; },
       ""},
      {"extension data 1,025 bytes", [](TxWorld& w) { w.tx.extensions = {{9, data_of_size(1000)}, {10, data_of_size(25)}}; },
       "extensions are malformed: too many or too large, out of order, or on a version 2 transaction"},
      {"extension types repeated", [](TxWorld& w) { w.tx.extensions = {{9, {}}, {9, {}}}; },
       "extensions are malformed: too many or too large, out of order, or on a version 2 transaction"},
      {"malformed record", [](TxWorld& w) { w.tx.extensions = {{NODE_RECORD_EXTENSION, {0x07}}}; },
       "a delegation or service-node record doesn't decode, or breaks a format rule"},
      {"too many outputs", [](TxWorld& w) { w.tx.outputs.resize(2001, w.tx.outputs[0]); }, "too many inputs or outputs"},
      {"too large",
       [](TxWorld& w) {
         // Each added output takes 8 + 32 + 1 + 4 + 64 = 109 bytes, so the list comes to roughly
         // 109,000 bytes while staying below the limit of 2,000 outputs.
         w.tx.outputs.resize(1000, TxOutput{1, Hash256{}, OutputKind::extension(9, data_of_size(64))});
       },
       "transaction is larger than the size limit"},
      {"output total over the supply", [](TxWorld& w) { w.tx.outputs[0].amount = MAX_SUPPLY - 14 * COIN + 1; },
       "output total overflows or exceeds the supply cap"},
      {"no outputs", [](TxWorld& w) { w.tx.outputs.clear(); }, "transaction has no outputs"},
      {"data output with an amount",
       [](TxWorld& w) { w.tx.outputs.push_back(TxOutput{1, Hash256{}, OutputKind::data({1})}); },
       "a data output must have amount zero and no lock, and a transaction may have at most one"},
      {"two data outputs",
       [](TxWorld& w) {
         // Either output would be valid by itself; it is the second one that breaks the rule.
         w.tx.outputs.push_back(TxOutput{0, Hash256{}, OutputKind::data({1})});
         w.tx.outputs.push_back(TxOutput{0, Hash256{}, OutputKind::data({2})});
       },
       "a data output must have amount zero and no lock, and a transaction may have at most one"},
      {"only a data output", [](TxWorld& w) { w.tx.outputs = {TxOutput{0, Hash256{}, OutputKind::data({})}}; }, ""},
      {"zero output", [](TxWorld& w) { w.tx.outputs[0].amount = 0; }, "output amount is zero"},
      {"stake voting key", [](TxWorld& w) { w.tx.outputs[1].kind.stake.voting_key[0] = 0x05; },
       "a stake's voting key is not a valid public key"},
      {"stake finality key", [](TxWorld& w) { w.tx.outputs[1].kind.stake.finality_key.fill(0x11); },
       "a stake's finality key is not a valid BLS public key"},
      {"duplicate input", [](TxWorld& w) { w.tx.inputs[1].prevout = w.tx.inputs[0].prevout; },
       "the same coin is spent twice in one transaction"},
      {"policy witness on version 2",
       [](TxWorld& w) {
         w.tx.version = 2;
         spend_by_policy(w, 0);
       },
       "a witness is malformed: a policy branch out of place, a reserved version carrying more than its body, or "
       "anything but a plain witness on a version 2 transaction"},
      {"witness form", [](TxWorld& w) { w.tx.inputs[0].witness.threshold = 0; }, "spend condition is malformed"},
      {"signature count", [](TxWorld& w) { w.tx.inputs[0].witness.signatures.clear(); }, "signature list is malformed"},
      // check_transaction_against_coins
      {"coinbase", [](TxWorld& w) { w.tx.inputs.clear(); }, "coinbase transaction outside the first position of a block"},
      {"lock at the height", [](TxWorld& w) { w.tx.lock = static_cast<std::uint32_t>(w.height); }, ""},
      {"lock above the height", [](TxWorld& w) { w.tx.lock = static_cast<std::uint32_t>(w.height + 1); },
       "transaction is locked until a later block"},
      {"missing coin", [](TxWorld& w) { w.view.erase(w.tx.inputs[1].prevout); },
       "input 1 spends a coin that does not exist or is already spent"},
      {"coinbase at age 100",
       [](TxWorld& w) {
         w.coin(0).coinbase = true;
         // The age is the spending height minus the coin's height, and 100 is the first age
         // accepted; the next row stops one block short.
         w.coin(0).height = w.height - 100;
       },
       ""},
      {"coinbase at age 99",
       [](TxWorld& w) {
         w.coin(0).coinbase = true;
         w.coin(0).height = w.height - 99;
       },
       "input 0 spends a mining reward that is not yet mature"},
      {"spends data", [](TxWorld& w) { w.coin(1).output.kind = OutputKind::data({}); },
       "input 1 spends a data output, which is never spendable"},
      {"still unbonding",
       [&](TxWorld& w) {
         w.coin(0).output.kind = OutputKind::unbonding();
         // This gives an age of the delay minus one, the last height at which the coin is still
         // held back.
         w.coin(0).height = w.height - p.unlock_delay_blocks + 1;
       },
       "input 0 spends coins that are still unlocking from staking"},
      {"unbonding at exactly the delay passes",
       [&](TxWorld& w) {
         w.coin(0).output.kind = OutputKind::unbonding();
         w.coin(0).height = w.height - p.unlock_delay_blocks;
       },
       ""},
      {"stakes of two keys", [](TxWorld& w) { make_unstake(w, 10); },
       "an unstaking transaction spends stakes of more than one finality key"},
      {"policy wait not over",
       [](TxWorld& w) {
         // Together with the next row this fixes the boundary: a wait of 400 is over at the
         // fixture's height, a wait of 401 is not.
         spend_by_policy(w, 401);
       },
       "input 0 spends through a policy branch whose waiting period isn't over"},
      {"policy wait over", [](TxWorld& w) { spend_by_policy(w, 400); }, ""},
      {"wrong condition", [](TxWorld& w) { w.coin(0).output.lock = test::single_key_lock(3); },
       "input 0 reveals a spend condition that does not match the coin"},
      {"invalid key",
       [](TxWorld& w) {
         // 0x05 is not a prefix of a compressed key. The lock is recomputed so that the condition
         // still matches, and the context-free stage is skipped so that the coin stage has to
         // report the key itself.
         w.tx.inputs[1].witness.keys[0][0] = 0x05;
         w.coin(1).output.lock = lock_hash(w.tx.inputs[1].witness);
       },
       "input 1 has an invalid public key", true},
      {"invalid signature", [](TxWorld&) {}, "input 1 has an invalid signature", false,
       [](TxWorld& w) { w.tx.inputs[1].witness.signatures[0].signature[5] ^= 1; }},
      {"hash lock claimed", [](TxWorld& w) { spend_by_hash_lock(w, 0x5a); }, ""},
      {"hash lock wrong secret", [](TxWorld& w) { spend_by_hash_lock(w, 0x5b); },
       "input 0 claims a hash-locked coin with the wrong secret"},
      {"hash lock malformed",
       [](TxWorld& w) {
         spend_by_hash_lock(w, 0x5a);
         // Starts from a valid claim and adds one trailing byte. The lock is then derived again
         // from the longer program, so the program's form is reported and not a mismatch with the
         // coin.
         w.tx.inputs[0].witness.program.push_back(0);
         w.coin(0).output.lock = program_lock_hash(HASH_LOCK_VERSION, w.tx.inputs[0].witness.program);
       },
       "a hash-locked spend is malformed: its program or its data isn't in the one valid form"},
      {"program of another version is not evaluated",
       [](TxWorld& w) {
         Witness wit;
         wit.form = 7;
         wit.program = {1, 2, 3};
         wit.args = {{4}};
         w.tx.inputs[0].witness = wit;
         // The lock commits to the version as well as the program. That match is enough here: the
         // arguments are arbitrary and no signature is given for this input, yet the spend passes.
         w.coin(0).output.lock = program_lock_hash(7, wit.program);
       },
       ""},
      {"extension coin needs no condition",
       [](TxWorld& w) {
         // The witness of input 0 stays in place and no longer matches the lock; the spend passes
         // because the coin's kind exempts it from the condition check.
         w.coin(0).output.kind = OutputKind::extension(9, {});
         w.coin(0).output.lock = Hash256{};
       },
       ""},
      {"input total overflows", [](TxWorld& w) { w.coin(0).output.amount = UINT64_MAX; }, "input total overflows"},
      {"valid unstake", [](TxWorld& w) { make_unstake(w); }, ""},
      {"unstake mixed with a payment",
       [](TxWorld& w) {
         make_unstake(w);
         w.coin(1).output = TxOutput{10 * COIN, w.coin(1).output.lock, OutputKind::pay()};
       },
       "staked coins can only be moved into unlocking outputs, and not mixed with other coins"},
      {"unbonding without unstaking", [](TxWorld& w) { w.tx.outputs[0].kind = OutputKind::unbonding(); },
       "only a transaction that unstakes coins may create unlocking outputs"},
      {"unstake through a wait leaves the lock",
       [](TxWorld& w) {
         // The order matters: make_unstake copies the coin's old lock into both outputs, then
         // spend_by_policy gives the coin a new one. The other way round, both outputs would
         // already carry the new lock and nothing would be wrong.
         make_unstake(w);
         spend_by_policy(w, 5);  // output 1 keeps the old lock
         w.tx.outputs[0].lock = w.coin(0).output.lock;
       },
       "input 0 unstakes through a branch with a wait, so every output must keep its lock"},
      {"unstake through a wait keeps the lock",
       [](TxWorld& w) {
         make_unstake(w);
         spend_by_policy(w, 5);
         for (TxOutput& o : w.tx.outputs) o.lock = w.coin(0).output.lock;
       },
       ""},
      {"stake below the minimum",
       [&](TxWorld& w) {
         // Built anew instead of lowering the amount in place, because the deposit signature
         // covers the amount, as the last row shows.
         w.tx.outputs[1] = test::stake_output(p.min_stake - 1, w.tx.outputs[1].lock, 9, w.params);
       },
       "a stake must be at least the minimum stake amount"},
      {"outputs equal inputs", [](TxWorld& w) { w.tx.outputs[0].amount = 6 * COIN; }, ""},
      {"overspend", [](TxWorld& w) { w.tx.outputs[0].amount = 6 * COIN + 1; }, "outputs are worth more than inputs"},
      {"unstake fee above the cap",
       [](TxWorld& w) {
         make_unstake(w);
         // The size may be measured before the amount changes, since amounts are encoded in a
         // fixed 8 bytes. The fee then becomes exactly cap + 1.
         const std::uint64_t cap = unstake_fee_cap(tx_size(w.tx), 2);
         w.tx.outputs[1].amount = 10 * COIN - cap - 1;
       },
       "an unstaking transaction's fee is above the allowed maximum"},
      {"deposit signature", [](TxWorld& w) { w.tx.outputs[1].amount += 1; },
       "a stake's deposit signature doesn't verify under its finality key"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    // A new world per row keeps one row's edits from reaching the next.
    TxWorld w;
    row.change(w);
    w.sign();
    if (row.after_signing) row.after_signing(w);
    std::string got;
    // A default Status counts as success, so rows marked coins_only go straight to the coin stage.
    auto ctx_free = row.coins_only ? Status<TxError>{} : check_transaction(w.tx);
    if (!ctx_free.ok()) {
      got = ctx_free.error().text();
    } else {
      auto fee = check_transaction_against_coins(w.tx, w.view, w.height, w.params);
      if (!fee.ok()) got = fee.error().text();
    }
    EXPECT_EQ(got, row.text);

    // Keys parsed once by the context-free rules and reused by the signature checks: the
    // same verdict for every rule.
    std::vector<std::pair<PublicKey33, ParsedSecpKey>> kept;
    // Tells the context-free stage whether a key is valid and keeps the parsed form as a side
    // effect. A key seen twice is stored twice, which is harmless because the lookup returns the
    // first match.
    const KeyValidity keep = [&](const PublicKey33& key) {
      auto parsed = secp256k1_parse_public_key(key);
      if (parsed) kept.emplace_back(key, *parsed);
      return parsed.has_value();
    };
    // Returns a pointer into `kept`, so nothing may be added while such a pointer is in use; here
    // all additions happen in the first stage. Null means the key was not kept, as in coins_only
    // rows, and the verdict must still be the same. The return type is spelled out because the two
    // returns have different types.
    const ParsedKeyLookup lookup = [&](const PublicKey33& key) -> const ParsedSecpKey* {
      for (const auto& [k, parsed] : kept) {
        if (k == key) return &parsed;
      }
      return nullptr;
    };
    const Hash256 id = txid(w.tx);
    // Stands in for the coin stage's own witness check and hands it the lookup. It holds
    // references to locals of this iteration, so it must not outlive it.
    const InputWitnessCheck reuse = [&](std::uint32_t index, const TxOutput& spent) {
      return check_input_witness(w.tx, id, index, spent, w.params, &lookup);
    };
    std::string got_reusing;
    auto ctx_free_reusing = row.coins_only ? Status<TxError>{} : check_transaction(w.tx, tx_size(w.tx), &keep);
    if (!ctx_free_reusing.ok()) {
      got_reusing = ctx_free_reusing.error().text();
    } else {
      auto fee = check_transaction_against_coins(w.tx, id, tx_size(w.tx), w.view, w.height, w.params, &reuse);
      if (!fee.ok()) got_reusing = fee.error().text();
    }
    EXPECT_EQ(got_reusing, row.text);
    // Proves that the callback was really used on transactions that pass; otherwise both runs
    // could agree without any key being reused. Failing rows may stop before a key is looked at.
    if (!row.coins_only && row.text.empty()) {
      EXPECT_FALSE(kept.empty());
    }
  }
}

TEST(TxRules, FeeIsInputsMinusOutputs) {
  TxWorld w;
  // No call to sign() is needed, because the fixture is already valid and signed when constructed.
  auto fee = check_transaction_against_coins(w.tx, w.view, w.height, w.params);
  ASSERT_TRUE(fee.ok()) << fee.error().text();
  EXPECT_EQ(*fee, 1 * COIN);
}

TEST(TxRules, CoinbasePassesContextFreeRulesOnly) {
  Transaction cb;
  cb.version = 2;
  // Without inputs, a zero amount and a stake with default keys are accepted, both of which the
  // table shows refused in ordinary transactions. The cap on the output total still applies, as
  // the lines below show. The coin stage refuses a transaction like this one.
  cb.outputs = {TxOutput{0, Hash256{}, OutputKind::pay()},
                TxOutput{0, Hash256{}, OutputKind::stake_of(StakeOutput{})}};
  EXPECT_TRUE(check_transaction(cb).ok());
  cb.outputs[0].amount = MAX_SUPPLY;
  EXPECT_TRUE(check_transaction(cb).ok());
  cb.outputs[0].amount = MAX_SUPPLY + 1;
  EXPECT_EQ(check_transaction(cb).error(), TxError(TxError::Kind::OutputOverflow));
}

TEST(TxRules, SizeLimitIsInclusive) {
  // Extension outputs of 109 bytes each, then one extension whose data fills the rest
  // (an extension adds its type and length, 8 bytes, to its data).
  TxWorld w;
  // The outputs added below are not covered by the fixture's signatures, which does not matter
  // because the context-free stage does not verify them.
  Transaction t = w.tx;
  const TxOutput ext{1, Hash256{}, OutputKind::extension(9, Bytes(64, 1))};
  while (tx_size(t) + 109 + 8 <= MAX_TX_SIZE) t.outputs.push_back(ext);
  // The loop stops with 8 to 116 bytes of room, since it always leaves space for the extension's
  // type and length. The subtraction therefore cannot go below zero, and the data is at most 108
  // bytes, well under the 1,024-byte extension limit.
  t.extensions = {TxExtension{9, Bytes(MAX_TX_SIZE - tx_size(t) - 8, 0)}};
  ASSERT_EQ(tx_size(t), MAX_TX_SIZE);
  auto ok = check_transaction(t);
  EXPECT_TRUE(ok.ok()) << ok.error().text();
  // A single further byte takes the transaction from exactly the maximum to one over.
  t.extensions[0].data.push_back(0);
  EXPECT_EQ(check_transaction(t).error(), TxError(TxError::Kind::TooLarge));
}

}  // namespace
}  // namespace qmar
