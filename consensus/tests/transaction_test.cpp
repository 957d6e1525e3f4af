#include "consensus/transaction.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace qmar {
namespace {

using test::unhex;

const char* const G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

Transaction simple_v2() {
  Transaction tx;
  tx.version = 2;
  Witness w;
  w.threshold = 1;
  w.keys = {*array_from_hex<33>(G)};
  tx.inputs = {TxInput{OutPoint{test::filled_hash(0x11), 5}, w}};
  tx.outputs = {TxOutput{1000, test::filled_hash(0x22), OutputKind::pay()}};
  tx.lock = 7;
  return tx;
}

// A version-3 transaction with every output kind and every witness form.
Transaction rich_v3() {
  Transaction tx;
  tx.version = 3;
  Witness plain;
  plain.threshold = 1;
  plain.keys = {*array_from_hex<33>(G)};
  plain.signatures = {KeySignature{0, Signature64{}}};
  plain.signatures[0].signature.fill(0x5a);
  Witness policy = plain;
  policy.form = Witness::POLICY;
  policy.position = 1;
  policy.wait = 144;
  policy.other_branches = {test::filled_hash(0xa1), test::filled_hash(0xa2)};
  Witness program;
  program.form = 7;
  program.program = {1, 2, 3};
  program.args = {{}, {9, 9}};
  tx.inputs = {TxInput{OutPoint{test::filled_hash(1), 0}, plain}, TxInput{OutPoint{test::filled_hash(2), 1}, policy},
               TxInput{OutPoint{test::filled_hash(3), 2}, program}};
  StakeOutput stake;
  stake.voting_key.fill(0x02);
  stake.reward_lock = test::filled_hash(0x33);
  stake.finality_key.fill(0x97);
  stake.deposit_signature.fill(0xb0);
  tx.outputs = {TxOutput{1, test::filled_hash(4), OutputKind::pay()},
                TxOutput{2, test::filled_hash(5), OutputKind::stake_of(stake)},
                TxOutput{3, test::filled_hash(6), OutputKind::unbonding()},
                TxOutput{0, Hash256{}, OutputKind::data(Bytes(80, 0xdd))},
                TxOutput{4, test::filled_hash(7), OutputKind::extension(200, Bytes(64, 0xee))}};
  tx.lock = 99;
  tx.extensions = {TxExtension{2, {1}}, TxExtension{3, Bytes(1024, 3)}};
  return tx;
}

TEST(Transaction, EncodingsOfASimpleTransactionByteForByte) {
  const std::string base =
      "02000000"                                                          // version
      "01000000" + std::string(64, '1') + "05000000" +                      // one outpoint
      "01000000" "e803000000000000" + std::string(64, '2') + "00" +         // one pay output
      "07000000";                                                         // lock
  const std::string witness = std::string("01") + "01000000" + G + "00000000";
  Transaction tx = simple_v2();
  EXPECT_EQ(to_hex(encode_tx_base(tx)), base);
  EXPECT_EQ(to_hex(encode_tx(tx)), base + witness);
  EXPECT_EQ(tx_size(tx), (base.size() + witness.size()) / 2);
  // Expected ids computed independently (Python hashlib) from the bytes above.
  EXPECT_EQ(format_hash_hex(txid(tx)), "2deccf08620ba7ae78ae04176cef23ccea34a420a137665fa379449c4bc2ce46");
  EXPECT_EQ(format_hash_hex(wtxid(tx)), "64a905d9f6f888de920250f7edfd3c3fdc84df6d595355281b719e34439853c1");
}

TEST(Transaction, RoundTripsEveryKindAndForm) {
  for (const Transaction& tx : {simple_v2(), rich_v3(), Transaction{}}) {
    Bytes bytes = encode_tx(tx);
    auto back = decode_exact(bytes, decode_tx);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), tx);
    EXPECT_EQ(encode_tx(back.value()), bytes);
  }
}

TEST(Transaction, RoundTripsTheMostInputsWithTheirOwnWitnesses) {
  // Each input's encoding is far smaller than the decoded input, so the decoder cannot take
  // room for all of them at once from the bytes left; every outpoint must still meet its own
  // witness, which comes after all the outputs.
  Transaction tx = simple_v2();
  tx.inputs.clear();
  for (std::uint32_t i = 0; i < MAX_TX_INPUTS; ++i) {
    Witness w;
    w.threshold = static_cast<std::uint8_t>(i);
    w.signatures = {KeySignature{static_cast<std::uint8_t>(i >> 8), Signature64{}}};
    tx.inputs.push_back(TxInput{OutPoint{test::filled_hash(static_cast<std::uint8_t>(i)), i}, w});
  }
  const Bytes bytes = encode_tx(tx);
  auto back = decode_exact(bytes, decode_tx);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value(), tx);
}

TEST(Transaction, WitnessChangesTheWtxidButNotTheTxid) {
  Transaction a = rich_v3();
  Transaction b = a;
  b.inputs[0].witness.signatures[0].signature[10] ^= 1;
  EXPECT_EQ(txid(a), txid(b));
  EXPECT_NE(wtxid(a), wtxid(b));
  Transaction c = a;
  c.inputs[2].witness.args[1].push_back(0);
  EXPECT_EQ(txid(a), txid(c));
  EXPECT_NE(wtxid(a), wtxid(c));
}

TEST(Transaction, VersionDecidesTheLayout) {
  // A version-1 transaction has the version-2 layout; the version check comes later.
  Transaction v1 = simple_v2();
  v1.version = 1;
  auto back = decode_exact(encode_tx(v1), decode_tx);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->version, 1u);

  // Version 3 writes the extension count even when it is 0, and a form byte per witness.
  Transaction v3 = simple_v2();
  v3.version = 3;
  EXPECT_EQ(encode_tx_base(v3).size(), encode_tx_base(simple_v2()).size() + 4);
  EXPECT_EQ(encode_tx(v3).size(), encode_tx(simple_v2()).size() + 4 + 1);

  // Extensions in memory are not written by a version-2 transaction.
  Transaction v2x = simple_v2();
  v2x.extensions = {TxExtension{2, {1}}};
  EXPECT_EQ(encode_tx(v2x), encode_tx(simple_v2()));
}

TEST(Transaction, UnusualCodesAndFormsDecode) {
  // Form byte 7: program of version 7, its args, and no plain part after them.
  Encoder e;
  e.write_u32(3);
  e.write_len(1);
  write_outpoint(OutPoint{test::filled_hash(1), 0}, e);
  e.write_len(1);
  e.write_u64(5);
  e.write_hash(test::filled_hash(2));
  e.write_u8(200);  // extension output of version 200
  e.write_bytes(Bytes{1, 2});
  e.write_u32(0);
  e.write_len(0);  // extensions
  e.write_u8(7);
  e.write_bytes(Bytes{0xab});
  e.write_len(0);
  auto tx = decode_exact(e.bytes(), decode_tx);
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  EXPECT_EQ(tx->inputs[0].witness.form, 7);
  EXPECT_TRUE(tx->inputs[0].witness.is_program());
  EXPECT_EQ(tx->inputs[0].witness.program, Bytes{0xab});
  EXPECT_TRUE(tx->outputs[0].kind.is_extension());
  EXPECT_EQ(tx->outputs[0].kind.code, 200);
  EXPECT_EQ(tx->outputs[0].kind.name(), "extension");
}

// Builds a version-3 transaction's bytes with one program input and the given args,
// claimed count first.
Bytes program_tx(std::uint32_t arg_count, const std::vector<std::size_t>& arg_sizes) {
  Encoder e;
  e.write_u32(3);
  e.write_len(1);
  write_outpoint(OutPoint{}, e);
  e.write_len(0);
  e.write_u32(0);
  e.write_len(0);
  e.write_u8(2);
  e.write_bytes(Bytes{});
  e.write_len(arg_count);
  for (std::size_t n : arg_sizes) e.write_bytes(Bytes(n, 0));
  return std::move(e).take();
}

TEST(Transaction, ProgramArgsShareOneBudget) {
  EXPECT_TRUE(decode_exact(program_tx(16, std::vector<std::size_t>(16, 256)), decode_tx).ok());
  struct Case {
    std::uint32_t count;
    std::vector<std::size_t> sizes;
    std::string want;
  };
  std::vector<std::size_t> over(16, 256);
  over.back() = 257;
  const Case cases[] = {
      {17, {}, "length 17 exceeds maximum 16"},
      {2, {2000, 3000}, "length 3000 exceeds maximum 2096"},
      {16, over, "length 257 exceeds maximum 256"},
  };
  for (const Case& c : cases) {
    auto r = decode_exact(program_tx(c.count, c.sizes), decode_tx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Replaces the u32 at `offset` of an encoding.
Bytes with_u32_at(Bytes b, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[offset + i] = std::uint8_t(v >> (8 * i));
  return b;
}

TEST(Transaction, DecoderLimits) {
  // Offsets into the encoding of rich_v3(): version (0), input count (4), 3 x 36 bytes of
  // outpoints, output count (116), ...
  const Bytes rich = encode_tx(rich_v3());
  const std::size_t outputs_at = 4 + 4 + 3 * 36;
  const std::size_t first_output_end = outputs_at + 4 + 8 + 32 + 1;
  const std::size_t stake_end = first_output_end + 8 + 32 + 1 + 209;
  const std::size_t unbonding_end = stake_end + 8 + 32 + 1;
  const std::size_t data_len_at = unbonding_end + 8 + 32 + 1;
  const std::size_t program_len_at = data_len_at + 4 + 80 + 8 + 32 + 1;
  const std::size_t lock_at = program_len_at + 4 + 64;
  const std::size_t ext_count_at = lock_at + 4;
  const std::size_t ext1_len_at = ext_count_at + 4 + 4;
  const std::size_t ext2_len_at = ext1_len_at + 4 + 1 + 4;
  const std::size_t plain_keys_at = ext2_len_at + 4 + 1024 + 1 + 1;
  const std::size_t plain_sigs_at = plain_keys_at + 4 + 33;
  const std::size_t policy_branches_at = plain_sigs_at + 4 + 65 + 1 + 1 + 4;
  const std::size_t program_at = policy_branches_at + 4 + 64 + 1 + 4 + 33 + 4 + 65 + 1;
  ASSERT_TRUE(decode_exact(rich, decode_tx).ok());

  struct Case {
    std::size_t offset;
    std::uint32_t value;
    std::string want;
  };
  const Case cases[] = {
      {4, 2001, "length 2001 exceeds maximum 2000"},
      {outputs_at, 2001, "length 2001 exceeds maximum 2000"},
      {data_len_at, 81, "length 81 exceeds maximum 80"},
      {program_len_at, 65, "length 65 exceeds maximum 64"},
      {ext_count_at, 9, "length 9 exceeds maximum 8"},
      {ext2_len_at, 1025, "length 1025 exceeds maximum 1024"},
      {plain_keys_at, 16, "length 16 exceeds maximum 15"},
      {plain_sigs_at, 16, "length 16 exceeds maximum 15"},
      {policy_branches_at, 4, "length 4 exceeds maximum 3"},
      {program_at, 1025, "length 1025 exceeds maximum 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " at " + std::to_string(c.offset));
    auto r = decode_exact(with_u32_at(rich, c.offset, c.value), decode_tx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Exactly at a maximum the count is taken and the input then runs out.
  auto at_max = decode_exact(with_u32_at(rich, 4, 2000), decode_tx);
  ASSERT_FALSE(at_max.ok());
  EXPECT_EQ(at_max.error().kind(), DecodeError::Kind::UnexpectedEnd);
}

// A count the bytes left can't back reserves no more than they could hold: version 2, no
// inputs, 2,000 outputs claimed and one behind. Reserving what the count claims would make
// room for 2,000 outputs of some 280 bytes each for a 53-byte input; the list holds the one
// output read and the one whose read ran out, and the error is the one it always was.
TEST(Transaction, AClaimedCountReservesOnlyWhatTheBytesLeftHold) {
  Encoder claim;
  claim.write_u32(2);
  claim.write_u32(0);
  claim.write_u32(MAX_TX_OUTPUTS);
  encode_output(TxOutput{5, test::filled_hash(0x23), OutputKind::pay()}, claim);
  Decoder c(claim.bytes());
  Transaction cut;
  auto status = read_tx_into(c, cut);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), DecodeError::unexpected_end());
  EXPECT_EQ(cut.outputs.size(), 2u);
  EXPECT_LE(cut.outputs.capacity(), 2u);
  EXPECT_EQ(decode_exact(claim.bytes(), decode_tx).error(), DecodeError::unexpected_end());
}

TEST(Transaction, WholeValueDecoding) {
  Bytes bytes = encode_tx(rich_v3());
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(decode_exact(longer, decode_tx).error().text(), "trailing bytes after value");
  for (std::size_t cut : {std::size_t(0), std::size_t(3), bytes.size() / 2, bytes.size() - 1}) {
    Bytes shorter(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut));
    auto r = decode_exact(shorter, decode_tx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "unexpected end of input");
  }
}

TEST(OutPoint, OrdersByTxidBytesThenIndexAsNumber) {
  OutPoint a{test::filled_hash(1), 10};
  OutPoint b{test::filled_hash(1), 2};
  OutPoint c{test::filled_hash(2), 0};
  EXPECT_LT(b, a);
  EXPECT_LT(a, c);
  Hash256 high;
  high.bytes[0] = 0x80;
  EXPECT_LT(c, (OutPoint{high, 0}));
  Encoder e;
  write_outpoint(OutPoint{test::filled_hash(0x99), 0x01020304}, e);
  EXPECT_EQ(to_hex(e.bytes()), std::string(64, '9') + "04030201");
}

}  // namespace
}  // namespace qmar
