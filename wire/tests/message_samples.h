// One filled-in message of every kind, for the round-trip tests and the benchmark.
#pragma once

#include "common/amount.h"
#include "consensus/tests/block_fixtures.h"
#include "wire/message.h"

namespace qmar::test {

// Gives a hash with every byte equal to b. Callers pass sums such as seed + 1, which are narrowed
// to a byte here, so 255 + 1 wraps to the all-zero hash.
inline Hash256 hash_of(std::uint8_t b) { return filled_hash(b); }

// Builds a transaction with two inputs and two outputs for encoding, not for validation: the key
// and signature are filler. Only the first input gets witness data added, so the two inputs differ
// in shape and a codec has to handle both.
inline Transaction sample_transaction(std::uint8_t seed) {
  Transaction tx = transfer({spend(seed, 1), spend(seed + 1, 0)}, {pay_output(5 * COIN, seed), stake_output(COIN, 2)});
  tx.inputs[0].witness.threshold = 1;
  tx.inputs[0].witness.keys.push_back(PublicKey33{});
  tx.inputs[0].witness.keys[0].fill(0x02);
  tx.inputs[0].witness.signatures.push_back(KeySignature{0, {}});
  tx.lock = 77;
  return tx;
}

// Starts from the version-5 fixture and replaces only the version, two hashes and the nonce, so a
// header of another version keeps the fixture's remaining fields. The nonce has a different value
// in each byte, which exposes a byte-order mistake: seed 1 gives 0x0102030405060709.
inline BlockHeader sample_header(std::uint32_t version, std::uint8_t seed) {
  BlockHeader h = header_v5();
  h.version = version;
  h.parent = hash_of(seed);
  h.merkle_root = hash_of(seed + 1);
  h.nonce = 0x0102030405060708ull + seed;
  return h;
}

// The 4 and 5 are the same for every seed while the first number and both hashes change. Seed 1
// gives 101, 4, hash 01, 5, hash 02. sample_evidence depends on this to get two differing votes.
inline FinalityVote sample_finality_vote(std::uint8_t seed) {
  return FinalityVote{100u + seed, 4, hash_of(seed), 5, hash_of(seed + 1)};
}

inline Attestation sample_attestation(std::uint8_t seed) {
  Attestation a;
  a.slot_index = seed;
  a.vote = sample_finality_vote(seed);
  // Two bytes by default. The frame tests overwrite these bits with a long run to bring a message
  // to an exact size, so they must stay a freely resizable field.
  a.participation_bits = {0x05, 0x80};
  a.signature.fill(seed);
  return a;
}

// Pairs two votes that share the numbers 4 and 5 but name different hashes, under the same single
// key. The inline proof carries that key too, so the parts agree with each other even though the
// signatures and the proof are filler bytes.
inline Evidence sample_evidence() {
  Evidence ev;
  ev.first.keys = {BlsKey48{}};
  ev.first.keys[0].fill(0xa1);
  ev.first.vote = sample_finality_vote(1);
  ev.first.signature.fill(0xb1);
  ev.second.keys = ev.first.keys;
  ev.second.vote = sample_finality_vote(2);
  ev.second.signature.fill(0xb2);
  InlineProof p;
  p.key.fill(0xa1);
  p.proof.fill(0xc1);
  ev.proofs.push_back(p);
  return ev;
}

// The transactions argument counts the coinbase, which is added in any case: 3 gives a coinbase
// and samples 1 and 2, while 0 and 1 both give the coinbase alone. The header's merkle root is
// filler and is not computed from the transactions, so the block serves encoding tests, not
// consensus checks.
inline ::qmar::Block sample_block(std::size_t transactions = 3) {
  ::qmar::Block b;
  b.header = sample_header(5, 0x30);
  b.transactions.push_back(coinbase({pay_output(50 * COIN, 1)}));
  // The index doubles as the seed, which keeps the transactions distinct; the cast makes seeds
  // repeat once the index passes 255.
  for (std::size_t i = 1; i < transactions; ++i) b.transactions.push_back(sample_transaction(static_cast<std::uint8_t>(i)));
  b.votes.push_back(vote(9, 1));
  b.attestations.push_back(sample_attestation(3));
  b.evidence.push_back(sample_evidence());
  return b;
}

// Stakes with different seeds differ in outpoint, amount, lock and finality key but share one
// voting key.
inline StakeEntry sample_stake(std::uint8_t seed) {
  StakeEntry s;
  s.outpoint = OutPoint{hash_of(seed), seed};
  s.amount = 1000 * COIN + seed;
  s.lock = hash_of(seed + 1);
  s.voting_key.fill(0x03);
  s.finality_key.fill(seed);
  s.created_height = 12;
  s.commission_bp = 50;
  return s;
}

// A helper-node record with every optional part present.
inline HelperNodeRecord sample_helper_node_record() {
  HelperNodeRecord r;
  r.seq = 3;
  r.reward_address = hash_of(0x44);
  r.commission_bp = 250;
  r.services = 1;
  r.address = Bytes(18, 'n');
  // This and the pending commission are set so that the encoding takes its longer path, with both
  // pending parts written out.
  r.pending_update = PendingNodeUpdate{hash_of(0x45), 2, Bytes{'x'}};
  r.pending_commission = PendingCommission{300, 1440};
  r.active = true;
  r.bonded_minimum = 10'000'000'000;
  r.grace_until = 9;
  r.seats = 4;
  r.carried = 5;
  return r;
}

// Makes one root per started chunk of 1024 items by rounding up: 0 items give no root, 1 gives
// one, 1025 and 2048 both give two. Roots use consecutive seeds, so callers leave a gap after a
// longer list: the list at 0x74 also uses 0x75, and the next starts at 0x76.
inline ChunkedList chunked(std::uint32_t items, std::uint8_t seed) {
  ChunkedList l;
  l.item_count = items;
  for (std::uint32_t i = 0; i < (items + 1023) / 1024; ++i) l.chunk_roots.push_back(hash_of(seed + i));
  return l;
}

// Puts at least one entry in each list it touches, so that a list dropped or read in the wrong
// order shows up in a round trip.
inline SnapshotPageBody sample_snapshot_page() {
  SnapshotPageBody p;
  p.block_id = hash_of(0x50);
  p.page = 2;
  p.last = true;
  p.stakes = {sample_stake(1), sample_stake(2)};
  p.more_stakes = {sample_stake(3)};
  p.registry.nodes.push_back(SnapshotHelperNode{PublicKey33{}, sample_helper_node_record()});
  p.registry.nodes[0].node_key.fill(0x02);
  SnapshotDelegation del;
  del.stake = OutPoint{hash_of(1), 1};
  del.entry.seq = 7;
  del.entry.node = PublicKey33{};
  // The node is optional, so it has to be assigned a key on the line before; only then may it be
  // dereferenced and filled.
  del.entry.node->fill(0x03);
  // A pending kind goes together with a pending key, so both are set here.
  del.entry.pending = PendingKind::Delegate;
  del.entry.pending_key.fill(0x02);
  p.registry.delegations.push_back(del);
  p.registry.third.push_back(SnapshotKeyNumber{PublicKey33{}, 11});
  ValidatorRecord v;
  v.finality_key.fill(0x61);
  v.inactivity_score = 3;
  // Sets the highest and the lowest bit, so a flag byte that is cut or masked on the way is
  // noticed.
  v.flags = 0x81;
  p.finality.validators.push_back(v);
  FinalityStake fs;
  fs.outpoint = OutPoint{hash_of(0x62), 2};
  fs.amount = 5 * COIN;
  fs.status = FinalityStakeStatus::Active;
  fs.activation_epoch = 4;
  p.finality.stakes.push_back(fs);
  UnbondingEntry u;
  u.outpoint = OutPoint{hash_of(0x63), 0};
  u.amount = COIN;
  p.finality.unbonding.push_back(u);
  p.finality.proven_keys.push_back(ProvenKey{BlsKey48{}, 2});
  p.finality.burned_keys.push_back(BlsKey48{});
  return p;
}

// The stake numbers are kept consistent: the two chunks hold 500 + 600 = 1100 units, which is the
// total in the root, and 1025 stakes at 1024 per chunk need just those two. Change one of these
// values and the others have to follow.
inline SnapshotHeadRecord sample_snapshot_head() {
  SnapshotHeadRecord h;
  h.stake_root.top = hash_of(0x71);
  h.stake_root.total_units = 1'100;
  h.stake_root.count = 1'025;
  h.stake_root.active = 1;
  h.stake_root.ffg = hash_of(0x79);
  h.stake_chunks = {StakeNode{hash_of(0x72), 500}, StakeNode{hash_of(0x73), 600}};
  h.rest = chunked(1025, 0x74);
  h.registry.nodes = chunked(1, 0x76);
  h.registry.tombs = chunked(3, 0x77);
  h.registry.meta.active_nodes = 1;
  h.finality_header.finality_on = 1;
  h.finality_header.activation_epoch = 6;
  h.finality_header.current_justified = Checkpoint{5, hash_of(0x78), 40};
  h.finality_header.burned_total = 7;
  h.finality_header.settled_height = 41;
  // 2048 is exactly two full chunks, the case where rounding up must not add a third.
  h.finality_lists.validators = chunked(2, 0x80);
  h.finality_lists.stakes = chunked(2048, 0x81);
  h.finality_lists.proven = chunked(1, 0x84);
  return h;
}

// One seed drives each field, so entries with different seeds differ throughout, and the list of
// two hashes is never empty.
inline BlockTxEntry sample_tx_entry(std::uint8_t seed) {
  return BlockTxEntry{0xdead0000u + seed, sample_transaction(seed), seed, {hash_of(seed), hash_of(seed + 1)}};
}

// Returns a fixed message for the kind, the same on every call. The switch has no default, so a
// compiler that warns about unhandled enumerators can point out a new kind that lacks a sample.
// Fields mostly hold distinct, nonzero values, which makes swapped or skipped fields visible after
// a round trip.
inline Message sample_message(MessageKind kind) {
  switch (kind) {
    case MessageKind::Hello:
      return msg::Hello{29, 1234, 0xfeedfacecafebeefull, true, true};
    case MessageKind::HelloAck:
      return msg::HelloAck{};
    case MessageKind::GetBlockIds:
      return msg::GetBlockIds{{hash_of(1), hash_of(2)}};
    case MessageKind::BlockIds:
      return msg::BlockIds{{hash_of(3)}};
    case MessageKind::GetBlocks:
      return msg::GetBlocks{{hash_of(4), hash_of(5), hash_of(6)}};
    case MessageKind::Block:
      return msg::Block{sample_block()};
    case MessageKind::Transaction:
      return msg::Transaction{sample_transaction(7)};
    case MessageKind::Ping:
      return msg::Ping{0x1122334455667788ull};
    case MessageKind::Pong:
      return msg::Pong{42};
    case MessageKind::BlockVote:
      return msg::BlockVote{vote(8, 0)};
    case MessageKind::GetProvenHeaders:
      return msg::GetProvenHeaders{{hash_of(9)}};
    // Mixes a format-5 and a format-4 header in one list, both without a proof.
    case MessageKind::ProvenHeaders:
      return msg::ProvenHeaders{{HeaderWithProof{sample_header(5, 1), PowProof::none()},
                                 HeaderWithProof{sample_header(4, 2), PowProof::none()}}};
    case MessageKind::GetHeaders:
      return msg::GetHeaders{7, {hash_of(10), hash_of(11)}};
    // Version 0x104 has 4 in its low byte, so it is format 4 as well.
    case MessageKind::Headers:
      // Format-4 headers, so that the message may also go to a protocol-29 peer.
      return msg::Headers{8, {HeaderWithProofDigest{sample_header(4, 3), hash_of(12)},
                              HeaderWithProofDigest{sample_header(0x104, 4), hash_of(13)}}};
    case MessageKind::GetProvenHeadersNumbered:
      return msg::GetProvenHeadersNumbered{9, {hash_of(14)}};
    case MessageKind::ProvenHeadersNumbered:
      return msg::ProvenHeadersNumbered{10, {HeaderWithProof{sample_header(5, 5), PowProof::none()}}};
    case MessageKind::TipNotice:
      return msg::TipNotice{hash_of(15), 3};
    // The braces give the local variable its own scope; without them the later case labels would
    // jump past its initialization, which C++ rejects.
    case MessageKind::FinalityVote: {
      msg::FinalityVote m{sample_attestation(1), {}};
      m.signer.fill(0x99);
      return m;
    }
    case MessageKind::Evidence:
      return msg::Evidence{sample_evidence()};
    case MessageKind::GetBlockFinality:
      return msg::GetBlockFinality{hash_of(16)};
    case MessageKind::BlockFinality:
      return msg::BlockFinality{hash_of(17), {sample_attestation(2), sample_attestation(3)}, {sample_evidence()}};
    case MessageKind::GetFilters:
      return msg::GetFilters{100, 20};
    // The second filter is empty, with a count of 0 and no bytes, so the zero-length case is
    // covered next to a filled one.
    case MessageKind::Filters:
      return msg::Filters{100, {FilterEntry{hash_of(18), BlockFilter{3, {0x01, 0x02, 0x03}}},
                                FilterEntry{hash_of(19), BlockFilter{0, {}}}}};
    case MessageKind::GetBlockVotesRecord:
      return msg::GetBlockVotesRecord{hash_of(20)};
    case MessageKind::BlockVotesRecord: {
      msg::BlockVotesRecord m;
      m.block_id = hash_of(21);
      m.votes = {vote(1, 1), vote(2, 0)};
      // The commitments come from a real sample block, while the block id above is filler and does
      // not belong to that block.
      m.commitments = build_block_commitments(sample_block());
      m.cancels_parent = true;
      return m;
    }
    case MessageKind::GetBlockTxPage:
      return msg::GetBlockTxPage{hash_of(22), 1};
    case MessageKind::BlockTxPage:
      return msg::BlockTxPage{hash_of(23), 0, true, hash_of(24), {sample_tx_entry(1), sample_tx_entry(2)}};
    case MessageKind::GetSnapshotPage:
      return msg::GetSnapshotPage{hash_of(25), 3};
    case MessageKind::SnapshotPage:
      return msg::SnapshotPage{sample_snapshot_page()};
    case MessageKind::GetAddresses:
      return msg::GetAddresses{};
    case MessageKind::Addresses: {
      // The braces zero all 16 bytes; only three are set afterwards. One IPv4 and one IPv6 entry
      // make both address forms pass through the codec.
      ByteArray<16> v6{};
      v6[0] = 0x20;
      v6[1] = 0x01;
      v6[15] = 0x01;
      return msg::Addresses{{PeerAddressEntry{SocketAddress::ipv4({192, 168, 0, 1}, 19333), 1'700'000'000},
                             PeerAddressEntry{SocketAddress::ipv6(v6, 29333), 5}}};
    }
    case MessageKind::ListenPort:
      return msg::ListenPort{19333};
    case MessageKind::StatsNote: {
      msg::StatsNote m;
      m.daily_id.fill(0x5a);
      m.release = Bytes(as_bytes("0.1.0").begin(), as_bytes("0.1.0").end());
      return m;
    }
    case MessageKind::CheckReachability:
      return msg::CheckReachability{39333};
    case MessageKind::ReachabilityResult:
      return msg::ReachabilityResult{true};
    case MessageKind::GetSnapshotHead:
      return msg::GetSnapshotHead{hash_of(26)};
    case MessageKind::SnapshotHead:
      return msg::SnapshotHead{hash_of(27), sample_snapshot_head()};
    case MessageKind::GetMempool:
      return msg::GetMempool{};
    case MessageKind::MempoolIds:
      return msg::MempoolIds{{hash_of(28), hash_of(29)}};
    case MessageKind::GetTransactions:
      return msg::GetTransactions{{hash_of(30)}};
    case MessageKind::GetStakingInfo:
      return msg::GetStakingInfo{};
    case MessageKind::StakingInfo:
      return msg::StakingInfo{StakingInfoRecord{hash_of(31), 500, 1, 2, 450, 7000 * COIN, true, StakingTotals{9, 10}}};
    case MessageKind::GetRelayStatus:
      return msg::GetRelayStatus{};
    case MessageKind::RelayStatus:
      return msg::RelayStatus{RelayStatusRecord{hash_of(32), hash_of(33), 12, 21'504, 604'800}};
    case MessageKind::RelayPost:
      return msg::RelayPost{hash_of(34), Bytes(40, 0xee), 99};
    case MessageKind::RelayPostResult:
      return msg::RelayPostResult{hash_of(35), hash_of(36), 9};
    case MessageKind::RelayFetch: {
      OwnerProof room;
      room.key.fill(0x12);
      // The copy is taken before the signature is filled, so both proofs have the same key but
      // only owner gets the 0x34 signature.
      OwnerProof owner = room;
      owner.signature.fill(0x34);
      return msg::RelayFetch{{owner, room}, 77};
    }
    // The two items differ in length, 32 and 33 bytes, and the second has a zero where the first
    // has a large number.
    case MessageKind::RelayItems:
      return msg::RelayItems{{RelayItem{hash_of(37), 5, 1'700'000'000, Bytes(32, 0x01)},
                              RelayItem{hash_of(38), 6, 0, Bytes(33, 0x02)}},
                             true};
    case MessageKind::RelayRemove: {
      OwnerProof owner;
      owner.key.fill(0x12);
      owner.signature.fill(0x34);
      return msg::RelayRemove{owner, {hash_of(39), hash_of(40)}};
    }
  }
  // Reached only for a value that matches no case above. Such a kind yields a HelloAck, so a
  // caller that needs to notice must compare the message's kind with the one it asked for.
  return msg::HelloAck{};
}

}  // namespace qmar::test
