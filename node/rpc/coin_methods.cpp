#include "node/rpc/coin_methods.h"

#include "common/address.h"
#include "consensus/epoch.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_queries.h"
#include "node/net/node.h"
#include "transport/encrypted_connection.h"

namespace qmar::rpc {
namespace {

RpcError chain_failure(const chain::ChainError& e) { return RpcError{e.text(), CODE_FAILED}; }

Json address_or_null(const NetworkParams& params, const Hash256& lock) {
  Result<std::string, AddressError> a = encode_address(params.address_prefix, lock);
  if (!a) return nullptr;
  return *a;
}

bool counted(const Coin& coin) {
  const OutputKind& k = coin.output.kind;
  return k.is_pay() || k.is_stake() || k.is_unbonding();
}

// What an answer about one owner's coins reads: the coin set frozen at the tip, taken under
// the chain lock with the tip it belongs to. The coins are scanned after the lock is
// released, so that a scan of a large coin set holds up neither block intake nor the other
// chain readers, and every figure of the answer is the one of that tip: the depths count
// from its height, and the pool's unbonding rule reads the finality record after that
// block (by the next block's epoch), whatever tip the chain has moved to meanwhile.
struct OwnerState {
  chain::CoinSetView coins;
  const NetworkParams* params = nullptr;  // the chain's, shared and read-only
  std::uint64_t next_epoch = 0;
  // Read on the first unbonding coin only, as most owners have none; a record that cannot
  // be read fails the answer that needs it.
  std::optional<Result<chain::SharedFinalityRecord, chain::ChainError>> finality;
};

OwnerState owner_state(Node& node) {
  MutexLock lock_chain(node.chain_mutex);
  chain::Chain& chain = node.chain;
  OwnerState state;
  state.coins = chain::coin_set_view(chain);
  state.params = &chain.network();
  const std::uint64_t epoch_blocks = chain.network().finality_epoch_blocks;
  state.next_epoch = epoch_blocks == 0 ? 0 : (chain.tip_height() + 1) / epoch_blocks;
  return state;
}

Result<bool, chain::ChainError> unlock_finished(Node& node, OwnerState& state, const OutPoint& outpoint) {
  if (!state.finality) {
    MutexLock lock_chain(node.chain_mutex);
    state.finality.emplace(chain::finality_state_at(node.chain, state.coins.tip, chain::PendingBlockData{}));
  }
  if (!*state.finality) return Err{state.finality->error()};
  return is_withdrawable((**state.finality)->state, outpoint, state.next_epoch);
}

bool add_checked(std::uint64_t& sum, std::uint64_t v) {
  if (sum > UINT64_MAX - v) return false;
  sum += v;
  return true;
}

CallResult balance_of(Node& node, const Hash256& lock) {
  OwnerState state = owner_state(node);
  const NetworkParams& params = *state.params;
  Result<std::vector<std::pair<OutPoint, Coin>>, chain::ChainError> coins =
      chain::coins_of_owner(*state.coins.store, lock);
  if (!coins) return Err{chain_failure(coins.error())};
  std::uint64_t total = 0, spendable = 0, staked = 0, unlocking = 0, count = 0;
  const RpcError overflow{"balance overflow", CODE_FAILED};
  for (const auto& [outpoint, coin] : *coins) {
    if (!counted(coin)) continue;
    if (!add_checked(total, coin.output.amount)) return Err{overflow};
  }
  // Each figure is summed whole before the next, so the first to overflow names itself.
  std::vector<bool> can_spend;
  for (const auto& [outpoint, coin] : *coins) {
    if (!counted(coin)) continue;
    bool finished = true;
    if (coin.output.kind.is_unbonding()) {
      Result<bool, chain::ChainError> f = unlock_finished(node, state, outpoint);
      if (!f) return Err{chain_failure(f.error())};
      finished = *f;
    }
    const bool yes = coin_spendable(params, state.coins.tip_height, coin, finished);
    can_spend.push_back(yes);
    if (yes && !add_checked(spendable, coin.output.amount)) return Err{overflow};
  }
  for (const auto& [outpoint, coin] : *coins)
    if (counted(coin) && coin.output.kind.is_stake() && !add_checked(staked, coin.output.amount)) return Err{overflow};
  std::size_t i = 0;
  for (const auto& [outpoint, coin] : *coins) {
    if (!counted(coin)) continue;
    // An unbonding output that cannot be spent yet, by either rule, is still unlocking.
    if (coin.output.kind.is_unbonding() && !can_spend[i] && !add_checked(unlocking, coin.output.amount))
      return Err{overflow};
    ++count;
    ++i;
  }
  Json b = Json::object();
  b["total_units"] = total;
  b["spendable_units"] = spendable;
  b["staked_units"] = staked;
  b["unlocking_units"] = unlocking;
  b["coins"] = count;
  return b;
}

}  // namespace

std::uint64_t coin_depth(std::uint64_t tip_height, const Coin& coin) {
  return coin.height > tip_height + 1 ? 0 : tip_height + 1 - coin.height;
}

bool coin_spendable(const NetworkParams& params, std::uint64_t tip_height, const Coin& coin, bool unlock_finished) {
  const OutputKind& kind = coin.output.kind;
  const std::uint64_t depth = coin_depth(tip_height, coin);
  if (kind.is_stake() || kind.is_data() || kind.is_extension()) return false;
  if (coin.coinbase && depth < params.coinbase_maturity) return false;
  if (kind.is_unbonding()) return depth >= params.unlock_delay_blocks && unlock_finished;
  return true;
}

CallResult get_tx_out(Node& node, const Hash256& txid, std::uint32_t index) {
  Result<std::optional<Coin>, chain::ChainError> coin = [&] {
    MutexLock lock(node.chain_mutex);
    return chain::get_coin(node.chain, OutPoint{txid, index});
  }();
  if (!coin) return Err{chain_failure(coin.error())};
  if (!*coin) return Json(nullptr);
  const Coin& c = **coin;
  Json j = Json::object();
  j["amount_units"] = c.output.amount;
  j["address"] = address_or_null(node.params, c.output.lock);
  j["height"] = c.height;
  j["coinbase"] = c.coinbase;
  j["kind"] = std::string(c.output.kind.name());
  return j;
}

CallResult get_balance(Node& node, const Hash256& lock) { return balance_of(node, lock); }

CallResult list_unspent(Node& node, const Hash256& lock) {
  OwnerState state = owner_state(node);
  Result<std::vector<std::pair<OutPoint, Coin>>, chain::ChainError> coins =
      chain::coins_of_owner(*state.coins.store, lock);
  if (!coins) return Err{chain_failure(coins.error())};
  Json list = Json::array();
  for (const auto& [outpoint, coin] : *coins) {
    if (!counted(coin)) continue;
    bool finished = true;
    if (coin.output.kind.is_unbonding()) {
      Result<bool, chain::ChainError> f = unlock_finished(node, state, outpoint);
      if (!f) return Err{chain_failure(f.error())};
      finished = *f;
    }
    Json u = Json::object();
    u["txid"] = hex_string(outpoint.txid);
    u["vout"] = outpoint.index;
    u["amount_units"] = coin.output.amount;
    u["height"] = coin.height;
    u["coinbase"] = coin.coinbase;
    u["kind"] = std::string(coin.output.kind.name());
    u["spendable"] = coin_spendable(*state.params, state.coins.tip_height, coin, finished);
    list.push_back(std::move(u));
  }
  return list;
}

CallResult get_fund_info(Node& node) {
  Json info = Json::object();
  const std::pair<const char*, Hash256> funds[] = {{"dev_fund", node.params.dev_fund_lock},
                                                   {"liquidity_pool", node.params.liquidity_pool_lock}};
  for (const auto& [key, lock] : funds) {
    Json b = QMAR_TRY(balance_of(node, lock));
    b["address"] = address_or_null(node.params, lock);
    info[key] = std::move(b);
  }
  return info;
}

// The ids of the transactions the pool holds.
CallResult get_raw_mempool(Node& node) {
  Json list = Json::array();
  MutexLock lock(node.mempool_mutex);
  for (const Hash256& id : node.mempool.txids()) list.push_back(hex_string(id));
  return list;
}

CallResult get_mempool_entry(Node& node, const Hash256& txid) {
  std::optional<Transaction> tx;
  std::optional<std::uint64_t> fee;
  {
    MutexLock lock(node.mempool_mutex);
    tx = node.mempool.transaction(txid);
    fee = node.mempool.entry_fee(txid);
  }
  if (!tx || !fee) return Json(nullptr);
  Json outputs = Json::array();
  for (const TxOutput& out : tx->outputs) {
    Json o = Json::object();
    o["address"] = address_or_null(node.params, out.lock);
    o["amount_units"] = out.amount;
    outputs.push_back(std::move(o));
  }
  Json entry = Json::object();
  entry["txid"] = hex_string(txid);
  entry["fee_units"] = *fee;
  entry["outputs"] = std::move(outputs);
  return entry;
}

CallResult get_peer_info(Node& node) {
  Json list = Json::array();
  for (const PeerSnapshot& p : snapshot_peers(node)) {
    Json j = Json::object();
    j["id"] = p.peer_id;
    j["address"] = p.address.to_string();
    j["inbound"] = p.inbound;
    j["client"] = p.client;
    j["chat"] = p.chat;
    j["protocol"] = p.protocol;
    j["height_at_connect"] = p.height_at_connect;
    j["key"] = format_node_key(p.node_key);
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace qmar::rpc
