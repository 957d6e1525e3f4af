// The signed records of delegation, carried in transaction extensions: a node record
// (type 2) by which a service node registers, updates or retires itself, and a list of 1
// to 7 delegation records (type 3) by which stake owners hand their block-vote signing to
// a node. Both sign a digest bound to the network and to the one transaction that carries
// them (through the outpoint its first input spends), so a signed record is used once.
//
// Also the stored delegation state's records: the per-stake delegation entry, the
// service-node record, the registry counters and the registry opening.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/codec.h"
#include "common/result.h"
#include "consensus/chunked_list.h"
#include "consensus/errors.h"
#include "consensus/transaction.h"

namespace qmar {

inline constexpr std::uint32_t NODE_RECORD_EXTENSION = 2;
inline constexpr std::uint32_t DELEGATION_EXTENSION = 3;
inline constexpr std::uint64_t MAX_DELEGATION_RECORDS = 7;
inline constexpr std::uint64_t MAX_NODE_ADDRESS_BYTES = 64;
inline constexpr std::uint16_t MAX_COMMISSION_BP = 1000;
inline constexpr std::size_t DELEGATION_RECORD_SIZE = 141;

struct DelegationRecord {
  OutPoint stake;
  PublicKey33 node_key{};  // all zero: withdraw the delegation
  std::uint32_t seq = 0;
  std::uint32_t expiry = 0;  // the last height at which it may be included
  Signature64 signature{};   // by the stake's voting key

  bool is_withdrawal() const;
  friend bool operator==(const DelegationRecord&, const DelegationRecord&) = default;
};

enum class NodeAction : std::uint8_t { Register = 0, Update = 1, Retire = 2 };

struct NodeRecord {
  NodeAction action = NodeAction::Register;
  PublicKey33 node_key{};
  std::uint32_t seq = 0;
  std::uint32_t expiry = 0;
  Hash256 reward_address;
  std::uint16_t commission_bp = 0;
  std::uint32_t services = 0;
  Bytes address;
  Signature64 signature{};  // by node_key

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

void encode_delegation_record(const DelegationRecord& r, Encoder& e);
DecodeResult<DelegationRecord> decode_delegation_record(Decoder& d);
// The data of a type 3 extension: u32 count (at most 7), then the records.
Bytes encode_delegation_list(const std::vector<DelegationRecord>& records);
DecodeResult<std::vector<DelegationRecord>> decode_delegation_list(Decoder& d);

// The node record without its signature: what its digest covers.
void encode_node_record_body(const NodeRecord& r, Encoder& e);
void encode_node_record(const NodeRecord& r, Encoder& e);
Bytes encode_node_record(const NodeRecord& r);
// An action above 2 fails with "unknown node record action".
DecodeResult<NodeRecord> decode_node_record(Decoder& d);

// The outpoint a transaction's first input spends; none for a coinbase.
std::optional<OutPoint> record_binding(const Transaction& tx);

// tagged_hash("QMAR/delegate/v1", magic || binding || stake || node key || seq || expiry).
Hash256 delegation_digest(const DelegationRecord& r, const ByteArray<4>& magic, const OutPoint& binding);
// tagged_hash("QMAR/sn-record/v1", magic || binding || record body).
Hash256 node_record_digest(const NodeRecord& r, const ByteArray<4>& magic, const OutPoint& binding);

// The key and the signature parse and the (lower-s) signature verifies.
bool verify_record_signature(const PublicKey33& key, const Hash256& digest, const Signature64& signature);

// One item per type 2 or type 3 extension, in extension order.
using RegistryRecord = std::variant<NodeRecord, std::vector<DelegationRecord>>;

// The context-free format checks of a transaction's records; the first failure decides.
Result<std::vector<RegistryRecord>, DelegationError> check_registry_record(const Transaction& tx);

// ---- Stored delegation state ----

enum class PendingKind : std::uint8_t { None = 0, Delegate = 1, Withdraw = 2 };

// The delegation state of one stake.
struct DelegationEntry {
  std::uint32_t seq = 0;                // of the last accepted record, 0 when none
  std::optional<PublicKey33> node;      // the node delegated to now
  PendingKind pending = PendingKind::None;
  PublicKey33 pending_key{};            // the pending node for Delegate, else zero

  friend bool operator==(const DelegationEntry&, const DelegationEntry&) = default;
};

inline constexpr std::size_t DELEGATION_ENTRY_SIZE = 71;
void encode_delegation_entry(const DelegationEntry& entry, Encoder& e);
// "bad pending delegation" for a kind above 2, a Delegate with a zero key, or a None or
// Withdraw with a non-zero key.
DecodeResult<DelegationEntry> decode_delegation_entry(Decoder& d);

struct PendingNodeUpdate {
  Hash256 reward_address;
  std::uint32_t services = 0;
  Bytes address;

  friend bool operator==(const PendingNodeUpdate&, const PendingNodeUpdate&) = default;
};

struct PendingCommission {
  std::uint16_t commission_bp = 0;
  std::uint64_t from = 0;  // the height from which it applies

  friend bool operator==(const PendingCommission&, const PendingCommission&) = default;
};

// A registered service node.
struct HelperNodeRecord {
  std::uint32_t seq = 0;
  Hash256 reward_address;
  std::uint16_t commission_bp = 0;
  std::uint32_t services = 0;
  Bytes address;
  std::optional<PendingNodeUpdate> pending_update;
  std::optional<PendingCommission> pending_commission;
  bool is_new = false;  // registered since the last staking-epoch boundary
  bool retiring = false;
  bool active = false;
  std::uint64_t bonded_minimum = 0;
  std::optional<std::uint64_t> grace_until;  // an epoch number
  std::uint8_t inactive_epochs = 0;
  std::uint32_t seats = 0;
  std::uint32_t carried = 0;
  bool degraded = false;
  std::uint8_t degraded_epochs = 0;

  friend bool operator==(const HelperNodeRecord&, const HelperNodeRecord&) = default;
};

void encode_helper_node(const HelperNodeRecord& r, Encoder& e);
// Flags must be 0 or 1 ("flag must be 0 or 1"); addresses at most 64 bytes.
DecodeResult<HelperNodeRecord> decode_helper_node(Decoder& d);

// The record of a registration: the record's fields, `new` set, nothing pending.
HelperNodeRecord new_helper_node(const NodeRecord& r);

struct RegistryMeta {
  std::uint64_t min_self_stake = 10'000'000'000;
  std::uint32_t active_nodes = 0;

  friend bool operator==(const RegistryMeta&, const RegistryMeta&) = default;
};

void encode_registry_meta(const RegistryMeta& m, Encoder& e);
DecodeResult<RegistryMeta> decode_registry_meta(Decoder& d);

// The registry as a peer receives it with a state snapshot.
struct RegistryOpening {
  ChunkedList nodes;
  ChunkedList pending;
  ChunkedList tombs;
  RegistryMeta meta;

  friend bool operator==(const RegistryOpening&, const RegistryOpening&) = default;
};

void encode_registry_opening(const RegistryOpening& o, Encoder& e);
DecodeResult<RegistryOpening> decode_registry_opening(Decoder& d);

// minted / 2000, raised to at least 100 coins and lowered to at most 10,000.
std::uint64_t min_self_stake(std::uint64_t minted);
// max(2 x total / max(n, 1), total / 20), saturating at the largest u64.
std::uint64_t concentration_cap(std::uint64_t total, std::uint32_t node_count);

}  // namespace qmar
