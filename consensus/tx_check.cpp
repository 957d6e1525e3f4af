/*
 * Checks a transaction in two stages. check_transaction judges what the transaction shows by
 * itself: version, extensions, sizes, amounts, output kinds and witness forms.
 * check_transaction_against_coins then looks up the coins it spends, applies their age and
 * spending conditions, the unstaking rules and the stake deposits, and returns the fee. The second
 * stage does not repeat checks such as the one for duplicate inputs, so it counts on the first
 * having passed. Both stop at the first fault, so the order of the checks decides which error is
 * reported.
 */
#include "consensus/tx_check.h"

#include <optional>
#include <set>
#include <vector>

#include "common/amount.h"
#include "common/arith.h"
#include "common/bls.h"
#include "common/secp256k1.h"
#include "consensus/delegation_records.h"
#include "consensus/finality_records.h"
#include "consensus/genesis.h"
#include "consensus/hash_lock.h"
#include "consensus/lock.h"
#include "consensus/pow_rules.h"
#include "consensus/sighash.h"

namespace qmar {

namespace {

using K = TxError::Kind;

// Types must rise strictly, which also refuses duplicates: 1, 4, 4 fails at the second 4. The byte
// limit is for all extensions together, while the decoder applies it to each one, so two of 600
// bytes decode but fail here with 1200 against 1024.
bool extensions_ok(const Transaction& tx) {
  if (tx.version == 2) return tx.extensions.empty();
  if (tx.extensions.size() > MAX_TX_EXTENSIONS) return false;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < tx.extensions.size(); ++i) {
    const TxExtension& x = tx.extensions[i];
    total = saturating_add(total, x.data.size());
    if (i > 0 && x.ext_type <= tx.extensions[i - 1].ext_type) return false;
  }
  return total <= MAX_TX_EXTENSION_DATA;
}

bool is_zero(const Hash256& h) { return h == Hash256{}; }

}  // namespace

Status<TxError> check_transaction(const Transaction& tx) { return check_transaction(tx, tx_size(tx)); }

Status<TxError> check_transaction(const Transaction& tx, std::uint64_t size) {
  return check_transaction(tx, size, nullptr);
}

// `size` must be the length of the full encoding; it is taken as given to spare encoding the
// transaction again. `key_valid` may be null and is only passed on to the witness form check.
Status<TxError> check_transaction(const Transaction& tx, std::uint64_t size, const KeyValidity* key_valid) {
  if (tx.version != 2 && tx.version != 3) return Err{TxError(K::BadVersion, tx.version)};
  if (!extensions_ok(tx)) return Err{TxError(K::BadExtensions)};
  if (!tx.extensions.empty()) {
    auto records = check_registry_record(tx);
    if (!records.ok()) return Err{TxError(records.error())};
  }
  // The decoder has the same maxima, but a transaction built in memory has not been through it.
  if (tx.inputs.size() > MAX_TX_INPUTS || tx.outputs.size() > MAX_TX_OUTPUTS) return Err{TxError(K::TooManyItems)};
  if (size > MAX_TX_SIZE) return Err{TxError(K::TooLarge)};

  Amount total = 0;
  for (const TxOutput& out : tx.outputs) {
    auto sum = checked_add_amount(total, out.amount);
    if (!sum) return Err{TxError(K::OutputOverflow)};
    total = *sum;
  }
  // A coinbase is done here: the overflow check above covers it, the rules below on outputs and
  // inputs do not.
  if (tx.is_coinbase()) return {};
  if (tx.outputs.empty()) return Err{TxError(K::NoOutputs)};

  // At most one data output is allowed, with zero amount and zero lock; an output of another kind
  // must have a non-zero amount.
  bool seen_data = false;
  for (const TxOutput& out : tx.outputs) {
    if (out.kind.is_data()) {
      if (out.amount != 0 || !is_zero(out.lock) || seen_data) return Err{TxError(K::BadDataOutput)};
      seen_data = true;
    } else if (out.amount == 0) {
      return Err{TxError(K::ZeroOutput)};
    }
  }
  // A pass of its own, so that no curve point is parsed until the cheap rules hold for every
  // output. The deposit signature waits for the second stage, which has the network's parameters.
  for (const TxOutput& out : tx.outputs) {
    if (!out.kind.is_stake()) continue;
    if (!secp256k1_public_key_valid(out.kind.stake.voting_key)) return Err{TxError(K::BadVoteKey)};
    if (!bls_public_key_valid(out.kind.stake.finality_key)) return Err{TxError(K::BadFfgKey)};
  }

  std::set<OutPoint> seen;
  for (const TxInput& in : tx.inputs) {
    if (!seen.insert(in.prevout).second) return Err{TxError(K::DuplicateInput)};
    // Version 2 writes no form byte, so another form would be lost in its encoding.
    if (tx.version == 2 && !in.witness.is_plain()) return Err{TxError(K::BadWitness)};
    QMAR_CHECK(check_witness_form(in.witness, key_valid));
  }
  return {};
}

// `index` must be in range and `txid` must be the id of `tx`, as neither is checked. `parsed` may
// be null, and may also return null for a key; the key is then parsed from its bytes.
Status<TxError> check_input_witness(const Transaction& tx, const Hash256& txid, std::uint32_t index,
                                    const TxOutput& spent, const NetworkParams& params,
                                    const ParsedKeyLookup* parsed) {
  const Witness& w = tx.inputs[index].witness;
  if (lock_hash(w) != spent.lock) return Err{TxError(K::WrongCondition, index)};
  Hash256 digest;
  if (w.is_plain()) {
    digest = sighash_v1(params.magic, txid, index, spent);
  } else if (w.is_policy()) {
    // The digest also takes in the branch position, so a signature made for one position does not
    // serve at another.
    digest = sighash_v2(params.magic, txid, index, spent, w.position);
  } else {
    // A program witness has only its lock matched here; check_transaction_against_coins runs the
    // hash-lock program itself.
    return {};
  }
  // As verify_witness_signatures, but a key is parsed once on the passing path: only a
  // failed verification asks whether the key or the signature was at fault.
  for (const KeySignature& s : w.signatures) {
    if (s.key_index >= w.keys.size()) return Err{TxError(K::BadSignatureList)};
    // Must stay a reference into the witness: the lookup goes by the key's place, and a copy with
    // equal bytes finds nothing.
    const PublicKey33& key = w.keys[s.key_index];
    if (const ParsedSecpKey* p = parsed ? (*parsed)(key) : nullptr) {
      // A key that parsed is valid: only the signature can be at fault.
      if (ecdsa_verify(*p, digest, s.signature)) continue;
      return Err{TxError(K::BadSignature, index)};
    }
    if (ecdsa_verify(key, digest, s.signature)) continue;
    if (!secp256k1_public_key_valid(key)) return Err{TxError(K::BadPubkey, index)};
    return Err{TxError(K::BadSignature, index)};
  }
  return {};
}

Result<Amount, TxError> check_transaction_against_coins(const Transaction& tx, const CoinView& view,
                                                        std::uint64_t height, const NetworkParams& params) {
  return check_transaction_against_coins(tx, txid(tx), tx_size(tx), view, height, params, nullptr);
}

// `id` and `size` must belong to `tx`. A given `witness_check` replaces check_input_witness for
// each input that needs it; the age and hash-lock rules still run here.
Result<Amount, TxError> check_transaction_against_coins(const Transaction& tx, const Hash256& id,
                                                        std::uint64_t size, const CoinView& view,
                                                        std::uint64_t height, const NetworkParams& params,
                                                        const InputWitnessCheck* witness_check) {
  if (tx.inputs.empty()) return Err{TxError(K::UnexpectedCoinbase)};
  // The lock is the lowest height that may include the transaction: 100 passes at height 100 and
  // fails at 99.
  if (tx.lock > height) return Err{TxError(K::NotFinal)};

  // A stake input spent through a branch with a wait, with the lock that every output must then
  // repeat.
  struct LockedUnstake {
    std::uint32_t input;
    Hash256 lock;
  };
  std::vector<LockedUnstake> locked;
  std::uint64_t stake_inputs = 0;
  std::optional<BlsKey48> stake_key;
  Amount in_sum = 0;

  for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    auto it = view.find(in.prevout);
    if (it == view.end()) return Err{TxError(K::MissingInput, i)};
    const Coin& c = it->second;
    // Clamped at zero, since an unsigned difference would wrap to a huge age for a coin above
    // `height` and pass every wait.
    const std::uint64_t age = height >= c.height ? height - c.height : 0;
    if (c.coinbase && age < params.coinbase_maturity) return Err{TxError(K::ImmatureCoinbase, i)};

    const OutputKind& kind = c.output.kind;
    const bool is_stake = kind.is_stake();
    if (kind.is_data()) return Err{TxError(K::SpendsData, i)};
    if (kind.is_unbonding() && age < params.unlock_delay_blocks) return Err{TxError(K::StillUnbonding, i)};
    if (is_stake) {
      ++stake_inputs;
      if (stake_key && *stake_key != kind.stake.finality_key) return Err{TxError(K::StakesOfSeveralKeys)};
      stake_key = kind.stake.finality_key;
    }

    if (!kind.is_extension()) {
      if (in.witness.is_policy()) {
        const std::uint32_t wait = in.witness.wait;
        // A wait of 10 on a coin from height 90 is first met at height 100, where the age is 10.
        if (age < wait) return Err{TxError(K::TooSoon, i)};
        if (wait > 0 && is_stake) locked.push_back({i, c.output.lock});
      }
      if (witness_check) {
        QMAR_CHECK((*witness_check)(i, c.output));
      } else {
        QMAR_CHECK(check_input_witness(tx, id, i, c.output, params));
      }
      if (in.witness.form == HASH_LOCK_VERSION && height >= params.hash_lock_height) {
        HashLockSpend spend = QMAR_TRY(check_hash_lock(id, i, c.output, c.height, height, params.magic,
                                                       in.witness.program, in.witness.args));
        if (spend.path == HashLockPath::Refund && spend.wait > 0 && is_stake) locked.push_back({i, c.output.lock});
      }
    }

    const std::optional<Amount> sum = checked_add(in_sum, c.output.amount);
    if (!sum) return Err{TxError(K::InputOverflow)};
    in_sum = *sum;
  }

  std::uint64_t unbonding_outputs = 0;
  for (const TxOutput& out : tx.outputs) unbonding_outputs += out.kind.is_unbonding() ? 1 : 0;
  // Unstaking is all or nothing: two stakes beside one pay input give 2 against 3 and are refused.
  // Unbonding outputs can come from nowhere else.
  if (stake_inputs > 0) {
    if (stake_inputs != tx.inputs.size() || unbonding_outputs != tx.outputs.size()) {
      return Err{TxError(K::BadUnstake)};
    }
  } else if (unbonding_outputs > 0) {
    return Err{TxError(K::UnexpectedUnbonding)};
  }

  // Two recorded inputs with different locks cannot share a transaction, as no output could match
  // both.
  for (const LockedUnstake& l : locked) {
    for (const TxOutput& out : tx.outputs) {
      if (out.lock != l.lock) return Err{TxError(K::UnstakeLeavesPolicy, l.input)};
    }
  }

  Amount out_sum = 0;
  for (const TxOutput& out : tx.outputs) {
    if (out.kind.is_stake() && out.amount < params.min_stake) return Err{TxError(K::StakeTooSmall)};
  }
  for (const TxOutput& out : tx.outputs) {
    auto sum = checked_add_amount(out_sum, out.amount);
    if (!sum) return Err{TxError(K::OutputOverflow)};
    out_sum = *sum;
  }
  // Compared before subtracting, so the fee cannot wrap: 500 in and 480 out leave 20, 480 in and
  // 500 out are refused.
  if (in_sum < out_sum) return Err{TxError(K::Overspend)};
  const Amount fee = in_sum - out_sum;

  if (stake_inputs > 0 && fee > unstake_fee_cap(size, stake_inputs)) return Err{TxError(K::UnstakeFeeTooHigh)};

  // Signature checks on deposits come last, after the cheaper rules, and the domain is made once,
  // at the first stake output.
  bool have_domain = false;
  FfgDomain domain;
  for (const TxOutput& out : tx.outputs) {
    if (!out.kind.is_stake()) continue;
    if (!have_domain) {
      domain = genesis_ffg_domain(params);
      have_domain = true;
    }
    const StakeOutput& s = out.kind.stake;
    // The message binds the finality key, both locks and the amount, so a deposit signature copied
    // to an output with another amount fails.
    auto message = deposit_message(s.finality_key, out.lock, s.reward_lock, out.amount);
    if (!bls_verify(s.finality_key, deposit_digest(domain, message).span(), s.deposit_signature)) {
      return Err{TxError(K::BadDepositSignature)};
    }
  }
  return fee;
}

}  // namespace qmar
