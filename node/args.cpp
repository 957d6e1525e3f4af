/*
 * Describes the node's command line and turns the words given to it into an Args. define_args
 * builds the table of options, cli::parse applies it to the words, and fill_args reads the results
 * back by option id into typed fields. The ids are plain strings shared by those two functions, so
 * a new or renamed option has to change in both. The checks attached to options use the same
 * parsers as the later conversions, so bad input is reported while parsing and the conversions can
 * stay quiet. parse_command_line joins these steps without printing or exiting, and
 * parse_args_or_exit adds both.
 */
#include "node/args.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/utf8.h"

namespace qmar {
namespace {

using cli::OptionKind;
using cli::OptionDef;

// These defaults go into the option table as text and come back through the same number parser as
// a value the user typed.
inline constexpr std::uint32_t DEFAULT_RELAY_STAMP_BITS = 18;
inline constexpr std::uint64_t DEFAULT_RELAY_MAX_MIB = 1024;
inline constexpr std::uint64_t DEFAULT_RELAY_DAYS = 30;

// Takes decimal digits only, so "+5", "-1" and " 5" give nothing, while leading zeros are fine:
// "0080" is 80. A number too large for T also gives nothing rather than wrapping, as 65536 does
// for a 16-bit T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Makes a check that returns nothing for a good value and the error text for a bad one. Empty text
// and non-digits are ruled out first, so a failure in parse_unsigned can then only mean the number
// is too large: 65536 for a 16-bit T gives "65536 is not in 0..=65535".
template <class T>
cli::ValueCheck unsigned_check() {
  return [](std::string_view s) -> std::optional<std::string> {
    if (s.empty()) return "cannot parse integer from empty string";
    for (char c : s)
      if (c < '0' || c > '9') return "invalid digit found in string";
    if (!parse_unsigned<T>(s))
      return std::string(s) + " is not in 0..=" + std::to_string(std::numeric_limits<T>::max());
    return std::nullopt;
  };
}

// Used for options whose value is handled as text. The options that name files or folders are
// defined without it, so this check doesn't turn away a path that isn't valid UTF-8.
std::optional<std::string> text_check(std::string_view s) {
  if (!is_valid_utf8(s)) return "invalid UTF-8 was detected";
  return std::nullopt;
}

// Only tests the syntax and drops the parsed address; Filler parses the same text again when the
// field is filled.
std::optional<std::string> socket_check(std::string_view s) {
  if (!parse_option_socket_address(s)) return "invalid socket address syntax";
  return std::nullopt;
}

// Derives the spelling on the command line from the id by turning underscores into dashes, so
// "rpc_port" becomes "rpc-port". The id itself keeps its underscores, and that form is the one
// used for lookups and in requires_ids and conflicts_ids. The name is copied from id before id is
// moved away.
OptionDef opt(std::string id, std::string value_name, std::string help) {
  OptionDef o;
  o.long_name = id;
  for (char& c : o.long_name)
    if (c == '_') c = '-';
  o.id = std::move(id);
  o.value_name = std::move(value_name);
  o.help = std::move(help);
  return o;
}

OptionDef flag(std::string id, std::string help) {
  OptionDef o = opt(std::move(id), "", std::move(help));
  o.kind = OptionKind::flag;
  return o;
}

OptionDef with(OptionDef o, cli::ValueCheck check) {
  o.check = std::move(check);
  return o;
}

}  // namespace

// Parses an address with its port, and also accepts a numeric IPv6 scope. For "[fe80::1%3]:8333"
// it cuts out "3", parses the remaining "[fe80::1]:8333" and puts scope 3 back on the result. Text
// without a percent sign goes straight to SocketAddress::parse.
std::optional<SocketAddress> parse_option_socket_address(std::string_view text) {
  auto percent = text.find('%');
  if (percent == std::string_view::npos) return SocketAddress::parse(text);
  auto close = text.find(']', percent);
  if (text.empty() || text[0] != '[' || close == std::string_view::npos) return std::nullopt;
  std::string_view scope_text = text.substr(percent + 1, close - percent - 1);
  // The scope must be a number that fits 32 bits; an interface name such as "eth0" or an empty
  // scope is refused.
  auto scope = parse_unsigned<std::uint32_t>(scope_text);
  if (!scope) return std::nullopt;
  std::string without_scope(text.substr(0, percent));
  // The rest starts at the closing bracket itself, so the bracket and the port stay in the text.
  without_scope.append(text.substr(close));
  auto addr = SocketAddress::parse(without_scope);
  // Scopes belong to IPv6, so an IPv4 address that carried one is refused rather than returned
  // with the scope dropped.
  if (!addr || addr->is_ipv4()) return std::nullopt;
  return SocketAddress::ipv6(addr->ip_bytes(), addr->port(), *scope);
}

// Adds the options to a command whose name the caller has already set. Named options are copied
// into the list by push_back, so their default, kind, hidden mark and links to other options must
// be set before that call; a later change would not reach the table.
cli::Command define_args(cli::Command cmd) {
  cmd.about = "Quillmar full node";
  cmd.group = "Args";
  auto& v = cmd.options;

  OptionDef network = with(opt("network", "NETWORK", "mainnet, testnet, or regtest"), text_check);
  // fill_args treats a network without a value as a missing argument, so this default is what lets
  // the node start without the option. The relay numbers, auxpow_algo and mm_local_exempt depend
  // on their defaults in the same way.
  network.default_text = "regtest";
  v.push_back(network);

  // Only the number is checked at this stage; fill_args passes the height on whichever network is
  // named.
  OptionDef switch_height = with(
      opt("regtest_id_switch_height", "REGTEST_ID_SWITCH_HEIGHT",
          "Regtest only, for testing an upgrade against older releases: the height from which "
          "blocks are header format 5 (ADR 0114), instead of regtest's 1. Refused on any other "
          "network"),
      unsigned_check<std::uint64_t>());
  switch_height.hidden = true;
  v.push_back(switch_height);

  v.push_back(opt("datadir", "DATADIR",
                  "Where chain data lives. Defaults to this account's application data folder: "
                  "%APPDATA%\\Quillmar\\node\\<network> on Windows, ~/Library/Application "
                  "Support/Quillmar/node/<network> on macOS, $XDG_DATA_HOME/quillmar/node/"
                  "<network> (or ~/.local/share/...) elsewhere. A new folder is made readable by "
                  "this account only"));
  v.push_back(with(opt("listen", "LISTEN",
                       "P2P listen address. Defaults to 127.0.0.1 on regtest, 0.0.0.0 otherwise"),
                   socket_check));
  v.push_back(flag("no_listen", "Do not accept inbound peers"));
  v.push_back(with(opt("rpc_port", "RPC_PORT",
                       "RPC port on 127.0.0.1. Defaults to the network's standard port"),
                   unsigned_check<std::uint16_t>()));
  OptionDef connect =
      with(opt("connect", "CONNECT",
               "Peer to keep connected to: dialled at startup and again whenever the connection "
               "is lost, with a growing wait while it can't be reached. May be given more than "
               "once"),
           socket_check);
  // A repeated option keeps each value given, and fill_args reads the full list. The options read
  // as single values use only the last one.
  connect.kind = OptionKind::repeated;
  v.push_back(connect);
  v.push_back(flag("no_seeds", "Do not look up the network's built-in seed nodes"));
  v.push_back(flag(
      "no_stats",
      "Don't count this node in the network page's stats. Without this, once a day the node "
      "connects to one of the network's seed servers to say it is online, with a random ID for "
      "that day and its release; the seed sees this computer's address for that moment, records "
      "only its country and keeps no address (docs/design/network-stats.md). With it, there is "
      "no daily visit and nothing is sent"));
  OptionDef stats_dir =
      opt("stats_dir", "DIR",
          "On a seed server: count the notes other nodes send into this folder (one file of "
          "HyperLogLog sketches per UTC day; no addresses, no IDs; today's and yesterday's only), "
          "for the network page");
  stats_dir.requires_ids = {"country_file"};
  v.push_back(stats_dir);
  OptionDef country_file =
      opt("country_file", "FILE",
          "With `--stats-dir`: the offline country database (DB-IP Lite's "
          "`dbip-country-lite-*.mmdb`) to place each sender in. No lookup service is ever asked");
  // stats_dir and country_file require each other, so they are given together or not at all.
  // founder_addrs requires stats_dir, and through it needs country_file as well.
  country_file.requires_ids = {"stats_dir"};
  v.push_back(country_file);
  OptionDef founder_addrs =
      opt("founder_addrs", "FILE",
          "With `--stats-dir`: a file of the project's own servers' public IP addresses, one a "
          "line. Their notes are counted apart as founder-run, and never placed on the map");
  founder_addrs.requires_ids = {"stats_dir"};
  v.push_back(founder_addrs);
  v.push_back(flag("no_address_logs",
                   "Keep peers' addresses out of this node's log (a banned peer is logged without "
                   "its address). For the seed servers (docs/design/network-stats.md §6)"));
  v.push_back(flag("no_advertise",
                   "Accept connections without telling other nodes this node's address (ADR "
                   "0084). By default a node listening beyond this machine says so, so others "
                   "can find it"));
  v.push_back(flag("no_upnp",
                   "Do not ask the home router to forward a port to this node (UPnP, ADR 0113). "
                   "Only tried when the node advertises and its address is a private one; a node "
                   "with a public address never tries"));
  v.push_back(flag("no_discovery", "Do not look for peers beyond `--connect` (scripted tests)"));
  v.push_back(flag("relay",
                   "Hold encrypted chat messages for wallets that are offline (ADR 0038). The "
                   "relay can't read them. Stored in <datadir>/relay.db"));
  OptionDef stamp_bits =
      with(opt("relay_stamp_bits", "RELAY_STAMP_BITS",
               "Proof-of-work bits asked of each chat message posted (at most 24)"),
           unsigned_check<std::uint32_t>());
  stamp_bits.default_text = std::to_string(DEFAULT_RELAY_STAMP_BITS);
  v.push_back(stamp_bits);
  OptionDef max_mib = with(opt("relay_max_mib", "RELAY_MAX_MIB",
                                "Most chat-message storage the relay uses, in MiB"),
                            unsigned_check<std::uint64_t>());
  max_mib.default_text = std::to_string(DEFAULT_RELAY_MAX_MIB);
  v.push_back(max_mib);
  OptionDef days = with(opt("relay_days", "RELAY_DAYS", "Days an unread chat message is kept"),
                         unsigned_check<std::uint64_t>());
  days.default_text = std::to_string(DEFAULT_RELAY_DAYS);
  v.push_back(days);
  v.push_back(with(
      opt("merge_mining_rpc", "ADDR:PORT",
          "Serve P2Pool's merge-mining calls at this address, for merged mining with Monero "
          "(multi-algo §8.3). It takes no token (P2Pool can't send one), so anyone who can reach "
          "it can fetch templates and submit solutions. Off unless given. Only a loopback "
          "address (127.0.0.1, ::1) is accepted: any other, 0.0.0.0 included, is refused unless "
          "--merge-mining-insecure is also given"),
      socket_check));
  // Parsing doesn't decide whether the address is a loopback one. fill_args hands the address and
  // this flag on side by side, and the rule in the help text has to be applied by whoever reads
  // Args.
  OptionDef insecure = flag(
      "merge_mining_insecure",
      "Allow --merge-mining-rpc on an address other machines can reach (P2Pool on another "
      "machine): the listener is then unauthenticated and routable, and a warning says so at "
      "every start. Prefer a loopback address with an SSH tunnel or a firewall that admits only "
      "P2Pool's machine");
  insecure.requires_ids = {"merge_mining_rpc"};
  v.push_back(insecure);
  OptionDef exempt =
      opt("mm_local_exempt", "BOOL",
          "Treat merge-mining callers on 127.0.0.1 and ::1 as the local P2Pool, outside the "
          "limits shared by all other callers (on by default). Turn it off "
          "(--mm-local-exempt=false or --no-mm-local-exempt) if a reverse proxy on this host "
          "forwards the listener: every caller would then arrive from 127.0.0.1 and share the "
          "exemption");
  exempt.kind = OptionKind::optional_attached;
  exempt.default_text = "true";
  // Limiting the value to these two words matters because Filler::boolean compares with "true"
  // exactly and reads anything else as false.
  exempt.possible_values = {"true", "false"};
  v.push_back(exempt);
  OptionDef no_exempt = flag("no_mm_local_exempt", "The same as --mm-local-exempt=false");
  // The two spellings end up in separate fields of Args, and this link stops a command line from
  // giving both with opposite meanings.
  no_exempt.conflicts_ids = {"mm_local_exempt"};
  v.push_back(no_exempt);
  v.push_back(opt(
      "service_node", "KEY_FILE",
      "Run as a helper node (ADR 0105): sign the block votes of this node's self-stake and of "
      "every stake delegated to it, with the node key in this file (kept on this machine; never "
      "a recovery phrase). It can sign only votes and node records, never a payment. An "
      "encrypted file (`qmar-keytool new-node-key` or `encrypt-node-key`) takes its password "
      "from QMAR_SERVICE_KEY_PASSWORD, removed from the environment once read, or asks for it at "
      "start; mainnet takes only an encrypted file, and starts no helper until its delegation "
      "height is set (PENDING #78). Test networks also take a plain one (`qmar-keytool "
      "new-key`; ADR 0109 #75)"));
  OptionDef seeds = opt(
      "finality_seeds", "SEED_FILE",
      "Sign finality votes with the key from this seed file (test networks only; made by "
      "`qmar-keytool stake --new-finality-seed`), for stakes made without the wallet app. Give "
      "it once per key. Each key keeps its signing record in the data folder "
      "(finality-signer-<key>.json): never two contradicting votes, a floor at every start, and "
      "a watch of 2 to 4 epochs before the first vote. Run each key on one node only: if it is "
      "seen signing elsewhere, it stops for good");
  // Replaces the name derived from the id, which would have been "finality-seeds", with the
  // singular, since each use gives one file. Lookups and the requires_ids of
  // finality_seed_never_signed still use the id "finality_seeds".
  seeds.long_name = "finality-seed";
  seeds.kind = OptionKind::repeated;
  v.push_back(seeds);
  OptionDef never_signed = flag(
      "finality_seed_never_signed",
      "Say that every --finality-seed was made fresh by qmar-keytool (`new-finality-seed` or "
      "`stake --new-finality-seed`) and has never signed anywhere, so a key with no record here "
      "starts its watch without first waiting for peers in several network groups to confirm "
      "the chain (ADR 0079 #3; for servers that can't dial that many). It holds once per seed: "
      "the first watch writes `<seed>.used` beside the seed file, and a seed with that file "
      "waits as usual, so a wiped data folder (which loses the signing record) is safe with the "
      "flag left on. A seed moved to another machine takes its `.used` file with it. Never for a "
      "seed that has signed before, and each seed on one node only");
  never_signed.requires_ids = {"finality_seeds"};
  v.push_back(never_signed);
  v.push_back(opt("rpc_password_file", "FILE",
                  "A fixed RPC password, read from this file (at least 32 characters), accepted "
                  "next to the per-start cookie token: as a Bearer token, or as the password of "
                  "HTTP Basic auth with any user name, which is what merged-mining pool software "
                  "sends. The RPC still listens on 127.0.0.1 only"));
  OptionDef algo = opt("auxpow_algo", "ALGO",
                        "The algorithm merged-mining calls use when the caller doesn't name one: "
                        "Dogecoin's `createauxblock <address>` and Namecoin's `getauxblock`. Set "
                        "\"scrypt\" for a Scrypt (Litecoin-parent) pool");
  algo.default_text = "sha256d";
  // auxpow_algo reaches Args as a string, so this list is what keeps other names out.
  algo.possible_values = {"sha256d", "scrypt"};
  v.push_back(algo);
  v.push_back(with(opt("aux_address", "ADDRESS",
                       "The QMAR address `getauxblock` (no parameters) pays. The node holds no key "
                       "for it; without it, pools use `createauxblock <address>`"),
                   text_check));
  // Test hooks, hidden from the help, until the RPC server gives tests a way in.
  OptionDef status_file = opt("test_status_file", "FILE",
                              "Tests only: rewrite this file every 200 ms with the node's peers and "
                              "connection slots, one line each");
  status_file.hidden = true;
  v.push_back(status_file);
  // This option and test_seed are checked only as UTF-8 and reach Args as the strings given; the
  // IP or HOST:PORT in them is not parsed here.
  OptionDef test_ban = with(opt("test_ban", "IP",
                                "Tests only: ban this address's inbound connections for 10 minutes "
                                "from the start. May be given more than once"),
                            text_check);
  test_ban.kind = OptionKind::repeated;
  test_ban.hidden = true;
  v.push_back(test_ban);
  OptionDef test_seed = with(opt("test_seed", "HOST:PORT",
                                 "Tests only: a seed server in place of the network's built-in "
                                 "ones (any network). May be given more than once"),
                             text_check);
  test_seed.kind = OptionKind::repeated;
  test_seed.hidden = true;
  v.push_back(test_seed);
  OptionDef note_interval = with(opt("test_note_interval", "SECONDS",
                                     "Tests only: look at the daily note this many seconds after "
                                     "start and again this often after a visit, instead of within "
                                     "half an hour and then hourly"),
                                 unsigned_check<std::uint64_t>());
  note_interval.hidden = true;
  v.push_back(note_interval);
  OptionDef clock_ahead = with(opt("test_clock_ahead", "SECONDS",
                                   "Tests only, regtest only: the node's wall clock runs this many "
                                   "seconds ahead of the system's, so that the tip looks that much "
                                   "older to it"),
                               unsigned_check<std::uint64_t>());
  clock_ahead.hidden = true;
  v.push_back(clock_ahead);
  return cmd;
}

namespace {

// Reads the fields out of a parse result, remembering the first required one that was
// missing.
class Filler {
 public:
  // Keeps a reference to the parse result, not a copy, so the result must outlive the Filler and
  // any pointer that one() returns.
  explicit Filler(const cli::ParseResult& p) : m_p(p) {}

  // Returns the last value when there are several, so a later one overrides an earlier one. With
  // no value it returns null and notes the id, but only if none was noted before; the caller
  // carries on with a placeholder and checks missing() at the end.
  const std::string* one(const char* id) {
    const auto* vals = m_p.find(id);
    if (vals == nullptr || vals->empty()) {
      if (m_missing.empty()) m_missing = id;
      return nullptr;
    }
    return &vals->back();
  }
  // For options that may be left out: absence gives an empty optional and is not recorded as
  // missing.
  std::optional<std::string> maybe(const char* id) {
    const auto* vals = m_p.find(id);
    if (vals == nullptr || vals->empty()) return std::nullopt;
    return vals->back();
  }
  std::vector<std::string> list(const char* id) {
    const auto* vals = m_p.find(id);
    return vals ? *vals : std::vector<std::string>{};
  }
  // Goes through one(), so a flag with no value at all counts as a missing argument, not as false.
  // The parse result therefore has to hold a value for a flag even when the user didn't give it.
  bool boolean(const char* id) {
    const std::string* s = one(id);
    return s != nullptr && *s == "true";
  }
  std::string text(const char* id) {
    const std::string* s = one(id);
    return s ? *s : std::string();
  }
  // T has to match the type given to unsigned_check for the same option. If the check alone were
  // widened to 64 bits, 5000000000 would pass it and then become 0 here for a 32-bit T.
  template <class T>
  T number(const char* id) {
    const std::string* s = one(id);
    return s ? parse_unsigned<T>(*s).value_or(0) : T{};
  }
  // Text that doesn't parse looks the same as an option that wasn't given, so the check in
  // define_args is what reports a bad number to the user. The types must match here too.
  template <class T>
  std::optional<T> maybe_number(const char* id) {
    auto s = maybe(id);
    if (!s) return std::nullopt;
    return parse_unsigned<T>(*s);
  }
  std::optional<SocketAddress> maybe_socket(const char* id) {
    auto s = maybe(id);
    if (!s) return std::nullopt;
    return parse_option_socket_address(*s);
  }
  // Leaves out an entry that doesn't parse without saying so; socket_check on the option is what
  // turns such an entry into an error.
  std::vector<SocketAddress> sockets(const char* id) {
    std::vector<SocketAddress> out;
    for (const std::string& s : list(id))
      if (auto a = parse_option_socket_address(s)) out.push_back(*a);
    return out;
  }
  const std::string& missing() const { return m_missing; }

 private:
  const cli::ParseResult& m_p;
  std::string m_missing;
};

}  // namespace

// Fills each field whether or not an earlier one was missing, then looks at missing() once. The
// result holds either the finished Args or a message, never both. As one() remembers only the
// first gap, the order of the reads decides which id the message names.
ArgsFill fill_args(const cli::ParseResult& parsed) {
  Filler f(parsed);
  Args a;
  a.network = f.text("network");
  a.regtest_id_switch_height = f.maybe_number<std::uint64_t>("regtest_id_switch_height");
  a.datadir = f.maybe("datadir");
  a.listen = f.maybe_socket("listen");
  a.no_listen = f.boolean("no_listen");
  a.rpc_port = f.maybe_number<std::uint16_t>("rpc_port");
  a.connect = f.sockets("connect");
  a.no_seeds = f.boolean("no_seeds");
  a.no_stats = f.boolean("no_stats");
  a.stats_dir = f.maybe("stats_dir");
  a.country_file = f.maybe("country_file");
  a.founder_addrs = f.maybe("founder_addrs");
  a.no_address_logs = f.boolean("no_address_logs");
  a.no_advertise = f.boolean("no_advertise");
  a.no_upnp = f.boolean("no_upnp");
  a.no_discovery = f.boolean("no_discovery");
  a.relay = f.boolean("relay");
  a.relay_stamp_bits = f.number<std::uint32_t>("relay_stamp_bits");
  a.relay_max_mib = f.number<std::uint64_t>("relay_max_mib");
  a.relay_days = f.number<std::uint64_t>("relay_days");
  a.merge_mining_rpc = f.maybe_socket("merge_mining_rpc");
  a.merge_mining_insecure = f.boolean("merge_mining_insecure");
  // These two fields must be read together. With only --no-mm-local-exempt given, mm_local_exempt
  // still has its default of true, so the exemption is on only when this field is true and the
  // next one is false.
  a.mm_local_exempt = f.boolean("mm_local_exempt");
  a.no_mm_local_exempt = f.boolean("no_mm_local_exempt");
  a.service_node = f.maybe("service_node");
  a.finality_seeds = f.list("finality_seeds");
  a.finality_seed_never_signed = f.boolean("finality_seed_never_signed");
  a.rpc_password_file = f.maybe("rpc_password_file");
  a.auxpow_algo = f.text("auxpow_algo");
  a.aux_address = f.maybe("aux_address");
  a.test_status_file = f.maybe("test_status_file");
  a.test_bans = f.list("test_ban");
  a.test_seeds = f.list("test_seed");
  a.test_note_interval = f.maybe_number<std::uint64_t>("test_note_interval");
  a.test_clock_ahead = f.maybe_number<std::uint64_t>("test_clock_ahead");

  ArgsFill out;
  if (!f.missing().empty()) {
    // The message shows the option's id, with underscores, not its spelling on the command line.
    // Placeholder values already put in the local Args are dropped with it.
    out.missing_message = "the following required argument was not provided: " + f.missing();
  } else {
    out.args = std::move(a);
  }
  return out;
}

// Runs the whole parse and returns the outcome as data: either args is set, or exit_code comes
// with text for one of the two output streams. It neither prints nor exits, so it can be called
// without ending the process.
CommandLineOutcome parse_command_line(const std::vector<std::string>& argv) {
  cli::Command cmd;
  cmd.name = "qmar-node";
  cmd = define_args(std::move(cmd));
  cli::Outcome parsed = cli::parse(cmd, argv);
  CommandLineOutcome out;
  switch (parsed.kind) {
    case cli::Outcome::Kind::help:
      // Help was asked for, so its text goes to the output meant for stdout; both kinds of usage
      // error go to the one meant for stderr.
      out.exit_code = cli::EXIT_HELP;
      out.out = std::move(parsed.text);
      return out;
    case cli::Outcome::Kind::usage_error:
      out.exit_code = cli::EXIT_USAGE;
      out.err = std::move(parsed.text);
      return out;
    case cli::Outcome::Kind::parsed:
      // Only a successful parse gets past the switch, so parsed.result is read below for that kind
      // alone.
      break;
  }
  ArgsFill filled = fill_args(parsed.result);
  if (!filled.args) {
    out.exit_code = cli::EXIT_USAGE;
    // An empty argv has no first word to read, so an empty string is passed to program_name along
    // with the command's own name.
    out.err = cli::format_usage_error(filled.missing_message,
                                      cli::program_name(argv.empty() ? "" : argv[0], cmd.name));
    return out;
  }
  out.args = std::move(filled.args);
  return out;
}

// Returns only when there are arguments to run with; after help or an error it ends the process.
// std::exit doesn't run the destructors of local objects, here or in the callers, so call this
// before holding anything that needs cleaning up.
Args parse_args_or_exit(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  CommandLineOutcome outcome = parse_command_line(words);
  if (outcome.args) return std::move(*outcome.args);
  // At most one of the two texts is filled in by parse_command_line; writing the empty one prints
  // nothing, so the two cases need no branch.
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.exit_code);
}

}  // namespace qmar
