// Transactions: outpoints, inputs with their witnesses, outputs with their kinds, and the
// two encodings. The base encoding (no witnesses) is hashed into the txid, the full
// encoding (witnesses appended, one per input, no count) into the wtxid, so signatures,
// which sign a digest over the txid, can never be changed by a witness.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/amount.h"
#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"

namespace qmar {

// Decoder maxima of a transaction's lists and byte strings.
inline constexpr std::uint64_t MAX_TX_INPUTS = 2000;
inline constexpr std::uint64_t MAX_TX_OUTPUTS = 2000;
inline constexpr std::uint64_t MAX_TX_EXTENSIONS = 8;
inline constexpr std::uint64_t MAX_TX_EXTENSION_DATA = 1024;
inline constexpr std::uint64_t MAX_DATA_OUTPUT_BYTES = 80;
inline constexpr std::uint64_t MAX_EXTENSION_PROGRAM_BYTES = 64;
inline constexpr std::uint64_t MAX_WITNESS_KEYS = 15;
inline constexpr std::uint64_t MAX_WITNESS_SIGNATURES = 15;
inline constexpr std::uint64_t MAX_OTHER_BRANCHES = 3;
inline constexpr std::uint64_t MAX_PROGRAM_BYTES = 1024;
inline constexpr std::uint64_t MAX_PROGRAM_ARGS = 16;
inline constexpr std::uint64_t MAX_PROGRAM_ARGS_BYTES = 4096;
// The fewest bytes a transaction (version, two empty counts, lock) and an output (amount,
// lock, kind code) can be encoded in, which bound the reservations of lists that hold them
// (Decoder::list_reservation).
inline constexpr std::size_t SMALLEST_TX_ENCODING = 16;
inline constexpr std::size_t SMALLEST_OUTPUT_ENCODING = 8 + 32 + 1;

using PublicKey33 = ByteArray<33>;   // compressed secp256k1 key
using Signature64 = ByteArray<64>;   // compact ECDSA signature
using BlsKey48 = ByteArray<48>;      // compressed BLS12-381 G1 key
using BlsSignature96 = ByteArray<96>;

// A transaction id and an output index: the key of coins and stakes. Ordered by txid
// bytewise, then by index as a number.
struct OutPoint {
  Hash256 txid;
  std::uint32_t index = 0;

  friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
};

void write_outpoint(const OutPoint& op, Encoder& e);
DecodeResult<OutPoint> read_outpoint(Decoder& d);

// The four fields of a stake output.
struct StakeOutput {
  PublicKey33 voting_key{};
  Hash256 reward_lock;
  BlsKey48 finality_key{};
  BlsSignature96 deposit_signature{};

  friend bool operator==(const StakeOutput&, const StakeOutput&) = default;
};

// An output's kind by its code byte: 0 pay, 1 stake, 2 unbonding, 3 data, 4 to 255 an
// extension output whose code is its version. `stake` is meaningful for code 1 only,
// `payload` (the data or the program) for codes 3 and above only.
struct OutputKind {
  static constexpr std::uint8_t PAY = 0;
  static constexpr std::uint8_t STAKE = 1;
  static constexpr std::uint8_t UNBONDING = 2;
  static constexpr std::uint8_t DATA = 3;
  static constexpr std::uint8_t FIRST_EXTENSION = 4;

  std::uint8_t code = PAY;
  StakeOutput stake;
  Bytes payload;

  static OutputKind pay() { return {}; }
  static OutputKind stake_of(const StakeOutput& s) { return {STAKE, s, {}}; }
  static OutputKind unbonding() { return {UNBONDING, {}, {}}; }
  static OutputKind data(Bytes bytes) { return {DATA, {}, std::move(bytes)}; }
  static OutputKind extension(std::uint8_t version, Bytes program) {
    return {version, {}, std::move(program)};
  }

  bool is_pay() const { return code == PAY; }
  bool is_stake() const { return code == STAKE; }
  bool is_unbonding() const { return code == UNBONDING; }
  bool is_data() const { return code == DATA; }
  bool is_extension() const { return code >= FIRST_EXTENSION; }
  // "pay", "stake", "unbonding", "data" or "extension".
  std::string_view name() const;

  friend bool operator==(const OutputKind& a, const OutputKind& b);
};

struct TxOutput {
  Amount amount = 0;
  Hash256 lock;
  OutputKind kind;

  friend bool operator==(const TxOutput&, const TxOutput&) = default;
};

void encode_output_kind(const OutputKind& kind, Encoder& e);
DecodeResult<OutputKind> decode_output_kind(Decoder& d);
void encode_output(const TxOutput& out, Encoder& e);
DecodeResult<TxOutput> decode_output(Decoder& d);

struct KeySignature {
  std::uint8_t key_index = 0;
  Signature64 signature{};

  friend bool operator==(const KeySignature&, const KeySignature&) = default;
};

void encode_key_signature(const KeySignature& s, Encoder& e);
DecodeResult<KeySignature> decode_key_signature(Decoder& d);

// A witness: the revealed spend condition and its signatures. `form` is 0 plain, 1 policy
// branch, or the program version (2 to 255). The plain part (threshold, keys,
// signatures) serves the plain and policy forms; position, wait and other_branches the
// policy form; program and args the program form. Version-2 transactions carry the plain
// form only and write no form byte.
struct Witness {
  static constexpr std::uint8_t PLAIN = 0;
  static constexpr std::uint8_t POLICY = 1;

  std::uint8_t form = PLAIN;
  std::uint8_t threshold = 0;
  std::vector<PublicKey33> keys;
  std::vector<KeySignature> signatures;
  std::uint8_t position = 0;
  std::uint32_t wait = 0;
  std::vector<Hash256> other_branches;
  Bytes program;
  std::vector<Bytes> args;

  bool is_plain() const { return form == PLAIN; }
  bool is_policy() const { return form == POLICY; }
  bool is_program() const { return form >= 2; }

  friend bool operator==(const Witness&, const Witness&) = default;
};

struct TxInput {
  OutPoint prevout;
  Witness witness;

  friend bool operator==(const TxInput&, const TxInput&) = default;
};

struct TxExtension {
  std::uint32_t ext_type = 0;
  Bytes data;

  friend bool operator==(const TxExtension&, const TxExtension&) = default;
};

struct Transaction {
  std::uint32_t version = 2;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
  std::uint32_t lock = 0;
  std::vector<TxExtension> extensions;  // written only by version 3

  bool is_coinbase() const { return inputs.empty(); }
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// What an encoder made for one transaction's bytes alone (to hash or measure them) reserves:
// the usual transaction, one to three inputs and two outputs, fits, and is encoded in one
// allocation rather than grown through several.
inline constexpr std::size_t TYPICAL_TX_ENCODING = 512;

// The witness layout of a transaction of `tx_version`.
void encode_witness(const Witness& w, std::uint32_t tx_version, Encoder& e);
DecodeResult<Witness> decode_witness(Decoder& d, std::uint32_t tx_version);

void encode_tx_base(const Transaction& tx, Encoder& e);
void encode_tx(const Transaction& tx, Encoder& e);
Bytes encode_tx_base(const Transaction& tx);
Bytes encode_tx(const Transaction& tx);
// Reads sizes and layout only; every version, code and form byte decodes. Use
// decode_exact where a complete byte string is expected.
DecodeResult<Transaction> decode_tx(Decoder& d);
// decode_tx into `tx`, a default-made transaction where it is to stay (a block's list): the
// same reads, maxima and errors, without moving the transaction out of a result. On an error
// `tx` holds what was read before it.
Status<DecodeError> read_tx_into(Decoder& d, Transaction& tx);

// tagged_hash("QMAR/txid/v1", base encoding).
Hash256 txid(const Transaction& tx);
// tagged_hash("QMAR/wtxid/v1", full encoding).
Hash256 wtxid(const Transaction& tx);
// Length of the full encoding.
std::size_t tx_size(const Transaction& tx);

}  // namespace qmar
