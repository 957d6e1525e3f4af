// Coins, balances, the two funds, the pool and the peers, as the main listener answers them.
#pragma once

#include <cstdint>

#include "common/hash.h"
#include "consensus/coin.h"
#include "consensus/params.h"
#include "node/rpc/dispatch.h"

namespace qmar {
class Node;
}

namespace qmar::rpc {

CallResult get_tx_out(Node& node, const Hash256& txid, std::uint32_t index);
// The balance and the listing of one owner answer for one tip: its coins frozen under the
// chain lock, then scanned with the lock released. Each fund of get_fund_info is read so on
// its own, so the two may stem from different tips.
CallResult get_balance(Node& node, const Hash256& lock);
CallResult list_unspent(Node& node, const Hash256& lock);
CallResult get_fund_info(Node& node);
CallResult get_raw_mempool(Node& node);
CallResult get_mempool_entry(Node& node, const Hash256& txid);
CallResult get_peer_info(Node& node);

// Depth of a coin under a tip: (tip height + 1) - coin height, 0 when the coin is higher.
std::uint64_t coin_depth(std::uint64_t tip_height, const Coin& coin);

// Whether a coin could be spent by a transaction in the next block: the transaction rules'
// maturity (a coinbase from depth coinbase_maturity on, an unbonding output from
// unlock_delay_blocks on, a stake never), and for an unbonding output also the pool's rule,
// `unlock_finished`, which says whether the finality state lets it out by the next block's
// epoch. Counting an output spendable by depth alone would let a wallet build a
// transaction the pool refuses.
bool coin_spendable(const NetworkParams& params, std::uint64_t tip_height, const Coin& coin, bool unlock_finished);

}  // namespace qmar::rpc
