// The node's command line: the declared record of its 30 options and the parse that fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/socket_address.h"
#include "node/command_line.h"

namespace qmar {

struct Args {
  std::string network;
  std::optional<std::uint64_t> regtest_id_switch_height;
  std::optional<std::string> datadir;
  std::optional<SocketAddress> listen;
  bool no_listen = false;
  std::optional<std::uint16_t> rpc_port;
  std::vector<SocketAddress> connect;
  bool no_seeds = false;
  bool no_stats = false;
  std::optional<std::string> stats_dir;
  std::optional<std::string> country_file;
  std::optional<std::string> founder_addrs;
  bool no_address_logs = false;
  bool no_advertise = false;
  bool no_upnp = false;
  bool no_discovery = false;
  bool relay = false;
  std::uint32_t relay_stamp_bits = 0;
  std::uint64_t relay_max_mib = 0;
  std::uint64_t relay_days = 0;
  std::optional<SocketAddress> merge_mining_rpc;
  bool merge_mining_insecure = false;
  bool mm_local_exempt = false;
  bool no_mm_local_exempt = false;
  std::optional<std::string> service_node;
  std::vector<std::string> finality_seeds;
  bool finality_seed_never_signed = false;
  std::optional<std::string> rpc_password_file;
  std::string auxpow_algo;
  std::optional<std::string> aux_address;
  // Test hooks (hidden options).
  std::optional<std::string> test_status_file;
  std::vector<std::string> test_bans;
  std::vector<std::string> test_seeds;
  std::optional<std::uint64_t> test_note_interval;
  std::optional<std::uint64_t> test_clock_ahead;
};

// A socket address as the command line takes it: "10.0.0.1:4000" or "[::1]:4001", with a
// numeric scope id allowed inside the brackets ("[fe80::1%2]:4001"); no host names.
std::optional<SocketAddress> parse_option_socket_address(std::string_view text);

// Adds the group "Args", the 30 options in declaration order and the about text.
cli::Command define_args(cli::Command cmd);

// Moves each field out of a successful parse by its id. A non-optional field that found
// no value gives the usage message "the following required argument was not provided: "
// and the field name.
struct ArgsFill {
  std::optional<Args> args;
  std::string missing_message;
};
ArgsFill fill_args(const cli::ParseResult& parsed);

// What the command line comes to: the filled record, or the exit code and the text the
// process writes before it ends (help on stdout with 0, a usage error on stderr with 2).
struct CommandLineOutcome {
  std::optional<Args> args;
  int exit_code = 0;
  std::string out;
  std::string err;
};
CommandLineOutcome parse_command_line(const std::vector<std::string>& argv);

// parse_command_line on the process arguments; writes the help or the usage error and
// ends the process when there is no record to return.
Args parse_args_or_exit(int argc, char** argv);

}  // namespace qmar
