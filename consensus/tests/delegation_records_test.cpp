/*
 * Checks the node and delegation records that transactions carry as extensions, and the registry
 * state kept about them. Records are encoded into extensions, and check_registry_record decodes
 * them again, refusing malformed ones and those in a coinbase. Signatures cover a digest that
 * takes in the record, the magic bytes and the transaction's first input. The later tests cover
 * the fixed layouts of the state entries and the formulas for the least self stake and the
 * concentration cap.
 */
#include "consensus/delegation_records.h"

#include <gtest/gtest.h>

#include "consensus/tests/test_keys.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using DK = DelegationError::Kind;
const ByteArray<4> MAGIC = {'Q', 'M', 'R', 'R'};
// The generator point of secp256k1 in compressed form, used as a key that is surely on the curve.
const char* const G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// A different `stake_id` gives a different stake outpoint, which is what the duplicate check goes
// by.
DelegationRecord delegation(std::uint8_t stake_id, PublicKey33 node) {
  DelegationRecord r;
  r.stake = OutPoint{test::filled_hash(stake_id), 2};
  r.node_key = node;
  r.seq = 1;
  r.expiry = 100;
  return r;
}

NodeRecord node_record(NodeAction action = NodeAction::Register) {
  NodeRecord r;
  r.action = action;
  r.node_key = *array_from_hex<33>(G);
  r.seq = 1;
  r.expiry = 100;
  r.reward_address = test::filled_hash(0x66);
  r.commission_bp = 500;
  r.services = 7;
  const char* addr = "node.example:39333";
  // 18 is the length of the text without its terminating zero. The flag offset in HelperNodeCodec
  // counts on it too.
  r.address = Bytes(addr, addr + 18);
  return r;
}

// Clears what a retire may not carry: the cases below show a reward address, services or an
// address each being refused.
NodeRecord retire_record() {
  NodeRecord r = node_record(NodeAction::Retire);
  r.reward_address = Hash256{};
  r.commission_bp = 0;
  r.services = 0;
  r.address.clear();
  return r;
}

TEST(DelegationRecords, CodecsAndDigests) {
  DelegationRecord d = delegation(0x55, *array_from_hex<33>(G));
  Encoder e;
  encode_delegation_record(d, e);
  EXPECT_EQ(e.size(), DELEGATION_RECORD_SIZE);
  EXPECT_EQ(decode_exact(e.bytes(), decode_delegation_record).value(), d);

  NodeRecord n = node_record();
  Bytes nb = encode_node_record(n);
  EXPECT_EQ(decode_exact(nb, decode_node_record).value(), n);
  // The action is the first byte of the encoding, and 3 is no known action.
  nb[0] = 3;
  EXPECT_EQ(decode_exact(nb, decode_node_record).error().text(), "invalid value: unknown node record action");

  // Independently computed (Python hashlib).
  const OutPoint binding{test::filled_hash(0x44), 1};
  EXPECT_EQ(format_hash_hex(delegation_digest(d, MAGIC, binding)),
            "8cc300c2c5e5b161c948c6cef21c36149388a72b5b1b5390ed26264d0f613bf2");
  EXPECT_EQ(format_hash_hex(node_record_digest(n, MAGIC, binding)),
            "0e8ae2fde7bfa6bf4cb4bbbaaf4578f07bb9449a92f9a3e94c4d2b11745b07c4");
}

TEST(DelegationRecords, SignaturesBindTheTransaction) {
  DelegationRecord d = delegation(0x55, test::pubkey(9));
  const OutPoint binding{test::filled_hash(0x44), 1};
  // The digest is taken before the signature is set and again afterwards to verify it, so the
  // signature can't be part of what is signed. Key 8 signs although the record names key 9 as its
  // node: verification goes by the key it is passed.
  d.signature = *ecdsa_sign(test::secret(8), delegation_digest(d, MAGIC, binding));
  EXPECT_TRUE(verify_record_signature(test::pubkey(8), delegation_digest(d, MAGIC, binding), d.signature));
  // Moving the binding from output 1 to output 2 changes the digest, so a signature made for one
  // transaction doesn't fit another with a different first input.
  EXPECT_FALSE(verify_record_signature(test::pubkey(8), delegation_digest(d, MAGIC, OutPoint{test::filled_hash(0x44), 2}),
                                       d.signature));
  EXPECT_FALSE(verify_record_signature(PublicKey33{}, delegation_digest(d, MAGIC, binding), d.signature));

  Transaction tx;
  // A transaction without inputs has nothing to bind to. With two inputs, the first one counts.
  EXPECT_FALSE(record_binding(tx).has_value());
  tx.inputs = {TxInput{binding, {}}, TxInput{OutPoint{test::filled_hash(1), 0}, {}}};
  EXPECT_EQ(record_binding(tx), binding);
}

Transaction with_extensions(std::vector<TxExtension> extensions, bool coinbase = false) {
  Transaction tx;
  tx.version = 3;
  // Leaving out the inputs is what makes this a coinbase to the check.
  if (!coinbase) tx.inputs = {TxInput{OutPoint{test::filled_hash(0x44), 1}, {}}};
  tx.extensions = std::move(extensions);
  return tx;
}

TxExtension node_ext(const NodeRecord& r) { return {NODE_RECORD_EXTENSION, encode_node_record(r)}; }
TxExtension list_ext(const std::vector<DelegationRecord>& rs) { return {DELEGATION_EXTENSION, encode_delegation_list(rs)}; }

TEST(CheckRegistryRecord, Cases) {
  const PublicKey33 g = *array_from_hex<33>(G);
  // No point on the curve has x = 5, so this key has the right length and prefix and is still
  // refused.
  const PublicKey33 off = *array_from_hex<33>("020000000000000000000000000000000000000000000000000000000000000005");
  // One spare byte after a good record shows that decoding must use up the whole extension.
  auto with_trailing = [](TxExtension x) {
    x.data.push_back(0);
    return x;
  };
  auto changed = [](NodeRecord r, auto f) {
    f(r);
    return r;
  };
  std::vector<DelegationRecord> seven, eight;
  // Stakes 1 to 7 go into `seven` and stake 8 into `eight`, which then gets the other seven in
  // front. All eight stakes differ, so their number is the one thing wrong with that list.
  for (std::uint8_t i = 0; i < 8; ++i) (i < 7 ? seven : eight).push_back(delegation(i + 1, g));
  eight.insert(eight.begin(), seven.begin(), seven.end());

  struct Case {
    const char* name;
    Transaction tx;
    std::optional<DK> want;
  };
  // An extension is decoded before the coinbase rule applies: an unreadable node record in a
  // coinbase is Malformed, a good one InCoinbase. Extensions are taken in order and the first
  // failure ends the check, so the last case never gets to its empty list. Two records for one
  // stake are refused even when one delegates and the other withdraws.
  const Case cases[] = {
      {"no extensions", with_extensions({}), std::nullopt},
      {"register and delegate", with_extensions({node_ext(node_record()), list_ext({delegation(1, g)})}),
       std::nullopt},
      {"other types passed over", with_extensions({TxExtension{5, {1, 2, 3}}}), std::nullopt},
      {"commission at 1000", with_extensions({node_ext(changed(node_record(), [](NodeRecord& r) {
         r.commission_bp = 1000;
       }))}),
       std::nullopt},
      {"plain retire", with_extensions({node_ext(retire_record())}), std::nullopt},
      {"seven records", with_extensions({list_ext(seven)}), std::nullopt},
      {"withdrawal needs no node key", with_extensions({list_ext({delegation(1, PublicKey33{})})}), std::nullopt},
      {"node record with a trailing byte", with_extensions({with_trailing(node_ext(node_record()))}), DK::Malformed},
      {"node record cut short", with_extensions({TxExtension{2, {0, 1}}}), DK::Malformed},
      {"unknown action", with_extensions({TxExtension{2, [] {
         Bytes b = encode_node_record(node_record());
         b[0] = 3;
         return b;
       }()}}),
       DK::Malformed},
      {"node record in a coinbase", with_extensions({node_ext(node_record())}, true), DK::InCoinbase},
      {"undecodable in a coinbase", with_extensions({TxExtension{2, {}}}, true), DK::Malformed},
      {"bad node key", with_extensions({node_ext(changed(node_record(), [&](NodeRecord& r) { r.node_key = off; }))}),
       DK::Malformed},
      {"commission 1001", with_extensions({node_ext(changed(node_record(), [](NodeRecord& r) {
         r.commission_bp = 1001;
       }))}),
       DK::Malformed},
      {"retire with a reward address", with_extensions({node_ext(changed(retire_record(), [](NodeRecord& r) {
         r.reward_address = test::filled_hash(1);
       }))}),
       DK::Malformed},
      {"retire with services", with_extensions({node_ext(changed(retire_record(), [](NodeRecord& r) {
         r.services = 1;
       }))}),
       DK::Malformed},
      {"retire with an address", with_extensions({node_ext(changed(retire_record(), [](NodeRecord& r) {
         r.address = {1};
       }))}),
       DK::Malformed},
      {"eight records", with_extensions({list_ext(eight)}), DK::Malformed},
      {"empty list", with_extensions({list_ext({})}), DK::Malformed},
      {"same stake twice", with_extensions({list_ext({delegation(1, g), delegation(1, PublicKey33{})})}),
       DK::Malformed},
      {"list with a trailing byte", with_extensions({with_trailing(list_ext({delegation(1, g)}))}), DK::Malformed},
      {"bad delegation node key", with_extensions({list_ext({delegation(1, off)})}), DK::Malformed},
      {"delegation in a coinbase", with_extensions({list_ext({delegation(1, g)})}, true), DK::InCoinbase},
      {"first failure decides",
       with_extensions({node_ext(node_record()), list_ext({}), TxExtension{2, {}}}, true), DK::InCoinbase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_registry_record(c.tx);
    ASSERT_EQ(r.ok(), !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(r.error().kind, *c.want);
      // Wrapping the error in a TxError has to keep its text.
      EXPECT_EQ(TxError(r.error()).text(), r.error().text());
    }
  }

  // The result holds one entry per record extension, in the order of the extensions: the node
  // record first, then the whole list as one entry.
  auto both = check_registry_record(with_extensions({node_ext(node_record()), list_ext(seven)}));
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ(std::get<NodeRecord>((*both)[0]), node_record());
  EXPECT_EQ(std::get<std::vector<DelegationRecord>>((*both)[1]), seven);
}

TEST(DelegationState, EntryCodec) {
  DelegationEntry pending{3, test::pubkey(1), PendingKind::Delegate, test::pubkey(2)};
  DelegationEntry none{0, std::nullopt, PendingKind::None, {}};
  DelegationEntry withdraw{9, test::pubkey(1), PendingKind::Withdraw, {}};
  // All three entries take the same size, as a missing key still fills its 33 bytes.
  for (const DelegationEntry& entry : {pending, none, withdraw}) {
    Encoder e;
    encode_delegation_entry(entry, e);
    ASSERT_EQ(e.size(), DELEGATION_ENTRY_SIZE);
    EXPECT_EQ(decode_exact(e.bytes(), decode_delegation_entry).value(), entry);
  }
  // Writes an entry by hand, 4 + 33 + 1 + 33 = 71 bytes, so that it can pair a kind with a pending
  // key that doesn't belong to it.
  auto bytes_of = [](std::uint8_t kind, bool zero_key) {
    Encoder e;
    e.write_u32(1);
    e.write_array(PublicKey33{});
    e.write_u8(kind);
    PublicKey33 k{};
    if (!zero_key) k[5] = 1;
    e.write_array(k);
    return std::move(e).take();
  };
  struct Bad {
    std::uint8_t kind;
    bool zero_key;
  };
  // Kind 3 is unknown, kind 1 (delegate) needs a pending key, and kinds 0 (none) and 2 (withdraw)
  // must not have one.
  for (Bad b : {Bad{3, true}, Bad{1, true}, Bad{0, false}, Bad{2, false}}) {
    EXPECT_EQ(decode_exact(bytes_of(b.kind, b.zero_key), decode_delegation_entry).error().text(),
              "invalid value: bad pending delegation");
  }
}

TEST(DelegationState, HelperNodeCodec) {
  HelperNodeRecord plain = new_helper_node(node_record());
  EXPECT_TRUE(plain.is_new);
  EXPECT_EQ(plain.seq, 1u);
  EXPECT_EQ(plain.commission_bp, 500);
  // `plain` has no pending changes and `full` has both, so the round trip covers each optional
  // part absent and present.
  HelperNodeRecord full = plain;
  full.pending_update = PendingNodeUpdate{test::filled_hash(3), 9, {1, 2}};
  full.pending_commission = PendingCommission{700, 260};
  full.retiring = full.active = full.degraded = true;
  full.bonded_minimum = 12;
  full.grace_until = 77;
  full.inactive_epochs = 2;
  full.seats = 4;
  full.carried = 5;
  full.degraded_epochs = 6;
  for (const HelperNodeRecord& r : {plain, full}) {
    Encoder e;
    encode_helper_node(r, e);
    EXPECT_EQ(decode_exact(e.bytes(), decode_helper_node).value(), r);
  }
  Encoder e;
  encode_helper_node(plain, e);
  Bytes b = e.bytes();
  // The flag comes after 4 + 32 + 2 + 4 + 4 + 18 = 64 bytes. The 18 is the node's address, so
  // another address length or a new field ahead of the flag would move it.
  b[4 + 32 + 2 + 4 + 4 + 18] = 2;  // the pending-update flag
  EXPECT_EQ(decode_exact(b, decode_helper_node).error().text(), "invalid value: flag must be 0 or 1");

  RegistryMeta meta;
  // A fresh registry starts from 10,000,000,000, the same figure as the floor in the formulas
  // below.
  EXPECT_EQ(meta, (RegistryMeta{10'000'000'000, 0}));
  Encoder m;
  encode_registry_meta(RegistryMeta{5, 6}, m);
  // Eight bytes for the first field and four for the second, both little-endian.
  EXPECT_EQ(to_hex(m.bytes()), "050000000000000006000000");
  RegistryOpening o;
  // One item with one root, as the list reader refuses counts that don't match.
  o.nodes = ChunkedList{1, {test::filled_hash(1)}};
  o.meta = RegistryMeta{5, 6};
  Encoder oe;
  encode_registry_opening(o, oe);
  EXPECT_EQ(decode_exact(oe.bytes(), decode_registry_opening).value(), o);
}

// The least self stake is the argument divided by 2000, rounded down and held between floor and
// ceiling: 1999 more than 2000 x floor still gives the floor, 2000 more gives floor + 1. The cap
// is twice the total divided by the node count, but at least a twentieth of the total: 1000 over
// 10 gives 200, while over 100 it would be 20 and is raised to 50. A count of 0 gives the same cap
// as 1.
TEST(DelegationState, Formulas) {
  const std::uint64_t floor = 10'000'000'000, ceiling = 1'000'000'000'000;
  EXPECT_EQ(min_self_stake(0), floor);
  EXPECT_EQ(min_self_stake(2000 * floor), floor);
  EXPECT_EQ(min_self_stake(2000 * floor + 2000), floor + 1);
  EXPECT_EQ(min_self_stake(2000 * floor + 1999), floor);
  EXPECT_EQ(min_self_stake(2000 * ceiling), ceiling);
  EXPECT_EQ(min_self_stake(UINT64_MAX), ceiling);

  EXPECT_EQ(concentration_cap(1000, 0), 2000u);
  EXPECT_EQ(concentration_cap(1000, 1), 2000u);
  EXPECT_EQ(concentration_cap(1000, 10), 200u);
  EXPECT_EQ(concentration_cap(1000, 100), 50u);  // never below 5 %
  // Twice the total doesn't fit in 64 bits here, so the result stops at the largest value instead
  // of wrapping.
  EXPECT_EQ(concentration_cap(UINT64_MAX, 1), UINT64_MAX);
  // The doubling has to keep its full width until after the division: cutting it to 64 bits first
  // would give about a quarter of the total instead of half.
  EXPECT_EQ(concentration_cap(UINT64_MAX, 4), UINT64_MAX / 2);
}

}  // namespace
}  // namespace qmar
