#include "test-peer/regtest_blocks.h"

#include <algorithm>

#include "consensus/block_check.h"
#include "consensus/pow_check.h"
#include "consensus/params.h"
#include "node/chain/tip_choice.h"
#include "testing/chain/chain_fixture.h"

namespace qmar {

namespace {

constexpr std::size_t FAN_OUT = 2'000;

// The blocks of make_regtest_blocks, mined on `fx`.
std::vector<Block> mine_regtest_blocks(test::ChainFixture& fx, std::size_t count, bool large) {
  fx.set_follow_up([](chain::Chain& c, const Hash256& id) { return chain::choose_and_commit_tip(c, id); });
  std::vector<Block> out;
  while (out.size() + 1 < count) out.push_back(fx.mine());
  if (count == 0) return out;
  if (!large) {
    out.push_back(fx.mine());
    return out;
  }
  test::BlockContents contents;
  std::uint64_t size = 2'000;  // the header, the coinbase and the lists
  // The fixture's own chain lets coinbases mature after one block; a regtest node waits for
  // its full maturity.
  const std::uint64_t next = fx.height() + 1;
  for (const auto& coin : fx.spendable()) {
    if (coin.second.height + regtest_params().coinbase_maturity > next) continue;
    const Amount each = (coin.second.output.amount - COIN / 100) / FAN_OUT;
    std::vector<TxOutput> outs(FAN_OUT, TxOutput{each, test::fixture_lock(1), OutputKind::pay()});
    Transaction tx = fx.spend({coin}, outs);
    if (size + tx_size(tx) > MAX_BLOCK_SIZE) break;
    size += tx_size(tx);
    contents.transactions.push_back(std::move(tx));
  }
  out.push_back(fx.mine(contents));
  return out;
}

}  // namespace

std::vector<Block> make_regtest_blocks(std::size_t count, bool large) {
  test::ChainFixture fx(test::FixtureStore::memory);
  return mine_regtest_blocks(fx, count, large);
}

std::vector<Transaction> regtest_wide_payments(std::size_t n, std::size_t size) {
  test::ChainFixture fx(test::FixtureStore::memory);
  const std::vector<Block> blocks = mine_regtest_blocks(fx, 112, true);
  const Block& last = blocks.back();
  std::vector<Transaction> out;
  for (std::size_t t = 1; t < last.transactions.size() && out.size() < n; ++t) {
    const Transaction& fan = last.transactions[t];
    const Hash256 id = txid(fan);
    for (std::uint32_t i = 0; i < fan.outputs.size() && out.size() < n; ++i) {
      const std::pair<OutPoint, Coin> coin{OutPoint{id, i}, Coin{fan.outputs[i], blocks.size(), false}};
      // The size of a spend of one output and of two tells the size of each output. Each
      // output gets the least amount, and the fee all the rest: a fan-out output holds some
      // 100,000 units, about one per byte of such a spend, which is the rate the pool asks.
      auto spend_into = [&](std::size_t outputs) {
        return fx.spend({coin}, std::vector<TxOutput>(outputs, TxOutput{1, test::fixture_lock(2), OutputKind::pay()}));
      };
      const std::size_t one = tx_size(spend_into(1)), per_output = tx_size(spend_into(2)) - one;
      std::size_t outputs = std::min<std::size_t>(size > one ? 1 + (size - one) / per_output : 1, MAX_TX_OUTPUTS);
      Transaction tx = spend_into(outputs);
      // Smaller amounts may encode shorter than the first guess measured.
      while (outputs > 1 && tx_size(tx) > size) tx = spend_into(--outputs);
      out.push_back(std::move(tx));
    }
  }
  return out;
}

namespace {

// `n` payments of the `which`-th coinbase that has matured for the next block.
std::vector<Transaction> payments(std::size_t count, std::size_t which, std::size_t n, Amount first_fee) {
  test::ChainFixture fx(test::FixtureStore::memory);
  fx.set_follow_up([](chain::Chain& c, const Hash256& id) { return chain::choose_and_commit_tip(c, id); });
  for (std::size_t i = 0; i < count; ++i) (void)fx.mine();
  const std::uint64_t next = fx.height() + 1;
  std::vector<Transaction> out;
  for (const auto& coin : fx.spendable()) {
    if (coin.second.height + regtest_params().coinbase_maturity > next) continue;
    if (which-- > 0) continue;
    for (std::size_t i = 0; i < n; ++i) out.push_back(fx.pay(coin.first, coin.second, test::fixture_lock(3), first_fee + i));
    break;
  }
  return out;
}

}  // namespace

Transaction regtest_payment(std::size_t count, Amount fee) {
  std::vector<Transaction> one = payments(count, 0, 1, fee);
  return one.empty() ? Transaction{} : one[0];
}

std::vector<Transaction> regtest_broken_payments(std::size_t count, std::size_t n, Amount first_fee) {
  std::vector<Transaction> out = payments(count, 1, n, first_fee);
  for (Transaction& tx : out) tx.inputs[0].witness.signatures[0].signature[10] ^= 0x01;
  return out;
}

Block with_broken_merkle_root(const Block& block) {
  Block b = block;
  b.transactions[0].lock += 1;
  (void)grind_nonce(b.header, regtest_params());
  return b;
}

Block with_failing_work(const Block& block) {
  Block b = block;
  // A nonce between two that meet the target does not.
  for (;;) {
    BlockHeader probe = b.header;
    probe.nonce += 1;
    const std::uint64_t next = probe.nonce;
    if (!grind_nonce(probe, regtest_params()).ok()) return b;
    if (probe.nonce != next) {
      b.header.nonce = next;
      return b;
    }
    b.header.nonce = probe.nonce;
  }
}

}  // namespace qmar
