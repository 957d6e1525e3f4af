#include "consensus/block.h"

#include <gtest/gtest.h>

#include "common/amount.h"
#include "consensus/merged_mining.h"
#include "consensus/monero_proof.h"
#include "consensus/tests/block_fixtures.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using test::coinbase;
using test::filled_hash;
using test::pay_output;
using test::spend;
using test::transfer;

Block sample_block() {
  Block b;
  b.header = test::header_v5();
  b.transactions.push_back(coinbase({pay_output(50 * COIN, 0xa1), pay_output(COIN, 0xa2)}));
  b.transactions.push_back(transfer({spend(0xc1, 0), spend(0xc2, 7)}, {pay_output(3, 0xa3)}));
  b.votes = {test::vote(0xd1, 1), test::vote(0xd2, 0)};
  b.extensions = {BlockExtension{1, {1, 2, 3}}, BlockExtension{9, {}}};
  Attestation a;
  a.slot_index = 3;
  a.vote.target_epoch = 2;
  a.participation_bits = {0x05};
  b.attestations = {a};
  Evidence ev;
  ev.first.keys = {BlsKey48{}};
  ev.second.keys = {BlsKey48{}};
  ev.second.vote.target_epoch = 1;
  ev.proofs = {InlineProof{}};
  b.evidence = {ev};
  return b;
}

Bytes encode(const Block& b) { return encode_block(b); }

TEST(Block, RoundTripsByteForByte) {
  const Block b = sample_block();
  const Bytes bytes = encode(b);
  auto back = decode_exact(bytes, decode_block);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(encode(*back), bytes);
  EXPECT_EQ(back->header, b.header);
  EXPECT_EQ(back->transactions, b.transactions);
  EXPECT_EQ(back->votes, b.votes);
  EXPECT_EQ(back->extensions, b.extensions);
  EXPECT_EQ(back->attestations, b.attestations);
  EXPECT_EQ(back->evidence, b.evidence);
  EXPECT_EQ(block_id(*back), block_id(b));
  // The layout: header, proof tag, then the counted lists.
  EXPECT_EQ(bytes[217], 0x00);
  EXPECT_EQ(test::hex(Bytes(bytes.begin() + 218, bytes.begin() + 222)), "02000000");
}

TEST(Block, IdBindsTheProofFromFormat5) {
  Block b = sample_block();
  const HeaderWithProof hp{b.header, b.pow_proof};
  EXPECT_EQ(block_id(b), block_id_of_header_with_proof(hp));
  EXPECT_NE(block_id(b), header_hash(b.header));  // format 5 without a proof: still tagged
  b.header.version = 0x00010004;
  EXPECT_EQ(block_id(b), header_hash(b.header));
}

TEST(Block, SizeWithoutProof) {
  const Block b = sample_block();
  EXPECT_EQ(block_size_without_proof(b), encode(b).size() - 1);
  Block empty;
  EXPECT_EQ(block_size_without_proof(empty), 217u + 5 * 4);
}

// The encoding of a block up to a list count, with every earlier list empty.
Bytes prefix_before(int list_index, std::uint32_t count) {
  Encoder e;
  encode_header(test::header_v5(), e);
  encode_pow_proof(PowProof::none(), e);
  for (int i = 0; i < list_index; ++i) e.write_u32(0);
  e.write_u32(count);
  return std::move(e).take();
}

TEST(Block, ListCountsFailBeforeAnyElementIsRead) {
  struct Case {
    int list;
    std::uint32_t count, limit;
  };
  const Case cases[] = {{0, 62'501, 62'500}, {1, 6, 5}, {2, 9, 8}, {3, 65, 64}, {4, 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // No element bytes follow: reading one would be UnexpectedEnd, not TooLong.
    auto r = decode_exact(prefix_before(c.list, c.count), decode_block);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DecodeError::too_long(c.count, c.limit));
  }
}

// A transaction count the bytes left can't back reserves no more transactions than they
// could hold: the most a block may claim with one shortest transaction behind.
TEST(Block, AClaimedTransactionCountReservesOnlyWhatTheBytesLeftHold) {
  Bytes claim = prefix_before(0, MAX_BLOCK_TRANSACTIONS);
  const Bytes one = encode_tx(Transaction{});
  claim.insert(claim.end(), one.begin(), one.end());
  Decoder c(claim);
  BlockReader reader;
  ASSERT_TRUE(reader.start(c).ok());
  EXPECT_LE(reader.block().transactions.capacity(), 1u);
  auto read = reader.read_transactions(c, reader.transactions_left());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), DecodeError::unexpected_end());
  EXPECT_EQ(decode_exact(claim, decode_block).error(), DecodeError::unexpected_end());
}

TEST(Block, ExtensionDataLimit) {
  for (std::size_t len : {std::size_t(65'536), std::size_t(65'537)}) {
    SCOPED_TRACE(len);
    Block b;
    b.extensions = {BlockExtension{4, Bytes(len, 0x7e)}};
    auto r = decode_exact(encode(b), decode_block);
    if (len == 65'536) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->extensions, b.extensions);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), DecodeError::too_long(65'537, 65'536));
    }
  }
}

TEST(Block, ElementAndTrailingErrors) {
  const Bytes bytes = encode(sample_block());
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(decode_exact(longer, decode_block).error(), DecodeError::trailing_bytes());
  Bytes cut(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(decode_exact(cut, decode_block).error(), DecodeError::unexpected_end());
  // A vote whose choice byte is 2: the vote decoder's own error, unchanged.
  Block b;
  b.votes = {test::vote(0xd1, 1)};
  Bytes bad = encode(b);
  const std::size_t choice_at = 217 + 1 + 4 + 4 + 36 + 32;
  ASSERT_EQ(bad[choice_at], 1);
  bad[choice_at] = 2;
  EXPECT_EQ(decode_exact(bad, decode_block).error(),
            DecodeError::invalid_value("vote must be 0 or 1"));
  // A proof tag other than 0, 1, 2.
  Bytes tag3 = encode(Block{});
  tag3[217] = 3;
  EXPECT_EQ(decode_exact(tag3, decode_block).error(),
            DecodeError::invalid_value("unsupported proof-of-work proof"));
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

MergedMiningProof merged_proof(std::size_t coinbase_len) {
  MergedMiningProof p;
  p.parent_coinbase = Bytes(coinbase_len, 0x42);
  p.coinbase_branch = std::vector<Hash256>(32, filled_hash(0x43));
  p.chain_branch = {filled_hash(0x44)};
  p.chain_index = 1;
  p.parent_header.fill(0x45);
  return p;
}

MoneroProof monero_proof() {
  MoneroProof p;
  p.header_blob = {0x10, 0x10, 0x01};
  p.miner_tx = {0x02, 0x3c};
  p.tx_count = 3;
  p.tx_branch = {filled_hash(0x51), filled_hash(0x52)};
  p.aux_slot = 1;
  p.aux_count = 2;
  p.aux_branch = {filled_hash(0x53)};
  return p;
}

TEST(PowProof, VariantsRoundTripInBlocks) {
  const PowProof proofs[] = {PowProof::from_merged_mining(merged_proof(100)),
                             PowProof::from_monero(monero_proof())};
  for (const PowProof& proof : proofs) {
    SCOPED_TRACE(static_cast<int>(proof.kind()));
    Block b = sample_block();
    b.pow_proof = proof;
    const Bytes bytes = encode(b);
    EXPECT_EQ(bytes[217], static_cast<std::uint8_t>(proof.kind()));
    auto back = decode_exact(bytes, decode_block);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, b);
    EXPECT_EQ(encode(*back), bytes);
    // The size rule does not count the proof.
    Encoder pe;
    encode_pow_proof(proof, pe);
    EXPECT_EQ(block_size_without_proof(b), bytes.size() - pe.size());
    EXPECT_EQ(pow_proof_digest(proof), sha256(pe.bytes()));

    // From format 5 the id binds the proof: another proof, another id, same header.
    Block none = b;
    none.pow_proof = PowProof::none();
    EXPECT_NE(block_id(b), block_id(none));
    b.header.version = 4;
    none.header.version = 4;
    EXPECT_EQ(block_id(b), block_id(none));

    HeaderWithProof hp{b.header, proof};
    Encoder he;
    encode_header_with_proof(hp, he);
    auto hback = decode_exact(he.bytes(), decode_header_with_proof);
    ASSERT_TRUE(hback.ok());
    EXPECT_EQ(*hback, hp);
  }
  EXPECT_FALSE(PowProof::from_monero(monero_proof()) == PowProof::from_merged_mining(merged_proof(1)));
  EXPECT_FALSE(PowProof::none() == PowProof::from_monero(monero_proof()));
}

TEST(PowProof, SizeLimitCountsTheTag) {
  // 4 + L + 32 + (4 + 32 × 32) + 4 + (4 + 32) + 4 + 80 bytes after the tag: L + 1,189 in all.
  for (std::size_t total : {std::size_t(101'000), std::size_t(101'001)}) {
    SCOPED_TRACE(total);
    Encoder e;
    encode_pow_proof(PowProof::from_merged_mining(merged_proof(total - 1'189)), e);
    ASSERT_EQ(e.size(), total);
    auto r = decode_exact(e.bytes(), decode_pow_proof);
    if (total == 101'000) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), DecodeError::too_long(101'001, 101'000));
    }
  }
}

// The reader run in stretches of every length against decode_block: the same block from a
// whole encoding, the same error from every cut of it and from a bad byte in a transaction,
// and the same position reached, so that a caller goes on reading where the one-go decoder
// would have.
DecodeResult<Block> read_in_stretches(Decoder& d, std::size_t stretch) {
  BlockReader r;
  QMAR_CHECK(r.start(d));
  while (r.transactions_left() > 0) QMAR_CHECK(r.read_transactions(d, stretch));
  QMAR_CHECK(r.finish(d));
  return std::move(r).take();
}

}  // namespace

TEST(Block, ReadingInStretchesIsTheOneGoDecode) {
  Block b = sample_block();
  for (std::uint8_t i = 0; i < 4; ++i)
    b.transactions.push_back(transfer({spend(0xe0 + i, i)}, {pay_output(i + 1, std::uint8_t(0xb0 + i))}));
  const Bytes bytes = encode(b);
  // The coinbase's input count (after the header, the proof tag, the transaction count and
  // the coinbase's version) made far over its limit.
  Bytes bad_tx = bytes;
  ASSERT_EQ(bad_tx[217 + 1 + 4 + 4 + 3], 0);
  bad_tx[217 + 1 + 4 + 4 + 3] = 0x7f;
  for (std::size_t stretch : {std::size_t(1), std::size_t(2), std::size_t(4), std::size_t(100)}) {
    SCOPED_TRACE(stretch);
    Decoder whole(bytes);
    auto r = read_in_stretches(whole, stretch);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, b);
    EXPECT_TRUE(whole.at_end());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      const ByteSpan part(bytes.data(), cut);
      Decoder one(part), steps(part);
      auto want = decode_block(one);
      auto got = read_in_stretches(steps, stretch);
      ASSERT_FALSE(want.ok()) << cut;
      ASSERT_FALSE(got.ok()) << cut;
      EXPECT_EQ(got.error(), want.error()) << cut;
      EXPECT_EQ(steps.remaining(), one.remaining()) << cut;
    }
    Decoder one(bad_tx), steps(bad_tx);
    auto want = decode_block(one);
    auto got = read_in_stretches(steps, stretch);
    ASSERT_FALSE(want.ok());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(want.error(), DecodeError::too_long(0x7f000000, MAX_TX_INPUTS));
    EXPECT_EQ(got.error(), want.error());
    EXPECT_EQ(steps.remaining(), one.remaining());
  }
  // The lists after the transactions are read only once every transaction is.
  Decoder d(bytes);
  BlockReader r;
  ASSERT_TRUE(r.start(d).ok());
  ASSERT_TRUE(r.read_transactions(d, 2).ok());
  EXPECT_EQ(r.transactions_left(), b.transactions.size() - 2);
  EXPECT_FALSE(r.finish(d).ok());
}

}  // namespace qmar
