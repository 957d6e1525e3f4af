// The consensus rules of one transaction: check_transaction needs nothing but the
// transaction; check_transaction_against_coins checks it against the coins it spends at a
// height and returns its fee; check_input_witness is the signature check of one input.
#pragma once

#include <cstdint>
#include <functional>

#include "common/amount.h"
#include "common/codec.h"
#include "common/result.h"
#include "common/secp256k1.h"
#include "consensus/coin.h"
#include "consensus/errors.h"
#include "consensus/lock.h"
#include "consensus/params.h"
#include "consensus/transaction.h"

namespace qmar {

inline constexpr std::uint64_t MAX_TX_SIZE = 100'000;  // full encoding, bytes
inline constexpr std::uint32_t MAX_TX_VERSION = 3;

// Version, extensions and their records, counts, size and output total; a transaction
// without inputs (a coinbase) passes after those. Then outputs (data, zero amounts, stake
// keys) and inputs (repeats, the witness form).
Status<TxError> check_transaction(const Transaction& tx);
// The same for a transaction whose full encoding is known to be `size` bytes.
Status<TxError> check_transaction(const Transaction& tx, std::uint64_t size);
// The same, asking `key_valid` about each witness key (as check_witness_form does).
Status<TxError> check_transaction(const Transaction& tx, std::uint64_t size, const KeyValidity* key_valid);

// Against the coins of `view` at block height `height`: finality of the lock, each input's
// coin (present, mature, spendable by kind, aged for its policy branch, its witness and
// hash lock), the unstaking rules, stake amounts, the totals, the unstaking fee cap and
// every stake output's deposit signature. Returns the fee.
Result<Amount, TxError> check_transaction_against_coins(const Transaction& tx, const CoinView& view,
                                                        std::uint64_t height, const NetworkParams& params);

// The verdict of check_input_witness for input `index` against `spent`. The block connect
// hands in verdicts its worker threads worked out ahead; each must be exactly what
// check_input_witness gives for those arguments.
using InputWitnessCheck = std::function<Status<TxError>(std::uint32_t index, const TxOutput& spent)>;

// check_transaction_against_coins for a transaction whose id and full size are known, with
// the witness check of each input done by `witness_check` when it is given.
Result<Amount, TxError> check_transaction_against_coins(const Transaction& tx, const Hash256& txid,
                                                        std::uint64_t size, const CoinView& view,
                                                        std::uint64_t height, const NetworkParams& params,
                                                        const InputWitnessCheck* witness_check);

// Input `index` against the output of the coin it spends: the revealed condition's lock,
// then (plain and policy forms) every listed signature over the form's digest. The program
// form is not checked here.
// `parsed`, when given, finds a key parsed before (nullptr: not at hand, parsed here).
using ParsedKeyLookup = std::function<const ParsedSecpKey*(const PublicKey33&)>;
Status<TxError> check_input_witness(const Transaction& tx, const Hash256& txid, std::uint32_t index,
                                    const TxOutput& spent, const NetworkParams& params,
                                    const ParsedKeyLookup* parsed = nullptr);

// The text of a TxError.
inline std::string display_tx_error(const TxError& e) { return e.text(); }

}  // namespace qmar
