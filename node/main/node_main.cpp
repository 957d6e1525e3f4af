#include "node/main/node_main.h"

#include "node/merge_mining/mining.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/descriptor_limit.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "node/args.h"
#include "node/chain/chain_open.h"
#include "node/net/keep_alive.h"
#include "node/net/discovery.h"
#include "node/net/kept_peers.h"
#include "node/net/listen.h"
#include "node/net/node.h"
#include "node/net/port_map.h"
#include "node/net/relay_maintenance.h"
#include "node/net/test_status.h"
#include "node/main/finality_start.h"
#include "node/main/rpc_password.h"
#include "node/main/service_settings.h"
#include "node/main/startup_checks.h"
#include "node/main/stats_start.h"
#include "node/service/helper_node.h"
#include "node/service/node_helper_services.h"
#include "wallet-core/node_key_file.h"
#include "node/rpc/server.h"
#include "platform/stop_signal.h"
#include "platform/udp_socket.h"
#include "node/startup_steps.h"

namespace qmar {
namespace {

// Status lines go to standard output, warnings and notices to standard error. Each is
// flushed at once: a supervisor or a test reading a pipe sees a line as soon as it is said.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void warn(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool stop_requested() { return stop_signal_received(); }

std::optional<std::string> chain_store_stopped(Node& node) {
  MutexLock lock(node.chain_mutex);
  return node.chain.store->store_stopped();
}

// Keeps the data folder's lock until the process ends (the system drops it then), also
// past node_main's return while threads may still write into the folder.
void hold_until_exit(FileLock lock) {
  static auto* held = new std::vector<FileLock>();  // never destroyed, on purpose
  held->push_back(std::move(lock));
}

// Stops the node's threads on every way out of node_main once the node exists, the
// failed starts included: the node (and with it the chain's store) is released after the
// last thread that uses it has ended, and closes when node_main lets go of it. A thread
// still running at the deadline is named and the process ends there, closing nothing a
// stuck thread might still be using; every update of the store is one synced batch, so
// what it committed stays.
class StopAtExit {
 public:
  explicit StopAtExit(Node& node) : m_node(node) {}
  StopAtExit(const StopAtExit&) = delete;
  StopAtExit& operator=(const StopAtExit&) = delete;
  ~StopAtExit() {
    if (std::optional<int> code = stop_node_threads(m_node, std::chrono::milliseconds(STOP_WAIT_MS), warn))
      end_process(*code);
  }

 private:
  Node& m_node;
};

// The test hook's wall clock: the system's, a fixed number of seconds ahead. The monotonic
// clock is the system's, so intervals and rate limits are untouched.
class ClockAhead final : public Clock {
 public:
  explicit ClockAhead(std::uint64_t seconds) : m_seconds(seconds) {}
  std::uint64_t unix_seconds() const override { return system_clock().unix_seconds() + m_seconds; }
  MonotonicTime monotonic() const override { return system_clock().monotonic(); }

 private:
  const std::uint64_t m_seconds;
};

}  // namespace

void print_rebuild_progress(std::uint64_t done, std::uint64_t total) {
  say("rebuilding the chain from its own blocks: " + std::to_string(done) + " of " +
      std::to_string(total) + "\n");
}

Status<StartError> node_main(int argc, char** argv) {
  // 1. Command line.
  const Args args = parse_args_or_exit(argc, argv);

  // 2, 3. Network and the parameter record in force.
  const ChosenNetwork chosen = QMAR_TRY(choose_network(args));
  const NetworkParams& params = *chosen.params;
  if (!chosen.notice.empty()) warn(chosen.notice);

  // 4. Helper-node key.
  std::optional<NodeKey> helper_key;
  if (args.service_node) {
    if (params.network == Network::mainnet && params.delegation_height == NEVER_HEIGHT)
      return Err{StartError::from(NodeKeyError(NodeKeyError::Kind::BeforeDelegation))};
    auto loaded = load_helper_node_key(*args.service_node, params, system_password_console());
    // Whatever the load did, the password leaves the environment, where any process of this
    // account could read it.
    (void)remove_env(SERVICE_KEY_PASSWORD_VARIABLE);
    LoadedNodeKey key = QMAR_TRY(with_context(std::move(loaded), start_context::loading_the_node_key_from(*args.service_node)));
    if (key.warning) warn(*key.warning);
    helper_key.emplace(std::move(key.key));
  }

  // 5. Merge-mining listener address, before the data folder is touched.
  const std::optional<std::string> merge_mining_warning =
      QMAR_TRY(check_merge_mining_address(args));

  // 6. Data folder.
  const SettledDataFolder folder = QMAR_TRY(settle_data_folder(args.datadir, chosen.name));
  for (const std::string& notice : folder.notices) warn(notice);
  const std::string& data_folder = folder.path;
  // Before the chain or the key is touched: a second node on this folder stops here.
  hold_until_exit(QMAR_TRY(lock_data_folder_for_start(data_folder)));

  // Open files. The soft limit is raised toward what the connections, the chain store's
  // table files and the RPC listeners need together (never past the hard limit); when even
  // that falls short, fewer inbound connections are taken, so that a full node fails no
  // store file and no RPC call for want of a descriptor. Not even the least the node needs:
  // the start is refused.
  chain::OpenOptions open_options;
  const auto store_tables = static_cast<std::uint64_t>(open_options.store.max_open_files);
  IoResult<DescriptorLimit> descriptors =
      raise_descriptor_limit(descriptors_needed(MAX_INBOUND_RESERVATIONS, store_tables));
  if (!descriptors) return Err{StartError::message("raising the limit on open files: " + descriptors.error().text())};
  const DescriptorFit descriptor_fit = QMAR_TRY(fit_connections_to(descriptors->soft, store_tables));
  if (!descriptor_fit.notice.empty()) warn(descriptor_fit.notice);

  // 7. Chain.
  open_options.progress = print_rebuild_progress;
  open_options.unix_now = system_clock().unix_seconds();
  open_options.stop_requested = stop_requested;
  auto opening = chain::open_chain(join_path(data_folder, "chain"), params, open_options);
  // A stop asked for during a rebuild ends the start there, in order: nothing else has
  // started yet, and the old store is where it was.
  if (!opening.ok() && opening.error().is(chain::ChainError::Kind::Refused) &&
      opening.error().message() == chain::REBUILD_STOPPED) {
    say(opening.error().text() + "\n");
    return {};
  }
  chain::OpenedChain opened = QMAR_TRY(without_context(std::move(opening)));
  if (opened.kept_path) say("rebuilt the chain from the older store, kept at " + *opened.kept_path + "\n");
  // Owned here until the node object takes it over; the store's lock keeps a second
  // process off the folder's chain meanwhile.
  chain::Chain chain = std::move(opened.chain);
  say("Quillmar " + chosen.name + " node, height " + std::to_string(chain.tip_height()) + ", tip " +
      format_hash_hex(chain.tip_id()) + "\n");

  // 8. Node identity key. The node takes it over at step 9 and wipes this copy, so the
  // secret is held once, by the node, for the rest of the run.
  StaticKeypair node_key = QMAR_TRY(load_node_identity(data_folder));
  say("node key " + format_node_key(node_key.public_key) + "\n");

  // 9. Node. It takes the chain over; from here the chain is read under the node's chain lock.
  NodeOptions node_options;
  node_options.inbound_cap = descriptor_fit.inbound_cap;
  if (args.test_clock_ahead) {
    if (params.network != Network::regtest)
      return Err{StartError::message("--test-clock-ahead is for regtest only")};
    // Lives as long as the process (never destroyed, on purpose): the node and its threads
    // read it until the end.
    static const Clock* ahead = new ClockAhead(*args.test_clock_ahead);
    node_options.clock = ahead;
  }
  const std::shared_ptr<Node> node =
      QMAR_TRY(with_context(new_node(std::move(chain), node_key, node_options), "building the node"));
  // Right after the node, so that on a failed start it waits for the threads before the
  // node goes (what is declared after it goes first, but each thread holds what it uses).
  std::optional<StopAtExit> stop_at_exit;
  stop_at_exit.emplace(*node);
  // Test hook: inbound bans from the start, so a test peer's address can be shut out.
  for (const std::string& ip : args.test_bans) {
    if (std::optional<SocketAddress> a = SocketAddress::parse(ip + ":0"))
      node->bans.ban_at_least(inbound_peer_key(*a), node->unix_now() + BAN_SECONDS);
    else
      warn("WARNING: --test-ban " + ip + " is not an IPv4 address; ignored\n");
  }

  // 10. Chat relay.
  if (args.relay) {
    const std::string relay_path = join_path(data_folder, "relay.db");
    std::unique_ptr<RelayStore> relay =
        QMAR_TRY(with_context(open_relay_store(relay_path, relay_limits_from(args, params.network),
                                               system_clock().unix_seconds()),
                              start_context::opening_chat_relay_store(relay_path)));
    node->install_relay_store(std::move(relay));
    say("chat relay on (store " + relay_path + ")\n");
  }

  // 11. RPC token and cookie.
  const std::string cookie_path = join_path(data_folder, ".cookie");
  std::string rpc_token = QMAR_TRY(write_rpc_cookie(data_folder));

  // 12. RPC address.
  const SocketAddress rpc_address =
      SocketAddress::ipv4_loopback(args.rpc_port.value_or(params.rpc_port));

  // 13. Merge-mining payout settings.
  const AuxPayout aux_payout = QMAR_TRY(without_context(aux_payout_from(args, params)));
  mining::set_aux_payout(*node, AuxPayoutSettings{aux_payout.payout_lock, aux_payout.default_scrypt});

  // 14. RPC password.
  std::optional<std::string> rpc_password;
  if (args.rpc_password_file) rpc_password = QMAR_TRY(read_rpc_password_file(*args.rpc_password_file));

  // 15. RPC server.
  const SocketAddress rpc_bound = QMAR_TRY(
      with_context(rpc::start_rpc_server(node, rpc_address, rpc_token, rpc_password), "starting RPC server"));
  say("RPC on " + rpc_bound.to_string() + " (token in " + cookie_path + ")\n");
  if (rpc_password) say("RPC also takes the password in --rpc-password-file\n");

  // 16. Merge-mining listener.
  if (args.merge_mining_rpc) {
    const bool exempt = args.mm_local_exempt && !args.no_mm_local_exempt;
    const SocketAddress mm_bound = QMAR_TRY(with_context(
        rpc::start_merge_mining_server(node, *args.merge_mining_rpc, exempt), "starting the merge-mining server"));
    say("Merge mining for P2Pool on " + mm_bound.to_string() + " (no token)\n");
    if (merge_mining_warning) warn(*merge_mining_warning + "\n");
    if (!exempt) say("Merge mining: loopback callers share the limits of all callers\n");
  }

  // 17. Peer-to-peer listening, and the port mapping when the router should be asked.
  std::shared_ptr<PortMapState> port_mapping;
  if (!args.no_listen) {
    const SocketAddress wanted = default_listen_address(args, params);
    const SocketAddress bound =
        QMAR_TRY(with_context(listen_on(node, wanted), "starting P2P listener"));
    say("P2P on " + bound.to_string() + "\n");
    if (bound.is_ipv4() && is_unspecified(bound)) {
      IoResult<SocketAddress> v6 = listen_on_ipv6(node, SocketAddress::ipv6({}, bound.port()));
      if (v6)
        say("P2P on " + v6->to_string() + "\n");
      else
        say("P2P not over IPv6: " + v6.error().text() + "\n");
    }
    if (!args.no_advertise && !is_advertise_loopback(bound)) set_listen_port(*node, true, bound.port());
    if (std::optional<PortMappingRequest> request =
            should_try_upnp(bound, params.network, !args.no_advertise, !args.no_upnp, local_outbound_address()))
      port_mapping = start_port_mapping(node, SocketAddress::ipv4(request->address, request->port));
  }

  // 18. Background threads. A thread that cannot start fails the start.
  QMAR_CHECK(with_context(start_broadcaster(node), "starting the keep-alive thread"));
  QMAR_CHECK(with_context(start_relay_maintenance(node), "starting the relay-maintenance thread"));

  // 19. Helper node. Its state stays in the node (and its key with it) until the process
  // ends; a signer thread that can't start fails the start like the other threads.
  if (helper_key) {
    say("helper node: key " + to_hex(helper_key->public_key()) + "\n");
    QMAR_CHECK(with_context(
        start_helper_node(*node, std::make_shared<NodeHelperServices>(node), std::move(*helper_key)),
        "starting the helper-node signer"));
    helper_key.reset();
  }

  // 20. Finality signers; their records close after their thread has ended.
  [[maybe_unused]] const std::shared_ptr<SignerList> finality_signers =
      QMAR_TRY(start_finality_signers(node, args, data_folder, say, warn));

  // 21. Switches.
  enable_daily_note(*node, !args.no_stats);
  set_address_logging(*node, !args.no_address_logs);

  // 22. Statistics counting.
  QMAR_CHECK(start_stats_counting(*node, args, warn));

  // 23. Kept peers.
  QMAR_CHECK(with_context(start_kept_peers(node, args.connect), "starting the kept peers"));

  // 24. Discovery.
  if (!args.no_discovery) {
    DiscoverySettings discovery;
    discovery.peers_path = join_path(data_folder, "peers.dat");
    discovery.anchors_path = join_path(data_folder, "anchors.dat");
    discovery.seeds_allowed = !args.no_seeds;
    discovery.seed_texts = args.test_seeds.empty() ? builtin_seed_texts(params.network) : args.test_seeds;
    discovery.note_check_interval = args.test_note_interval;
    discovery.feeler_interval = params.network == Network::regtest ? 5 : 120;
    QMAR_CHECK(with_context(start_discovery(node, std::move(discovery), [](const std::string& line) { warn("WARNING: " + line); }),
                            "starting discovery"));
  }

  // 25. Wait for the stop flag, tested before the first sleep.
  while (!node->is_stopping()) {
    if (stop_requested()) {
      request_stop(*node);
      break;
    }
    // A store that takes no more writes leaves the node refusing every block from then on:
    // it stops in order instead, and says why.
    if (std::optional<std::string> stopped = chain_store_stopped(*node)) {
      node->stop_for_failure("the chain store takes no more writes (" + *stopped +
                             "); make room on the disk (or mend it) and start the node again");
      break;
    }
    if (args.test_status_file) write_test_status(*node, *args.test_status_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS));
  }

  // 26. Shutdown: the threads first, then what they wrote to.
  stop_at_exit.reset();
  save_stats_at_exit(*node);
  if (port_mapping) delete_port_mapping(*port_mapping);
  {
    std::error_code ignored;
    std::filesystem::remove(cookie_path, ignored);
  }
  say("stopped at height " + std::to_string(node->active_length() - 1) + "\n");
  secure_wipe(rpc_token.data(), rpc_token.size());
  if (rpc_password) secure_wipe(rpc_password->data(), rpc_password->size());
  // A stop that a failed thread asked for is a failure of the run, for whoever watches
  // the exit code, though the stop itself went in order.
  if (std::optional<std::string> failure = node->thread_failure())
    return Err{StartError::message("the node stopped because " + *failure)};
  return {};
}

std::optional<int> stop_node_threads(Node& node, std::chrono::milliseconds wait,
                                     const std::function<void(const std::string&)>& warn) {
  if (stop_and_wait(node, wait)) return std::nullopt;
  warn("stopping: threads still running after " + std::to_string(wait.count() / 1000) + " s: " +
       threads_still_running(node) + "; ending the process without them\n");
  return EXIT_STOP_STUCK;
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void run_node_program(int argc, char** argv) {
  fix_allocator_settings();  // before any thread starts or any block is read
  prepare_process();
  install_stop_signals();
  end_process(run_start([&]() -> Status<StartError> {
    // Our code reports failures as values; what the standard library throws (a thread the
    // system won't start, memory it won't give) is reported the same way instead of
    // aborting the process without a word.
    try {
      return node_main(argc, argv);
    } catch (const std::exception& e) {
      return Err{StartError::message(e.what())};
    }
  }));
}

}  // namespace qmar
