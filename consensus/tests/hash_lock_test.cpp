/*
 * Checks that a hash-locked coin opens through either of its two paths, a secret with two
 * signatures or one signature after a timeout, and that altered spends are refused with an exact
 * error. A fixture holds the lock, the coin and the signing keys; it encodes the lock as a
 * program, signs the digest of the chosen path and hands both to check_hash_lock. The refusal
 * table starts from argument lists that pass and alters the arguments or the program.
 */
#include "consensus/hash_lock.h"

#include <gtest/gtest.h>

#include "consensus/tests/test_keys.h"

namespace qmar {
namespace {

using test::sign_with;
using test::sorted_keys;
using TK = TxError::Kind;

const ByteArray<4> MAGIC = {'Q', 'M', 'R', 'R'};

struct Fixture {
  test::KeySet claim = sorted_keys({21, 22});
  test::KeySet refund = sorted_keys({31});
  ByteArray<32> secret{};
  HashLock lock;
  Hash256 txid;
  TxOutput spent;
  // Nonzero, so the index carried by an error, as in TxError(TK::TooSoon, 1), can't be confused
  // with a default of 0.
  static constexpr std::uint32_t INPUT = 1;
  static constexpr std::uint64_t COIN_HEIGHT = 100;

  Fixture() {
    secret.fill(0x5e);
    lock.secret_hash = sha256(secret);
    lock.claim_threshold = 2;
    lock.claim_keys = claim.keys;
    lock.timeout = 10;
    lock.refund_threshold = 1;
    lock.refund_keys = refund.keys;
    txid.bytes.fill(0x77);
    spent = TxOutput{5000, Hash256{}, OutputKind::pay()};
  }
  Bytes program() const { return encode_hash_lock(lock); }
  // The path goes into the digest but `lock` does not, so arguments signed here still fit a
  // program whose lock was changed. The bad_program rows depend on that.
  Hash256 digest(HashLockPath p) const { return sighash_v3(MAGIC, txid, INPUT, spent, p); }
  std::vector<Bytes> claim_args() const {
    return hash_lock_claim_args(secret, sign_with(claim, {0, 1}, digest(HashLockPath::Claim)));
  }
  std::vector<Bytes> refund_args() const {
    return hash_lock_refund_args(sign_with(refund, {0}, digest(HashLockPath::Refund)));
  }
  // A null prog means the fixture's own encoded lock. With COIN_HEIGHT at 100, a height of 110
  // gives an age of 10.
  Result<HashLockSpend, TxError> check(const std::vector<Bytes>& args, std::uint64_t height,
                                       const Bytes* prog = nullptr) const {
    Bytes p = prog ? *prog : program();
    return check_hash_lock(txid, INPUT, spent, COIN_HEIGHT, height, MAGIC, p, args);
  }
};

TEST(HashLock, ClaimAndRefund) {
  Fixture f;
  auto claim = f.check(f.claim_args(), 100);
  ASSERT_TRUE(claim.ok()) << claim.error().text();
  EXPECT_EQ(claim.value(), (HashLockSpend{HashLockPath::Claim, 0}));

  // The refund opens at an age of exactly the timeout, and not a block before.
  auto refund = f.check(f.refund_args(), 110);
  ASSERT_TRUE(refund.ok()) << refund.error().text();
  EXPECT_EQ(refund.value(), (HashLockSpend{HashLockPath::Refund, 10}));
  EXPECT_EQ(f.check(f.refund_args(), 109).error(), TxError(TK::TooSoon, 1));
  // A coin above the block counts as age 0.
  EXPECT_EQ(f.check(f.refund_args(), 50).error(), TxError(TK::TooSoon, 1));
}

TEST(HashLock, Refusals) {
  Fixture f;
  auto claim = f.claim_args();
  auto refund = f.refund_args();
  // Takes the list by value, so an edit for one row never reaches the shared claim and refund
  // lists.
  auto changed = [](std::vector<Bytes> args, std::size_t i, Bytes b) {
    args[i] = std::move(b);
    return args;
  };
  ByteArray<32> wrong{};
  Bytes trailing_sigs = claim[2];
  trailing_sigs.push_back(0);

  // Only the threshold differs from f, so its program carries the same secret hash and a correct
  // secret gets past the hash check.
  Fixture malformed;
  malformed.lock.claim_threshold = 3;  // more than its two keys
  Bytes bad_program = malformed.program();
  Bytes trailing_program = f.program();
  trailing_program.push_back(0);

  struct Case {
    const char* name;
    std::vector<Bytes> args;
    std::uint64_t height;
    const Bytes* program;
    TxError want;
  };
  // Refund rows use height 200, an age of 100, so the timeout of 10 has passed and can't be the
  // reason for refusal. The two bad_program rows together fix the order of checks: a wrong secret
  // gives WrongSecret, the right one gives BadHashLock.
  const Case cases[] = {
      {"program with a trailing byte", claim, 100, &trailing_program, TK::BadHashLock},
      {"claim path byte 0x02", changed(claim, 0, {0x02}), 100, nullptr, TK::BadHashLock},
      {"path byte two bytes long", changed(claim, 0, {0x00, 0x00}), 100, nullptr, TK::BadHashLock},
      {"claim with 2 args", {claim[0], claim[2]}, 100, nullptr, TK::BadHashLock},
      {"refund with 3 args", {refund[0], refund[1], refund[1]}, 200, nullptr, TK::BadHashLock},
      {"31-byte secret", changed(claim, 1, Bytes(31, 0x5e)), 100, nullptr, TK::BadHashLock},
      {"33-byte secret", changed(claim, 1, Bytes(33, 0x5e)), 100, nullptr, TK::BadHashLock},
      {"signature list with a trailing byte", changed(claim, 2, trailing_sigs), 100, nullptr, TK::BadHashLock},
      {"wrong secret", changed(claim, 1, Bytes(wrong.begin(), wrong.end())), 100, nullptr,
       TxError(TK::WrongSecret, 1)},
      {"the secret is checked before the lock's shape", changed(claim, 1, Bytes(32, 0)), 100, &bad_program,
       TxError(TK::WrongSecret, 1)},
      {"lock threshold above its keys", claim, 100, &bad_program, TK::BadHashLock},
      {"claim with one signature of two", changed(claim, 2, encode_signature_list({})), 100, nullptr,
       TK::BadSignatureList},
      {"refund signed over the claim digest",
       changed(refund, 1, encode_signature_list(sign_with(f.refund, {0}, f.digest(HashLockPath::Claim)))), 200,
       nullptr, TxError(TK::BadSignature, 1)},
      {"claim signed by the refund key",
       changed(claim, 2, encode_signature_list([&] {
                 auto s = sign_with(f.claim, {0, 1}, f.digest(HashLockPath::Claim));
                 // Replaces the signature bytes but keeps the key index, so the list stays well
                 // formed and only verification can fail.
                 s[1].signature = sign_with(f.refund, {0}, f.digest(HashLockPath::Claim))[0].signature;
                 return s;
               }())),
       100, nullptr, TxError(TK::BadSignature, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.check(c.args, c.height, c.program);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(HashLock, EncodingRoundTrips) {
  Fixture f;
  Bytes bytes = f.program();
  // Adds up to 145 bytes: 32 for the hash, 99 for three keys and 14 for the other fields.
  EXPECT_EQ(bytes.size(), 32u + 1 + 4 + 2 * 33 + 4 + 1 + 4 + 33);
  auto back = decode_exact(bytes, decode_hash_lock);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), f.lock);
}

}  // namespace
}  // namespace qmar
