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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "consensus/params.h"
#include "test-peer/test_peer.h"
#include "wire/frame.h"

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
  usage(("unknown mode " + o.mode).c_str());
}

}  // namespace
}  // namespace qmar

int main(int argc, char** argv) { return qmar::run(qmar::parse(argc, argv)); }
