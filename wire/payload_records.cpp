/*
 * Encodes and decodes records as write/read pairs. Both halves of a pair must handle the same
 * fields in the same order, because the bytes carry no field names or tags. A reader stops at the
 * first field that fails and yields no partial record. Snapshot lists are read in groups that
 * share an item budget, where the count of each list lowers the maximum of the next. Writers check
 * no maxima here, so the caller has to keep lists within the limits if the reader is to accept
 * them.
 */
#include "wire/payload_records.h"

#include <algorithm>

namespace qmar {

namespace {

// Goes into the InvalidValue error, so that the error names what was refused.
constexpr const char* FLAG = "flag";

bool all_zero(ByteSpan bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// What is left of a budget after `used` items.
std::uint64_t left(std::uint64_t budget, std::uint64_t used) { return used >= budget ? 0 : budget - used; }

void write_stake_list(const std::vector<StakeEntry>& stakes, Encoder& e) {
  e.write_list(stakes, encode_stake_entry);
}

// The maximum is a parameter because the two stake lists of a page draw on one budget.
DecodeResult<std::vector<StakeEntry>> read_stake_list(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, STAKE_ENTRY_SIZE, [](Decoder& x) { return decode_stake_entry(x); });
}

}  // namespace

DecodeResult<bool> read_flag(Decoder& d) {
  std::uint8_t b = QMAR_TRY(d.read_u8());
  // Refusing 2 to 255 keeps one encoding per value: a flag that was read writes back as the same
  // byte.
  if (b > 1) return Err{DecodeError::invalid_value(FLAG)};
  return b == 1;
}

// The maximum counts hashes, not bytes: 32 allows up to 1,024 bytes after the count.
DecodeResult<std::vector<Hash256>> read_hash_list(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, [](Decoder& x) { return x.read_hash(); });
}

void write_hash_list(const std::vector<Hash256>& hashes, Encoder& e) {
  e.write_list(hashes, [](const Hash256& h, Encoder& x) { x.write_hash(h); });
}

// ---- Peer address entry ----

void write_peer_address(const SocketAddress& address, std::uint64_t time, Encoder& e) {
  ByteArray<16> ip{};
  if (address.is_ipv4()) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::copy_n(address.ip_bytes().begin(), 4, ip.begin() + 12);
  } else {
    ip = address.ip_bytes();
  }
  e.write_array(ip);
  // The port goes out byte by byte to get the high byte first, unlike the little-endian time after
  // it. Port 8080 is written as 0x1F, 0x90, and the reader rebuilds it as 0x1F << 8 | 0x90.
  e.write_u8(static_cast<std::uint8_t>(address.port() >> 8));
  e.write_u8(static_cast<std::uint8_t>(address.port()));
  e.write_u64(time);
}

DecodeResult<PeerAddressEntry> read_peer_address(Decoder& d) {
  ByteArray<16> ip = QMAR_TRY(d.read_array<16>());
  ByteArray<2> port_bytes = QMAR_TRY(d.read_array<2>());
  std::uint64_t time = QMAR_TRY(d.read_u64());
  const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  // All twelve prefix bytes have to match. ::1 starts with ten zero bytes but lacks ff ff, so it
  // stays IPv6. An address written from IPv6 bytes that already have the mapped form comes back as
  // IPv4.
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

void write_filter_entry(const FilterEntry& entry, Encoder& e) {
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
  // Must stay in step with write_block_tx_entry: value, transaction, position, branch count,
  // hashes. A branch of 3 hashes adds 96 bytes, giving 112 plus the transaction. The branch length
  // is widened to 64 bits before the multiplication.
  return 8 + tx_size(entry.transaction) + 4 + 4 + 32 * std::uint64_t(entry.branch.size());
}

void write_block_tx_entry(const BlockTxEntry& entry, Encoder& e) {
  e.write_u64(entry.value);
  encode_tx(entry.transaction, e);
  e.write_u32(entry.position);
  write_hash_list(entry.branch, e);
}

DecodeResult<BlockTxEntry> read_block_tx_entry(Decoder& d) {
  BlockTxEntry entry;
  entry.value = QMAR_TRY(d.read_u64());
  entry.transaction = QMAR_TRY(decode_tx(d));
  entry.position = QMAR_TRY(d.read_u32());
  // A branch of 33 hashes fails the whole entry, although write_block_tx_entry would write it.
  entry.branch = QMAR_TRY(read_hash_list(d, MAX_BLOCK_TX_BRANCH));
  return entry;
}

// ---- Staking figures ----

void write_staking_info(const StakingInfoRecord& r, Encoder& e) {
  e.write_hash(r.tip);
  e.write_u64(r.height);
  e.write_u64(r.chain_figure_a);
  e.write_u64(r.chain_figure_b);
  e.write_u64(r.yearly_staking_rate);
  e.write_u64(r.voting_stake);
  write_flag(r.voting_active, e);
  // Both totals are written or neither. As no flag precedes them, nothing may follow this record
  // in the same decoder: its bytes would be taken for the totals.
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
  // Any remaining byte commits the reader to the full pair, so a tail of 1 to 15 bytes is an error
  // and not an absent pair.
  if (!d.at_end()) {
    StakingTotals t;
    t.minted_units = QMAR_TRY(d.read_u64());
    t.third_fund_total = QMAR_TRY(d.read_u64());
    r.totals = t;
  }
  return r;
}

// ---- Chat relay records ----

void write_relay_status(const RelayStatusRecord& r, Encoder& e) {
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
  // Taken as sent, with no comparison to RELAY_LARGEST_ENVELOPE.
  r.largest_envelope = QMAR_TRY(d.read_u32());
  r.retention = QMAR_TRY(d.read_u64());
  return r;
}

// Looks at the signature bytes only. False means that at least one of them is set; it does not
// mean that the signature was verified.
bool owner_proof_names_room(const OwnerProof& proof) { return all_zero(proof.signature); }

void write_owner_proof(const OwnerProof& p, Encoder& e) {
  e.write_array(p.key);
  e.write_array(p.signature);
}

// Reads 32 + 64 bytes and accepts both forms, so the caller has to ask owner_proof_names_room
// before using the key as a key.
DecodeResult<OwnerProof> read_owner_proof(Decoder& d) {
  OwnerProof p;
  p.key = QMAR_TRY(d.read_array<32>());
  p.signature = QMAR_TRY(d.read_array<64>());
  return p;
}

void write_relay_item(const RelayItem& item, Encoder& e) {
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
  // The only variable-length field, and the only one with a limit here: an envelope above 21,504
  // bytes fails the item.
  item.envelope = QMAR_TRY(d.read_bytes(MAX_RELAY_ENVELOPE));
  return item;
}

// ---- State snapshot page ----

SnapshotFinalityLists snapshot_finality_lists(FlatFinalityLists lists) {
  // The lists are moved out of the by-value parameter, so a caller that passes an rvalue avoids
  // copying them. The initialisers follow the declaration order of the fields.
  return SnapshotFinalityLists{std::move(lists.validators), std::move(lists.stakes), std::move(lists.unbonding),
                               std::move(lists.proven_keys), std::move(lists.burned_keys)};
}

// Only position tells the three lists apart, so an empty list must still be written for the next
// one to be read correctly.
void write_registry_lists(const SnapshotRegistryLists& lists, Encoder& e) {
  e.write_list(lists.nodes, [](const SnapshotHelperNode& n, Encoder& x) {
    x.write_array(n.node_key);
    encode_helper_node(n.record, x);
  });
  e.write_list(lists.delegations, [](const SnapshotDelegation& n, Encoder& x) {
    write_outpoint(n.stake, x);
    encode_delegation_entry(n.entry, x);
  });
  e.write_list(lists.third, [](const SnapshotKeyNumber& n, Encoder& x) {
    x.write_array(n.key);
    x.write_u32(n.number);
  });
}

DecodeResult<SnapshotRegistryLists> read_registry_lists(Decoder& d) {
  SnapshotRegistryLists lists;
  // Items read so far in this group. With 27,000 nodes, 27 of the 27,027 remain for delegations;
  // if all 27 are used, the third list has to be empty.
  std::uint64_t used = 0;
  lists.nodes = QMAR_TRY(d.read_list(SNAPSHOT_REGISTRY_BUDGET, [](Decoder& x) -> DecodeResult<SnapshotHelperNode> {
    SnapshotHelperNode n;
    n.node_key = QMAR_TRY(x.read_array33());
    n.record = QMAR_TRY(decode_helper_node(x));
    return n;
  }));
  used += lists.nodes.size();
  lists.delegations = QMAR_TRY(
      // An outpoint (36 bytes) and its delegation entry.
      d.read_list(left(SNAPSHOT_REGISTRY_BUDGET, used), 36 + DELEGATION_ENTRY_SIZE,
                  [](Decoder& x) -> DecodeResult<SnapshotDelegation> {
        SnapshotDelegation n;
        n.stake = QMAR_TRY(read_outpoint(x));
        n.entry = QMAR_TRY(decode_delegation_entry(x));
        return n;
      }));
  used += lists.delegations.size();
  lists.third = QMAR_TRY(
      // A key and its number.
      d.read_list(left(SNAPSHOT_REGISTRY_BUDGET, used), 33 + 4, [](Decoder& x) -> DecodeResult<SnapshotKeyNumber> {
        SnapshotKeyNumber n;
        n.key = QMAR_TRY(x.read_array33());
        n.number = QMAR_TRY(x.read_u32());
        return n;
      }));
  return lists;
}

// This reader and the four after it take their maximum from the caller, which lets
// read_ffg_state_lists hand each one what its budget still allows.
DecodeResult<std::vector<ValidatorRecord>> read_validator_records(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, VALIDATOR_RECORD_SIZE, decode_validator_record);
}

DecodeResult<std::vector<FinalityStake>> read_finality_stakes(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, FINALITY_STAKE_SIZE, decode_finality_stake);
}

DecodeResult<std::vector<UnbondingEntry>> read_unbonding_entries(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, UNBONDING_ENTRY_SIZE, decode_unbonding_entry);
}

DecodeResult<std::vector<ProvenKey>> read_proven_keys(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, decode_proven_key);
}

DecodeResult<std::vector<BlsKey48>> read_banned_keys(Decoder& d, std::uint64_t maximum) {
  return d.read_list(maximum, [](Decoder& x) { return x.read_array48(); });
}

// The order is fixed by read_ffg_state_lists, which also charges the shared budget in this order.
void write_ffg_state_lists(const SnapshotFinalityLists& lists, Encoder& e) {
  e.write_list(lists.validators, encode_validator_record);
  e.write_list(lists.stakes, encode_finality_stake);
  e.write_list(lists.unbonding, encode_unbonding_entry);
  e.write_list(lists.proven_keys, encode_proven_key);
  e.write_list(lists.burned_keys, [](const BlsKey48& k, Encoder& x) { x.write_array(k); });
}

DecodeResult<SnapshotFinalityLists> read_ffg_state_lists(Decoder& d) {
  SnapshotFinalityLists lists;
  // Counts items of all kinds alike, whatever their byte size. 20,000 validators leave 833 for
  // stakes; 800 stakes then leave 33 for the last three lists together.
  std::uint64_t used = 0;
  lists.validators = QMAR_TRY(read_validator_records(d, SNAPSHOT_FINALITY_BUDGET));
  used += lists.validators.size();
  lists.stakes = QMAR_TRY(read_finality_stakes(d, left(SNAPSHOT_FINALITY_BUDGET, used)));
  used += lists.stakes.size();
  lists.unbonding = QMAR_TRY(read_unbonding_entries(d, left(SNAPSHOT_FINALITY_BUDGET, used)));
  used += lists.unbonding.size();
  lists.proven_keys = QMAR_TRY(read_proven_keys(d, left(SNAPSHOT_FINALITY_BUDGET, used)));
  used += lists.proven_keys.size();
  lists.burned_keys = QMAR_TRY(read_banned_keys(d, left(SNAPSHOT_FINALITY_BUDGET, used)));
  return lists;
}

void write_snapshot_page(const SnapshotPageBody& page, Encoder& e) {
  e.write_hash(page.block_id);
  e.write_u32(page.page);
  write_flag(page.last, e);
  write_stake_list(page.stakes, e);
  write_stake_list(page.more_stakes, e);
  write_registry_lists(page.registry, e);
  write_ffg_state_lists(page.finality, e);
}

DecodeResult<SnapshotPageBody> read_snapshot_page(Decoder& d) {
  SnapshotPageBody page;
  page.block_id = QMAR_TRY(d.read_hash());
  page.page = QMAR_TRY(d.read_u32());
  page.last = QMAR_TRY(read_flag(d));
  page.stakes = QMAR_TRY(read_stake_list(d, SNAPSHOT_STAKE_BUDGET));
  // 4,000 entries in the first list leave 629 for this one. The registry and finality groups below
  // have budgets of their own, which stakes do not reduce.
  page.more_stakes = QMAR_TRY(read_stake_list(d, left(SNAPSHOT_STAKE_BUDGET, page.stakes.size())));
  page.registry = QMAR_TRY(read_registry_lists(d));
  page.finality = QMAR_TRY(read_ffg_state_lists(d));
  return page;
}

// ---- State snapshot head ----

void write_snapshot_head(const SnapshotHeadRecord& head, Encoder& e) {
  encode_stake_root(head.stake_root, e);
  // Each chunk is its hash followed by its sum, the order in which read_snapshot_head takes them
  // back.
  e.write_list(head.stake_chunks, [](const StakeNode& c, Encoder& x) {
    x.write_hash(c.hash);
    x.write_u64(c.sum);
  });
  write_chunked_list(head.rest, e);
  encode_registry_opening(head.registry, e);
  encode_finality_header(head.finality_header, e);
  encode_chunk_list(head.finality_lists, e);
}

DecodeResult<SnapshotHeadRecord> read_snapshot_head(Decoder& d) {
  SnapshotHeadRecord head;
  head.stake_root = QMAR_TRY(decode_stake_root(d));
  // Fields are decoded one after another and not compared: whether these chunks add up to
  // stake_root is not checked here.
  head.stake_chunks = QMAR_TRY(d.read_list(MAX_SNAPSHOT_STAKE_CHUNKS, [](Decoder& x) -> DecodeResult<StakeNode> {
    StakeNode c;
    c.hash = QMAR_TRY(x.read_hash());
    c.sum = QMAR_TRY(x.read_u64());
    return c;
  }));
  head.rest = QMAR_TRY(read_chunked_list(d));
  head.registry = QMAR_TRY(decode_registry_opening(d));
  head.finality_header = QMAR_TRY(decode_finality_header(d));
  head.finality_lists = QMAR_TRY(decode_chunk_list(d));
  return head;
}

}  // namespace qmar
