#include "wire/payload_records.h"

#include <algorithm>

namespace qmar {

namespace {

constexpr const char* FLAG = "flag";

// A record flag of the helper-node record, with that record's own text.
DecodeResult<bool> read_record_flag(Decoder& d) {
  std::uint8_t b = QMAR_TRY(d.read_u8());
  if (b > 1) return Err{DecodeError::invalid_value("flag must be 0 or 1")};
  return b == 1;
}

bool all_zero(ByteSpan bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Fixed-size items carried as their encodings.
template <std::size_t N>
DecodeResult<std::vector<ByteArray<N>>> read_fixed_list(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, [](Decoder& x) { return x.template read_array<N>(); });
}

template <std::size_t N>
void write_fixed_list(Encoder& e, const std::vector<ByteArray<N>>& items) {
  e.write_list(items, [](Encoder& x, const ByteArray<N>& a) { x.write_array(a); });
}

// What is left of a budget after `used` items.
std::uint64_t left(std::uint64_t budget, std::uint64_t used) { return used >= budget ? 0 : budget - used; }

void write_stake_list(Encoder& e, const std::vector<StakeEntry>& stakes) {
  e.write_list(stakes, [](Encoder& x, const StakeEntry& s) { encode_stake_entry(s, x); });
}

DecodeResult<std::vector<StakeEntry>> read_stake_list(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, [](Decoder& x) { return decode_stake_entry(x); });
}

}  // namespace

DecodeResult<bool> read_flag(Decoder& d) {
  std::uint8_t b = QMAR_TRY(d.read_u8());
  if (b > 1) return Err{DecodeError::invalid_value(FLAG)};
  return b == 1;
}

DecodeResult<std::vector<Hash256>> read_hash_list(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, [](Decoder& x) { return x.read_hash(); });
}

void write_hash_list(Encoder& e, const std::vector<Hash256>& hashes) {
  e.write_list(hashes, [](Encoder& x, const Hash256& h) { x.write_hash(h); });
}

// ---- Peer address entry ----

void write_peer_address(Encoder& e, const SocketAddress& address, std::uint64_t time) {
  ByteArray<16> ip{};
  if (address.is_ipv4()) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::copy_n(address.ip_bytes().begin(), 4, ip.begin() + 12);
  } else {
    ip = address.ip_bytes();
  }
  e.write_array(ip);
  e.write_u8(static_cast<std::uint8_t>(address.port() >> 8));
  e.write_u8(static_cast<std::uint8_t>(address.port()));
  e.write_u64(time);
}

DecodeResult<PeerAddressEntry> read_peer_address(Decoder& d) {
  ByteArray<16> ip = QMAR_TRY(d.read_array<16>());
  ByteArray<2> port_bytes = QMAR_TRY(d.read_array<2>());
  std::uint64_t time = QMAR_TRY(d.read_u64());
  const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  const bool mapped = all_zero(ByteSpan(ip.data(), 10)) && ip[10] == 0xff && ip[11] == 0xff;
  PeerAddressEntry entry;
  entry.time = time;
  if (mapped) {
    entry.address = SocketAddress::ipv4({ip[12], ip[13], ip[14], ip[15]}, port);
  } else {
    entry.address = SocketAddress::ipv6(ip, port);
  }
  return entry;
}

// ---- Filter entry ----

void write_filter_entry(Encoder& e, const FilterEntry& entry) {
  e.write_hash(entry.block_id);
  encode_block_filter(entry.filter, e);
}

DecodeResult<FilterEntry> read_filter_entry(Decoder& d) {
  FilterEntry entry;
  entry.block_id = QMAR_TRY(d.read_hash());
  entry.filter = QMAR_TRY(decode_block_filter(d));
  return entry;
}

// ---- Block transaction page entry ----

std::uint64_t block_tx_entry_size(const BlockTxEntry& entry) {
  return 8 + tx_size(entry.transaction) + 4 + 4 + 32 * std::uint64_t(entry.branch.size());
}

void write_block_tx_entry(Encoder& e, const BlockTxEntry& entry) {
  e.write_u64(entry.value);
  encode_tx(entry.transaction, e);
  e.write_u32(entry.position);
  write_hash_list(e, entry.branch);
}

DecodeResult<BlockTxEntry> read_block_tx_entry(Decoder& d) {
  BlockTxEntry entry;
  entry.value = QMAR_TRY(d.read_u64());
  entry.transaction = QMAR_TRY(decode_tx(d));
  entry.position = QMAR_TRY(d.read_u32());
  entry.branch = QMAR_TRY(read_hash_list(d, MAX_BLOCK_TX_BRANCH));
  return entry;
}

// ---- Staking figures ----

void write_staking_info(Encoder& e, const StakingInfoRecord& r) {
  e.write_hash(r.tip);
  e.write_u64(r.height);
  e.write_u64(r.chain_figure_a);
  e.write_u64(r.chain_figure_b);
  e.write_u64(r.yearly_staking_rate);
  e.write_u64(r.voting_stake);
  write_flag(e, r.voting_active);
  if (r.totals) {
    e.write_u64(r.totals->minted_units);
    e.write_u64(r.totals->third_fund_total);
  }
}

DecodeResult<StakingInfoRecord> read_staking_info(Decoder& d) {
  StakingInfoRecord r;
  r.tip = QMAR_TRY(d.read_hash());
  r.height = QMAR_TRY(d.read_u64());
  r.chain_figure_a = QMAR_TRY(d.read_u64());
  r.chain_figure_b = QMAR_TRY(d.read_u64());
  r.yearly_staking_rate = QMAR_TRY(d.read_u64());
  r.voting_stake = QMAR_TRY(d.read_u64());
  r.voting_active = QMAR_TRY(read_flag(d));
  if (!d.at_end()) {
    StakingTotals t;
    t.minted_units = QMAR_TRY(d.read_u64());
    t.third_fund_total = QMAR_TRY(d.read_u64());
    r.totals = t;
  }
  return r;
}

// ---- Chat relay records ----

void write_relay_status(Encoder& e, const RelayStatusRecord& r) {
  e.write_hash(r.relay_salt);
  e.write_hash(r.session_value);
  e.write_u8(r.stamp_bits);
  e.write_u32(r.largest_envelope);
  e.write_u64(r.retention);
}

DecodeResult<RelayStatusRecord> read_relay_status(Decoder& d) {
  RelayStatusRecord r;
  r.relay_salt = QMAR_TRY(d.read_hash());
  r.session_value = QMAR_TRY(d.read_hash());
  r.stamp_bits = QMAR_TRY(d.read_u8());
  r.largest_envelope = QMAR_TRY(d.read_u32());
  r.retention = QMAR_TRY(d.read_u64());
  return r;
}

bool OwnerProof::names_room() const { return all_zero(signature); }

void write_owner_proof(Encoder& e, const OwnerProof& p) {
  e.write_array(p.public_key);
  e.write_array(p.signature);
}

DecodeResult<OwnerProof> read_owner_proof(Decoder& d) {
  OwnerProof p;
  p.public_key = QMAR_TRY(d.read_array<32>());
  p.signature = QMAR_TRY(d.read_array<64>());
  return p;
}

void write_relay_item(Encoder& e, const RelayItem& item) {
  e.write_hash(item.relay_id);
  e.write_u64(item.sequence);
  e.write_u64(item.received);
  e.write_bytes(item.envelope);
}

DecodeResult<RelayItem> read_relay_item(Decoder& d) {
  RelayItem item;
  item.relay_id = QMAR_TRY(d.read_hash());
  item.sequence = QMAR_TRY(d.read_u64());
  item.received = QMAR_TRY(d.read_u64());
  item.envelope = QMAR_TRY(d.read_bytes(MAX_RELAY_ENVELOPE));
  return item;
}

// ---- Nested staking records carried as encodings ----

// Each field is read with its own rule and written back, so the result is the exact
// encoding that was read.
DecodeResult<Bytes> read_helper_node_encoding(Decoder& d) {
  Encoder out;
  out.write_u32(QMAR_TRY(d.read_u32()));       // seq
  out.write_hash(QMAR_TRY(d.read_hash()));     // reward address
  out.write_u16(QMAR_TRY(d.read_u16()));       // commission
  out.write_u32(QMAR_TRY(d.read_u32()));       // services
  out.write_bytes(QMAR_TRY(d.read_bytes(MAX_HELPER_NODE_ADDRESS)));
  bool pending_update = QMAR_TRY(read_record_flag(d));
  write_flag(out, pending_update);
  if (pending_update) {
    out.write_hash(QMAR_TRY(d.read_hash()));
    out.write_u32(QMAR_TRY(d.read_u32()));
    out.write_bytes(QMAR_TRY(d.read_bytes(MAX_HELPER_NODE_ADDRESS)));
  }
  bool pending_commission = QMAR_TRY(read_record_flag(d));
  write_flag(out, pending_commission);
  if (pending_commission) {
    out.write_u16(QMAR_TRY(d.read_u16()));
    out.write_u64(QMAR_TRY(d.read_u64()));
  }
  write_flag(out, QMAR_TRY(read_record_flag(d)));  // new
  write_flag(out, QMAR_TRY(read_record_flag(d)));  // retiring
  write_flag(out, QMAR_TRY(read_record_flag(d)));  // active
  out.write_u64(QMAR_TRY(d.read_u64()));           // bonded minimum
  bool grace = QMAR_TRY(read_record_flag(d));
  write_flag(out, grace);
  if (grace) out.write_u64(QMAR_TRY(d.read_u64()));
  out.write_u8(QMAR_TRY(d.read_u8()));             // inactive epochs
  out.write_u32(QMAR_TRY(d.read_u32()));           // seats
  out.write_u32(QMAR_TRY(d.read_u32()));           // carried
  write_flag(out, QMAR_TRY(read_record_flag(d)));  // degraded
  out.write_u8(QMAR_TRY(d.read_u8()));             // degraded epochs
  return std::move(out).take();
}

DecodeResult<ByteArray<DELEGATION_ENTRY_SIZE>> read_delegation_entry_encoding(Decoder& d) {
  ByteArray<DELEGATION_ENTRY_SIZE> entry = QMAR_TRY(d.read_array<DELEGATION_ENTRY_SIZE>());
  // seq (4), node (33), pending kind (1), pending key (33).
  const std::uint8_t kind = entry[37];
  const bool zero_key = all_zero(ByteSpan(entry.data() + 38, 33));
  if (kind > 2 || (kind == 1 && zero_key) || (kind != 1 && !zero_key))
    return Err{DecodeError::invalid_value("bad pending delegation")};
  return entry;
}

DecodeResult<ByteArray<STAKE_ROOT_SIZE>> read_stake_root_encoding(Decoder& d) {
  ByteArray<STAKE_ROOT_SIZE> root = QMAR_TRY(d.read_array<STAKE_ROOT_SIZE>());
  // top (32), total units (8), count (4), then the active byte.
  if (root[44] > 1) return Err{DecodeError::invalid_value("active must be 0 or 1")};
  return root;
}

DecodeResult<Bytes> read_finality_header_encoding(Decoder& d) {
  Encoder out(196);
  std::uint8_t finality_on = QMAR_TRY(d.read_u8());
  if (finality_on > 1) return Err{DecodeError::invalid_value(FLAG)};
  out.write_u8(finality_on);
  out.write_u8(QMAR_TRY(d.read_u8()));  // hysteresis count
  std::uint8_t tag = QMAR_TRY(d.read_u8());
  if (tag > 1) return Err{DecodeError::invalid_value(FLAG)};
  out.write_u8(tag);
  if (tag == 1) out.write_u64(QMAR_TRY(d.read_u64()));
  // Two checkpoints (44 bytes each), the justification bits, the finalized checkpoint, five
  // u64 totals and three u32 heights.
  out.write_raw(QMAR_TRY(d.read_slice(44 + 44 + 1 + 44 + 5 * 8 + 3 * 4)));
  return std::move(out).take();
}

// ---- State snapshot page ----

void write_registry_lists(Encoder& e, const SnapshotRegistryLists& lists) {
  e.write_list(lists.nodes, [](Encoder& x, const SnapshotHelperNode& n) {
    x.write_array(n.node_key);
    x.write_raw(n.record);
  });
  e.write_list(lists.delegations, [](Encoder& x, const SnapshotDelegation& n) {
    write_outpoint(x, n.stake);
    x.write_array(n.entry);
  });
  e.write_list(lists.third, [](Encoder& x, const SnapshotKeyNumber& n) {
    x.write_array(n.key);
    x.write_u32(n.number);
  });
}

DecodeResult<SnapshotRegistryLists> read_registry_lists(Decoder& d) {
  SnapshotRegistryLists lists;
  std::uint64_t used = 0;
  lists.nodes = QMAR_TRY(d.read_list(SNAPSHOT_REGISTRY_BUDGET, [](Decoder& x) -> DecodeResult<SnapshotHelperNode> {
    SnapshotHelperNode n;
    n.node_key = QMAR_TRY(x.read_array33());
    n.record = QMAR_TRY(read_helper_node_encoding(x));
    return n;
  }));
  used += lists.nodes.size();
  lists.delegations = QMAR_TRY(
      d.read_list(left(SNAPSHOT_REGISTRY_BUDGET, used), [](Decoder& x) -> DecodeResult<SnapshotDelegation> {
        SnapshotDelegation n;
        n.stake = QMAR_TRY(read_outpoint(x));
        n.entry = QMAR_TRY(read_delegation_entry_encoding(x));
        return n;
      }));
  used += lists.delegations.size();
  lists.third = QMAR_TRY(
      d.read_list(left(SNAPSHOT_REGISTRY_BUDGET, used), [](Decoder& x) -> DecodeResult<SnapshotKeyNumber> {
        SnapshotKeyNumber n;
        n.key = QMAR_TRY(x.read_array33());
        n.number = QMAR_TRY(x.read_u32());
        return n;
      }));
  return lists;
}

DecodeResult<std::vector<EncodedValidatorRecord>> read_validator_records(Decoder& d, std::uint64_t maximum) {
  return read_fixed_list<VALIDATOR_RECORD_SIZE>(d, maximum);
}

DecodeResult<std::vector<EncodedFinalityStake>> read_finality_stakes(Decoder& d, std::uint64_t maximum) {
  return read_fixed_list<FINALITY_STAKE_SIZE>(d, maximum);
}

DecodeResult<std::vector<EncodedUnbondingEntry>> read_unbonding_entries(Decoder& d, std::uint64_t maximum) {
  return read_fixed_list<UNBONDING_ENTRY_SIZE>(d, maximum);
}

DecodeResult<std::vector<SnapshotProvenKey>> read_proven_keys(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, [](Decoder& x) -> DecodeResult<SnapshotProvenKey> {
    SnapshotProvenKey k;
    k.key = QMAR_TRY(x.read_array48());
    k.count = QMAR_TRY(x.read_u32());
    return k;
  });
}

DecodeResult<std::vector<BlsKey48>> read_banned_keys(Decoder& d, std::uint64_t maximum) {
  return read_fixed_list<48>(d, maximum);
}

void write_ffg_state_lists(Encoder& e, const SnapshotFinalityLists& lists) {
  write_fixed_list(e, lists.validators);
  write_fixed_list(e, lists.stakes);
  write_fixed_list(e, lists.unbonding);
  e.write_list(lists.proven_keys, [](Encoder& x, const SnapshotProvenKey& k) {
    x.write_array(k.key);
    x.write_u32(k.count);
  });
  write_fixed_list(e, lists.banned_keys);
}

DecodeResult<SnapshotFinalityLists> read_ffg_state_lists(Decoder& d) {
  SnapshotFinalityLists lists;
  std::uint64_t used = 0;
  lists.validators = QMAR_TRY(read_validator_records(d, SNAPSHOT_FINALITY_BUDGET));
  used += lists.validators.size();
  lists.stakes = QMAR_TRY(read_finality_stakes(d, left(SNAPSHOT_FINALITY_BUDGET, used)));
  used += lists.stakes.size();
  lists.unbonding = QMAR_TRY(read_unbonding_entries(d, left(SNAPSHOT_FINALITY_BUDGET, used)));
  used += lists.unbonding.size();
  lists.proven_keys = QMAR_TRY(read_proven_keys(d, left(SNAPSHOT_FINALITY_BUDGET, used)));
  used += lists.proven_keys.size();
  lists.banned_keys = QMAR_TRY(read_banned_keys(d, left(SNAPSHOT_FINALITY_BUDGET, used)));
  return lists;
}

void write_snapshot_page(Encoder& e, const SnapshotPageBody& page) {
  e.write_hash(page.block_id);
  e.write_u32(page.page);
  write_flag(e, page.last);
  write_stake_list(e, page.stakes);
  write_stake_list(e, page.more_stakes);
  write_registry_lists(e, page.registry);
  write_ffg_state_lists(e, page.finality);
}

DecodeResult<SnapshotPageBody> read_snapshot_page(Decoder& d) {
  SnapshotPageBody page;
  page.block_id = QMAR_TRY(d.read_hash());
  page.page = QMAR_TRY(d.read_u32());
  page.last = QMAR_TRY(read_flag(d));
  page.stakes = QMAR_TRY(read_stake_list(d, SNAPSHOT_STAKE_BUDGET));
  page.more_stakes = QMAR_TRY(read_stake_list(d, left(SNAPSHOT_STAKE_BUDGET, page.stakes.size())));
  page.registry = QMAR_TRY(read_registry_lists(d));
  page.finality = QMAR_TRY(read_ffg_state_lists(d));
  return page;
}

// ---- State snapshot head ----

void write_snapshot_head(Encoder& e, const SnapshotHeadRecord& head) {
  e.write_array(head.stake_root);
  e.write_list(head.stake_chunks, [](Encoder& x, const StakeChunkRoot& c) {
    x.write_hash(c.hash);
    x.write_u64(c.sum);
  });
  write_chunked_list(head.rest, e);
  write_chunked_list(head.registry.nodes, e);
  write_chunked_list(head.registry.pending, e);
  write_chunked_list(head.registry.tombs, e);
  e.write_u64(head.registry.min_self_stake);
  e.write_u32(head.registry.active_nodes);
  e.write_raw(head.finality_header);
  write_chunked_list(head.finality_lists.validators, e);
  write_chunked_list(head.finality_lists.stakes, e);
  write_chunked_list(head.finality_lists.unbonding, e);
  write_chunked_list(head.finality_lists.proven, e);
  write_chunked_list(head.finality_lists.banned, e);
}

DecodeResult<SnapshotHeadRecord> read_snapshot_head(Decoder& d) {
  SnapshotHeadRecord head;
  head.stake_root = QMAR_TRY(read_stake_root_encoding(d));
  head.stake_chunks = QMAR_TRY(d.read_list(MAX_SNAPSHOT_STAKE_CHUNKS, [](Decoder& x) -> DecodeResult<StakeChunkRoot> {
    StakeChunkRoot c;
    c.hash = QMAR_TRY(x.read_hash());
    c.sum = QMAR_TRY(x.read_u64());
    return c;
  }));
  head.rest = QMAR_TRY(read_chunked_list(d));
  head.registry.nodes = QMAR_TRY(read_chunked_list(d));
  head.registry.pending = QMAR_TRY(read_chunked_list(d));
  head.registry.tombs = QMAR_TRY(read_chunked_list(d));
  head.registry.min_self_stake = QMAR_TRY(d.read_u64());
  head.registry.active_nodes = QMAR_TRY(d.read_u32());
  head.finality_header = QMAR_TRY(read_finality_header_encoding(d));
  head.finality_lists.validators = QMAR_TRY(read_chunked_list(d));
  head.finality_lists.stakes = QMAR_TRY(read_chunked_list(d));
  head.finality_lists.unbonding = QMAR_TRY(read_chunked_list(d));
  head.finality_lists.proven = QMAR_TRY(read_chunked_list(d));
  head.finality_lists.banned = QMAR_TRY(read_chunked_list(d));
  return head;
}

}  // namespace qmar
