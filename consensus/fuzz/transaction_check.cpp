// Decodes a transaction and runs the context-free transaction rules over it, then the rules
// against a coin view in which every spent outpoint holds a pay coin locked to whatever the
// input's witness reveals. Nothing may crash; an accepted transaction's fee is inputs minus
// outputs.
#include <cstdlib>

#include "common/amount.h"
#include "consensus/lock.h"
#include "consensus/tx_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::decode_exact(input, qmar::decode_tx);
  if (!r.ok()) return 0;
  const qmar::Transaction& tx = *r;
  auto checked = qmar::check_transaction(tx);
  if (!checked.ok()) {
    (void)checked.error().text();
    return 0;
  }
  qmar::CoinView view;
  for (const qmar::TxInput& in : tx.inputs) {
    qmar::Coin coin;
    coin.output.amount = 50 * qmar::COIN;
    coin.output.lock = qmar::lock_hash(in.witness);
    coin.height = 1;
    qmar::insert_coin(view, in.prevout, coin);
  }
  auto fee = qmar::check_transaction_against_coins(tx, view, 1000, qmar::regtest_params());
  if (!fee.ok()) {
    (void)fee.error().text();
    return 0;
  }
  qmar::Amount out = 0;
  for (const qmar::TxOutput& o : tx.outputs) out += o.amount;
  if (*fee + out != 50 * qmar::COIN * tx.inputs.size()) std::abort();
  return 0;
}
