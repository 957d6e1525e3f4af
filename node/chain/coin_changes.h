// The coin changes a tip update has pending: for each outpoint it touches, a coin to put or a
// delete. A switch across many blocks holds one for every coin they create or spend until it
// is committed, so each coin is kept as the store will hold it (encode_coin), in chunks
// shared by many coins, with one small map node per outpoint: a decoded coin carries every
// field of every output kind and takes about six times its encoded bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "consensus/coin.h"
#include "consensus/transaction.h"

namespace qmar::chain {

class CoinChanges {
 public:
  // One change as kept: a put coin, or a delete.
  class Kept {
   public:
    bool deleted() const { return m_place == DELETED; }
    // The put coin is a stake (read without decoding it).
    bool stake() const { return (m_place & STAKE) != 0; }
    // The put coin, and its encoding when `encoding` is given (a delete has neither).
    Coin coin(ByteSpan* encoding = nullptr) const;

   private:
    friend class CoinChanges;
    Kept(ByteSpan from, std::uint32_t place) : m_from(from), m_place(place) {}
    ByteSpan m_from;  // from the coin's start to its chunk's end
    std::uint32_t m_place;
  };

  CoinChanges() = default;
  CoinChanges(std::initializer_list<std::pair<OutPoint, std::optional<Coin>>> changes);

  // The change under `outpoint`: nothing when there is none (the store's coin stands), else
  // the coin put, or nothing for a delete.
  std::optional<std::optional<Coin>> find(const OutPoint& outpoint) const;
  bool contains(const OutPoint& outpoint) const { return m_changes.contains(outpoint); }
  // A put of `coin`, or a delete when it is nothing, in place of any change under `outpoint`.
  void set(const OutPoint& outpoint, const std::optional<Coin>& coin);
  // No change under `outpoint` any more: the store's coin stands again.
  void erase(const OutPoint& outpoint) { m_changes.erase(outpoint); }

  // What set() replaced under an outpoint, for put_back(): kept coins never move, so it
  // stays good while the changes live (clear() aside).
  class Replaced {
    friend class CoinChanges;
    std::optional<std::uint32_t> m_place;  // nothing: there was no change
  };
  // set(), in one lookup, giving back what it replaced.
  Replaced replace(const OutPoint& outpoint, const std::optional<Coin>& coin);
  // The change under `outpoint` as it was before replace() gave `replaced`.
  void put_back(const OutPoint& outpoint, const Replaced& replaced);
  void clear();
  std::size_t size() const { return m_changes.size(); }
  bool empty() const { return m_changes.empty(); }

  // Every change in outpoint order, handed to `visit(const OutPoint&, const Kept&)` until it
  // returns false.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [outpoint, place] : m_changes)
      if (!visit(outpoint, kept(place))) return;
  }

  // The same changes (coins compared as encoded).
  friend bool operator==(const CoinChanges& a, const CoinChanges& b);

 private:
  // A place: DELETED, or the coin's start in the chunks in 8-byte units (the chunk times
  // CHUNK_UNITS, plus the offset), with STAKE set for a stake coin.
  static constexpr std::uint32_t DELETED = 0;
  static constexpr std::uint32_t STAKE = 1u << 31;
  static constexpr std::uint32_t CHUNK_UNITS = 1u << 17;  // 1 MiB: a coin starts below it
  // Places start at 1, so that none is DELETED: the first unit of the first chunk stays unused.
  Kept kept(std::uint32_t place) const;
  std::uint32_t write(const Coin& coin);

  std::map<OutPoint, std::uint32_t> m_changes;
  // Every coin put so far, replaced ones included: a coin is never moved once written.
  std::vector<Encoder> m_chunks;
};

}  // namespace qmar::chain
