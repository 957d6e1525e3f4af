// The node's one central object, shared by every thread through shared handles. Each part
// that changes after start sits behind a mutex of its own, in one lock order:
//
//   chain lock  ->  one pool lock at a time (the mempool, ...)
//   peers lock  ->  a peer's send-queue or tip mutex
//   every other node lock is taken alone
//
// The peers lock is never taken while the chain lock is held; relays collect their peers
// only after the chain lock is released. The annotations below let clang check this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "common/socket_address.h"
#include "common/thread_safety.h"
#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/addrbook/addr_book.h"
#include "node/mempool/mempool.h"
#include "node/finality_pools/attestation_pool.h"
#include "node/finality_pools/evidence_pool.h"
#include "node/net/aux_cache.h"
#include "node/net/address_keys.h"
#include "node/net/daily_note.h"
#include "node/net/clock_check.h"
#include "node/net/finality_hooks.h"
#include "node/net/frame_worker_threads.h"
#include "node/net/helper_node_slot.h"
#include "node/net/limits.h"
#include "node/net/peer.h"
#include "node/net/seed_allowance.h"
#include "node/net/slots.h"
#include "node/net/stop_cuts.h"
#include "node/net/threads.h"
#include "node/netstats/stats_counter.h"
#include "node/votes/vote_committee.h"
#include "node/votes/vote_pool.h"
#include "platform/clock.h"
#include "platform/io_error.h"
#include "platform/os_error.h"
#include "relay/relay_store.h"
#include "transport/encrypted_connection.h"

namespace qmar {

inline constexpr std::uint32_t OUR_PROTOCOL_VERSION = 31;
inline constexpr std::uint64_t HELLO_NONCE_MARK = 0x5150;

// Where the node's log lines go: standard error unless a test catches them.
using LogSink = std::function<void(std::string_view line)>;

// Fills a buffer from the system's random source; tests hand in one that fails.
using RandomSource = OsStatus (*)(std::uint8_t* out, std::size_t size);

struct NodeOptions {
  const Clock* clock = nullptr;           // the system clock when null
  ThreadStarter* threads = nullptr;       // the system's threads when null
  RandomSource random = nullptr;          // the system's random source when null
  LogSink log;                            // standard error when empty
  // The inbound connections held at once (SlotTable); lower only to fit the descriptors the
  // process may open.
  std::uint64_t inbound_cap = MAX_INBOUND_RESERVATIONS;
  // Called on a session's own thread once the hello is exchanged and the peer registered,
  // just before the session opens (an outbound one sends its first request right after):
  // the moment a test or a benchmark takes a connection to be up. None when empty.
  std::function<void(const Peer& peer)> session_opened;
};

class TxIntakeQueue;
std::shared_ptr<TxIntakeQueue> make_tx_intake_queue();

class Node : public std::enable_shared_from_this<Node> {
 public:
  Node(const NetworkParams& params, chain::Chain chain, StaticKeypair node_key,
       const NodeOptions& options, std::uint64_t hello_nonce, const ByteArray<32>& eviction_key,
       const ByteArray<32>& addr_book_key);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const NetworkParams& params;
  const Clock& clock;
  // Every thread the node starts goes through one of these two, both over the starter of
  // the options, so that a stop can wait for all of them (stop_and_wait): the accept, dial,
  // keep-alive, discovery, RPC and signer threads ...
  CountedThreads threads;
  // ... and the session and connection-writer threads.
  CountedThreads connection_threads;
  // The cores connections seal long writes and open long runs of frames on; their threads
  // start through connection_threads when a connection first could use them and end at
  // request_stop (or with the node).
  const std::shared_ptr<FrameWorkers> frame_workers;
  // The long writes under way on the connections, which decide which of them the frame
  // workers seal.
  const std::shared_ptr<LongWrites> long_writes;
  // The connections a stop shuts down (handshakes under way, RPC requests being read).
  const std::shared_ptr<StopCuts> stop_cuts = std::make_shared<StopCuts>();

  // ---- the helper-node signer (--service-node), set once at start ----
  // Taken before the chain lock when the signer starts, and before the signer's own state
  // lock when its counters are read.
  mutable Mutex helper_node_mutex ACQUIRED_BEFORE(chain_mutex);
  std::shared_ptr<HelperNodeHandle> helper_node GUARDED_BY(helper_node_mutex);

  // ---- the chain ----
  mutable Mutex chain_mutex ACQUIRED_BEFORE(peers_mutex);
  chain::Chain chain GUARDED_BY(chain_mutex);

  // ---- the transaction pool: inside the chain lock (alone only to answer GetMempool) ----
  mutable Mutex mempool_mutex ACQUIRED_AFTER(chain_mutex);
  mempool::Mempool mempool GUARDED_BY(mempool_mutex);

  // ---- the templates handed to merge-mining pools: after the mempool lock, or alone ----
  mutable Mutex aux_cache_mutex ACQUIRED_AFTER(mempool_mutex);
  AuxCache aux_cache GUARDED_BY(aux_cache_mutex);

  // ---- block votes: each taken after the chain lock or alone, one at a time ----
  // The tip's vote committee, drawn on the first vote after the tip moved.
  mutable Mutex vote_committee_mutex ACQUIRED_AFTER(chain_mutex);
  votes::VoteCommitteeCache vote_committee GUARDED_BY(vote_committee_mutex);
  mutable Mutex vote_pool_mutex ACQUIRED_AFTER(chain_mutex);
  votes::VotePool vote_pool GUARDED_BY(vote_pool_mutex);

  // ---- finality votes and evidence: each taken after the chain lock or alone, one at a time ----
  mutable Mutex attestation_pool_mutex ACQUIRED_AFTER(chain_mutex);
  finality_pools::AttestationPool attestation_pool GUARDED_BY(attestation_pool_mutex);
  mutable Mutex evidence_pool_mutex ACQUIRED_AFTER(chain_mutex);
  finality_pools::EvidencePool evidence_pool GUARDED_BY(evidence_pool_mutex);

  // The staking figures of the tip that peers ask for, rebuilt by the first request after
  // the tip moved; taken inside the chain lock, never across the computation.
  mutable Mutex staking_info_mutex ACQUIRED_AFTER(chain_mutex);
  std::optional<StakingInfoRecord> staking_info GUARDED_BY(staking_info_mutex);

  // ---- the registered peers ----
  mutable Mutex peers_mutex;
  std::map<std::uint64_t, std::shared_ptr<Peer>> peers GUARDED_BY(peers_mutex);

  // ---- taken alone ----
  // Peer and RPC transactions on their way into the mempool (tx_intake.h); its own lock is
  // never held with another.
  const std::shared_ptr<TxIntakeQueue> tx_intake = make_tx_intake_queue();
  BanMap bans;
  LimitsMap limits;
  RejectedTxSet rejected_txs;
  // Shared by every inbound session: new RandomX seeds from them cost one cache a minute.
  NewSeedAllowance randomx_allowance;
  BlockTimes block_times;
  const std::shared_ptr<SlotTable> slot_table;

  mutable Mutex dial_mutex;
  std::set<SocketAddress, SocketAddressLess> dialling GUARDED_BY(dial_mutex);
  std::set<SocketAddress, SocketAddressLess> kept_addresses GUARDED_BY(dial_mutex);
  std::map<SocketAddress, std::uint64_t, SocketAddressLess> feelers GUARDED_BY(dial_mutex);
  std::map<SocketAddress, std::uint64_t, SocketAddressLess> note_visits GUARDED_BY(dial_mutex);

  // The address book: sessions record good addresses and answer requests from it even
  // without discovery, which alone loads and saves it.
  mutable Mutex addr_book_mutex;
  AddrBook addr_book GUARDED_BY(addr_book_mutex);

  // Addresses of the seed servers, so a session can tell it reached one.
  mutable Mutex seed_mutex;
  std::set<SocketAddress, SocketAddressLess> seed_addresses GUARDED_BY(seed_mutex);

  // The node keys of the network's seed servers, by which the finality signer counts the
  // seed servers that confirm the tip; empty where the network has none built in.
  mutable Mutex seed_keys_mutex;
  std::vector<X25519Public> seed_node_keys GUARDED_BY(seed_keys_mutex);

  mutable Mutex reachability_mutex;
  Reachability reachability GUARDED_BY(reachability_mutex);

  // ---- statistics: the daily note, and on a seed server the counter and dial-back checks ----
  DailyNote daily_note;
  // Installed once during start-up (--stats-dir), before any session starts; a second
  // install drops the new counter. Read without a lock, like the relay store.
  void install_stats_counter(std::unique_ptr<netstats::StatsCounter> counter) EXCLUDES(m_stats_install_mutex);
  netstats::StatsCounter* stats_counter() const { return m_stats_counter.load(std::memory_order_acquire); }
  // One dial-back check per IPv4 /16 or IPv6 /64 a minute, and at most 16 at once.
  mutable Mutex reachability_checks_mutex;
  std::map<Bytes, std::uint64_t> reachability_checks GUARDED_BY(reachability_checks_mutex);
  std::atomic<std::uint32_t> reachability_checks_in_flight{0};

  // ---- fixed ----
  const std::function<void(const Peer& peer)> session_opened;  // NodeOptions::session_opened
  const ByteArray<32> eviction_key;
  const ByteArray<32> addr_book_key;
  const std::uint64_t hello_nonce;

  // ---- atomics ----
  std::atomic<std::uint64_t> next_peer_id{1};
  std::atomic<std::uint16_t> listen_port{0};
  std::atomic<std::uint16_t> ipv6_port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> log_addresses{true};
  std::atomic<bool> ipv6_usable{false};
  std::atomic<std::uint64_t> best_header_height{0};
  // The deployment period the upgrade warning last ran for.
  std::atomic<std::uint64_t> upgrade_window_seen{0};
  // Once the node has been seen offline too long, it says so for the rest of the process.
  std::atomic<bool> offline_warning_raised{false};

  const StaticKeypair& node_key() const { return m_node_key; }
  bool is_stopping() const { return stopping.load(); }
  std::uint32_t magic() const { return params.magic_u32(); }
  std::uint64_t unix_now() const { return clock.unix_seconds(); }

  // The chat relay store, when the node keeps one (--relay). Installed once during start-up,
  // before the threads that use it start; a second install drops the new store and keeps
  // the first. Read without a lock: the slot never changes once set, and the store lives as
  // long as the node.
  void install_relay_store(std::unique_ptr<RelayStore> store) EXCLUDES(m_relay_install_mutex);
  RelayStore* relay_store() const { return m_relay_store.load(std::memory_order_acquire); }

  // What block intake asks of the finality pools. Installed during start-up by the part
  // of the node that keeps them; none installed means block intake leaves them alone.
  void install_finality_hooks(FinalityIntakeHooks hooks) EXCLUDES(m_finality_hooks_mutex);
  std::shared_ptr<const FinalityIntakeHooks> finality_hooks() const EXCLUDES(m_finality_hooks_mutex);

  // A line for standard error (with its line end).
  void log(std::string_view line) const;

  // The first thread of the node that failed with an exception nothing inside it answered,
  // "a thread (RPC connection) failed: ..."; the node has been stopping since. Nothing
  // while none has.
  std::optional<std::string> thread_failure() const EXCLUDES(m_thread_failure_mutex);
  // Logs the failure, keeps it when it is the first, and stops the node: what the thread
  // was doing is left half done, and carrying on beside it could build on that.
  void stop_for_thread_failure(std::string_view kind, std::string_view what) EXCLUDES(m_thread_failure_mutex);
  // The same for a failure found outside any thread of the node ("the chain store ...").
  void stop_for_failure(std::string failure) EXCLUDES(m_thread_failure_mutex);
  // A peer's address for a log line, or "a peer" under --no-address-logs.
  std::string peer_for_log(const SocketAddress& address) const;

  // Blocks on the active chain (genesis included), read under the chain lock.
  std::uint64_t active_length() const EXCLUDES(chain_mutex);
  Hash256 tip_id() const EXCLUDES(chain_mutex);

  // The registered peers at this moment, in id order.
  std::vector<std::shared_ptr<Peer>> collect_peers() const EXCLUDES(peers_mutex);
  std::size_t peer_count() const EXCLUDES(peers_mutex);

 private:
  StaticKeypair m_node_key;
  LogSink m_log;
  Mutex m_relay_install_mutex;
  std::unique_ptr<RelayStore> m_relay_owner GUARDED_BY(m_relay_install_mutex);
  std::atomic<RelayStore*> m_relay_store{nullptr};
  Mutex m_stats_install_mutex;
  std::unique_ptr<netstats::StatsCounter> m_stats_owner GUARDED_BY(m_stats_install_mutex);
  std::atomic<netstats::StatsCounter*> m_stats_counter{nullptr};
  mutable Mutex m_finality_hooks_mutex;
  std::shared_ptr<const FinalityIntakeHooks> m_finality_hooks GUARDED_BY(m_finality_hooks_mutex);
  mutable Mutex m_thread_failure_mutex;
  std::optional<std::string> m_thread_failure GUARDED_BY(m_thread_failure_mutex);
};

// Builds the node over the opened chain (whose parameter record it keeps): draws the hello nonce, the eviction key and the address-book key from
// the system's random source. A failed draw fails construction; the chain is dropped and
// the caller's secret wiped.
Result<std::shared_ptr<Node>, IoError> new_node(chain::Chain chain,
                                                StaticKeypair& node_key, const NodeOptions& options = {});

// The effective protocol of a peer's hello: protocol field 29 with our mark in the nonce
// carries the real version in bits 32 to 47.
std::uint32_t effective_protocol(std::uint32_t protocol_field, std::uint64_t nonce);
std::uint64_t make_hello_nonce(std::uint32_t random_low);

// Any port and private addresses on regtest, else only the network's P2P port.
std::uint16_t addr_book_port_rule(const NetworkParams& params);

void set_address_logging(Node& node, bool on);
// Swaps the advertised port; a change resets the reachability of IPv4, and of IPv6 too when
// it switches between none and some.
void set_listen_port(Node& node, bool enabled, std::uint16_t port);

// Writes the seed server's current day file, when the node counts notes; errors are dropped.
void save_stats_at_exit(Node& node);
void enable_daily_note(Node& node, bool on);

// Sets the stop flag, closes every registered peer and cuts every connection held for
// the stop (a handshake under way ends now, not at its deadline).
void request_stop(Node& node);
// request_stop, then waits until every thread the node started has ended, and with it
// what each held (connections with their keys, node handles). False when `timeout`
// passed first; threads_still_running then says which kinds are left.
bool stop_and_wait(Node& node, std::chrono::milliseconds timeout);
// "1 dial, 2 session": the node's threads still running, by kind; empty when none is.
std::string threads_still_running(const Node& node);

struct PeerSnapshot {
  SocketAddress address;
  std::uint64_t peer_id = 0;
  std::uint64_t height_at_connect = 0;
  X25519Public node_key{};
  std::uint32_t protocol = 0;
  bool inbound = false;
  bool client = false;
  bool chat = false;
};
std::vector<PeerSnapshot> snapshot_peers(const Node& node);

// 10-minute ban, logged with the address unless address logging is off.
void ban_peer(Node& node, const Peer& peer, std::string_view reason);
// 24-hour ban for a block whose proof of work failed.
void ban_for_bad_work(Node& node, const Peer& peer);
bool is_banned(Node& node, const PeerKey& key);
std::shared_ptr<PeerLimits> limits_for_peer(Node& node, const Peer& peer);

}  // namespace qmar
