#include "test-peer/regtest_blocks.h"

#include "consensus/block_check.h"
#include "consensus/pow_check.h"
#include "consensus/params.h"
#include "node/chain/tip_choice.h"
#include "testing/chain/chain_fixture.h"

namespace qmar {

namespace {

constexpr std::size_t FAN_OUT = 2'000;

}  // namespace

std::vector<Block> make_regtest_blocks(std::size_t count, bool large) {
  test::ChainFixture fx(test::FixtureStore::memory);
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
