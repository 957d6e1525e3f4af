// A small regtest world for the validation tests: coins locked to test keys, and a
// transaction of two inputs and two outputs (a payment and a stake with a real deposit
// signature) spending them, signed for real.
#pragma once

#include <functional>
#include <optional>

#include "common/amount.h"
#include "common/bls.h"
#include "consensus/coin.h"
#include "consensus/finality_records.h"
#include "consensus/genesis.h"
#include "consensus/lock.h"
#include "consensus/params.h"
#include "consensus/sighash.h"
#include "consensus/tests/test_keys.h"

namespace qmar::test {

inline BlsSecretKey bls_secret(std::uint8_t n) {
  ByteArray<32> ikm{};
  ikm.fill(n);
  return *bls_keygen(ikm);
}

inline BlsKey48 bls_key(std::uint8_t n) { return *bls_public_key(bls_secret(n)); }

inline Hash256 single_key_lock(std::uint8_t n) {
  PublicKey33 k = pubkey(n);
  return key_threshold_lock(1, std::span(&k, 1));
}

inline Witness plain_witness(std::uint8_t n) {
  Witness w;
  w.threshold = 1;
  w.keys = {pubkey(n)};
  w.signatures = {KeySignature{0, {}}};
  return w;
}

// A one-branch policy of key n with a wait.
inline Witness policy_witness(std::uint8_t n, std::uint32_t wait) {
  Witness w = plain_witness(n);
  w.form = Witness::POLICY;
  w.wait = wait;
  return w;
}

// A stake output of finality key `bls` with a deposit signature made for `params`.
inline TxOutput stake_output(Amount amount, const Hash256& lock, std::uint8_t bls, const NetworkParams& params) {
  StakeOutput s;
  s.voting_key = pubkey(7);
  s.reward_lock = single_key_lock(8);
  s.finality_key = bls_key(bls);
  auto message = deposit_message(s.finality_key, lock, s.reward_lock, amount);
  Hash256 digest = deposit_digest(genesis_ffg_domain(params), message);
  s.deposit_signature = *bls_sign(bls_secret(bls), digest.span());
  return TxOutput{amount, lock, OutputKind::stake_of(s)};
}

struct TxWorld {
  const NetworkParams& params = regtest_params();
  CoinView view;
  Transaction tx;
  std::uint64_t height = 500;
  // The scalar of the key that signs each input.
  std::vector<std::uint8_t> signers;

  TxWorld() {
    for (std::uint8_t i = 0; i < 2; ++i) {
      OutPoint op;
      op.txid.bytes.fill(static_cast<std::uint8_t>(0xa0 + i));
      op.index = i;
      insert_coin(view, op, Coin{TxOutput{10 * COIN, single_key_lock(1 + i), OutputKind::pay()}, 100, false});
      TxInput in;
      in.prevout = op;
      in.witness = plain_witness(1 + i);
      tx.inputs.push_back(in);
      signers.push_back(1 + i);
    }
    tx.version = 3;
    tx.outputs.push_back(TxOutput{5 * COIN, single_key_lock(5), OutputKind::pay()});
    tx.outputs.push_back(stake_output(14 * COIN, single_key_lock(6), 9, params));
    sign();
  }

  Coin& coin(std::size_t input) { return view.at(tx.inputs[input].prevout); }

  // Signs every plain or policy input over its coin as the view holds it now.
  void sign() {
    Hash256 id = txid(tx);
    for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
      Witness& w = tx.inputs[i].witness;
      auto c = find_coin(view, tx.inputs[i].prevout);
      if (!c || w.is_program() || w.keys.empty()) continue;
      Hash256 digest = w.is_plain() ? sighash_v1(params.magic, id, i, c->output)
                                    : sighash_v2(params.magic, id, i, c->output, w.position);
      for (KeySignature& s : w.signatures) s.signature = *ecdsa_sign(secret(signers[i]), digest);
    }
  }
};

}  // namespace qmar::test
