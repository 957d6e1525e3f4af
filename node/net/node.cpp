/*
 * Builds the node object the threads share, and carries its start-up, failure handling, peer bans
 * and stop. Construction runs through new_node, which draws the random values first, hooks thread
 * failures to the stop path and only then hands the node out. A failure in a counted thread
 * travels through stop_for_thread_failure and stop_for_failure to request_stop, which raises the
 * flag the accept loop and the dials test. stop_and_wait adds the wait for the threads to end.
 * State shared between threads is reached under its own mutex or through atomics, and the locks
 * taken here are released before the next step that needs another.
 */
#include "node/net/node.h"

#include <cstdio>
#include <limits>

#include "node/net/finality_pool_hooks.h"
#include "platform/os_random.h"

namespace qmar {

// Members are initialised in the order the class declares them, and some depend on earlier ones:
// frame_workers is made from connection_threads, and long_writes from frame_workers. Moving a
// declaration in the class can therefore hand out an object not yet built. params and clock are
// kept as references, so what they refer to must outlive the node.
Node::Node(const NetworkParams& params_, chain::Chain chain_, StaticKeypair node_key_,
           const NodeOptions& options, std::uint64_t hello_nonce_, const ByteArray<32>& eviction_key_,
           const ByteArray<32>& addr_book_key_)
    : params(params_),
      clock(options.clock ? *options.clock : system_clock()),
      threads(options.threads ? *options.threads : system_thread_starter()),
      connection_threads(options.threads ? *options.threads : system_thread_starter(), "connection writer"),
      frame_workers(make_node_frame_workers(connection_threads)),
      long_writes(std::make_shared<LongWrites>(frame_workers)),
      chain(std::move(chain_)),
      slot_table(std::make_shared<SlotTable>(options.inbound_cap)),
      addr_book(addr_book_key_, addr_book_port_rule(params_)),
      daily_note(options.random),
      session_opened(options.session_opened),
      eviction_key(eviction_key_),
      addr_book_key(addr_book_key_),
      hello_nonce(hello_nonce_),
      m_node_key(std::move(node_key_)),
      m_log(options.log) {}

// Zero stands for "any port" here, not for a port number. The constructor calls this while it
// initialises the address book, so it works from the parameters alone and needs no node.
std::uint16_t addr_book_port_rule(const NetworkParams& params) {
  return params.network == Network::regtest ? 0 : params.p2p_port;
}

// The identity secret is wiped by StaticKeypair's own destructor. A connection's writer
// may outlive the node with the frame workers: stopped, they no longer start threads here.
Node::~Node() { frame_workers->stop(); }

void Node::install_relay_store(std::unique_ptr<RelayStore> store) {
  MutexLock lock(m_relay_install_mutex);
  if (m_relay_owner) return;  // the first store stays; the new one closes here
  m_relay_owner = std::move(store);
  // The release store pairs with the acquire load in relay_store(): a thread that sees the pointer
  // also sees the finished store behind it. The owner must be set first, since the raw pointer is
  // taken from it.
  m_relay_store.store(m_relay_owner.get(), std::memory_order_release);
}

void Node::install_stats_counter(std::unique_ptr<netstats::StatsCounter> counter) {
  MutexLock lock(m_stats_install_mutex);
  if (m_stats_owner) return;
  m_stats_owner = std::move(counter);
  m_stats_counter.store(m_stats_owner.get(), std::memory_order_release);
}

void save_stats_at_exit(Node& node) {
  if (netstats::StatsCounter* counter = node.stats_counter()) (void)netstats::save_stats_counter(*counter);
}

void enable_daily_note(Node& node, bool on) { node.daily_note.set_enabled(on); }

// Unlike the relay store and the counter, a later install replaces the earlier one. Readers get a
// shared handle, so hooks already fetched stay alive until their user lets go, even when replaced
// meanwhile.
void Node::install_finality_hooks(FinalityIntakeHooks hooks) {
  auto shared = std::make_shared<const FinalityIntakeHooks>(std::move(hooks));
  MutexLock lock(m_finality_hooks_mutex);
  m_finality_hooks = std::move(shared);
}

std::shared_ptr<const FinalityIntakeHooks> Node::finality_hooks() const {
  MutexLock lock(m_finality_hooks_mutex);
  return m_finality_hooks;
}

void Node::log(std::string_view line) const {
  if (m_log) {
    m_log(line);
    return;
  }
  // The length is passed because a string_view need not end in a zero byte.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> Node::thread_failure() const {
  MutexLock lock(m_thread_failure_mutex);
  return m_thread_failure;
}

void Node::stop_for_thread_failure(std::string_view kind, std::string_view what) {
  stop_for_failure("a thread (" + std::string(kind) + ") failed: " + std::string(what));
}

// The text is logged before it is moved from. The failure mutex is released before request_stop,
// which takes the peers lock; callers must hold neither. Later failures are still logged, but only
// the first is kept.
void Node::stop_for_failure(std::string failure) {
  log("stopping the node: " + failure + "\n");
  {
    MutexLock lock(m_thread_failure_mutex);
    if (!m_thread_failure) m_thread_failure = std::move(failure);
  }
  request_stop(*this);
}

std::string Node::peer_for_log(const SocketAddress& address) const {
  return log_addresses.load() ? address.to_string() : std::string("a peer");
}

std::uint64_t Node::active_length() const {
  MutexLock lock(chain_mutex);
  return chain.active.size();
}

Hash256 Node::tip_id() const {
  MutexLock lock(chain_mutex);
  return chain.tip_id();
}

// The handles are copied so that callers can work on the peers with the lock released; a peer
// dropped from the map meanwhile stays alive through its copy.
std::vector<std::shared_ptr<Peer>> Node::collect_peers() const {
  MutexLock lock(peers_mutex);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers.size());
  for (const auto& [id, peer] : peers) out.push_back(peer);
  return out;
}

std::size_t Node::peer_count() const {
  MutexLock lock(peers_mutex);
  return peers.size();
}

// With version 31 and random_low 0x89abcdef the result is 0x5150001f89abcdef: mark on top, version
// in the next 16 bits, random part below.
std::uint64_t make_hello_nonce(std::uint32_t random_low) {
  return (HELLO_NONCE_MARK << 48) | (std::uint64_t{OUR_PROTOCOL_VERSION} << 32) | random_low;
}

// A field of 29 with the nonce 0x5150001f89abcdef gives carried = 31, which is returned. A carried
// value below 30, a different mark or any field other than 29 leaves the field as received.
std::uint32_t effective_protocol(std::uint32_t protocol_field, std::uint64_t nonce) {
  const std::uint64_t carried = (nonce >> 32) & 0xffff;
  if (protocol_field == 29 && (nonce >> 48) == HELLO_NONCE_MARK && carried >= 30)
    return static_cast<std::uint32_t>(carried);
  return protocol_field;
}

// The caller's secret is wiped on success as well as on failure, so node_key is not usable after
// this call; the node holds its own copy.
Result<std::shared_ptr<Node>, IoError> new_node(chain::Chain chain, StaticKeypair& node_key,
                                                const NodeOptions& options) {
  const NetworkParams& params = chain.network();
  RandomSource random = options.random ? options.random : os_random_bytes;
  auto draw = [&](std::uint8_t* out, std::size_t size) -> Status<IoError> {
    OsStatus drawn = random(out, size);
    if (drawn) return {};
    return Err{IoError::from_os(drawn.error().code())};
  };
  ByteArray<8> nonce_bytes{};
  ByteArray<32> eviction_key{};
  ByteArray<32> addr_book_key{};
  // All three draws are checked: a node whose eviction or address-book key came from a
  // failed draw would be predictable to the peers it ranks.
  for (auto [out, size] : {std::pair{nonce_bytes.data(), nonce_bytes.size()}, std::pair{eviction_key.data(), eviction_key.size()},
                           std::pair{addr_book_key.data(), addr_book_key.size()}}) {
    if (Status<IoError> ok = draw(out, size); !ok) {
      { chain::Chain dropped = std::move(chain); }
      secure_wipe(node_key.secret.data(), node_key.secret.size());
      secure_wipe(eviction_key.data(), eviction_key.size());
      secure_wipe(addr_book_key.data(), addr_book_key.size());
      return Err{std::move(ok).error()};
    }
  }
  // Four of the eight drawn bytes are used, lowest first: 01 02 03 04 becomes 0x04030201.
  std::uint32_t low = 0;
  for (int i = 0; i < 4; ++i) low |= std::uint32_t{nonce_bytes[i]} << (8 * i);
  auto node = std::make_shared<Node>(params, std::move(chain), node_key, options, make_hello_nonce(low),
                                     eviction_key, addr_book_key);
  node->install_finality_hooks(pool_finality_hooks());
  // A thread may outlive the node; a failure then has no node left to stop.
  const auto stop_node = [weak = std::weak_ptr<Node>(node)](std::string_view kind, std::string_view what) {
    if (const std::shared_ptr<Node> n = weak.lock()) n->stop_for_thread_failure(kind, what);
  };
  // Both hooks are set before the node is returned, so no caller can start a thread on it without
  // them. The weak handle also keeps the node from owning itself through its own thread counters.
  node->threads.on_failure(stop_node);
  node->connection_threads.on_failure(stop_node);
  secure_wipe(node_key.secret.data(), node_key.secret.size());
  secure_wipe(eviction_key.data(), eviction_key.size());
  secure_wipe(addr_book_key.data(), addr_book_key.size());
  return node;
}

void set_address_logging(Node& node, bool on) { node.log_addresses.store(on); }

// Enabled with port 0 counts as disabled. Going from 0 to 9000 clears both entries, from 9000 to
// 9001 only the first, and setting 9000 again clears nothing.
void set_listen_port(Node& node, bool enabled, std::uint16_t port) {
  const std::uint16_t fresh = enabled ? port : 0;
  const std::uint16_t old = node.listen_port.exchange(fresh);
  if (fresh == old) return;
  MutexLock lock(node.reachability_mutex);
  node.reachability.family[0] = ReachabilityEntry{};
  if (old == 0 || fresh == 0) node.reachability.family[1] = ReachabilityEntry{};
}

// The flag goes up first, so loops woken by the closing connections find it set. It can run more
// than once, as when a failure has stopped the node before stop_and_wait. The caller must not hold
// the peers lock.
void request_stop(Node& node) {
  node.stopping.store(true);
  node.frame_workers->stop();
  {
    MutexLock lock(node.peers_mutex);
    for (const auto& [id, peer] : node.peers) (void)close_peer(*peer);
  }
  node.stop_cuts->cut_all();
}

bool stop_and_wait(Node& node, std::chrono::milliseconds timeout) {
  request_stop(node);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Both counts against one deadline; a thread of either may start one of the other
  // (a dial starts a session) only while it is itself still counted.
  while (true) {
    const bool threads_done = node.threads.wait_until_none(until);
    const bool connections_done = node.connection_threads.wait_until_none(until);
    if (!threads_done || !connections_done) return false;
    // Both counts are read again because the first wait may be out of date: a connection thread
    // can start one counted in threads while the second wait runs. The next round keeps the same
    // deadline.
    if (node.threads.running() == 0 && node.connection_threads.running() == 0) return true;
  }
}

// A kind present in both counters is added up into one entry.
std::string threads_still_running(const Node& node) {
  std::map<std::string, std::size_t> kinds = node.threads.running_by_kind();
  for (const auto& [kind, n] : node.connection_threads.running_by_kind()) kinds[kind] += n;
  return describe_threads(kinds);
}

std::vector<PeerSnapshot> snapshot_peers(const Node& node) {
  MutexLock lock(node.peers_mutex);
  std::vector<PeerSnapshot> out;
  for (const auto& [id, p] : node.peers)
    out.push_back({p->address, id, p->height_at_connect, p->node_key, p->protocol, p->inbound, p->client, p->chat});
  return out;
}

namespace {

// Without the cap, a sum past the maximum would wrap to a small time and the ban would already be
// over. With a at maximum - 5, adding 10 gives the maximum and adding 3 gives maximum - 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// "banning A for 10 minutes: ...", or, when the full ban map kept every ban it held, that
// the peer goes unbanned: the line says what was done.
void log_ban(Node& node, const Peer& peer, BanKept kept, std::string_view length, std::string_view reason) {
  const std::string who = node.peer_for_log(peer.address);
  switch (kept) {
    case BanKept::held:
      node.log("banning " + who + " for " + std::string(length) + ": " + std::string(reason) + "\n");
      return;
    case BanKept::refused:
      node.log("not banning " + who + " for " + std::string(length) + ": " + std::string(reason) +
               "; the ban list is full of bans that end no sooner\n");
      return;
  }
}

}  // namespace

// The key depends on who opened the connection as well as on the address. This records and logs
// the ban but does not close the connection.
void ban_peer(Node& node, const Peer& peer, std::string_view reason) {
  const PeerKey key = peer_key_for(peer.address, peer.inbound);
  const BanKept kept = node.bans.ban_at_least(key, saturating_add(node.unix_now(), BAN_SECONDS));
  log_ban(node, peer, kept, "10 minutes", reason);
}

void ban_for_bad_work(Node& node, const Peer& peer) {
  const PeerKey key = peer_key_for(peer.address, peer.inbound);
  const BanKept kept = node.bans.ban_replacing(key, saturating_add(node.unix_now(), BAD_WORK_BAN_SECONDS));
  log_ban(node, peer, kept, "24 hours", "it sent a block whose proof of work failed");
}

bool is_banned(Node& node, const PeerKey& key) { return node.bans.is_banned(key, node.unix_now()); }

// Limits are looked up by the same key as bans, not by peer id, so a new id on reconnecting does
// not by itself lead to a different entry.
std::shared_ptr<PeerLimits> limits_for_peer(Node& node, const Peer& peer) {
  return node.limits.for_key(peer_key_for(peer.address, peer.inbound), node.unix_now(), node.clock.monotonic());
}

}  // namespace qmar
