/*
 * Builds the list of protocol violations as ready-made frames and plays them against a running
 * node. Each case carries the answer expected of the node, and play_case finds the real one: it
 * sends the frames, then a ping, and sees whether the pong arrives. If it does not, a second dial
 * from the same address tells a closed session from a ban. A ban outlasts its case, so cases
 * played from one address would disturb each other.
 */
#include "test-peer/misbehaviour.h"

#include <utility>

#include "test-peer/regtest_blocks.h"
#include "test-peer/test_peer.h"
#include "wire/frame.h"

namespace qmar {

namespace {

using namespace std::chrono_literals;

// play_case ends its wait only on a pong with this number, so it must differ from the nonce of any
// ping that a case sends.
constexpr std::uint64_t BARRIER_NONCE = 0xfeedface;

// Turns a number known only at run time into a variant alternative: the fold compares `k` with
// every index, and the one match assigns a default value of that type. It relies on MessageKind
// and the variant listing their kinds in the same order.
template <std::size_t... I>
Message default_message_of(std::size_t k, std::index_sequence<I...>) {
  Message out;
  ((k == I ? (out = Message(std::variant_alternative_t<I, MessageVariant>{}), 0) : 0), ...);
  return out;
}

Bytes frame_of(const Message& m, std::uint32_t magic) { return frame_message_current(m, magic).value(); }

// The kind's code around its default payload with one byte too many: no decoder takes a
// value with bytes left after it.
Bytes malformed_frame(MessageKind kind, std::uint32_t magic) {
  Bytes payload = encode_message(default_message(kind), PROTOCOL_VERSION);
  payload.push_back(0);
  return build_frame(magic, type_code(kind), payload);
}

// Writes `i` into the first two bytes, low byte first, so that ids of one fill byte differ: 500 is
// 0x01f4 and gives f4 01. They would repeat from 65,536 on.
Hash256 filled(std::uint8_t b, std::size_t i) {
  Hash256 h;
  h.bytes.fill(b);
  h.bytes[0] = static_cast<std::uint8_t>(i);
  h.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  return h;
}

std::vector<Hash256> unknown_ids(std::uint8_t b, std::size_t n) {
  std::vector<Hash256> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(filled(b, i));
  return out;
}

}  // namespace

const char* answer_name(Answer answer) {
  switch (answer) {
    case Answer::Dropped:
      return "dropped";
    case Answer::Closed:
      return "closed";
    case Answer::Banned:
      return "banned";
  }
  return "?";
}

Message default_message(MessageKind kind) {
  return default_message_of(static_cast<std::size_t>(kind), std::make_index_sequence<MESSAGE_KIND_COUNT>{});
}

std::vector<MisbehaviourCase> misbehaviour_table(std::uint32_t magic, const std::vector<Block>& blocks) {
  std::vector<MisbehaviourCase> table;
  // Frames well-formed messages. Cases whose frames are broken themselves are put into the table
  // directly.
  auto add = [&](std::string name, std::vector<Message> messages, Answer expected, std::uint64_t ban = 0) {
    std::vector<Bytes> frames;
    for (const Message& m : messages) frames.push_back(frame_of(m, magic));
    table.push_back({std::move(name), std::move(frames), expected, ban});
  };

  // Every kind with a payload its decoder refuses: the session ends, nobody is banned.
  for (std::size_t k = 0; k < MESSAGE_KIND_COUNT; ++k) {
    const auto kind = static_cast<MessageKind>(k);
    table.push_back({std::string("malformed ") + message_kind_name(kind), {malformed_frame(kind, magic)},
                     Answer::Closed, 0});
  }
  table.push_back({"unknown type code 0", {build_frame(magic, 0, {})}, Answer::Closed, 0});
  table.push_back({"unknown type code 50", {build_frame(magic, 50, {})}, Answer::Closed, 0});
  {
    Bytes wrong_magic = frame_of(Message(msg::Ping{1}), magic ^ 1);
    table.push_back({"wrong magic", {std::move(wrong_magic)}, Answer::Closed, 0});
    Bytes bad_checksum = frame_of(Message(msg::Ping{1}), magic);
    // Byte 9 lies in the frame's checksum. It is changed before encryption, so the frame still
    // decrypts and it is the checksum test that meets the error.
    bad_checksum[9] ^= 0xff;
    table.push_back({"bad checksum", {std::move(bad_checksum)}, Answer::Closed, 0});
  }

  // Out of place, but well formed.
  add("a second hello", {Message(msg::Hello{})}, Answer::Closed);
  for (MessageKind kind :
       {MessageKind::HelloAck, MessageKind::Pong, MessageKind::ProvenHeaders, MessageKind::BlockFinality,
        MessageKind::Filters, MessageKind::BlockVotesRecord, MessageKind::BlockTxPage, MessageKind::SnapshotPage,
        MessageKind::SnapshotHead, MessageKind::MempoolIds, MessageKind::StakingInfo, MessageKind::RelayStatus,
        MessageKind::RelayPostResult, MessageKind::RelayItems, MessageKind::ReachabilityResult,
        MessageKind::Headers, MessageKind::ProvenHeadersNumbered})
    add(std::string("unasked ") + message_kind_name(kind), {default_message(kind)}, Answer::Dropped);
  add("a tip notice of an unknown tip", {Message(msg::TipNotice{filled(0x31, 0), 9})}, Answer::Dropped);
  add("headers with a request number never used", {Message(msg::Headers{0xabcdef, {}})}, Answer::Dropped);
  add("blocks that are not there", {Message(msg::GetBlocks{unknown_ids(0x32, 500)})}, Answer::Dropped);
  add("records of unknown blocks",
      {Message(msg::GetBlockFinality{filled(0x33, 0)}), Message(msg::GetBlockVotesRecord{filled(0x33, 1)}),
       Message(msg::GetBlockTxPage{filled(0x33, 2), 7}), Message(msg::GetSnapshotPage{filled(0x33, 3), 1}),
       Message(msg::GetSnapshotHead{filled(0x33, 4)}), Message(msg::GetFilters{1'000'000, 1'000})},
      Answer::Dropped);
  add("addresses asked for twice", {Message(msg::GetAddresses{}), Message(msg::GetAddresses{})}, Answer::Dropped);
  add("a statistics note to a node that is no seed", {Message(msg::StatsNote{})}, Answer::Dropped);
  add("a reachability check of a node that is no seed", {Message(msg::CheckReachability{1})}, Answer::Dropped);
  add("one vote, finality vote and evidence item that prove nothing",
      {default_message(MessageKind::BlockVote), default_message(MessageKind::FinalityVote),
       default_message(MessageKind::Evidence)},
      Answer::Dropped);
  add("one transaction that spends nothing", {default_message(MessageKind::Transaction)}, Answer::Dropped);
  // 500, 500 and 1 make 1,001 ids. The three fill bytes differ, so no id repeats and each one adds
  // to the total.
  add("more blocks announced than may be in flight",
      {Message(msg::BlockIds{unknown_ids(0x34, 500)}), Message(msg::BlockIds{unknown_ids(0x35, 500)}),
       Message(msg::BlockIds{unknown_ids(0x36, 1)})},
      Answer::Closed);
  // With fewer than two blocks these cases are left out. The first sends blocks[1] without the
  // block before it; the other two alter blocks[0], which follows genesis, so an unknown parent
  // cannot be what decides.
  if (blocks.size() >= 2) {
    add("a block whose parent is unknown", {Message(msg::Block{blocks[1]})}, Answer::Dropped);
    add("a block that breaks a rule", {Message(msg::Block{with_broken_merkle_root(blocks[0])})}, Answer::Banned, 600);
    add("a block whose work fails", {Message(msg::Block{with_failing_work(blocks[0])})}, Answer::Banned, 86'400);
  }
  return table;
}

// The first connection lives in the inner block, so it is gone before the address dials again.
Answer play_case(const SocketAddress& node, const SocketAddress& from, std::uint32_t magic,
                 const MisbehaviourCase& c) {
  {
    IoResult<TestPeer> dialled = TestPeer::dial(node, from);
    // An address that cannot even start its session counts as banned, so a case needs an address
    // that no earlier case got banned.
    if (!dialled) return Answer::Banned;
    TestPeer peer = std::move(dialled).value();
    if (!peer.open_session(magic).ok()) return Answer::Banned;
    bool sent = true;
    // After the first failed send the rest is skipped. That is no error of the case: the node may
    // end the session midway, and the second dial then decides.
    for (const Bytes& frame : c.frames) sent = sent && peer.send_encrypted(frame).ok();
    sent = sent && peer.send(Message(msg::Ping{BARRIER_NONCE})).ok();
    // The session handles messages in order: the barrier's pong comes after everything
    // before it was dealt with.
    if (sent) {
      for (;;) {
        // Silence for 15 seconds ends the loop just as a closed stream does.
        Result<Message, FrameError> m = peer.read(15s);
        if (!m) break;
        if (const auto* pong = m->get_if<msg::Pong>(); pong && pong->nonce == BARRIER_NONCE) return Answer::Dropped;
        // The node's own pings are answered, so that an unanswered ping is not what ends the
        // session. Other messages are read and dropped.
        if (const auto* ping = m->get_if<msg::Ping>()) (void)peer.send(Message(msg::Pong{ping->nonce}));
      }
    }
  }
  // Closed: may the address come back?
  IoResult<TestPeer> again = TestPeer::dial(node, from);
  if (!again) return Answer::Banned;
  // A completed handshake, and not just a connection, is needed to count as let back in.
  return again->open_session(magic).ok() ? Answer::Closed : Answer::Banned;
}

}  // namespace qmar
