/*
 * Checks how a coin's lock is hashed, which witness shapes are allowed, what each signing digest
 * covers and how signatures are verified against it. Fixed hashes pin the encodings, while tables
 * and small edits pin which error comes back. The last test joins the pieces in the order a
 * spender needs: build the coins, take the txid, derive a digest per input, sign, then check form,
 * lock and signatures.
 */
#include "consensus/lock.h"

#include <gtest/gtest.h>

#include "consensus/params.h"
#include "consensus/sighash.h"
#include "consensus/tests/test_keys.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using test::pubkey;
using test::sign_with;
using test::sorted_keys;
using TK = TxError::Kind;

// 66 hex digits, exactly the 33 bytes that array_from_hex<33> needs; the tests dereference its
// result without checking it.
const char* const G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Expected values below were computed independently with Python's hashlib.
TEST(Lock, KnownLockHashes) {
  PublicKey33 g = *array_from_hex<33>(G);
  EXPECT_EQ(format_hash_hex(key_threshold_lock(1, std::vector{g})),
            "bbd582505caf6abc46656f6c11883edf0912bf1818615346dcc5604e230fe456");
  EXPECT_EQ(format_hash_hex(program_lock_hash(5, Bytes{0x51, 0x52})),
            "c07abcde0de6c24a78bc690cb978d37206c3bd3689cffc31b2ecd6e9ae9dac07");
  EXPECT_EQ(format_hash_hex(program_lock_hash(17, Bytes{})),
            "d869c903b486ad5f3af98853f7c424bc04f0a3a3ba3051f99cf32d7329188647");

  // The hash of a revealed witness must equal the hash computed directly from its parts, or a coin
  // locked with the direct functions could not be matched by its spender.
  Witness plain;
  plain.threshold = 1;
  plain.keys = {g};
  EXPECT_EQ(lock_hash(plain), key_threshold_lock(1, plain.keys));
  Witness program;
  program.form = 5;
  program.program = {0x51, 0x52};
  EXPECT_EQ(lock_hash(program), program_lock_hash(5, program.program));
}

TEST(Lock, PolicyLockIsTheSameThroughEveryBranch) {
  // Four branches with waits 0 to 3, each one key G with threshold 1.
  PublicKey33 g = *array_from_hex<33>(G);
  std::vector<Hash256> hashes;
  // Only the wait differs between branches, so the four hashes are distinct and putting one in the
  // wrong place changes the policy hash.
  for (std::uint32_t w = 0; w < 4; ++w) hashes.push_back(branch_hash(PolicyBranch{w, 1, {g}}));
  const std::string want = "45b051e2539d0bf0f73274ae05cb51585a2b71ee2f1299c76ce6323ffc59dc85";
  EXPECT_EQ(format_hash_hex(policy_lock_hash(hashes)), want);

  for (std::uint8_t pos = 0; pos < 4; ++pos) {
    Witness w;
    w.form = Witness::POLICY;
    w.position = pos;
    w.wait = pos;
    w.threshold = 1;
    w.keys = {g};
    // The witness reveals one branch and carries the hashes of the others in their original order;
    // position says where the revealed one goes back. For pos 2 the others are h0, h1 and h3, and
    // inserting at 2 restores h0 to h3.
    for (std::uint8_t i = 0; i < 4; ++i) {
      if (i != pos) w.other_branches.push_back(hashes[i]);
    }
    EXPECT_EQ(format_hash_hex(lock_hash(w)), want) << int(pos);
  }
  // A position past the end hashes as the last place, but the form rules refuse it.
  Witness late;
  late.form = Witness::POLICY;
  late.position = 9;
  late.wait = 3;
  late.threshold = 1;
  late.keys = {g};
  late.other_branches = {hashes[0], hashes[1], hashes[2]};
  // One signature for a threshold of 1 keeps the rest of the witness in order, which leaves the
  // position as the reason for the refusal.
  late.signatures = {KeySignature{}};
  EXPECT_EQ(format_hash_hex(lock_hash(late)), want);
  EXPECT_EQ(check_witness_form(late).error(), TxError(TK::BadWitness));
}

TEST(Lock, KeyOrderChangesTheLock) {
  auto set = sorted_keys({1, 2});
  std::vector<PublicKey33> reversed(set.keys.rbegin(), set.keys.rend());
  // The lock hash commits to the keys in the order given and does not sort them, so whoever builds
  // a lock has to keep to the ascending order that the form rules demand.
  EXPECT_NE(key_threshold_lock(1, set.keys), key_threshold_lock(1, reversed));
}

// Fills in key indexes but leaves the signature bytes blank. That is enough here because the form
// check looks at the shape of the list and does not verify signatures: the 2-of-3 row passes with
// blank ones.
Witness plain_witness(std::uint8_t threshold, std::vector<PublicKey33> keys, std::vector<std::uint8_t> indexes) {
  Witness w;
  w.threshold = threshold;
  w.keys = std::move(keys);
  for (std::uint8_t i : indexes) w.signatures.push_back(KeySignature{i, {}});
  return w;
}

TEST(WitnessForm, RulesInFirstFailureOrder) {
  auto k3 = sorted_keys({1, 2, 3}).keys;
  std::vector<PublicKey33> descending(k3.rbegin(), k3.rend());
  std::vector<PublicKey33> dup = {k3[0], k3[0]};
  // Has the length and the 02 prefix of a compressed key, so it gets refused for not being a curve
  // point rather than for its format.
  PublicKey33 off_curve = *array_from_hex<33>("020000000000000000000000000000000000000000000000000000000000000005");
  std::vector<PublicKey33> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(k3[0]);

  Witness program;
  // Sits exactly on the limits: 1024 program bytes and 16 args of 256 bytes, 4096 in total. Adding
  // one byte to the program, one empty arg or one byte to an arg each crosses a single limit.
  program.form = 2;
  program.program = Bytes(1024, 0);
  program.args = std::vector<Bytes>(16, Bytes(256, 0));
  // Works on a copy, so each row starts again from the unchanged base witness.
  auto with = [](Witness w, auto change) {
    change(w);
    return w;
  };
  Witness policy = plain_witness(2, k3, {0, 2});
  policy.form = Witness::POLICY;
  // With three other branches there are four places, 0 to 3, so 3 is the last valid position and 4
  // is past the end.
  policy.position = 3;
  policy.other_branches = {test::filled_hash(1), test::filled_hash(2), test::filled_hash(3)};

  struct Case {
    const char* name;
    Witness w;
    // Empty when the witness must pass, otherwise the kind of the first rule it breaks. The row
    // with both bad keys and repeated indexes wants BadCondition, which shows that the condition
    // is checked before the signatures.
    std::optional<TK> want;
  };
  const Case cases[] = {
      {"2-of-3 plain", plain_witness(2, k3, {0, 2}), std::nullopt},
      {"program at its limits", program, std::nullopt},
      {"program 1025 bytes", with(program, [](Witness& w) { w.program.push_back(0); }), TK::BadWitness},
      {"program 17 args", with(program, [](Witness& w) { w.args.push_back({}); }), TK::BadWitness},
      {"program args 4097 bytes", with(program, [](Witness& w) { w.args[0].push_back(0); }), TK::BadWitness},
      {"program with threshold", with(program, [](Witness& w) { w.threshold = 1; }), TK::BadWitness},
      {"program with keys", with(program, [&](Witness& w) { w.keys = {k3[0]}; }), TK::BadWitness},
      {"program with signatures", with(program, [](Witness& w) { w.signatures = {KeySignature{}}; }),
       TK::BadWitness},
      {"policy at its limits", policy, std::nullopt},
      {"policy with 4 others", with(policy, [](Witness& w) { w.other_branches.push_back(Hash256{}); }),
       TK::BadWitness},
      {"policy position past others", with(policy, [](Witness& w) { w.position = 4; }), TK::BadWitness},
      {"policy with bad keys", with(policy, [&](Witness& w) { w.keys = descending; }), TK::BadCondition},
      {"threshold 0", plain_witness(0, k3, {}), TK::BadCondition},
      {"no keys", plain_witness(1, {}, {0}), TK::BadCondition},
      {"16 keys", plain_witness(1, sixteen, {0}), TK::BadCondition},
      {"threshold above keys", plain_witness(4, k3, {0, 1, 2}), TK::BadCondition},
      {"keys descending", plain_witness(1, descending, {0}), TK::BadCondition},
      {"duplicate key", plain_witness(1, dup, {0}), TK::BadCondition},
      {"key off the curve", plain_witness(1, {off_curve}, {0}), TK::BadCondition},
      {"bad keys before bad signatures", plain_witness(0, descending, {1, 1}), TK::BadCondition},
      {"too few signatures", plain_witness(2, k3, {0}), TK::BadSignatureList},
      {"too many signatures", plain_witness(2, k3, {0, 1, 2}), TK::BadSignatureList},
      {"indexes 1 then 0", plain_witness(2, k3, {1, 0}), TK::BadSignatureList},
      {"same index twice", plain_witness(2, k3, {1, 1}), TK::BadSignatureList},
      {"index past the keys", plain_witness(2, k3, {0, 3}), TK::BadSignatureList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_witness_form(c.w);
    ASSERT_EQ(r.ok(), !c.want.has_value());
    if (c.want) {
      // Form errors are compared without an input index, since check_witness_form is given only
      // the witness.
      EXPECT_EQ(r.error(), TxError(*c.want));
    }
  }
}

TEST(Sighash, KnownDigests) {
  // Independently computed (Python): regtest magic, txid 11.., input 0, a pay output of
  // 1000 to lock 22...
  const ByteArray<4> magic = {'Q', 'M', 'R', 'R'};
  TxOutput spent{1000, test::filled_hash(0x22), OutputKind::pay()};
  EXPECT_EQ(format_hash_hex(sighash_v1(magic, test::filled_hash(0x11), 0, spent)),
            "5231f7efbce65a2fea5506ba7f46d3cf9c8c00f2189bb34bdbd3ebf19706f2fc");
  // The second and third digest forms take one more value than the first: v2 the branch position,
  // v3 the hash-lock path.
  EXPECT_EQ(format_hash_hex(sighash_v2(magic, test::filled_hash(0x11), 0, spent, 3)),
            "dbde3f6a61362c3337462ad120e639bf4cf1e656f08effe4b8fed4704c1cf6ca");
  EXPECT_EQ(format_hash_hex(sighash_v3(magic, test::filled_hash(0x11), 0, spent, HashLockPath::Refund)),
            "4edffe77a62e94e9ce5b4b7c5f2e7b37498742145a815a503075ac7f56259374");
  // The magic, the index and the spent output's kind are all signed.
  const ByteArray<4> mainnet = {'Q', 'M', 'R', 'M'};
  // Each comparison changes a single argument against the same baseline, so a field left out of
  // the digest would make its own line fail.
  EXPECT_NE(sighash_v1(mainnet, test::filled_hash(0x11), 0, spent), sighash_v1(magic, test::filled_hash(0x11), 0, spent));
  EXPECT_NE(sighash_v1(magic, test::filled_hash(0x11), 1, spent), sighash_v1(magic, test::filled_hash(0x11), 0, spent));
  TxOutput unbonding = spent;
  unbonding.kind = OutputKind::unbonding();
  EXPECT_NE(sighash_v1(magic, test::filled_hash(0x11), 0, unbonding), sighash_v1(magic, test::filled_hash(0x11), 0, spent));
}

TEST(Sighash, DepositMessageLayout) {
  BlsKey48 fk;
  fk.fill(0x97);
  // The message is 48 + 32 + 32 + 8 = 120 bytes. The amount comes last as a little-endian 64-bit
  // number: 123456789 is 0x075bcd15, written 15 cd 5b 07 and four zero bytes.
  auto m = deposit_message(fk, test::filled_hash(0x11), test::filled_hash(0x22), 123456789);
  EXPECT_EQ(to_hex(m),
            "979797979797979797979797979797979797979797979797979797979797979797979797979797979797979797979797"
            "1111111111111111111111111111111111111111111111111111111111111111"
            "2222222222222222222222222222222222222222222222222222222222222222"
            "15cd5b0700000000");
}

TEST(WitnessSignatures, VerifyOverTheDigest) {
  auto set = sorted_keys({4, 5, 6});
  Hash256 digest = test::filled_hash(0x42);
  auto sigs = sign_with(set, {0, 2}, digest);
  // The last argument is the input index, used to label errors: the signature and key failures
  // below report 3.
  EXPECT_TRUE(verify_witness_signatures(set.keys, sigs, digest, 3).ok());

  EXPECT_EQ(verify_witness_signatures(set.keys, sigs, test::filled_hash(0x43), 3).error(), TxError(TK::BadSignature, 3));
  auto swapped = sigs;
  swapped[0].key_index = 1;  // signature of key 0 presented as key 1's
  EXPECT_EQ(verify_witness_signatures(set.keys, swapped, digest, 3).error(), TxError(TK::BadSignature, 3));
  auto past = sigs;
  // Three keys allow indexes 0 to 2. An index of 3 is refused as a malformed list, with no input
  // index, before it could be used to look up a key.
  past[1].key_index = 3;
  EXPECT_EQ(verify_witness_signatures(set.keys, past, digest, 3).error(), TxError(TK::BadSignatureList));
  auto bad_keys = set.keys;
  // Breaks the prefix byte of key 2, which the second signature uses, so the failure is a bad key
  // rather than a bad signature.
  bad_keys[2][0] = 0x05;
  EXPECT_EQ(verify_witness_signatures(bad_keys, sigs, digest, 3).error(), TxError(TK::BadPubkey, 3));
}

// A whole spend: the witness reveals the condition that hashes to the coin's lock, and its
// signatures, made over the digest of the spending transaction, verify. Signing before the
// witness is filled in works because the txid does not cover witnesses.
TEST(WitnessSignatures, PlainAndPolicySpendsOfRealCoins) {
  const ByteArray<4> magic = regtest_params().magic;
  auto set = sorted_keys({11, 12, 13});
  const TxOutput plain_coin{7000, key_threshold_lock(2, set.keys), OutputKind::pay()};
  auto other = sorted_keys({14});
  PolicyBranch now{0, 2, set.keys};
  PolicyBranch later{144, 1, other.keys};
  // Order matters: these places are what position and other_branches in the policy witness refer
  // to.
  std::vector<Hash256> branches = {branch_hash(now), branch_hash(later)};
  const TxOutput policy_coin{8000, policy_lock_hash(branches), OutputKind::pay()};

  Transaction tx;
  tx.version = 3;
  tx.inputs = {TxInput{OutPoint{test::filled_hash(1), 0}, {}}, TxInput{OutPoint{test::filled_hash(2), 1}, {}}};
  tx.outputs = {TxOutput{14000, test::filled_hash(9), OutputKind::pay()}};
  const Hash256 id = txid(tx);

  // A reference into tx.inputs, as is w1 below. Adding or removing inputs after this point could
  // leave both dangling.
  Witness& w0 = tx.inputs[0].witness;
  w0.threshold = 2;
  w0.keys = set.keys;
  const Hash256 d0 = sighash_v1(magic, id, 0, plain_coin);
  w0.signatures = sign_with(set, {0, 2}, d0);

  Witness& w1 = tx.inputs[1].witness;
  w1.form = Witness::POLICY;
  w1.position = 1;
  w1.wait = 144;
  w1.threshold = 1;
  w1.keys = other.keys;
  // Together with position 1 this rebuilds the list {now, later}. The wait of 144, the threshold
  // and the keys must equal those of `later`, or the hash won't match the coin's lock.
  w1.other_branches = {branches[0]};
  const Hash256 d1 = sighash_v2(magic, id, 1, policy_coin, 1);
  w1.signatures = sign_with(other, {0}, d1);

  EXPECT_EQ(txid(tx), id);
  EXPECT_TRUE(check_witness_form(w0).ok());
  EXPECT_TRUE(check_witness_form(w1).ok());
  EXPECT_EQ(lock_hash(w0), plain_coin.lock);
  EXPECT_EQ(lock_hash(w1), policy_coin.lock);
  EXPECT_TRUE(verify_witness_signatures(w0.keys, w0.signatures, d0, 0).ok());
  EXPECT_TRUE(verify_witness_signatures(w1.keys, w1.signatures, d1, 1).ok());
  // The same signatures do not carry over to another position, network or digest form.
  EXPECT_FALSE(verify_witness_signatures(w0.keys, w0.signatures, sighash_v1(magic, id, 1, plain_coin), 0).ok());
  EXPECT_FALSE(verify_witness_signatures(w0.keys, w0.signatures,
                                         sighash_v1(mainnet_params().magic, id, 0, plain_coin), 0)
                   .ok());
  EXPECT_FALSE(verify_witness_signatures(w1.keys, w1.signatures, sighash_v1(magic, id, 1, policy_coin), 1).ok());
  // Changing any output changes the txid and so every digest.
  Transaction changed = tx;
  changed.outputs[0].amount -= 1;
  EXPECT_NE(txid(changed), id);
}

}  // namespace
}  // namespace qmar
