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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "consensus/params.h"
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
  Network network = Network::regtest;
  int count = 1;
  int seconds = 60;
  bool client = false;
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
    } else if (a == "--network") {
      auto n = parse_network_name(value());
      if (!n) usage("unknown network");
      o.network = *n;
    } else if (a == "--count") {
      o.count = std::atoi(value().c_str());
    } else if (a == "--client") {
      o.client = true;
    } else if (a == "--seconds") {
      o.seconds = std::atoi(value().c_str());
    } else if (!a.empty() && a[0] != '-' && o.mode.empty()) {
      o.mode = a;
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (!o.target) usage("--connect is required");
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
  usage(("unknown mode " + o.mode).c_str());
}

}  // namespace
}  // namespace qmar

int main(int argc, char** argv) { return qmar::run(qmar::parse(argc, argv)); }
