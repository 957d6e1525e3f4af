/*
 * Checks the Noise XX handshake and its primitives against fixed answers and recorded transcripts,
 * then checks that damaged, misplaced or degenerate messages are refused. The transcripts are
 * parsed from a text file into records of hex fields and transport frames, and each is replayed
 * from both sides with its recorded static and ephemeral keys, which makes the output reproducible
 * byte for byte. The refusal tests mostly take their keys from the first record and build new
 * handshake states for each case, because a state that has failed cannot be used again.
 */
#include "transport/noise.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/test_util.h"
#include "transport/encrypted_connection.h"

namespace qmar::noise {
namespace {

using test::hex;
using test::unhex;

// Bad hex records a test failure and yields an all-zero array instead of stopping, since a
// function that returns a value cannot use ASSERT.
template <std::size_t N>
ByteArray<N> arr(const std::string& h) {
  auto a = array_from_hex<N>(h);
  EXPECT_TRUE(a.has_value()) << h;
  return a.value_or(ByteArray<N>{});
}

// testdata/noise/noise_xx_vectors.txt, made by make_vectors.py beside it with dissononce,
// an independent implementation of the framework.
struct Frame {
  // Decides which side seals the frame and which opens it, and so which of the two nonce counters
  // it uses.
  bool from_initiator;
  Bytes plaintext;
  Bytes ciphertext;
};
struct Vector {
  std::map<std::string, std::string> fields;
  std::vector<Frame> frames;
  // Decodes the hex on each call; at() throws if the record lacks the field.
  Bytes get(const std::string& k) const { return unhex(fields.at(k)); }
};

// Reads "key=value" lines into the current record and stores it at "end"; a record without that
// closing line is dropped. Blank lines and lines starting with # are skipped.
std::vector<Vector> load_vectors() {
  std::ifstream in(test::testdata_path("noise/noise_xx_vectors.txt"));
  EXPECT_TRUE(in.good());
  std::vector<Vector> out;
  Vector cur;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line == "end") {
      out.push_back(cur);
      // Starts the next record empty, so no field or frame carries over from the one before.
      cur = {};
      continue;
    }
    auto eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key.rfind("frame", 0) == 0) {
      // The value has the form side:plaintext:ciphertext. For "init:6869:abcd" the colons are at 4
      // and 9, so the plaintext is the 4 characters from position 5, "6869". Any side other than
      // "init" counts as the responder.
      auto c1 = value.find(':'), c2 = value.find(':', c1 + 1);
      cur.frames.push_back({value.substr(0, c1) == "init", unhex(value.substr(c1 + 1, c2 - c1 - 1)),
                            unhex(value.substr(c2 + 1))});
    } else {
      cur.fields[key] = value;
    }
  }
  return out;
}

TEST(Noise, HmacBlake2sKnownAnswers) {
  // Python's hmac module over hashlib.blake2s.
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  };
  // The key lengths 0, 32, 64 and 65 lie on both sides of the 64-byte BLAKE2s block: HMAC pads a
  // key up to that size with zeros and hashes a longer one first.
  Bytes k64(64), k65(65), d100(100);
  for (std::size_t i = 0; i < 65; ++i) {
    if (i < 64) k64[i] = static_cast<std::uint8_t>(i);
    k65[i] = static_cast<std::uint8_t>(i);
  }
  for (std::size_t i = 0; i < 100; ++i) d100[i] = static_cast<std::uint8_t>(i);
  const Case cases[] = {
      {{}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {Bytes(k64.begin(), k64.begin() + 32), {'a', 'b', 'c'},
       "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f"},
      {k64, d100, "647576eb06d7546ce6db9b3c0c1509a64cc7fae9cb732ee3845e7b486ad26edc"},
      {k65, {'x'}, "c20a573abd7a49781d032eb36aa7ff10dfd52796daebd11c1f5a3452273532b9"},  // hashed key
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(hmac_blake2s(c.key, c.data)), c.mac);
}

TEST(Noise, ProtocolNameIsHashedBecauseItIsLongerThan32Bytes) {
  // Noise pads a name of up to 32 bytes with zeros and hashes a longer one, so at 33 bytes the
  // starting hash is a digest. The chaining key starts as a copy of it, and no cipher key exists
  // before the first key agreement.
  ASSERT_EQ(PROTOCOL_NAME.size(), 33u);
  SymmetricState s(PROTOCOL_NAME);
  EXPECT_EQ(to_hex(s.handshake_hash()), "1ceedd81c5f458b225923dc2507787bf156f9251fc17c45af63263a929fc1ed2");
  EXPECT_EQ(s.chaining_key(), s.handshake_hash());
  EXPECT_FALSE(s.cipher().has_key());
}

TEST(Noise, ChaChaPolyNonceIsFourZeroBytesAndLittleEndianCounter) {
  // The counter's lowest byte comes first, so 0x0102030405060708 ends in 08 07 ... 01 after the
  // four zero bytes.
  EXPECT_EQ(to_hex(chachapoly_nonce(0x0102030405060708)), "000000000807060504030201");
  EXPECT_EQ(to_hex(chachapoly_nonce(MAX_NONCE)), "00000000ffffffffffffffff");
}

TEST(Noise, PrologueBindsTagMagicAndVersion) {
  auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 3u);
  // "QMRR" in stored order is the u32 0x52524d51.
  auto regtest = build_noise_prologue(0x52524d51, 29);
  EXPECT_EQ(Bytes(regtest.begin(), regtest.end()), vectors[0].get("prologue"));
  // The second record uses the mainnet magic, whose little-endian bytes 51 4d 52 4d spell "QMRM".
  EXPECT_EQ(to_hex(build_noise_prologue(0x4d524d51, 29)), vectors[1].fields.at("prologue"));
}

// Plays one side against the other side's recorded messages and checks every byte we send.
void play(const Vector& v, Role role) {
  SCOPED_TRACE(v.fields.at("name") + (role == Role::Initiator ? " as initiator" : " as responder"));
  bool init = role == Role::Initiator;
  HandshakeState hs(role, arr<32>(v.fields.at(init ? "init_static" : "resp_static")), v.get("prologue"));
  // Must come before the first write; with a random ephemeral key the messages could not match the
  // recorded bytes.
  hs.set_ephemeral_for_test(arr<32>(v.fields.at(init ? "init_ephemeral" : "resp_ephemeral")));
  for (int i = 1; i <= 3; ++i) {
    std::string n = std::to_string(i);
    // The initiator writes messages 1 and 3, the responder message 2. For i = 2 and the responder,
    // both sides of the comparison are false, so the message is ours.
    bool mine = (i % 2 == 1) == init;
    ASSERT_EQ(hs.writes_next(), mine);
    if (mine) {
      auto m = hs.write_message(v.get("payload" + n));
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(hex(*m), v.fields.at("message" + n)) << "message " << i;
    } else {
      auto p = hs.read_message(v.get("message" + n));
      ASSERT_TRUE(p.ok()) << failure_name(p.error());
      EXPECT_EQ(*p, v.get("payload" + n));
    }
  }
  ASSERT_TRUE(hs.is_finished());
  EXPECT_EQ(to_hex(hs.handshake_hash()), v.fields.at("handshake_hash"));
  ASSERT_TRUE(hs.remote_static().has_value());
  EXPECT_EQ(to_hex(*hs.remote_static()), v.fields.at(init ? "resp_static_public" : "init_static_public"));
  // Split only after the third message. The keys are named from this side's view, so one side's
  // send key is the other's receive key.
  auto keys = hs.split();
  ASSERT_TRUE(keys.has_value());
  // Each direction counts its own frames from 0, so a frame from one side does not advance the
  // other side's nonce.
  std::uint64_t send_n = 0, recv_n = 0;
  for (const Frame& f : v.frames) {
    if (f.from_initiator == init) {
      EXPECT_EQ(chacha20poly1305_seal(keys->send, chachapoly_nonce(send_n++), {}, f.plaintext), f.ciphertext);
    } else {
      auto pt = chacha20poly1305_open(keys->receive, chachapoly_nonce(recv_n++), {}, f.ciphertext);
      ASSERT_TRUE(pt.has_value());
      EXPECT_EQ(*pt, f.plaintext);
    }
  }
  // The same frames through the keyed contexts the connection halves hold, one per direction.
  ChaCha20Poly1305 sender(keys->send), receiver(keys->receive);
  // The counters restart because the same frames are replayed under the same keys.
  send_n = recv_n = 0;
  for (const Frame& f : v.frames) {
    // Sealing adds the 16-byte tag and opening removes it. The buffer needs its exact size
    // beforehand, since only a bare pointer is passed.
    Bytes out(f.from_initiator == init ? f.plaintext.size() + TAG_LEN : f.ciphertext.size() - TAG_LEN);
    if (f.from_initiator == init) {
      ASSERT_TRUE(sender.seal_into(chachapoly_nonce(send_n++), {}, f.plaintext, out.data()));
      EXPECT_EQ(out, f.ciphertext);
    } else {
      ASSERT_TRUE(receiver.open_into(chachapoly_nonce(recv_n++), {}, f.ciphertext, out.data()));
      EXPECT_EQ(out, f.plaintext);
    }
  }
}

TEST(Noise, BothRolesMatchTheIndependentTranscripts) {
  auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 3u);
  for (const Vector& v : vectors) {
    play(v, Role::Initiator);
    play(v, Role::Responder);
  }
  // With empty payloads the messages have the framework's sizes for XX.
  EXPECT_EQ(vectors[0].get("message1").size(), 32u);
  EXPECT_EQ(vectors[0].get("message2").size(), 96u);
  EXPECT_EQ(vectors[0].get("message3").size(), 64u);
}

TEST(Noise, AnotherPrologueFailsAtMessageTwo) {
  auto v = load_vectors()[0];
  HandshakeState init(Role::Initiator, arr<32>(v.fields.at("init_static")),
                      build_noise_prologue(0x4d524d51, 29));  // mainnet magic, regtest peer
  init.set_ephemeral_for_test(arr<32>(v.fields.at("init_ephemeral")));
  // Message 1 carries nothing authenticated, so it is the same.
  EXPECT_EQ(hex(init.write_message({}).value()), v.fields.at("message1"));
  // The prologue is mixed into the handshake hash, which is the associated data of every encrypted
  // part. Message 2 holds the first such part, so the difference surfaces here.
  auto r = init.read_message(v.get("message2"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Failure::Decrypt);
  // A failed state stays failed.
  EXPECT_EQ(init.read_message(v.get("message2")).error(), Failure::OutOfTurn);
}

TEST(Noise, EveryFlippedBitOfMessagesTwoAndThreeIsRefused) {
  auto v = load_vectors()[0];
  for (int which : {2, 3}) {
    // Only the length of the recorded message is used, to bound the loop; the bits are flipped in
    // messages made afresh below.
    Bytes msg = v.get("message" + std::to_string(which));
    for (std::size_t bit = 0; bit < msg.size() * 8; ++bit) {
      SCOPED_TRACE(testing::Message() << "message " << which << " bit " << bit);
      HandshakeState init(Role::Initiator, arr<32>(v.fields.at("init_static")), v.get("prologue"));
      init.set_ephemeral_for_test(arr<32>(v.fields.at("init_ephemeral")));
      HandshakeState resp(Role::Responder, arr<32>(v.fields.at("resp_static")), v.get("prologue"));
      resp.set_ephemeral_for_test(arr<32>(v.fields.at("resp_ephemeral")));
      ASSERT_TRUE(resp.read_message(init.write_message({}).value()).ok());
      Bytes m2 = resp.write_message({}).value();
      if (which == 2) {
        // Bit 10, for example, is mask 0x04 in byte 1. Bit 255 is the top bit of the ephemeral
        // key, which X25519 ignores; the flip is still caught because the hash covers the key's
        // raw bytes.
        m2[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(init.read_message(m2).ok());
        continue;
      }
      ASSERT_TRUE(init.read_message(m2).ok());
      Bytes m3 = init.write_message({}).value();
      m3[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(resp.read_message(m3).ok());
    }
  }
}

TEST(Noise, LowOrderPointsAreRefused) {
  auto v = load_vectors()[0];
  // Points of small order on Curve25519 (RFC 7748 section 7 and the usual list): each makes
  // the shared secret all zero.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* p : low_order) {
    SCOPED_TRACE(p);
    // As message 1, the responder accepts it (nothing to check yet) and refuses to write.
    HandshakeState resp(Role::Responder, arr<32>(v.fields.at("resp_static")), v.get("prologue"));
    // Message 1 involves no key agreement. The responder first uses the received key when it
    // writes message 2, so the refusal appears there.
    ASSERT_TRUE(resp.read_message(unhex(p)).ok());
    auto w = resp.write_message({});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), Failure::LowOrder);
    // As the ephemeral key of message 2, the initiator refuses to read it.
    HandshakeState init(Role::Initiator, arr<32>(v.fields.at("init_static")), v.get("prologue"));
    // The initiator has to send message 1 first, or the read below would fail as out of turn.
    ASSERT_TRUE(init.write_message({}).ok());
    Bytes m2 = v.get("message2");
    Bytes lo = unhex(p);
    // Replaces only the first 32 bytes, the ephemeral key. The key agreement with it comes before
    // any decryption, hence LowOrder and not Decrypt.
    std::copy(lo.begin(), lo.end(), m2.begin());
    auto r = init.read_message(m2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Failure::LowOrder);
  }
}

TEST(Noise, MessagesOutOfTurnOrTooShortAreRefused) {
  X25519Secret s{};
  s[0] = 9;
  HandshakeState init(Role::Initiator, s, {});
  // 32 bytes is a valid length for message 1, so the refusal is about the turn and not the size.
  EXPECT_EQ(init.read_message(Bytes(32)).error(), Failure::OutOfTurn);
  HandshakeState resp(Role::Responder, s, {});
  EXPECT_EQ(resp.write_message({}).error(), Failure::OutOfTurn);
  EXPECT_EQ(resp.read_message(Bytes(31)).error(), Failure::Malformed);
  // No transport keys are available before the handshake has finished.
  EXPECT_FALSE(resp.split().has_value());

  HandshakeState init2(Role::Initiator, s, {});
  HandshakeState resp2(Role::Responder, s, {});
  ASSERT_TRUE(resp2.read_message(init2.write_message({}).value()).ok());
  Bytes m2 = resp2.write_message({}).value();
  // Message 2 is laid out as 32 + 48 + 16 bytes. The cuts fall at nothing, one byte short of the
  // ephemeral key, right after it, one byte short of the encrypted static key, right after that,
  // and one byte short of the end.
  for (std::size_t cut : {0ul, 31ul, 32ul, 79ul, 80ul, 95ul}) {
    HandshakeState probe(Role::Initiator, s, {});
    ASSERT_TRUE(probe.write_message({}).ok());
    EXPECT_FALSE(probe.read_message(ByteSpan(m2).first(cut)).ok()) << cut;
  }
}

}  // namespace
}  // namespace qmar::noise
