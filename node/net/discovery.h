// The "discovery" thread: every 5 s it keeps the address book, holds up to 8 outbound
// connections to peers of different network groups, tests addresses with short feeler
// connections, falls back to the seeds when it has no outbound peer, and keeps anchors.dat
// and peers.dat on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/socket_address.h"
#include "node/net/node.h"
#include "platform/io_error.h"

namespace qmar {

inline constexpr std::uint64_t DISCOVERY_ROUND_SECONDS = 5;
inline constexpr std::size_t OUTBOUND_TARGET = 8;
inline constexpr std::uint64_t BOOK_SAVE_INTERVAL = 600;
inline constexpr std::uint64_t DIAL_ENTRY_LIFETIME = 59;
inline constexpr std::uint64_t SEED_ROUND_INTERVAL = 300;
inline constexpr std::uint64_t SEED_AFTER_NO_OUTBOUND = 60;
inline constexpr std::uint64_t IPV6_SEED_INTERVAL = 3'600;
inline constexpr std::uint64_t NOTE_CHECK_INTERVAL = 3'600;

struct DiscoverySettings {
  std::string peers_path;    // the data folder's "peers.dat"
  std::string anchors_path;  // "anchors.dat" beside it
  bool seeds_allowed = true;
  // host:port texts resolved at each seed round; the network's built-in list unless a
  // test gives its own.
  std::vector<std::string> seed_texts;
  std::uint64_t feeler_interval = 120;
  // Tests only: the first look at the daily note this many seconds after start, and again
  // this often after a visit, in place of 60 + (random mod 1,800) s and hourly.
  std::optional<std::uint64_t> note_check_interval;
};

// The texts of the network's seed servers (testnet only).
std::vector<std::string> builtin_seed_texts(Network network);
// Each text resolved: its first IPv4 (or mapped) address and its first other IPv6 address,
// with the text's port, without repeats. Texts that don't resolve are skipped.
std::vector<SocketAddress> resolve_seeds(const std::vector<std::string>& texts);
void remember_seed_addresses(Node& node, const std::vector<SocketAddress>& seeds) EXCLUDES(node.seed_mutex);

struct DiscoveryState {
  std::uint64_t last_upkeep = 0;
  std::uint64_t last_feeler = 0;
  std::uint64_t ipv6_due = 0;
  std::uint64_t last_outbound = 0;
  std::uint64_t last_seed = 0;
  std::uint64_t note_due = 0;
  std::vector<SocketAddress> anchors_written;
};

DiscoveryState start_state(std::uint64_t now, std::uint64_t random, std::optional<std::uint64_t> note_check_interval = {});

// One round at `now` (the sleep is the caller's).
void discovery_round(const std::shared_ptr<Node>& node, const DiscoverySettings& settings, DiscoveryState& state,
                     std::uint64_t now);

// Loads the book and the anchors, dials the anchors and starts the thread.
Status<IoError> start_discovery(const std::shared_ptr<Node>& node, DiscoverySettings settings,
                                const std::function<void(const std::string&)>& warn);

// A feeler: the session opening sees the address in the feeler map and ends at once.
bool dial_feeler(const std::shared_ptr<Node>& node, const SocketAddress& address);
// A note visit: the session opening sees the address in the note-visit map, hands over the
// daily note and ends.
bool dial_note_visit(const std::shared_ptr<Node>& node, const SocketAddress& address);

}  // namespace qmar
