// qmar-test-peer: a peer that opens sessions with a node and then misbehaves on purpose.
// The functional tests run it and read its one result line on standard output.
//
//   qmar-test-peer --connect ADDR [--from IP] [--network NAME] [--count N] [--seconds S]
//                  [--client] MODE
//
// --client makes the single-session modes say hello as a client instead of a full node.
//
// MODE is one of:
//   session     open a session, answer pings; "registered", then "closed after S s" when the
//               node ends it or "still open" after --seconds
//   silent      open a session, then read without answering pings or sending anything
//   no-read     open a session, then send pings without reading the pongs
//   bad-frame   open a session, then send a frame whose checksum is wrong
//   banned      dial and wait, sending nothing: "closed before handshake" or "open"
//   pending     hold --count raw connections without a handshake: "open K closed M"
//   sessions    open --count sessions one after another and hold them for --seconds:
//               "registered K refused M"; the first six come as nodes, the next eight as
//               chat clients and the rest as plain clients, which is what one address may
//               register (so a 17th is refused by the address's slot limit alone)
//   churn       for --seconds, --count peers (from 127.0.1.1 up) open sessions and close them
//               again in a loop: "sessions K refused M"
//   relay       the chat relay's story on two sessions, one line per step: "status B" (the
//               stamp bits asked), "posted O" (a mailbox envelope with a stamp of B bits),
//               "fetched N" (with an owner proof for this connection), "other connection
//               fetched N" (the same proof on a second one), "room post O" (a room post
//               whose signature fails) and "room holds N"; "no relay" when the node has none
//   feed        open a session and send --count valid regtest blocks on genesis, unasked
//               (with --large the last one close to the block size limit; --count must then
//               be 112), then "fed N" once the node has dealt with them all
//   send-payment  send a payment that the tip of the --count blocks of "feed" can take, then
//               "sent TXID" once the node has dealt with it
//   broken-signatures  send --number payments with broken signatures, each its own
//               transaction (fees from --fee up, default 20000), spending a coinbase of the
//               --count blocks of "feed"; then the node's answer: "dropped", "closed" or
//               "banned"
//   bad-block   send a copy of the first block on genesis that breaks a rule (--kind
//               invalid) or whose work fails (--kind bad-work), then the node's answer:
//               "dropped", "closed" or "banned"
//   misbehave   play the whole misbehaviour table, one case per address from --from on
//               (each next one adds 1 to the address): a line "NAME: ANSWER" for each, then
//               "all N as expected" or "K of N not as expected"
//   wide-payments  send --count payments that the tip of "feed --count 112 --large" can
//               take, each close to --size bytes (default 88000), as a client (so nothing is
//               relayed back) over --number sessions one after another (default 2), each from
//               the address after the one before (so that no one address's transaction
//               budget runs out); then "sent N digest D" once the
//               node has dealt with them all, D a hash of their sorted ids
//   watch       open a session and take everything the node relays: "registered"; on a line
//               (or the end) of standard input, a ping whose pong comes after everything the
//               node queued before it, then "transactions N digest D" (as above) and
//               "addresses K A B ..." (every address entry relayed, in the order received),
//               or "closed" first when the node ends the session
//   stop-reading  open a session, "registered", then read nothing until a line (or the
//               end) of standard input; then read until the node's stream ends:
//               "transactions N then closed", or "transactions N still open" after 20 s
//               without a byte
//   addresses   read lines from standard input, each the entries of one Addresses message
//               ("IP:PORT" or "IP:PORT@AGE", AGE seconds before now; an empty line is an empty
//               message), or "port N" for a ListenPort of N; then open a session, send them all and a ping: "sent M, open" when
//               its pong comes, "sent M, closed" when the node ends the session instead
//   ask-addresses  open a session and ask for addresses: "book K A B ..." (the answer's
//               entries, sorted)
//   answer-addresses  listen on --listen IP:PORT for the node's dial ("listening"), answer
//               its handshake ("registered"), wait for its request for addresses ("asked")
//               and then for a line of standard input, and answer with --count entries 127.A.B.1:3000 (A from 20 up, B 0..4), then send the same
//               number unasked at 127.A.B.2:3000 and a ping: "answered N then M unasked, open"
//   drain-window  ask for the node's blocks, find its largest, then ask for it 500 times in
//               one request and once more: "served K expected E then M in S s", E being what
//               fits the 256 MiB serving window after the probes, S the whole exchange's
//               seconds (from before the session opened)
//   send-messages  read lines "TYPE_CODE PAYLOAD_HEX" from standard input, send them all in
//               one session, then the node's answer: "dropped", "closed" or "banned"
//   header-ahead  answer the node's first headers request with one header on genesis
//               stamped --seconds ahead of now: "asked again N" (the headers requests the
//               node sent before the pong of a ping sent after the answer), then, answering
//               nothing more, "asked again after S s" when the next request comes within
//               --count seconds, or "not asked again"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "consensus/params.h"
#include "consensus/pow_check.h"
#include "platform/allocator.h"
#include "test-peer/message_lines.h"
#include "test-peer/misbehaviour.h"
#include "test-peer/regtest_blocks.h"
#include "test-peer/test_peer.h"
#include "wire/envelope.h"
#include "wire/frame.h"
#include "wire/room_post.h"

namespace qmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::optional<SocketAddress> target;
  std::optional<SocketAddress> from;
  std::optional<SocketAddress> listen;
  Network network = Network::regtest;
  int count = 1;
  int number = 1;
  std::uint64_t fee = 20'000;
  int seconds = 60;
  std::size_t size = 88'000;
  bool client = false;
  bool large = false;
  std::string kind = "invalid";
  std::string mode;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "qmar-test-peer: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--connect") {
      o.target = SocketAddress::parse(value());
      if (!o.target) usage("--connect takes IP:PORT");
    } else if (a == "--from") {
      o.from = SocketAddress::parse(value() + ":0");
      if (!o.from) usage("--from takes an IPv4 address");
    } else if (a == "--listen") {
      o.listen = SocketAddress::parse(value());
      if (!o.listen) usage("--listen takes IP:PORT");
    } else if (a == "--network") {
      auto n = parse_network_name(value());
      if (!n) usage("unknown network");
      o.network = *n;
    } else if (a == "--count") {
      o.count = std::atoi(value().c_str());
    } else if (a == "--fee") {
      o.fee = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--number") {
      o.number = std::atoi(value().c_str());
    } else if (a == "--client") {
      o.client = true;
    } else if (a == "--large") {
      o.large = true;
    } else if (a == "--kind") {
      o.kind = value();
    } else if (a == "--size") {
      o.size = static_cast<std::size_t>(std::strtoull(value().c_str(), nullptr, 10));
    } else if (a == "--seconds") {
      o.seconds = std::atoi(value().c_str());
    } else if (!a.empty() && a[0] != '-' && o.mode.empty()) {
      o.mode = a;
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (!o.target && o.mode != "answer-addresses") usage("--connect is required");
  if (o.mode.empty()) usage("a mode is required");
  return o;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string closed_line(Clock::time_point start) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "closed after %.1f s", seconds_since(start));
  return buf;
}

std::optional<TestPeer> open_or_report(const Options& o, std::uint32_t magic) {
  IoResult<TestPeer> peer = TestPeer::dial(*o.target, o.from);
  if (!peer) {
    say("dial failed: " + peer.error().text());
    return std::nullopt;
  }
  msg::Hello hello = node_hello();
  hello.client = o.client;
  if (Status<FrameError> s = peer->open_session(magic, hello); !s) {
    say("session refused: " + s.error().debug());
    return std::nullopt;
  }
  say("registered");
  return std::move(peer).value();
}

// The IPv4 address `n` after `first`.
SocketAddress next_address(const SocketAddress& first, std::uint32_t n) {
  const ByteArray<16>& b = first.ip_bytes();
  const std::uint32_t ip =
      ((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]) + n;
  return SocketAddress::ipv4({static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                              static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)},
                             0);
}

// The next message of kind T, skipping the node's pings; nothing after 10 s.
template <class T>
std::optional<T> answer_of(TestPeer& peer) {
  for (int i = 0; i < 20; ++i) {
    Result<Message, FrameError> m = peer.read(10s);
    if (!m) return std::nullopt;
    if (const T* body = m->template get_if<T>()) return *body;
  }
  return std::nullopt;
}

std::uint64_t mine_stamp(const Hash256& to, ByteSpan envelope, std::uint32_t bits) {
  const Hash256 h = hash_envelope(envelope);
  for (std::uint64_t nonce = 0;; ++nonce)
    if (count_stamp_bits(to, h, nonce) >= bits) return nonce;
}

std::optional<std::size_t> fetch_count(TestPeer& peer, const OwnerProof& entry) {
  if (!peer.send(Message(msg::RelayFetch{{entry}, 0}))) return std::nullopt;
  std::optional<msg::RelayItems> items = answer_of<msg::RelayItems>(peer);
  if (!items) return std::nullopt;
  return items->items.size();
}

int relay_story(const Options& o, std::uint32_t magic) {
  auto peer = open_or_report(o, magic);
  if (!peer) return 1;
  if (!peer->send(Message(msg::GetRelayStatus{}))) return 1;
  std::optional<msg::RelayStatus> status = answer_of<msg::RelayStatus>(*peer);
  if (!status) return say("no status"), 1;
  if (!status->status) return say("no relay"), 0;
  const RelayStatusRecord& s = *status->status;
  if (s.session_value != peer->handshake_hash()) return say("status for another connection"), 1;
  say("status " + std::to_string(s.stamp_bits));

  Ed25519Seed seed;
  seed.fill(0x42);
  const Ed25519Public key = ed25519_public_key(seed);
  const Hash256 mailbox = derive_relay_id(s.relay_salt, derive_mailbox_address(key));
  const Bytes envelope(700, 0x33);
  if (!peer->send(Message(msg::RelayPost{mailbox, envelope, mine_stamp(mailbox, envelope, s.stamp_bits)}))) return 1;
  std::optional<msg::RelayPostResult> posted = answer_of<msg::RelayPostResult>(*peer);
  if (!posted) return say("no post result"), 1;
  say("posted " + std::to_string(posted->outcome));

  OwnerProof proof;
  proof.key = key;
  proof.signature = ed25519_sign(seed, build_relay_open_message(s.relay_salt, peer->handshake_hash(), key));
  std::optional<std::size_t> fetched = fetch_count(*peer, proof);
  if (!fetched) return say("no items"), 1;
  say("fetched " + std::to_string(*fetched));

  auto other = open_or_report(o, magic);
  if (!other) return 1;
  std::optional<std::size_t> replayed = fetch_count(*other, proof);
  if (!replayed) return say("no items"), 1;
  say("other connection fetched " + std::to_string(*replayed));

  // A chat-room post of the network whose signature fails.
  const std::uint8_t network = static_cast<std::uint8_t>(o.network);
  const Hash256 room = derive_chat_room_id(network, 1);
  RoomMessage post;
  post.network = network;
  post.channel = 1;
  post.kind = ROOM_KIND_TEXT;
  post.time = static_cast<std::uint64_t>(std::time(nullptr));
  post.text = "hello from the test peer";
  post.author = key;
  post.signature = ed25519_sign(seed, room_message_signed_bytes(post));
  post.signature[0] ^= 1;
  const Bytes forged = encode_room_message(post);
  const std::uint64_t nonce = mine_stamp(room, forged, required_room_stamp_bits(s.stamp_bits));
  if (!peer->send(Message(msg::RelayPost{room, forged, nonce}))) return 1;
  std::optional<msg::RelayPostResult> room_result = answer_of<msg::RelayPostResult>(*peer);
  if (!room_result) return say("no post result"), 1;
  say("room post " + std::to_string(room_result->outcome));
  OwnerProof room_entry;
  room_entry.key = room.bytes;
  std::optional<std::size_t> held = fetch_count(*peer, room_entry);
  if (!held) return say("no items"), 1;
  say("room holds " + std::to_string(*held));
  return 0;
}

// Sends a ping and collects what comes before its pong: the session deals with messages in
// order, so that is everything the messages before the ping caused. Nothing on failure.
std::optional<std::vector<Message>> until_barrier(TestPeer& peer, std::uint64_t nonce) {
  if (!peer.send(Message(msg::Ping{nonce}))) return std::nullopt;
  std::vector<Message> got;
  for (;;) {
    Result<Message, FrameError> m = peer.read(60s);
    if (!m) return std::nullopt;
    if (const auto* pong = m->get_if<msg::Pong>(); pong && pong->nonce == nonce) return got;
    if (const auto* ping = m->get_if<msg::Ping>()) {
      if (!peer.send(Message(msg::Pong{ping->nonce}))) return std::nullopt;
      continue;
    }
    got.push_back(std::move(m).value());
  }
}

std::vector<Block> blocks_of(const std::vector<Message>& messages) {
  std::vector<Block> out;
  for (const Message& m : messages)
    if (const auto* b = m.get_if<msg::Block>()) out.push_back(b->block);
  return out;
}

int feed(const Options& o, std::uint32_t magic) {
  const std::vector<Block> blocks = make_regtest_blocks(static_cast<std::size_t>(o.count), o.large);
  auto peer = open_or_report(o, magic);
  if (!peer) return 1;
  for (const Block& b : blocks)
    if (!peer->send(Message(msg::Block{b}))) return say("send failed"), 1;
  if (!until_barrier(*peer, 0xfeed)) return say("no answer"), 1;
  say("fed " + std::to_string(blocks.size()));
  return 0;
}

int send_payment(const Options& o, std::uint32_t magic) {
  const Transaction tx = regtest_payment(static_cast<std::size_t>(o.count));
  auto peer = open_or_report(o, magic);
  if (!peer) return 1;
  if (!peer->send(Message(msg::Transaction{tx}))) return say("send failed"), 1;
  if (!until_barrier(*peer, 0xfeed)) return say("no answer"), 1;
  say("sent " + format_hash_hex(txid(tx)));
  return 0;
}

int broken_signatures(const Options& o, std::uint32_t magic) {
  MisbehaviourCase c;
  c.name = "broken signatures";
  for (const Transaction& tx :
       regtest_broken_payments(static_cast<std::size_t>(o.count), static_cast<std::size_t>(o.number), o.fee))
    c.frames.push_back(frame_message_current(Message(msg::Transaction{tx}), magic).value());
  const SocketAddress from = o.from ? *o.from : SocketAddress::ipv4({127, 0, 0, 2}, 0);
  say(answer_name(play_case(*o.target, from, magic, c)));
  return 0;
}

int bad_block(const Options& o, std::uint32_t magic) {
  const std::vector<Block> blocks = make_regtest_blocks(1);
  MisbehaviourCase c;
  c.name = o.kind;
  const Block bad = o.kind == "bad-work" ? with_failing_work(blocks[0]) : with_broken_merkle_root(blocks[0]);
  c.frames.push_back(frame_message_current(Message(msg::Block{bad}), magic).value());
  const SocketAddress from = o.from ? *o.from : SocketAddress::ipv4({127, 0, 0, 2}, 0);
  say(answer_name(play_case(*o.target, from, magic, c)));
  return 0;
}

int misbehave(const Options& o, std::uint32_t magic) {
  const std::vector<MisbehaviourCase> table = misbehaviour_table(magic, make_regtest_blocks(2));
  const SocketAddress first = o.from ? *o.from : SocketAddress::ipv4({127, 0, 1, 1}, 0);
  std::uint32_t n = 0;
  std::size_t differ = 0;
  for (const MisbehaviourCase& c : table) {
    const SocketAddress from = next_address(first, n++);
    const Answer got = play_case(*o.target, from, magic, c);
    if (got != c.expected) ++differ;
    say(c.name + ": " + answer_name(got));
  }
  if (differ == 0) say("all " + std::to_string(table.size()) + " as expected");
  else say(std::to_string(differ) + " of " + std::to_string(table.size()) + " not as expected");
  return 0;
}

// A hash of the sorted transaction ids, for two peers to compare what they sent and got.
std::string digest_of(std::vector<Hash256> ids) {
  std::sort(ids.begin(), ids.end(), [](const Hash256& a, const Hash256& b) { return a.bytes < b.bytes; });
  Bytes all;
  for (const Hash256& id : ids) all.insert(all.end(), id.bytes.begin(), id.bytes.end());
  return format_hash_hex(sha256(all)).substr(0, 16);
}

int wide_payments(const Options& o, std::uint32_t magic) {
  const std::vector<Transaction> txs = regtest_wide_payments(static_cast<std::size_t>(o.count), o.size);
  if (txs.size() != static_cast<std::size_t>(o.count)) return say("only " + std::to_string(txs.size()) + " payments"), 1;
  std::vector<Hash256> ids;
  const std::size_t sessions = static_cast<std::size_t>(std::max(1, o.number));
  Options client = o;
  client.client = true;
  for (std::size_t s = 0; s < sessions; ++s) {
    if (o.from) client.from = next_address(*o.from, static_cast<std::uint32_t>(s));
    auto peer = open_or_report(client, magic);
    if (!peer) return 1;
    for (std::size_t i = s; i < txs.size(); i += sessions) {
      if (Status<FrameError> sent = peer->send(Message(msg::Transaction{txs[i]})); !sent)
        return say("send failed: " + sent.error().debug()), 1;
      ids.push_back(txid(txs[i]));
    }
    if (!until_barrier(*peer, 0xfeed)) return say("no answer"), 1;
  }
  say("sent " + std::to_string(ids.size()) + " digest " + digest_of(ids));
  return 0;
}

// Waits for a line, or the end, of standard input.
void wait_for_input() {
  std::string line;
  (void)std::getline(std::cin, line);
}

int watch(const Options& o, std::uint32_t magic) {
  auto peer = open_or_report(o, magic);
  if (!peer) return 1;
  constexpr std::uint64_t BARRIER = 0xba77'1e75;
  std::mutex sending;  // the pongs of this thread and the barrier's ping of the other
  std::thread([&] {
    wait_for_input();
    std::lock_guard lock(sending);
    (void)peer->send(Message(msg::Ping{BARRIER}));
  }).detach();
  std::vector<Hash256> ids;
  std::vector<std::string> addresses;
  for (;;) {
    Result<Message, FrameError> m = peer->read(std::chrono::hours(1));
    if (!m) {
      say("closed");
      break;
    }
    if (const auto* ping = m->get_if<msg::Ping>()) {
      std::lock_guard lock(sending);
      (void)peer->send(Message(msg::Pong{ping->nonce}));
    } else if (const auto* pong = m->get_if<msg::Pong>(); pong && pong->nonce == BARRIER) {
      break;
    } else if (const auto* tx = m->get_if<msg::Transaction>()) {
      ids.push_back(txid(tx->transaction));
    } else if (const auto* list = m->get_if<msg::Addresses>()) {
      for (const PeerAddressEntry& e : list->entries) addresses.push_back(e.address.to_string());
    }
  }
  say("transactions " + std::to_string(ids.size()) + " digest " + digest_of(ids));
  std::string line = "addresses " + std::to_string(addresses.size());
  for (const std::string& a : addresses) line += " " + a;
  say(line);
  std::fflush(stdout);
  std::_Exit(0);  // the input thread may still wait
}

int stop_reading(const Options& o, std::uint32_t magic) {
  auto peer = open_or_report(o, magic);
  if (!peer) return 1;
  wait_for_input();
  std::size_t transactions = 0;
  for (;;) {
    Result<Message, FrameError> m = peer->read(std::chrono::seconds(20));
    if (!m) {
      const FrameError& e = m.error();
      const bool idle = e.kind() == FrameError::Kind::Io && e.io_error().kind() == IoError::Kind::TimedOut;
      say("transactions " + std::to_string(transactions) + (idle ? " still open" : " then closed"));
      return 0;
    }
    if (m->get_if<msg::Transaction>()) ++transactions;
  }
}

std::optional<PeerAddressEntry> parse_entry(const std::string& word, std::uint64_t now) {
  const std::size_t at = word.find('@');
  std::optional<SocketAddress> address = SocketAddress::parse(word.substr(0, at));
  if (!address) return std::nullopt;
  const std::uint64_t age = at == std::string::npos ? 0 : std::strtoull(word.c_str() + at + 1, nullptr, 10);
  return PeerAddressEntry{*address, age > now ? 0 : now - age};
}

int send_addresses(const Options& o, std::uint32_t magic) {
  std::vector<std::vector<std::string>> lines;
  for (std::string line; std::getline(std::cin, line);) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      if (end > at) words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    lines.push_back(std::move(words));
  }
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  std::vector<Message> messages;
  for (const std::vector<std::string>& words : lines) {
    if (words.size() == 2 && words[0] == "port") {
      messages.emplace_back(msg::ListenPort{static_cast<std::uint16_t>(std::atoi(words[1].c_str()))});
      continue;
    }
    msg::Addresses m;
    for (const std::string& w : words) {
      std::optional<PeerAddressEntry> e = parse_entry(w, now);
      if (!e) usage(("not an address entry: " + w).c_str());
      m.entries.push_back(*e);
    }
    messages.push_back(std::move(m));
  }
  auto peer = open_or_report(o, magic);
  if (!peer) return 1;
  for (const Message& m : messages)
    if (!peer->send(m)) return say("sent, closed"), 0;
  const bool open = until_barrier(*peer, 0xadd5).has_value();
  say("sent " + std::to_string(messages.size()) + (open ? ", open" : ", closed"));
  return 0;
}

int ask_addresses(const Options& o, std::uint32_t magic) {
  auto peer = open_or_report(o, magic);
  if (!peer) return 1;
  if (!peer->send(Message(msg::GetAddresses{}))) return say("send failed"), 1;
  std::optional<msg::Addresses> answer = answer_of<msg::Addresses>(*peer);
  if (!answer) return say("no answer"), 1;
  std::vector<std::string> addresses;
  for (const PeerAddressEntry& e : answer->entries) addresses.push_back(e.address.to_string());
  std::sort(addresses.begin(), addresses.end());
  std::string line = "book " + std::to_string(addresses.size());
  for (const std::string& a : addresses) line += " " + a;
  say(line);
  return 0;
}

msg::Addresses numbered_addresses(int count, std::uint8_t last) {
  msg::Addresses m;
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  for (int i = 0; i < count; ++i)
    m.entries.push_back(PeerAddressEntry{
        SocketAddress::ipv4({127, static_cast<std::uint8_t>(20 + i / 5), static_cast<std::uint8_t>(i % 5), last}, 3000),
        now});
  return m;
}

int answer_addresses(const Options& o, std::uint32_t magic) {
  if (!o.listen) usage("--listen is required");
  IoResult<TcpListener> listener = TcpListener::bind(*o.listen);
  if (!listener) return say("listen failed: " + listener.error().text()), 1;
  say("listening");
  IoResult<TestPeer> peer = TestPeer::accept(*listener, std::chrono::seconds(o.seconds));
  if (!peer) return say("no dial: " + peer.error().text()), 1;
  if (Status<FrameError> s = peer->answer_session(magic); !s) return say("session refused: " + s.error().debug()), 1;
  say("registered");
  if (!answer_of<msg::GetAddresses>(*peer)) return say("not asked"), 1;
  say("asked");
  wait_for_input();
  const msg::Addresses asked = numbered_addresses(o.count, 1), unasked = numbered_addresses(o.count, 2);
  if (!peer->send(Message(asked)) || !peer->send(Message(unasked))) return say("send failed"), 1;
  const bool open = until_barrier(*peer, 0xadd5).has_value();
  say("answered " + std::to_string(asked.entries.size()) + " then " + std::to_string(unasked.entries.size()) +
      " unasked" + (open ? ", open" : ", closed"));
  return 0;
}

int drain_window(const Options& o, std::uint32_t magic) {
  constexpr std::uint64_t BUDGET = 268'435'456;
  // The node's window for this key starts once the session is open, so an exchange that
  // ends within 60 s of this stays inside the one window.
  const auto start = Clock::now();
  auto peer = open_or_report(o, magic);
  if (!peer) return 1;
  if (!peer->send(Message(msg::GetBlockIds{{}}))) return 1;
  auto answer = until_barrier(*peer, 1);
  if (!answer) return say("no answer"), 1;
  std::vector<Hash256> ids;
  for (const Message& m : *answer)
    if (const auto* b = m.get_if<msg::BlockIds>()) ids = b->ids;
  if (ids.empty()) return say("no blocks"), 1;
  std::uint64_t probes = 1'024 + 32 * ids.size();
  if (!peer->send(Message(msg::GetBlocks{ids}))) return 1;
  answer = until_barrier(*peer, 2);
  if (!answer) return say("no answer"), 1;
  Hash256 largest;
  std::uint64_t size = 0;
  for (const Block& b : blocks_of(*answer)) {
    const std::uint64_t n = encode_block(b).size();
    probes += n;
    if (n > size) {
      size = n;
      largest = block_id(b);
    }
  }
  const std::uint64_t expected = probes > BUDGET ? 0 : (BUDGET - probes) / size;
  if (!peer->send(Message(msg::GetBlocks{std::vector<Hash256>(500, largest)}))) return 1;
  answer = until_barrier(*peer, 3);
  if (!answer) return say("no answer"), 1;
  const std::size_t served = blocks_of(*answer).size();
  if (!peer->send(Message(msg::GetBlocks{{largest}}))) return 1;
  answer = until_barrier(*peer, 4);
  if (!answer) return say("no answer"), 1;
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  say("served " + std::to_string(served) + " expected " + std::to_string(expected) + " then " +
      std::to_string(blocks_of(*answer).size()) + " in " + std::to_string(took) + " s");
  return 0;
}

int send_messages(const Options& o, std::uint32_t magic) {
  MisbehaviourCase c;
  c.name = "messages";
  std::string error;
  std::optional<std::vector<Bytes>> frames = read_message_lines(std::cin, magic, error);
  if (!frames) return say(error), 1;
  c.frames = std::move(*frames);
  const SocketAddress from = o.from ? *o.from : SocketAddress::ipv4({127, 0, 0, 2}, 0);
  say(answer_name(play_case(*o.target, from, magic, c)));
  return 0;
}

int header_ahead(const Options& o, std::uint32_t magic) {
  Block ahead = make_regtest_blocks(1).front();
  ahead.header.time = static_cast<std::uint64_t>(std::time(nullptr)) + static_cast<std::uint64_t>(o.seconds);
  if (!grind_nonce(ahead.header, params_for(o.network))) return say("no nonce"), 1;
  auto peer = open_or_report(o, magic);
  if (!peer) return 1;
  std::optional<msg::GetHeaders> asked = answer_of<msg::GetHeaders>(*peer);
  if (!asked) return say("never asked"), 1;
  const HeaderWithProofDigest entry{ahead.header, pow_proof_digest(ahead.pow_proof)};
  if (!peer->send(Message(msg::Headers{asked->request, {entry}}))) return say("send failed"), 1;
  std::optional<std::vector<Message>> before = until_barrier(*peer, 0xa4ead);
  if (!before) return say("no answer"), 1;
  const auto again = std::count_if(before->begin(), before->end(),
                                   [](const Message& m) { return m.get_if<msg::GetHeaders>() != nullptr; });
  say("asked again " + std::to_string(again));
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(o.count);
  while (Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    Result<Message, FrameError> m = peer->read(std::max(left, std::chrono::milliseconds(1)));
    if (!m) break;
    if (const auto* ping = m->get_if<msg::Ping>()) {
      if (!peer->send(Message(msg::Pong{ping->nonce}))) break;
      continue;
    }
    if (m->get_if<msg::GetHeaders>()) {
      char line[64];
      std::snprintf(line, sizeof line, "asked again after %.0f s", seconds_since(start));
      return say(line), 0;
    }
  }
  say("not asked again");
  return 0;
}

int run(const Options& o) {
  const std::uint32_t magic = params_for(o.network).magic_u32();
  const auto limit = std::chrono::seconds(o.seconds);

  if (o.mode == "session" || o.mode == "silent") {
    auto peer = open_or_report(o, magic);
    if (!peer) return 1;
    const auto start = Clock::now();
    say(peer->wait_for_close(limit, o.mode == "session") ? closed_line(start) : "still open");
    return 0;
  }
  if (o.mode == "no-read") {
    auto peer = open_or_report(o, magic);
    if (!peer) return 1;
    const auto start = Clock::now();
    // Small pings as fast as the node takes them; its pongs pile up unread until its
    // writer misses a deadline and closes the connection, which makes our blocked send
    // fail. A watchdog ends the wait after --seconds.
    std::thread([limit] {
      std::this_thread::sleep_for(limit);
      say("still open");
      std::fflush(stdout);
      std::_Exit(0);
    }).detach();
    for (std::uint64_t n = 0;; ++n) {
      if (!peer->send(Message(msg::Ping{n})).ok()) {
        say(closed_line(start));
        return 0;
      }
    }
  }
  if (o.mode == "bad-frame") {
    auto peer = open_or_report(o, magic);
    if (!peer) return 1;
    Bytes frame = frame_message_current(Message(msg::Ping{7}), magic).value();
    frame[9] ^= 0xff;  // the checksum
    (void)peer->send_encrypted(frame);
    const auto start = Clock::now();
    say(peer->wait_for_close(limit) ? closed_line(start) : "still open");
    return 0;
  }
  if (o.mode == "banned") {
    IoResult<TestPeer> peer = TestPeer::dial(*o.target, o.from);
    if (!peer) {
      say("dial failed: " + peer.error().text());
      return 1;
    }
    say(peer->closed_within(std::chrono::seconds(3)) ? "closed before handshake" : "open");
    return 0;
  }
  if (o.mode == "pending") {
    std::vector<TestPeer> held;
    int failed = 0;
    for (int i = 0; i < o.count; ++i) {
      IoResult<TestPeer> p = TestPeer::dial(*o.target, o.from);
      if (p) held.push_back(std::move(p).value());
      else ++failed;
    }
    int open = 0, closed = failed;
    for (TestPeer& p : held) (p.closed_within(1500ms) ? closed : open)++;
    say("open " + std::to_string(open) + " closed " + std::to_string(closed));
    return 0;
  }
  if (o.mode == "sessions") {
    std::vector<std::optional<TestPeer>> peers(static_cast<std::size_t>(o.count));
    std::vector<std::thread> threads;
    std::atomic<int> registered{0};
    for (int i = 0; i < o.count; ++i) {
      threads.emplace_back([&, i]() {
        IoResult<TestPeer> p = TestPeer::dial(*o.target, o.from);
        msg::Hello hello = node_hello();
        hello.client = i >= 6;
        hello.chat = i >= 6 && i < 14;
        if (!p || !p->open_session(magic, hello).ok() || !p->confirm_registered().ok()) return;
        ++registered;
        peers[static_cast<std::size_t>(i)] = std::move(p).value();
      });
      // One at a time through the handshake, so the pending-handshake cap is not what
      // decides.
      threads.back().join();
    }
    threads.clear();
    say("registered " + std::to_string(registered.load()) + " refused " + std::to_string(o.count - registered.load()));
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    return 0;
  }
  if (o.mode == "churn") {
    std::atomic<std::uint64_t> sessions{0}, refused{0};
    const auto until = Clock::now() + limit;
    std::vector<std::thread> threads;
    for (int i = 0; i < o.count; ++i) {
      threads.emplace_back([&, i]() {
        const SocketAddress from =
            SocketAddress::ipv4({127, 0, static_cast<std::uint8_t>(1 + i / 250), static_cast<std::uint8_t>(1 + i % 250)}, 0);
        std::uint32_t round = 0;
        while (Clock::now() < until) {
          IoResult<TestPeer> p = TestPeer::dial(*o.target, from, 2s);
          // Some come as clients, so that more than the node-peer cap can be in at once.
          msg::Hello hello = node_hello();
          hello.client = (i + round) % 2 == 1;
          if (p && p->open_session(magic, hello).ok()) {
            ++sessions;
            (void)p->send(Message(msg::Ping{round}));
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 7 + round * 13) % 200));
          } else {
            ++refused;
            std::this_thread::sleep_for(50ms);
          }
          ++round;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    say("sessions " + std::to_string(sessions.load()) + " refused " + std::to_string(refused.load()));
    return 0;
  }
  if (o.mode == "relay") return relay_story(o, magic);
  if (o.mode == "feed") return feed(o, magic);
  if (o.mode == "bad-block") return bad_block(o, magic);
  if (o.mode == "send-payment") return send_payment(o, magic);
  if (o.mode == "broken-signatures") return broken_signatures(o, magic);
  if (o.mode == "misbehave") return misbehave(o, magic);
  if (o.mode == "drain-window") return drain_window(o, magic);
  if (o.mode == "wide-payments") return wide_payments(o, magic);
  if (o.mode == "watch") return watch(o, magic);
  if (o.mode == "stop-reading") return stop_reading(o, magic);
  if (o.mode == "addresses") return send_addresses(o, magic);
  if (o.mode == "ask-addresses") return ask_addresses(o, magic);
  if (o.mode == "send-messages") return send_messages(o, magic);
  if (o.mode == "header-ahead") return header_ahead(o, magic);
  if (o.mode == "answer-addresses") return answer_addresses(o, magic);
  usage(("unknown mode " + o.mode).c_str());
}

}  // namespace
}  // namespace qmar

int main(int argc, char** argv) {
  // As the node's: drain-window times the exchange of 500 blocks it decodes.
  qmar::fix_allocator_settings();
  return qmar::run(qmar::parse(argc, argv));
}
