// Coins: the unspent outputs the chain keeps, each with the height of the block that
// created it and whether that block's coinbase did, and the ordered coin view the
// transaction checks look coins up in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "common/codec.h"
#include "consensus/transaction.h"

namespace qmar {

struct Coin {
  TxOutput output;
  std::uint64_t height = 0;  // of the block that created it
  bool coinbase = false;

  friend bool operator==(const Coin&, const Coin&) = default;
};

// The output, u64 height, u8 coinbase flag.
void encode_coin(const Coin& coin, Encoder& e);
Bytes encode_coin(const Coin& coin);
// A coinbase byte other than 0 or 1 is InvalidValue "coinbase flag must be 0 or 1".
DecodeResult<Coin> decode_coin(Decoder& d);

// Coins by outpoint, ascending by txid bytes, then index.
using CoinView = std::map<OutPoint, Coin>;

// Inserts or replaces the coin under its outpoint.
void insert_coin(CoinView& view, const OutPoint& outpoint, Coin coin);
// A copy of the coin, or nothing.
std::optional<Coin> find_coin(const CoinView& view, const OutPoint& outpoint);
// Removes the coin and returns it, or nothing when absent.
std::optional<Coin> remove_coin(CoinView& view, const OutPoint& outpoint);

}  // namespace qmar
