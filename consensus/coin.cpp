/*
 * Serializes coins in a fixed field order that decode_coin reads back, and keeps them in an
 * ordered map where an outpoint has at most one coin.
 */
#include "consensus/coin.h"

namespace qmar {

void encode_coin(const Coin& coin, Encoder& e) {
  encode_output(coin.output, e);
  e.write_u64(coin.height);
  e.write_u8(coin.coinbase ? 1 : 0);
}

Bytes encode_coin(const Coin& coin) {
  Encoder e;
  encode_coin(coin, e);
  return std::move(e).take();
}

DecodeResult<Coin> decode_coin(Decoder& d) {
  Coin coin;
  coin.output = QMAR_TRY(decode_output(d));
  coin.height = QMAR_TRY(d.read_u64());
  std::uint8_t flag = QMAR_TRY(d.read_u8());
  // Refusing other bytes leaves one encoding per flag value, so a decoded coin encodes back to the
  // same flag byte.
  if (flag > 1) return Err{DecodeError::invalid_value("coinbase flag must be 0 or 1")};
  coin.coinbase = flag == 1;
  return coin;
}

void insert_coin(CoinView& view, const OutPoint& outpoint, Coin coin) {
  view.insert_or_assign(outpoint, std::move(coin));
}

std::optional<Coin> find_coin(const CoinView& view, const OutPoint& outpoint) {
  auto it = view.find(outpoint);
  if (it == view.end()) return std::nullopt;
  return it->second;
}

std::optional<Coin> remove_coin(CoinView& view, const OutPoint& outpoint) {
  // Extracting the node lets the coin be moved out rather than copied.
  auto node = view.extract(outpoint);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace qmar
