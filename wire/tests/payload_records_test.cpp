/*
 * Checks the readers and writers of the records that payloads are built from. A test writes a
 * record or lays out its bytes by hand, reads them through decode_all, and then alters a byte, a
 * count or the length and compares the exact error. The snapshot tests also cover lists that share
 * one budget, where the items of earlier lists lower the maximum left for later ones. Where one
 * record contains another, the inner decoder is also run alone, so that its error can be compared
 * with the outer reader's.
 */
#include "wire/payload_records.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "wire/tests/message_samples.h"

namespace qmar {
namespace {

using test::hex;
using test::unhex;

template <class F>
auto decode_all(const Bytes& bytes, F&& reader) {
  return decode_exact(bytes, std::forward<F>(reader));
}

TEST(PeerAddress, IPv4IsMappedAndThePortBigEndian) {
  // The 26 bytes are a 16-byte address, a 2-byte port and a little-endian 8-byte time. Behind the
  // ffff marker, c0a80001 is 192.168.0.1.
  const Bytes entry = unhex("00000000000000000000ffffc0a80001" "4b85" "0100000000000000");
  auto r = decode_all(entry, read_peer_address);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->address, SocketAddress::ipv4({192, 168, 0, 1}, 19333));
  EXPECT_EQ(r->time, 1u);

  Encoder e;
  write_peer_address(SocketAddress::ipv4({192, 168, 0, 1}, 19333), 1, e);
  EXPECT_EQ(e.bytes(), entry);
  EXPECT_EQ(e.size(), PEER_ADDRESS_ENTRY_SIZE);

  Bytes not_mapped = entry;
  // Byte 10 is the first of the two ff bytes that mark IPv4. Once it differs, the 16 bytes are
  // kept as an IPv6 address, with scope 0 because the entry has no place for a scope.
  not_mapped[10] = 0xfe;
  auto v6 = decode_all(not_mapped, read_peer_address);
  ASSERT_TRUE(v6.ok());
  EXPECT_FALSE(v6->address.is_ipv4());
  EXPECT_EQ(v6->address.port(), 19333);
  EXPECT_EQ(v6->address.scope_id(), 0u);
  EXPECT_EQ(test::hex(Bytes(v6->address.ip_bytes().begin(), v6->address.ip_bytes().end())),
            "00000000000000000000feffc0a80001");

  // Zeros without the two 0xff bytes are the IPv6 address ::c0a8:1, not IPv4.
  Bytes zeros = entry;
  zeros[10] = zeros[11] = 0;
  EXPECT_FALSE(decode_all(zeros, read_peer_address)->address.is_ipv4());

  // IPv6 bytes are written unchanged, the scope dropped.
  ByteArray<16> ip{};
  ip[0] = 0xfe;
  ip[1] = 0x80;
  ip[15] = 0x07;
  Encoder six;
  write_peer_address(SocketAddress::ipv6(ip, 0x1234, 5), 0x0102, six);
  EXPECT_EQ(hex(six.bytes()), "fe800000000000000000000000000007" "1234" "0201000000000000");

  // An entry is 26 bytes, so 25 zeros run out in the last field.
  EXPECT_EQ(decode_all(Bytes(25, 0), read_peer_address).error(), DecodeError::unexpected_end());
}

TEST(StakingInfo, TheLastPairIsOptional) {
  StakingInfoRecord r{test::hash_of(1), 10, 20, 30, 40, 50, true, std::nullopt};
  Encoder e;
  write_staking_info(r, e);
  const Bytes seven = e.bytes();
  ASSERT_EQ(seven.size(), 32 + 5 * 8 + 1u);
  auto absent = decode_all(seven, read_staking_info);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, r);

  // No flag announces the pair; the reader goes by whether input remains. 73 bytes stop before it,
  // 81 begin it and run out, and 89 complete it. A field written behind the pair could therefore
  // not be told from it.
  Bytes eight_more = seven;
  eight_more.insert(eight_more.end(), 8, 0x01);
  EXPECT_EQ(decode_all(eight_more, read_staking_info).error(), DecodeError::unexpected_end());

  Bytes sixteen_more = eight_more;
  sixteen_more.insert(sixteen_more.end(), 8, 0x02);
  auto present = decode_all(sixteen_more, read_staking_info);
  ASSERT_TRUE(present.ok());
  ASSERT_TRUE(present->totals.has_value());
  EXPECT_EQ(present->totals->minted_units, 0x0101010101010101ull);
  EXPECT_EQ(present->totals->third_fund_total, 0x0202020202020202ull);

  Bytes bad_flag = seven;
  bad_flag.back() = 2;
  EXPECT_EQ(decode_all(bad_flag, read_staking_info).error(), DecodeError::invalid_value("flag"));
}

TEST(RelayRecords, EnvelopeAndProofLayouts) {
  Encoder item;
  item.write_hash(test::hash_of(1));
  item.write_u64(1);
  item.write_u64(2);
  item.write_u32(21'505);
  EXPECT_EQ(decode_all(item.bytes(), read_relay_item).error(), DecodeError::too_long(21'505, 21'504));

  OwnerProof p;
  p.key.fill(0xaa);
  p.signature.fill(0xbb);
  Encoder proof;
  write_owner_proof(p, proof);
  ASSERT_EQ(proof.size(), OWNER_PROOF_SIZE);
  // The size alone would not reveal a key and signature written in the wrong order, so the first
  // byte of each is checked.
  EXPECT_EQ(proof.bytes()[0], 0xaa);
  EXPECT_EQ(proof.bytes()[32], 0xbb);

  RelayStatusRecord s{test::hash_of(1), test::hash_of(2), 24, 21'504, 86'400};
  Encoder status;
  write_relay_status(s, status);
  EXPECT_EQ(status.size(), 32 + 32 + 1 + 4 + 8u);
  EXPECT_EQ(*decode_all(status.bytes(), read_relay_status), s);
}

Bytes encoded_page(const SnapshotPageBody& page) {
  Encoder e;
  write_snapshot_page(page, e);
  return std::move(e).take();
}

TEST(SnapshotPage, RoundTripsWithEveryList) {
  const SnapshotPageBody page = test::sample_snapshot_page();
  const Bytes bytes = encoded_page(page);
  auto back = decode_all(bytes, read_snapshot_page);
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(*back, page);
}

TEST(SnapshotPage, TheTwoStakeListsShareOneBudget) {
  SnapshotPageBody page;
  // 4,629 stakes use up the budget, so the second list may hold 0. The error names what is left
  // and not the whole budget: after 4,000 stakes the maximum is 629.
  page.stakes.assign(4'629, test::sample_stake(1));
  auto full = decode_all(encoded_page(page), read_snapshot_page);
  ASSERT_TRUE(full.ok()) << full.error().debug();
  EXPECT_EQ(full->stakes.size(), 4'629u);

  page.more_stakes.push_back(test::sample_stake(2));
  EXPECT_EQ(decode_all(encoded_page(page), read_snapshot_page).error(), DecodeError::too_long(1, 0));

  page.stakes.resize(4'000);
  page.more_stakes.assign(629, test::sample_stake(2));
  EXPECT_TRUE(decode_all(encoded_page(page), read_snapshot_page).ok());
  page.more_stakes.push_back(test::sample_stake(3));
  EXPECT_EQ(decode_all(encoded_page(page), read_snapshot_page).error(), DecodeError::too_long(630, 629));
}

TEST(SnapshotPage, TheFiveFinalityListsShareOneBudget) {
  SnapshotFinalityLists lists;
  lists.validators.assign(20'833, ValidatorRecord{});
  Encoder e;
  write_ffg_state_lists(lists, e);
  auto full = decode_all(e.bytes(), read_ffg_state_lists);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->validators.size(), 20'833u);

  // No room is left in any of the other four lists.
  for (int which = 0; which < 4; ++which) {
    // The copy keeps its 20,833 validators, so a single item in another list is already over, with
    // 0 reported as the maximum.
    SnapshotFinalityLists more = lists;
    switch (which) {
      case 0: more.stakes.resize(1); break;
      case 1: more.unbonding.resize(1); break;
      case 2: more.proven_keys.resize(1); break;
      case 3: more.burned_keys.resize(1); break;
    }
    Encoder m;
    write_ffg_state_lists(more, m);
    EXPECT_EQ(decode_all(m.bytes(), read_ffg_state_lists).error(), DecodeError::too_long(1, 0)) << which;
  }

  // Counts are checked against what is left before any item is read.
  Encoder counts;
  // The budget counts items, not bytes: two validators and three stakes take five places whatever
  // their encoded sizes.
  counts.write_u32(2);
  counts.write_raw(Bytes(2 * VALIDATOR_RECORD_SIZE, 0));  // 59 bytes each
  counts.write_u32(3);
  counts.write_raw(Bytes(3 * FINALITY_STAKE_SIZE, 0));
  counts.write_u32(20'829);  // 20,833 - 5 = 20,828 left
  EXPECT_EQ(decode_all(counts.bytes(), read_ffg_state_lists).error(), DecodeError::too_long(20'829, 20'828));
}

TEST(SnapshotPage, TheRegistryListsShareOneBudget) {
  Encoder over;
  // A count with no items behind it is enough, as it is compared with the budget of 27,027 first.
  over.write_u32(27'028);
  EXPECT_EQ(decode_all(over.bytes(), read_registry_lists).error(), DecodeError::too_long(27'028, 27'027));

  SnapshotRegistryLists lists;
  lists.nodes.assign(2, SnapshotHelperNode{PublicKey33{}, test::sample_helper_node_record()});
  Encoder e;
  write_registry_lists(lists, e);
  Bytes b = e.bytes();
  // Replace the empty delegation list's count by 27,026 (27,025 left) and drop the rest.
  b.resize(b.size() - 8);
  // The 8 bytes cut off are the delegation list's 4-byte count and the 4 bytes behind it. Two
  // nodes have used two of the 27,027 places, hence 27,025.
  Encoder count;
  count.write_u32(27'026);
  b.insert(b.end(), count.bytes().begin(), count.bytes().end());
  EXPECT_EQ(decode_all(b, read_registry_lists).error(), DecodeError::too_long(27'026, 27'025));
}

// The error of a nested record's own decoder, for comparison.
template <class F>
DecodeError own_error(const Bytes& bytes, F&& decoder) {
  // Reads from a plain Decoder, so the bytes may run on past the record, as they do when the
  // caller passes the tail of a page.
  Decoder d(bytes);
  auto r = decoder(d);
  EXPECT_FALSE(r.ok());
  return r.ok() ? DecodeError() : r.error();
}

TEST(SnapshotPage, NestedRecordErrorsPassThrough) {
  SnapshotPageBody page;
  page.registry.nodes.push_back(SnapshotHelperNode{PublicKey33{}, test::sample_helper_node_record()});
  Bytes bytes = encoded_page(page);
  // Block id, page, flag, two empty stake lists, the node count and key: then the record,
  // whose pending-update flag follows seq, reward address, commission, services and address.
  const std::size_t record = 32 + 4 + 1 + 4 + 4 + 4 + 33;
  // The record starts at 82, and 64 bytes of it come before the flag, which puts the flag at 146.
  // The 18 is a 16-byte address with its 2-byte port.
  const std::size_t flag = record + 4 + 32 + 2 + 4 + 4 + 18;
  // Guards the offsets: if the layout moved, the test would otherwise alter some other byte. It
  // also needs a sample with a pending update.
  ASSERT_EQ(bytes[flag], 1);
  bytes[flag] = 2;
  const DecodeError helper = own_error(Bytes(bytes.begin() + record, bytes.end()), decode_helper_node);
  EXPECT_EQ(helper, DecodeError::invalid_value("flag must be 0 or 1"));
  EXPECT_EQ(decode_all(bytes, read_snapshot_page).error(), helper);

  SnapshotPageBody with_delegation;
  with_delegation.registry.delegations.push_back(test::sample_snapshot_page().registry.delegations[0]);
  Bytes d = encoded_page(with_delegation);
  const std::size_t entry = 32 + 4 + 1 + 4 + 4 + 4 + 4 + 36;
  // The entry's record starts at 89, behind four list counts and 36 bytes of the entry, so this is
  // byte 126. Clearing the kind while its key stays makes the two contradict each other.
  d[entry + 4 + 33] = 0;  // a pending key without a pending kind
  EXPECT_EQ(decode_all(d, read_snapshot_page).error(), DecodeError::invalid_value("bad pending delegation"));
}

Bytes encoded_head(const SnapshotHeadRecord& head) {
  Encoder e;
  write_snapshot_head(head, e);
  return std::move(e).take();
}

TEST(SnapshotHead, RoundTripsAndChecksItsParts) {
  const SnapshotHeadRecord head = test::sample_snapshot_head();
  const Bytes bytes = encoded_head(head);
  auto back = decode_all(bytes, read_snapshot_head);
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(*back, head);

  Bytes inactive = bytes;
  // The top hash takes 32 bytes, the total 8 and the count 4, which makes 44.
  inactive[44] = 2;  // the stake root's active byte, after top, total and count
  EXPECT_EQ(decode_all(inactive, read_snapshot_head).error(), DecodeError::invalid_value("active must be 0 or 1"));

  SnapshotHeadRecord chunks = head;
  chunks.stake_chunks.assign(8'193, StakeNode{});
  EXPECT_EQ(decode_all(encoded_head(chunks), read_snapshot_head).error(), DecodeError::too_long(8'193, 8'192));

  SnapshotHeadRecord roots = head;
  // The writer encodes the mismatch as it stands. The reader works out from item_count how many
  // roots there must be and compares that with the number carried.
  roots.rest.item_count = 1'024;  // one root needed, two carried
  EXPECT_EQ(decode_all(encoded_head(roots), read_snapshot_head).error(), DecodeError::invalid_value("chunk count"));

  // The finality header's on-flag sits after the stake root, the chunk roots, the rest list
  // and the registry opening.
  Encoder prefix;
  // Encodes the parts ahead of the finality header so that their length gives the flag's offset.
  // The calls must follow the order of write_snapshot_head, and a part added there before the
  // header has to be added here too.
  encode_stake_root(head.stake_root, prefix);
  prefix.write_list(head.stake_chunks, [](const StakeNode& c, Encoder& x) {
    x.write_hash(c.hash);
    x.write_u64(c.sum);
  });
  write_chunked_list(head.rest, prefix);
  encode_registry_opening(head.registry, prefix);
  Bytes flag = bytes;
  flag[prefix.size()] = 2;
  EXPECT_EQ(decode_all(flag, read_snapshot_head).error(), DecodeError::invalid_value("flag"));
}

}  // namespace
}  // namespace qmar
