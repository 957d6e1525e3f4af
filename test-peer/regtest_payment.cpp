/*
 * Mines the chain afresh in memory, then walks the fixture's spendable coins and pays from the
 * first one old enough for the next block.
 */
#include "test-peer/regtest_payment.h"

#include <stdexcept>

#include "consensus/params.h"
#include "node/chain/tip_choice.h"
#include "testing/chain/chain_fixture.h"

namespace qmar {

Transaction make_regtest_payment(std::size_t count) {
  // Mined exactly as make_regtest_blocks mines, so the coins are those of its blocks.
  test::ChainFixture fx(test::FixtureStore::memory);
  fx.set_follow_up([](chain::Chain& c, const Hash256& id) { return chain::choose_and_commit_tip(c, id); });
  for (std::size_t i = 0; i < count; ++i) fx.mine();
  const std::uint64_t next = fx.height() + 1;
  for (const auto& [outpoint, coin] : fx.spendable()) {
    // With a maturity of 100 and the tip at 101, next is 102: a coin of height 2 passes, one of
    // height 3 is skipped.
    if (coin.height + regtest_params().coinbase_maturity > next) continue;
    return fx.pay(outpoint, coin, test::fixture_lock(2), 10'000);
  }
  throw std::runtime_error("no coinbase is mature on regtest yet");
}

}  // namespace qmar
