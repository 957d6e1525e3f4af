// Swap-board posts: the signed envelopes of the three public swap rooms of each network,
// where clients arrange cross-chain swaps. The node only checks that a post is well
// formed, sent to its kind's room, fresh and signed, and that an offer's amounts, expiry
// and time locks are sane; it carries everything else unchanged for the clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.h"
#include "common/crypto.h"
#include "common/hash.h"
#include "common/result.h"

namespace qmar {

inline constexpr std::size_t MAX_SWAP_BOARD_MESSAGE_BYTES = 512;
inline constexpr std::uint8_t SWAP_BOARD_MESSAGE_VERSION = 1;
inline constexpr std::uint8_t SWAP_KIND_OFFER = 1;
inline constexpr std::uint8_t SWAP_KIND_FIGURE = 6;
inline constexpr std::uint64_t MAX_OFFER_AMOUNT = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint64_t MAX_OFFER_LIFETIME = 604'800;  // seconds, 7 days
inline constexpr std::uint64_t MAX_SWAP_FIGURE = 100'000'000;
// Block times used to measure time locks, in seconds.
inline constexpr std::uint64_t OWN_CHAIN_BLOCK_SECONDS = 60;
inline constexpr std::uint64_t COIN_1_BLOCK_SECONDS = 600;
inline constexpr std::uint64_t COIN_2_BLOCK_SECONDS = 150;
inline constexpr std::uint64_t MIN_FIRST_LOCK_SECONDS = 3'600;
inline constexpr std::uint64_t MAX_FIRST_LOCK_SECONDS = 259'200;  // 72 hours

// Kind 1. Direction 0: the first lock counts blocks of the other coin, the second lock
// blocks of this chain; direction 1 the other way round.
struct SwapOffer {
  std::uint8_t direction = 0;  // 0 or 1
  std::uint8_t coin = 1;       // the other coin, 1 or 2
  std::uint64_t first_amount = 0;
  std::uint64_t second_amount = 0;
  ByteArray<33> key{};
  Hash256 value;
  std::uint32_t first_lock = 0;
  std::uint32_t second_lock = 0;
  std::uint64_t expiry = 0;  // Unix seconds
  Hash256 second_value;
  std::uint64_t final_value = 0;

  friend bool operator==(const SwapOffer&, const SwapOffer&) = default;
};

// The body fields by kind; those a kind does not have stay zero.
//   1: offer                     room 0
//   2: value                     room 0
//   3: value, second_value       room 0
//   4: value, key, numbers       room 1
//   5: value                     room 2
//   6: figure (built-in author)  room 0
struct SwapBoardMessage {
  std::uint8_t network = 0;  // network byte, 0 to 2 (network + 1 on the wire)
  std::uint8_t kind = SWAP_KIND_OFFER;
  std::uint64_t time = 0;  // Unix seconds, set by the author
  SwapOffer offer;
  Hash256 value;
  Hash256 second_value;
  ByteArray<33> key{};
  std::uint32_t first_number = 0;
  std::uint32_t second_number = 0;
  std::uint64_t figure = 0;
  Ed25519Public author{};
  Ed25519Signature signature{};

  friend bool operator==(const SwapBoardMessage&, const SwapBoardMessage&) = default;
};

class SwapPostError {
 public:
  enum class Kind : std::uint8_t {
    TooLarge,
    Decode,
    WrongNetwork,
    WrongRoom,
    TooNew,
    TooOld,
    BadAmount,
    BadExpiry,
    BadTimeLocks,
    FigureTooLarge,
    NotAuthorised,
    BadSignature,
  };

  SwapPostError() = default;
  explicit SwapPostError(Kind kind, std::uint64_t value = 0) : kind_(kind), value_(value) {}
  explicit SwapPostError(DecodeError decode) : kind_(Kind::Decode), decode_(decode) {}

  Kind kind() const { return kind_; }
  // The size (TooLarge), kind (WrongRoom), time (TooNew, TooOld), amount (BadAmount),
  // expiry (BadExpiry) or figure (FigureTooLarge) at fault.
  std::uint64_t value() const { return value_; }
  const DecodeError& decode_error() const { return decode_; }

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const SwapPostError&, const SwapPostError&) = default;

 private:
  Kind kind_ = Kind::TooLarge;
  std::uint64_t value_ = 0;
  DecodeError decode_;
};

// The swap room (0 to 2) a kind belongs to; nothing for an unknown kind.
std::optional<std::uint8_t> swap_room_of_kind(std::uint8_t kind);
// The swap board's built-in author key of a network; none on the main network.
std::optional<Ed25519Public> swap_board_author_key(std::uint8_t network);
bool is_board_author_key(const SwapBoardMessage& post);

DecodeResult<SwapBoardMessage> decode_swap_board_message(Decoder& d);
// Fields 1 to 6: everything but the signature.
void encode_swap_signing_bytes(const SwapBoardMessage& post, Encoder& out);
Bytes encode_swap_board_message(const SwapBoardMessage& post);
// "QMAR/swap-board/v1" followed by fields 1 to 6.
Bytes swap_board_signed_bytes(const SwapBoardMessage& post);
bool verify_swap_board_post(const SwapBoardMessage& post);

// Whether an offer's two locks are sane: the first lasts from one hour to three days and
// at least twice as long as the second, each measured in its own chain's block time, and
// the second is at least one block.
bool offer_time_locks_ok(const SwapOffer& offer);

// Checks an envelope addressed to swap room `room_index` of `network`, in this order:
// size, decoding, network, room, time (not more than an hour ahead of now; with
// `check_min_time`, not below `min_time`), offer amounts, expiry and locks, figure and
// author (kind 6), signature. Returns the decoded post or the first reason met.
Result<SwapBoardMessage, SwapPostError> check_swap_board_message(
    ByteSpan envelope, std::uint8_t network, std::uint8_t room_index, std::uint64_t now,
    bool check_min_time, std::uint64_t min_time);

}  // namespace qmar
