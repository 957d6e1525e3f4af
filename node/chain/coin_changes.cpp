#include "node/chain/coin_changes.h"

#include <algorithm>
#include <stdexcept>

namespace qmar::chain {
namespace {

// The bytes a chunk holds: few at first, since most updates are of one block with a handful
// of coins and would otherwise pay for a whole chunk each, doubling up to the most.
std::size_t chunk_bytes(std::size_t index) {
  constexpr std::size_t FIRST = 4096;
  constexpr std::size_t MOST = std::size_t{1} << 20;
  return index >= 8 ? MOST : std::min(MOST, FIRST << index);
}

// More than the longest coin encoding (a stake's, some 260 bytes): a chunk takes a coin only
// with this much room left, so that no coin makes it grow (to twice its bytes) and move.
constexpr std::size_t ROOM_FOR_A_COIN = 512;

}  // namespace

CoinChanges::CoinChanges(std::initializer_list<std::pair<OutPoint, std::optional<Coin>>> changes) {
  for (const auto& [outpoint, coin] : changes) set(outpoint, coin);
}

Coin CoinChanges::Kept::coin(ByteSpan* encoding) const {
  Decoder d(m_from);
  auto coin = decode_coin(d);
  // The bytes are this class's own encoding of a coin, which decodes.
  if (!coin.ok()) throw std::logic_error("a pending coin change does not decode: " + coin.error().text());
  if (encoding) *encoding = m_from.first(m_from.size() - d.remaining());
  return std::move(coin).value();
}

CoinChanges::Kept CoinChanges::kept(std::uint32_t place) const {
  if (place == DELETED) return Kept({}, DELETED);
  const std::uint32_t unit = place & ~STAKE;
  const Bytes& chunk = m_chunks[unit / CHUNK_UNITS].bytes();
  return Kept(ByteSpan(chunk).subspan(std::size_t{unit % CHUNK_UNITS} * 8), place);
}

std::uint32_t CoinChanges::write(const Coin& coin) {
  static_assert(std::size_t{CHUNK_UNITS} * 8 == std::size_t{1} << 20);
  if (m_chunks.empty() || m_chunks.back().size() + ROOM_FOR_A_COIN > chunk_bytes(m_chunks.size() - 1)) {
    if (m_chunks.size() >= (STAKE / CHUNK_UNITS)) throw std::length_error("too many pending coin changes");
    m_chunks.emplace_back(chunk_bytes(m_chunks.size()));
    if (m_chunks.size() == 1) m_chunks.back().write_u64(0);
  }
  Encoder& chunk = m_chunks.back();
  const std::size_t at = chunk.size();
  encode_coin(coin, chunk);
  while (chunk.size() % 8 != 0) chunk.write_u8(0);
  const auto unit = static_cast<std::uint32_t>((m_chunks.size() - 1) * CHUNK_UNITS + at / 8);
  return coin.output.kind.is_stake() ? unit | STAKE : unit;
}

std::optional<std::optional<Coin>> CoinChanges::find(const OutPoint& outpoint) const {
  const auto it = m_changes.find(outpoint);
  if (it == m_changes.end()) return std::nullopt;
  if (it->second == DELETED) return std::optional<Coin>();
  return std::optional<Coin>(kept(it->second).coin());
}

void CoinChanges::set(const OutPoint& outpoint, const std::optional<Coin>& coin) {
  m_changes.insert_or_assign(outpoint, coin ? write(*coin) : DELETED);
}

CoinChanges::Replaced CoinChanges::replace(const OutPoint& outpoint, const std::optional<Coin>& coin) {
  const std::uint32_t place = coin ? write(*coin) : DELETED;
  Replaced replaced;
  auto [it, inserted] = m_changes.try_emplace(outpoint, place);
  if (!inserted) replaced.m_place = std::exchange(it->second, place);
  return replaced;
}

void CoinChanges::put_back(const OutPoint& outpoint, const Replaced& replaced) {
  if (replaced.m_place) {
    m_changes.insert_or_assign(outpoint, *replaced.m_place);
  } else {
    m_changes.erase(outpoint);
  }
}

void CoinChanges::clear() {
  m_changes.clear();
  m_chunks.clear();
}

bool operator==(const CoinChanges& a, const CoinChanges& b) {
  if (a.size() != b.size()) return false;
  auto j = b.m_changes.begin();
  for (auto i = a.m_changes.begin(); i != a.m_changes.end(); ++i, ++j) {
    if (i->first != j->first) return false;
    const CoinChanges::Kept x = a.kept(i->second);
    const CoinChanges::Kept y = b.kept(j->second);
    if (x.deleted() != y.deleted()) return false;
    if (!x.deleted() && !(x.coin() == y.coin())) return false;
  }
  return true;
}

}  // namespace qmar::chain
