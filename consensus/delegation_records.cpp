/*
 * Turns delegation and service-node records into bytes and back, builds the digests their
 * signatures cover, and runs the format checks that need no chain state. check_registry_record
 * walks a transaction's extensions, decodes the two record types it knows and returns them as the
 * items that apply_delegation_rules takes. The format pass does not check signatures: that is left
 * to verify_record_signature, once the binding and the signing key are at hand. Encoders and
 * decoders come in pairs that share a field order, and nothing in the bytes names a field, so both
 * sides of a pair have to change together. Two integer formulas at the end give the self-stake
 * minimum and the concentration cap.
 */
#include "consensus/delegation_records.h"

#include <algorithm>
#include <set>

#include "common/arith.h"
#include "common/secp256k1.h"
#include "common/tags.h"

namespace qmar {
namespace {

// Zero bytes stand for "no key", both in a signed withdrawal and in a stored entry. A compressed
// secp256k1 key starts with 2 or 3, so no valid key can be taken for the marker.
bool is_zero(const PublicKey33& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

// Refusing bytes above 1 leaves each flag a single encoding, so a decoded record encodes back to
// the same flag bytes.
DecodeResult<bool> read_flag(Decoder& d) {
  std::uint8_t f = QMAR_TRY(d.read_u8());
  if (f > 1) return Err{DecodeError::invalid_value("flag must be 0 or 1")};
  return f == 1;
}

void write_flag(bool f, Encoder& e) { e.write_u8(f ? 1 : 0); }

}  // namespace

bool DelegationRecord::is_withdrawal() const { return is_zero(node_key); }

void encode_delegation_record(const DelegationRecord& r, Encoder& e) {
  write_outpoint(r.stake, e);
  e.write_array(r.node_key);
  e.write_u32(r.seq);
  e.write_u32(r.expiry);
  e.write_array(r.signature);
}

// Reads the layout only. Key validity and repeated stakes are left to delegation_list_format_ok,
// and the sequence, expiry and signature to apply_delegation.
DecodeResult<DelegationRecord> decode_delegation_record(Decoder& d) {
  DelegationRecord r;
  r.stake = QMAR_TRY(read_outpoint(d));
  r.node_key = QMAR_TRY(d.read_array33());
  r.seq = QMAR_TRY(d.read_u32());
  r.expiry = QMAR_TRY(d.read_u32());
  r.signature = QMAR_TRY(d.read_array64());
  return r;
}

Bytes encode_delegation_list(const std::vector<DelegationRecord>& records) {
  Encoder e;
  e.write_list(records, encode_delegation_record);
  return std::move(e).take();
}

DecodeResult<std::vector<DelegationRecord>> decode_delegation_list(Decoder& d) {
  // The limit is enforced on reading; encode_delegation_list writes however many records it is
  // given.
  return d.read_list(MAX_DELEGATION_RECORDS, decode_delegation_record);
}

// Both the signed digest and the full encoding go through here, so a change of field or order
// alters what signatures cover as well as the wire format, and decode_node_record has to follow
// it.
void encode_node_record_body(const NodeRecord& r, Encoder& e) {
  e.write_u8(std::uint8_t(r.action));
  e.write_array(r.node_key);
  e.write_u32(r.seq);
  e.write_u32(r.expiry);
  e.write_hash(r.reward_address);
  e.write_u16(r.commission_bp);
  e.write_u32(r.services);
  e.write_bytes(r.address);
}

void encode_node_record(const NodeRecord& r, Encoder& e) {
  encode_node_record_body(r, e);
  e.write_array(r.signature);
}

Bytes encode_node_record(const NodeRecord& r) {
  Encoder e;
  encode_node_record(r, e);
  return std::move(e).take();
}

DecodeResult<NodeRecord> decode_node_record(Decoder& d) {
  NodeRecord r;
  std::uint8_t action = QMAR_TRY(d.read_u8());
  // Tested before the cast, so that NodeAction holds one of its three named values and the switch
  // in apply_node_record covers every case.
  if (action > 2) return Err{DecodeError::invalid_value("unknown node record action")};
  r.action = NodeAction(action);
  r.node_key = QMAR_TRY(d.read_array33());
  r.seq = QMAR_TRY(d.read_u32());
  r.expiry = QMAR_TRY(d.read_u32());
  r.reward_address = QMAR_TRY(d.read_hash());
  r.commission_bp = QMAR_TRY(d.read_u16());
  r.services = QMAR_TRY(d.read_u32());
  r.address = QMAR_TRY(d.read_bytes(MAX_NODE_ADDRESS_BYTES));
  r.signature = QMAR_TRY(d.read_array64());
  return r;
}

std::optional<OutPoint> record_binding(const Transaction& tx) {
  if (tx.inputs.empty()) return std::nullopt;
  // Only the first input counts. Putting another input in front after signing changes the digest
  // and breaks the records' signatures, while the later inputs can change freely.
  return tx.inputs.front().prevout;
}

Hash256 delegation_digest(const DelegationRecord& r, const ByteArray<4>& magic, const OutPoint& binding) {
  // The reserved size is the exact length: 4 (magic) + 36 (binding) + 36 (stake) + 33 (node key) +
  // 4 (seq) + 4 (expiry) = 117. The signature is left out, as it cannot cover itself.
  Encoder e(117);
  e.write_array(magic);
  write_outpoint(binding, e);
  write_outpoint(r.stake, e);
  e.write_array(r.node_key);
  e.write_u32(r.seq);
  e.write_u32(r.expiry);
  return tagged_hash(tags::DELEGATE_V1(), e.bytes());
}

Hash256 node_record_digest(const NodeRecord& r, const ByteArray<4>& magic, const OutPoint& binding) {
  Encoder e;
  e.write_array(magic);
  write_outpoint(binding, e);
  encode_node_record_body(r, e);
  return tagged_hash(tags::SN_RECORD_V1(), e.bytes());
}

bool verify_record_signature(const PublicKey33& key, const Hash256& digest, const Signature64& signature) {
  return ecdsa_verify(key, digest, signature);
}

namespace {

// The limits on commission and address apply to every action, so an Update is held to the same
// bounds as a Register.
bool node_record_format_ok(const NodeRecord& r) {
  if (!secp256k1_public_key_valid(r.node_key)) return false;
  if (r.commission_bp > MAX_COMMISSION_BP || r.address.size() > MAX_NODE_ADDRESS_BYTES) return false;
  // apply_node_record ignores these fields for a Retire, so they have to be zero or empty rather
  // than carry values with no effect.
  if (r.action == NodeAction::Retire) {
    return r.reward_address.is_zero() && r.commission_bp == 0 && r.services == 0 && r.address.empty();
  }
  return true;
}

// An empty list is refused, as is a second record for the same stake. The set covers one list
// only, so it does not compare stakes across two extensions of a transaction. A withdrawal skips
// the key check because its zero key would fail it.
bool delegation_list_format_ok(const std::vector<DelegationRecord>& records) {
  if (records.empty()) return false;
  std::set<OutPoint> stakes;
  for (const DelegationRecord& r : records) {
    if (!stakes.insert(r.stake).second) return false;
    if (!r.is_withdrawal() && !secp256k1_public_key_valid(r.node_key)) return false;
  }
  return true;
}

}  // namespace

// Extensions of other types are skipped, so a transaction without records yields an empty list,
// not an error.
Result<std::vector<RegistryRecord>, DelegationError> check_registry_record(const Transaction& tx) {
  using K = DelegationError::Kind;
  std::vector<RegistryRecord> out;
  for (const TxExtension& x : tx.extensions) {
    if (x.ext_type == NODE_RECORD_EXTENSION) {
      auto r = decode_exact(x.data, decode_node_record);
      if (!r.ok()) return Err{DelegationError(K::Malformed)};
      // Tested after decoding, so undecodable data in a coinbase reports Malformed, while a record
      // that decodes but breaks a format rule there reports InCoinbase.
      if (tx.is_coinbase()) return Err{DelegationError(K::InCoinbase)};
      if (!node_record_format_ok(r.value())) return Err{DelegationError(K::Malformed)};
      out.emplace_back(std::move(r).value());
    } else if (x.ext_type == DELEGATION_EXTENSION) {
      auto list = decode_exact(x.data, decode_delegation_list);
      if (!list.ok()) return Err{DelegationError(K::Malformed)};
      if (tx.is_coinbase()) return Err{DelegationError(K::InCoinbase)};
      if (!delegation_list_format_ok(list.value())) return Err{DelegationError(K::Malformed)};
      out.emplace_back(std::move(list).value());
    }
  }
  return out;
}

// ---- Stored delegation state ----

void encode_delegation_entry(const DelegationEntry& entry, Encoder& e) {
  e.write_u32(entry.seq);
  // A missing node is written as 33 zero bytes, which keeps the entry at a fixed 4 + 33 + 1 + 33 =
  // 71 bytes.
  e.write_array(entry.node.value_or(PublicKey33{}));
  e.write_u8(std::uint8_t(entry.pending));
  // A key left over under None or Withdraw is written as zeros, because the decoder refuses a
  // non-zero key for those kinds.
  e.write_array(entry.pending == PendingKind::Delegate ? entry.pending_key : PublicKey33{});
}

DecodeResult<DelegationEntry> decode_delegation_entry(Decoder& d) {
  DelegationEntry entry;
  entry.seq = QMAR_TRY(d.read_u32());
  PublicKey33 node = QMAR_TRY(d.read_array33());
  if (!is_zero(node)) entry.node = node;
  std::uint8_t kind = QMAR_TRY(d.read_u8());
  entry.pending_key = QMAR_TRY(d.read_array33());
  const bool zero_key = is_zero(entry.pending_key);
  // Exactly kind 1 (Delegate) may carry a key, and it must. This also bounds the kind before the
  // cast to PendingKind below.
  if (kind > 2 || (kind == 1 && zero_key) || (kind != 1 && !zero_key)) {
    return Err{DecodeError::invalid_value("bad pending delegation")};
  }
  entry.pending = PendingKind(kind);
  return entry;
}

// Each optional part is preceded by a flag and is left out entirely when absent, so the record's
// length varies and a reader has to take the flags in this order to find the later fields.
void encode_helper_node(const HelperNodeRecord& r, Encoder& e) {
  e.write_u32(r.seq);
  e.write_hash(r.reward_address);
  e.write_u16(r.commission_bp);
  e.write_u32(r.services);
  e.write_bytes(r.address);
  write_flag(r.pending_update.has_value(), e);
  if (r.pending_update) {
    e.write_hash(r.pending_update->reward_address);
    e.write_u32(r.pending_update->services);
    e.write_bytes(r.pending_update->address);
  }
  write_flag(r.pending_commission.has_value(), e);
  if (r.pending_commission) {
    e.write_u16(r.pending_commission->commission_bp);
    e.write_u64(r.pending_commission->from);
  }
  write_flag(r.is_new, e);
  write_flag(r.retiring, e);
  write_flag(r.active, e);
  e.write_u64(r.bonded_minimum);
  write_flag(r.grace_until.has_value(), e);
  if (r.grace_until) e.write_u64(*r.grace_until);
  e.write_u8(r.inactive_epochs);
  e.write_u32(r.seats);
  e.write_u32(r.carried);
  write_flag(r.degraded, e);
  e.write_u8(r.degraded_epochs);
}

DecodeResult<HelperNodeRecord> decode_helper_node(Decoder& d) {
  HelperNodeRecord r;
  r.seq = QMAR_TRY(d.read_u32());
  r.reward_address = QMAR_TRY(d.read_hash());
  r.commission_bp = QMAR_TRY(d.read_u16());
  r.services = QMAR_TRY(d.read_u32());
  r.address = QMAR_TRY(d.read_bytes(MAX_NODE_ADDRESS_BYTES));
  // An absent update leaves pending_update empty; the fields that follow the flag exist only when
  // it is 1.
  if (QMAR_TRY(read_flag(d))) {
    PendingNodeUpdate u;
    u.reward_address = QMAR_TRY(d.read_hash());
    u.services = QMAR_TRY(d.read_u32());
    u.address = QMAR_TRY(d.read_bytes(MAX_NODE_ADDRESS_BYTES));
    r.pending_update = std::move(u);
  }
  if (QMAR_TRY(read_flag(d))) {
    PendingCommission c;
    c.commission_bp = QMAR_TRY(d.read_u16());
    c.from = QMAR_TRY(d.read_u64());
    r.pending_commission = c;
  }
  r.is_new = QMAR_TRY(read_flag(d));
  r.retiring = QMAR_TRY(read_flag(d));
  r.active = QMAR_TRY(read_flag(d));
  r.bonded_minimum = QMAR_TRY(d.read_u64());
  // The height of a pending commission and this epoch number are taken as stored, with no range
  // check.
  if (QMAR_TRY(read_flag(d))) r.grace_until = QMAR_TRY(d.read_u64());
  r.inactive_epochs = QMAR_TRY(d.read_u8());
  r.seats = QMAR_TRY(d.read_u32());
  r.carried = QMAR_TRY(d.read_u32());
  r.degraded = QMAR_TRY(read_flag(d));
  r.degraded_epochs = QMAR_TRY(d.read_u8());
  return r;
}

// The fields not copied keep their defaults, so a fresh node is inactive, with no seats and a
// bonded minimum of 0. resolve_stake_signer does not let it sign until `active` is set.
HelperNodeRecord new_helper_node(const NodeRecord& r) {
  HelperNodeRecord h;
  h.seq = r.seq;
  h.reward_address = r.reward_address;
  h.commission_bp = r.commission_bp;
  h.services = r.services;
  h.address = r.address;
  h.is_new = true;
  return h;
}

void encode_registry_meta(const RegistryMeta& m, Encoder& e) {
  e.write_u64(m.min_self_stake);
  e.write_u32(m.active_nodes);
}

DecodeResult<RegistryMeta> decode_registry_meta(Decoder& d) {
  RegistryMeta m;
  m.min_self_stake = QMAR_TRY(d.read_u64());
  m.active_nodes = QMAR_TRY(d.read_u32());
  return m;
}

void encode_registry_opening(const RegistryOpening& o, Encoder& e) {
  write_chunked_list(o.nodes, e);
  write_chunked_list(o.pending, e);
  write_chunked_list(o.tombs, e);
  encode_registry_meta(o.meta, e);
}

// The three lists have the same type, so swapping two of these reads would still compile and would
// put entries in the wrong list.
DecodeResult<RegistryOpening> decode_registry_opening(Decoder& d) {
  RegistryOpening o;
  o.nodes = QMAR_TRY(read_chunked_list(d));
  o.pending = QMAR_TRY(read_chunked_list(d));
  o.tombs = QMAR_TRY(read_chunked_list(d));
  o.meta = QMAR_TRY(decode_registry_meta(d));
  return o;
}

// The division rounds down before the clamp. 500'000'000'000'000 minted gives 250'000'000'000;
// below 20'000'000'000'000 minted the lower limit holds, and above 2'000'000'000'000'000 the upper
// one.
std::uint64_t min_self_stake(std::uint64_t minted) {
  return std::clamp<std::uint64_t>(minted / 2000, 10'000'000'000, 1'000'000'000'000);
}

// Twice an even share per node, but never less than a twentieth of the total. With a total of
// 1000, 10 nodes give max(200, 50) = 200 and 50 nodes give max(40, 50) = 50; the twentieth takes
// over at about 40 nodes.
std::uint64_t concentration_cap(std::uint64_t total, std::uint32_t node_count) {
  // Doubling a u64 can pass its range, so the product is held in 128 bits and cut back to u64 only
  // at the end.
  const u128 twice = static_cast<u128>(total) * 2;
  // With no active nodes the divisor becomes 1, which avoids dividing by zero and makes the cap
  // twice the total.
  const u128 share = twice / std::max<std::uint32_t>(node_count, 1);
  return saturate_to_u64(std::max<u128>(share, total / 20));
}

}  // namespace qmar
