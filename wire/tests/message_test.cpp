/*
 * Checks the message codec from both ends: messages are encoded and compared with fixed bytes or
 * lengths, and payloads, often with one fault, are decoded and the exact error compared. The tests
 * reach decode_message largely through decoded and decode_failure, which record an unexpected
 * outcome and still return a value, so the calling test goes on. The parameterised suite runs the
 * message kinds at protocols 29 to 31; the single tests pin layouts, limits and the order in which
 * a decoder makes its checks. No state is shared between tests.
 */
#include "wire/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "testing/test_util.h"
#include "wire/tests/message_body.h"
#include "wire/tests/message_samples.h"

namespace qmar {
namespace {

using test::hash_of;
using test::hex;
using test::unhex;

// A surprise success is recorded and answered with a default error, since ASSERT cannot be used in
// a function that returns a value. The kind check separates a fault inside a payload from other
// wire errors, so the unknown-type test calls decode_message itself.
DecodeError decode_failure(std::uint8_t code, const Bytes& payload, std::uint32_t protocol = 31) {
  auto r = decode_message(code, payload, protocol);
  EXPECT_FALSE(r.ok()) << "decoded";
  if (r.ok()) return DecodeError();
  EXPECT_EQ(r.error().kind(), WireError::Kind::Decode) << r.error().debug();
  return r.error().decode_error();
}

Message decoded(std::uint8_t code, const Bytes& payload, std::uint32_t protocol = 31) {
  auto r = decode_message(code, payload, protocol);
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(r.ok()) << r.error().debug();
  // After a failure the caller gets a default Message, whose kind is HelloAck, so a later get_if
  // for another payload can return null.
  return r.ok() ? std::move(r).value() : Message();
}

std::uint8_t code_of(MessageKind kind) { return type_code(kind); }

// The message a receiver of `protocol` gets back: Headers lose their digests below 30.
Message as_received(Message m, std::uint32_t protocol) {
  // Changes its own copy, so the caller's sample keeps its digests. At 29 they become zero,
  // matching what the decoder fills in; at 30 and 31 nothing changes.
  if (auto* h = std::get_if<msg::Headers>(&m.body()); h && protocol < HEADER_DIGEST_PROTOCOL) {
    for (auto& e : h->headers) e.proof_digest = Hash256{};
  }
  return m;
}

// Field equality where the payload struct has one, else the encodings.
bool same_fields(const Message& a, const Message& b) {
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Null here means b holds another kind, which makes the two unequal before any field is
        // looked at.
        const T* y = b.get_if<T>();
        if (!y) return false;
        if constexpr (std::equality_comparable<T>) {
          return x == *y;
        } else {
          // Both sides are encoded at 31 whatever protocol is under test, because an encoding at
          // 29 would hide a difference in Headers digests.
          return encode_message(a, 31) == encode_message(b, 31);
        }
      },
      a.body());
}

class EveryKind : public ::testing::TestWithParam<std::uint32_t> {};

// Casts 0 up to MESSAGE_KIND_COUNT - 1 to MessageKind, so the enum must have no gaps, and a new
// kind needs a sample whose kind() matches.
TEST_P(EveryKind, RoundTripsAndRefusesTrailingAndMissingBytes) {
  const std::uint32_t protocol = GetParam();
  for (std::size_t v = 0; v < MESSAGE_KIND_COUNT; ++v) {
    const auto kind = static_cast<MessageKind>(v);
    SCOPED_TRACE(message_kind_name(kind));
    const Message sample = test::sample_message(kind);
    ASSERT_EQ(sample.kind(), kind);
    const Bytes payload = encode_message(sample, protocol);
    const Message back = decoded(code_of(kind), payload, protocol);
    ASSERT_EQ(back.kind(), kind);
    EXPECT_TRUE(same_fields(back, as_received(sample, protocol)));
    EXPECT_EQ(encode_message(back, protocol), payload);

    Bytes longer = payload;
    longer.push_back(0);
    EXPECT_EQ(decode_failure(code_of(kind), longer, protocol).kind(), DecodeError::Kind::TrailingBytes);
    // An empty payload has no byte to drop: end() - 1 would lie before its start.
    if (!payload.empty()) {
      Bytes shorter(payload.begin(), payload.end() - 1);
      EXPECT_FALSE(decode_message(code_of(kind), shorter, protocol).ok());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, EveryKind, ::testing::Values(29u, 30u, 31u));

TEST(MessageCodec, UnknownTypeCodes) {
  for (std::uint8_t code : {0, 50, 200, 255}) {
    auto r = decode_message(code, {}, 31);
    ASSERT_FALSE(r.ok());
    // The error carries the code and is not of Kind::Decode, which decode_failure would insist on.
    EXPECT_EQ(r.error(), WireError::unknown_type(code));
  }
}

TEST(MessageCodec, HelloLayoutAndRoles) {
  msg::Hello hello{29, 0x0102, 0x1122334455667788ull, false, false};
  // Integers are little-endian and of fixed width: 29 is 1d in four bytes, 0x0102 is 02 01 and six
  // zeros, and the nonce is reversed. The role is the 21st byte, appended below.
  const std::string fixed = "1d000000" "0201000000000000" "8877665544332211";
  EXPECT_EQ(hex(encode_message(hello, 31)), fixed + "00");
  hello.chat = true;  // not a client: the chat flag is not carried
  EXPECT_EQ(hex(encode_message(hello, 31)), fixed + "00");
  hello.client = true;
  EXPECT_EQ(hex(encode_message(hello, 31)), fixed + "02");
  hello.chat = false;
  EXPECT_EQ(hex(encode_message(hello, 31)), fixed + "01");

  struct Case {
    const char* role;
    bool client;
    bool chat;
  };
  for (Case c : {Case{"00", false, false}, Case{"01", true, false}, Case{"02", true, true}}) {
    Message m = decoded(1, unhex(fixed + c.role));
    const auto* h = m.get_if<msg::Hello>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->client, c.client);
    EXPECT_EQ(h->chat, c.chat);
    EXPECT_EQ(h->nonce, 0x1122334455667788ull);
  }
  EXPECT_EQ(decode_failure(1, unhex(fixed + "03")), DecodeError::invalid_value("client role"));
}

TEST(MessageCodec, ListMaxima) {
  struct Case {
    MessageKind kind;
    std::uint32_t maximum;
  };
  const Case cases[] = {
      {MessageKind::GetBlockIds, 64},       {MessageKind::GetProvenHeaders, 64},
      {MessageKind::BlockIds, 500},         {MessageKind::GetBlocks, 500},
      {MessageKind::MempoolIds, 5'000},     {MessageKind::GetTransactions, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(message_kind_name(c.kind));
    for (std::uint32_t n : {c.maximum, c.maximum + 1}) {
      Encoder e;
      e.write_u32(n);
      // The hashes are present in both rounds, so the refusal at maximum + 1 comes from the limit
      // and not from short input. The cast wraps at 256, so longer lists repeat hashes, which the
      // decoder accepts.
      for (std::uint32_t i = 0; i < n; ++i) e.write_hash(hash_of(static_cast<std::uint8_t>(i)));
      auto r = decode_message(code_of(c.kind), e.bytes(), 31);
      if (n == c.maximum) {
        EXPECT_TRUE(r.ok());
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), WireError::decode(DecodeError::too_long(n, c.maximum)));
      }
    }
  }
  // The numbered requests: the locator after the request number.
  Encoder e;
  e.write_u32(1);
  // No hashes follow the count. Getting too_long and not unexpected_end shows that the limit is
  // checked before any hash is read.
  e.write_u32(65);
  EXPECT_EQ(decode_failure(33, e.bytes()), DecodeError::too_long(65, 64));
  EXPECT_EQ(decode_failure(35, e.bytes()), DecodeError::too_long(65, 64));
  // Headers lists: 2,000.
  Encoder h;
  h.write_u32(1);
  h.write_u32(2'001);
  for (std::uint8_t code : {12, 34, 36}) {
    Bytes b = h.bytes();
    if (code == 12) b.erase(b.begin(), b.begin() + 4);  // no request number
    EXPECT_EQ(decode_failure(code, b), DecodeError::too_long(2'001, 2'000)) << int(code);
  }
}

TEST(MessageCodec, HeadersDependOnTheProtocol) {
  const BlockHeader h4a = test::sample_header(4, 1), h4b = test::sample_header(0x204, 2);
  msg::Headers m{5, {HeaderWithProofDigest{h4a, hash_of(0xd1)}, HeaderWithProofDigest{h4b, hash_of(0xd2)}}};
  const Bytes old = encode_message(m, 29);
  const Bytes now = encode_message(m, 30);
  // The request number and the count take 4 bytes each. An entry is 217 bytes bare and 249 with
  // its 32-byte digest, so two make 442 bytes against 506.
  EXPECT_EQ(old.size(), 4 + 4 + 2 * 217u);
  EXPECT_EQ(now.size(), 4 + 4 + 2 * 249u);
  EXPECT_EQ(encode_message(m, 31), now);
  EXPECT_EQ(Bytes(now.begin() + 8 + 217, now.begin() + 8 + 249), Bytes(32, 0xd1));

  // Bare format-4 headers from a protocol-29 peer get zero digests.
  Message back = decoded(34, old, 29);
  const auto* got = back.get_if<msg::Headers>();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->headers.size(), 2u);
  EXPECT_EQ(got->request, 5u);
  EXPECT_EQ(got->headers[0].header, h4a);
  EXPECT_EQ(got->headers[1].header, h4b);
  EXPECT_EQ(got->headers[0].proof_digest, Hash256{});
  EXPECT_EQ(got->headers[1].proof_digest, Hash256{});
  // The same bytes from a protocol-30 peer are entries 32 bytes too short.
  EXPECT_EQ(decode_failure(34, old, 30), DecodeError::unexpected_end());

  // A format-5 header from protocol 29 is refused; from 30 it is an ordinary entry.
  msg::Headers five{6, {HeaderWithProofDigest{h4a, {}}, HeaderWithProofDigest{test::sample_header(0x105, 3), {}}}};
  // The encoder writes a format-5 header at 29 without objecting; the refusal is the decoder's.
  // 0x105 counts as format 5 just as 0x204 counts as format 4, so the bits above the low byte do
  // not change the format.
  EXPECT_EQ(decode_failure(34, encode_message(five, 29), 29), DecodeError::invalid_value(FORMAT_5_HEADER_FROM_29));
  EXPECT_TRUE(decode_message(34, encode_message(five, 30), 30).ok());
}

// Each list of a message decodes into one reservation of its whole count, where its records
// are held larger than the fewest bytes they can be encoded in. Bounding the reservation by
// the remaining input over a record's size in memory reserved short of the count for these
// and then moved every element into a larger list part way through.
TEST(MessageCodec, ListsDecodeIntoOneReservationOfTheirCount) {
  struct Case {
    const char* name;
    Message message;
    std::uint32_t protocol;
    std::size_t count;
    // The decoded list's size and capacity.
    std::function<std::pair<std::size_t, std::size_t>(const Message&)> list;
  };
  // Looks at the list inside the decoded message by reference, since a copied vector need not keep
  // its capacity.
  auto sized = [](const auto& v) { return std::pair<std::size_t, std::size_t>{v.size(), v.capacity()}; };

  ::qmar::Block votes = test::sample_block(1);
  // Input left behind a list would raise a bound taken from the remaining bytes and could hide a
  // short reservation, so other lists are cleared. The sample brings one vote and one attestation
  // of its own, hence 1 + 4 = 5 votes here and 1 + 19 = 20 attestations below.
  votes.attestations.clear();
  votes.evidence.clear();
  for (int i = 0; i < 4; ++i) votes.votes.push_back(test::vote(static_cast<std::uint8_t>(i), 1));
  ::qmar::Block attestations = test::sample_block(1);
  attestations.evidence.clear();
  for (int i = 1; i < 20; ++i) attestations.attestations.push_back(test::sample_attestation(static_cast<std::uint8_t>(i)));

  msg::BlockFinality finality{hash_of(1), {}, {}};
  Evidence bare = test::sample_evidence();
  // Without keys and proofs an Evidence encodes to fewer bytes but takes the same size as an
  // object in memory, which is where a bound by memory size falls short.
  bare.first.keys.clear();
  bare.second.keys.clear();
  bare.proofs.clear();
  for (int i = 0; i < 4; ++i) finality.evidence.push_back(bare);

  msg::ProvenHeaders proven;
  for (int i = 0; i < 50; ++i) proven.headers.push_back(HeaderWithProof{test::sample_header(5, 7), PowProof{}});
  msg::Headers headers{1, {}};
  for (int i = 0; i < 100; ++i) headers.headers.push_back(HeaderWithProofDigest{test::sample_header(5, 8), hash_of(9)});
  msg::Addresses addresses;
  for (int i = 0; i < 100; ++i)
    addresses.entries.push_back(PeerAddressEntry{SocketAddress::ipv4({127, 0, 0, 1}, 8333), 1'700'000'000});
  msg::RelayItems items;
  for (int i = 0; i < 10; ++i) items.items.push_back(RelayItem{hash_of(4), std::uint64_t(i), 5, Bytes(16, 0xee)});

  const Case cases[] = {
      {"a block's votes", msg::Block{votes}, 31, 5,
       [&](const Message& m) { return sized(m.get_if<msg::Block>()->block.votes); }},
      {"a block's attestations", msg::Block{attestations}, 31, 20,
       [&](const Message& m) { return sized(m.get_if<msg::Block>()->block.attestations); }},
      {"a block's finality evidence", finality, 31, 4,
       [&](const Message& m) { return sized(m.get_if<msg::BlockFinality>()->evidence); }},
      {"headers with their proofs", proven, 31, 50,
       [&](const Message& m) { return sized(m.get_if<msg::ProvenHeaders>()->headers); }},
      {"headers with their proofs' digests", headers, 31, 100,
       [&](const Message& m) { return sized(m.get_if<msg::Headers>()->headers); }},
      {"addresses", addresses, 31, 100, [&](const Message& m) { return sized(m.get_if<msg::Addresses>()->entries); }},
      {"relay items", items, 31, 10, [&](const Message& m) { return sized(m.get_if<msg::RelayItems>()->items); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decode_message(code_of(c.message.kind()), encode_message(c.message, c.protocol), c.protocol);
    ASSERT_TRUE(back.ok()) << back.error().debug();
    const auto [size, capacity] = c.list(*back);
    EXPECT_EQ(size, c.count);
    // Equality catches growth during decoding: a vector that doubles from empty would hold 5 votes
    // in a capacity of 8, and 50 headers in 64.
    EXPECT_EQ(capacity, c.count);
  }
}

TEST(MessageCodec, PortsAreBigEndian) {
  // 0x4b85 is 75 * 256 + 133 = 19,333, and 0x99a5 below is 153 * 256 + 165 = 39,333. The ports
  // differ in this from the little-endian number in a Ping.
  Message m = decoded(46, unhex("4b85"));
  EXPECT_EQ(test::body_as<msg::ListenPort>(m).port, 19333);
  EXPECT_EQ(hex(encode_message(msg::CheckReachability{39333}, 31)), "99a5");
  EXPECT_EQ(decode_failure(48, unhex("99")), DecodeError::unexpected_end());
}

TEST(MessageCodec, FlagsAndOutcomes) {
  EXPECT_EQ(decode_failure(49, unhex("02")), DecodeError::invalid_value("flag"));
  EXPECT_TRUE(test::body_as<msg::ReachabilityResult>(decoded(49, unhex("01"))).reachable);
  EXPECT_EQ(decode_failure(23, unhex("02")), DecodeError::invalid_value("flag"));
  // A flag of 1 promises a record, so here the fault is the missing record, while 2 is refused at
  // the flag itself.
  EXPECT_EQ(decode_failure(23, unhex("01")), DecodeError::unexpected_end());

  // The outcome is the byte behind these 64, and 9 is the highest value accepted.
  Bytes result(64, 0x11);
  result.push_back(9);
  EXPECT_EQ(test::body_as<msg::RelayPostResult>(decoded(25, result)).outcome, 9);
  result.back() = 10;
  EXPECT_EQ(decode_failure(25, result), DecodeError::invalid_value("post result"));

  // An absent relay status and snapshot head are a single 0 flag byte.
  EXPECT_EQ(hex(encode_message(msg::RelayStatus{}, 31)), "00");
  EXPECT_EQ(encode_message(msg::SnapshotHead{hash_of(1), std::nullopt}, 31).size(), 33u);
}

TEST(MessageCodec, PingAndEmptyPayloads) {
  EXPECT_EQ(hex(encode_message(msg::Ping{0x0102030405060708ull}, 31)), "0807060504030201");
  EXPECT_EQ(decode_failure(8, Bytes(9, 1)), DecodeError::trailing_bytes());
  EXPECT_EQ(decode_failure(8, Bytes(7, 1)), DecodeError::unexpected_end());
  EXPECT_EQ(decode_failure(9, Bytes(7, 1)), DecodeError::unexpected_end());
  // These codes carry no payload, so a single byte is already one too many.
  for (std::uint8_t code : {2, 17, 20, 22, 44}) {
    EXPECT_TRUE(decode_message(code, {}, 31).ok()) << int(code);
    EXPECT_EQ(decode_failure(code, Bytes{0}), DecodeError::trailing_bytes()) << int(code);
  }
}

TEST(MessageCodec, StatsNoteAndRelayPostLengths) {
  Bytes note(16, 0xab);
  Encoder text;
  text.write_bytes(Bytes(17, 'a'));
  note.insert(note.end(), text.bytes().begin(), text.bytes().end());
  EXPECT_EQ(decode_failure(47, note), DecodeError::too_long(17, 16));

  Encoder post;
  post.write_hash(hash_of(1));
  // The length stands alone with no envelope behind it, so too_long shows that the limit is
  // checked before the bytes are looked for.
  post.write_u32(21'505);
  EXPECT_EQ(decode_failure(24, post.bytes()), DecodeError::too_long(21'505, 21'504));
}

// A transaction of `outputs` pay outputs in a page entry with a branch of `branch` hashes.
BlockTxEntry entry_of(std::size_t outputs, std::size_t branch) {
  BlockTxEntry e = test::sample_tx_entry(1);
  // Keeps the rest of the sample, so entry_of(0, 0) measures the part of an entry that does not
  // depend on the two lists.
  e.transaction.outputs.assign(outputs, test::pay_output(1, 1));
  e.branch.assign(branch, hash_of(2));
  return e;
}

std::uint64_t encoded_size(const BlockTxEntry& e) {
  Encoder x;
  write_block_tx_entry(e, x);
  return x.size();
}

TEST(MessageCodec, BlockTxPageHoldsAtMostOneMillionEntryBytes) {
  msg::BlockTxPage page{hash_of(1), 0, false, hash_of(2), {}};
  for (int i = 0; i < 12; ++i) page.entries.push_back(entry_of(2'000, 0));
  std::uint64_t sum = 0;
  for (const auto& e : page.entries) {
    EXPECT_EQ(block_tx_entry_size(e), encoded_size(e));
    sum += encoded_size(e);
  }
  // Fill the rest to exactly 1,000,000 bytes: pay outputs are 41 bytes, branch hashes 32.
  const std::uint64_t base = encoded_size(entry_of(0, 0));
  // The twelve entries hold 12 * 2,000 * 41 = 984,000 bytes of outputs, which leaves 16,000 for
  // thirteen fixed parts and the filler. The subtraction is unsigned, so sum and base together
  // must stay below the limit.
  const std::uint64_t rest = 1'000'000 - sum - base;
  // 32 and 41 share no factor, so some length from 0 to 40 leaves a multiple of 41. A branch may
  // hold at most 32 hashes, so the length found must be below 32, or the hash added later would
  // break that rule and not the page limit.
  std::size_t branch = 0;
  while ((rest - 32 * branch) % 41 != 0) ++branch;
  page.entries.push_back(entry_of((rest - 32 * branch) / 41, branch));
  ASSERT_EQ(sum + encoded_size(page.entries.back()), 1'000'000u);

  // The limit covers the entries alone. The page's own hashes and counts come on top, so this
  // payload is longer than 1,000,000 bytes and still decodes.
  Message at_limit = decoded(30, encode_message(page, 31));
  EXPECT_EQ(test::body_as<msg::BlockTxPage>(at_limit).entries.size(), 13u);
  page.entries.back().branch.push_back(hash_of(3));  // 32 bytes more
  EXPECT_EQ(decode_failure(30, encode_message(page, 31)), DecodeError::invalid_value("page too large"));

  Encoder branch33;
  write_block_tx_entry(entry_of(1, 0), branch33);
  Bytes b = branch33.bytes();
  // With an empty branch the entry ends in that list's 4-byte count, which is cut off here and
  // replaced by 33 with no hashes behind it.
  b.resize(b.size() - 4);
  Encoder count;
  count.write_u32(33);
  b.insert(b.end(), count.bytes().begin(), count.bytes().end());
  Decoder d(b);
  auto r = read_block_tx_entry(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DecodeError::too_long(33, 32));
}

TEST(MessageCodec, RelayItemsHoldAtMost512KiBOfEnvelopes) {
  msg::RelayItems items;
  // 24 * 21,504 = 516,096, and the 8,192 added next reach 512 * 1,024. The hashes and numbers
  // around the envelopes are not part of the sum.
  for (int i = 0; i < 24; ++i) items.items.push_back(RelayItem{hash_of(1), std::uint64_t(i), 0, Bytes(21'504, 0x01)});
  items.items.push_back(RelayItem{hash_of(1), 24, 0, Bytes(8'192, 0x02)});  // 524,288 in all
  items.more = true;
  EXPECT_TRUE(decode_message(27, encode_message(items, 31), 31).ok());
  items.items.back().envelope.push_back(0x03);
  Bytes payload = encode_message(items, 31);
  EXPECT_EQ(decode_failure(27, payload), DecodeError::invalid_value("reply too large"));
  // The sum is checked before the trailing flag is read.
  payload.pop_back();
  EXPECT_EQ(decode_failure(27, payload), DecodeError::invalid_value("reply too large"));
}

TEST(MessageCodec, OwnerProofsInFetchAndRemove) {
  msg::RelayFetch fetch;
  fetch.proofs.resize(64);
  fetch.cursor = 5;
  Bytes payload = encode_message(fetch, 31);
  // A proof is a 32-byte key and a 64-byte signature; the list's count takes 4 bytes and the
  // cursor 8, 6,156 in all.
  EXPECT_EQ(payload.size(), 4 + 64 * 96u + 8);
  EXPECT_TRUE(decode_message(26, payload, 31).ok());
  fetch.proofs.resize(65);
  EXPECT_EQ(decode_failure(26, encode_message(fetch, 31)), DecodeError::too_long(65, 64));

  OwnerProof p;
  p.key.fill(0x01);
  p.signature.fill(0x02);
  Bytes removal = encode_message(msg::RelayRemove{p, {}}, 31);
  EXPECT_EQ(hex(removal), hex(Bytes(32, 0x01)) + hex(Bytes(64, 0x02)) + "00000000");
  EXPECT_FALSE(owner_proof_names_room(p));
  // Between the two checks just the signature changes, so the answer turns on it and not on the
  // key.
  p.signature.fill(0);
  EXPECT_TRUE(owner_proof_names_room(p));
}

TEST(MessageCodec, NestedRecordErrorsPassThroughUnchanged) {
  // A block vote whose choice is 2 fails with the vote decoder's own error.
  Encoder e;
  encode_block_vote(test::vote(1, 1), e);
  Bytes vote = e.bytes();
  vote[68] = 2;  // outpoint (36) + block (32), then the choice
  // Runs the vote decoder alone on the same bytes to get the error that the message decoder must
  // hand on.
  const DecodeError own = [&] {
    Decoder d(vote);
    return decode_block_vote(d).error();
  }();
  EXPECT_EQ(decode_failure(10, vote), own);
  EXPECT_EQ(own.kind(), DecodeError::Kind::InvalidValue);
}

TEST(MessageCodec, EqualityFollowsThePayload) {
  EXPECT_EQ(Message(msg::Ping{1}), Message(msg::Ping{1}));
  // Both carry the number 1, so the kind alone makes them unequal.
  EXPECT_NE(Message(msg::Ping{1}), Message(msg::Pong{1}));
  EXPECT_NE(Message(msg::Ping{1}), Message(msg::Ping{2}));
  EXPECT_EQ(Message().kind(), MessageKind::HelloAck);
}

}  // namespace
}  // namespace qmar
