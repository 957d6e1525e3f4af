/*
 * Checks the node's command line from two sides: the parser is called in process and its outcome
 * inspected, and the exiting entry point is run in a forked child whose status and output are
 * captured. An outcome carries either parsed options or an exit code with text for standard output
 * or standard error, and the tests hold those apart: 0 for help, 2 for a usage error. One table of
 * expected options drives the help test, so wording, order and defaults are pinned there byte for
 * byte. Later tests cover conversions, address forms and options that need or exclude one another.
 */
#include "node/args.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace qmar {
namespace {

// The declared options: name, value name, kind, default, help text.
struct OptionRow {
  const char* name;
  // Printed between angle brackets after the name. Empty for a switch, which prints no
  // placeholder. The optional boolean has its own form in the help test, so its value name here is
  // not read.
  const char* value_name;
  const char* kind;  // "", "switch", "repeatable", "hidden"
  // Empty means that no default line is looked for. The help test reads the first character to
  // tell, so this must be an empty string and not a null pointer.
  const char* default_text;
  // Compared as one unbroken line: the expected block puts it after ten spaces with no wrapping,
  // so a changed word or a wrapped line in the help fails the test.
  const char* help;
};

// Rows for visible options stand in the order the help prints them, because the help test wants
// each block to start after the one before. A new visible option gets its row at that place and
// raises the expected count of 29. Hidden rows are checked only for absence, so their place is
// free.
const OptionRow OPTIONS[] = {
    {"--network", "NETWORK", "", "regtest",
     "mainnet, testnet, or regtest"},
    {"--regtest-id-switch-height", "REGTEST_ID_SWITCH_HEIGHT", "hidden", "",
     "Regtest only, for testing an upgrade against older releases: the height from which blocks are header format 5 (ADR 0114), instead of regtest's 1. Refused on any other network"},
    {"--datadir", "DATADIR", "", "",
     "Where chain data lives. Defaults to this account's application data folder: %APPDATA%\\Quillmar\\node\\<network> on Windows, ~/Library/Application Support/Quillmar/node/<network> on macOS, $XDG_DATA_HOME/quillmar/node/<network> (or ~/.local/share/...) elsewhere. A new folder is made readable by this account only"},
    {"--listen", "LISTEN", "", "",
     "P2P listen address. Defaults to 127.0.0.1 on regtest, 0.0.0.0 otherwise"},
    {"--no-listen", "", "switch", "",
     "Do not accept inbound peers"},
    {"--rpc-port", "RPC_PORT", "", "",
     "RPC port on 127.0.0.1. Defaults to the network's standard port"},
    {"--connect", "CONNECT", "repeatable", "",
     "Peer to keep connected to: dialled at startup and again whenever the connection is lost, with a growing wait while it can't be reached. May be given more than once"},
    {"--no-seeds", "", "switch", "",
     "Do not look up the network's built-in seed nodes"},
    {"--no-stats", "", "switch", "",
     "Don't count this node in the network page's stats. Without this, once a day the node connects to one of the network's seed servers to say it is online, with a random ID for that day and its release; the seed sees this computer's address for that moment, records only its country and keeps no address (docs/design/network-stats.md). With it, there is no daily visit and nothing is sent"},
    {"--stats-dir", "DIR", "", "",
     "On a seed server: count the notes other nodes send into this folder (one file of HyperLogLog sketches per UTC day; no addresses, no IDs; today's and yesterday's only), for the network page"},
    {"--country-file", "FILE", "", "",
     "With `--stats-dir`: the offline country database (DB-IP Lite's `dbip-country-lite-*.mmdb`) to place each sender in. No lookup service is ever asked"},
    {"--founder-addrs", "FILE", "", "",
     "With `--stats-dir`: a file of the project's own servers' public IP addresses, one a line. Their notes are counted apart as founder-run, and never placed on the map"},
    {"--no-address-logs", "", "switch", "",
     "Keep peers' addresses out of this node's log (a banned peer is logged without its address). For the seed servers (docs/design/network-stats.md §6)"},
    {"--no-advertise", "", "switch", "",
     "Accept connections without telling other nodes this node's address (ADR 0084). By default a node listening beyond this machine says so, so others can find it"},
    {"--no-upnp", "", "switch", "",
     "Do not ask the home router to forward a port to this node (UPnP, ADR 0113). Only tried when the node advertises and its address is a private one; a node with a public address never tries"},
    {"--no-discovery", "", "switch", "",
     "Do not look for peers beyond `--connect` (scripted tests)"},
    {"--relay", "", "switch", "",
     "Hold encrypted chat messages for wallets that are offline (ADR 0038). The relay can't read them. Stored in <datadir>/relay.db"},
    {"--relay-stamp-bits", "RELAY_STAMP_BITS", "", "18",
     "Proof-of-work bits asked of each chat message posted (at most 24)"},
    {"--relay-max-mib", "RELAY_MAX_MIB", "", "1024",
     "Most chat-message storage the relay uses, in MiB"},
    {"--relay-days", "RELAY_DAYS", "", "30",
     "Days an unread chat message is kept"},
    {"--merge-mining-rpc", "ADDR:PORT", "", "",
     "Serve P2Pool's merge-mining calls at this address, for merged mining with Monero (multi-algo §8.3). It takes no token (P2Pool can't send one), so anyone who can reach it can fetch templates and submit solutions. Off unless given. Only a loopback address (127.0.0.1, ::1) is accepted: any other, 0.0.0.0 included, is refused unless --merge-mining-insecure is also given"},
    {"--merge-mining-insecure", "", "switch", "",
     "Allow --merge-mining-rpc on an address other machines can reach (P2Pool on another machine): the listener is then unauthenticated and routable, and a warning says so at every start. Prefer a loopback address with an SSH tunnel or a firewall that admits only P2Pool's machine"},
    {"--mm-local-exempt", "BOOL", "", "true",
     "Treat merge-mining callers on 127.0.0.1 and ::1 as the local P2Pool, outside the limits shared by all other callers (on by default). Turn it off (--mm-local-exempt=false or --no-mm-local-exempt) if a reverse proxy on this host forwards the listener: every caller would then arrive from 127.0.0.1 and share the exemption"},
    {"--no-mm-local-exempt", "", "switch", "",
     "The same as --mm-local-exempt=false"},
    {"--service-node", "KEY_FILE", "", "",
     "Run as a helper node (ADR 0105): sign the block votes of this node's self-stake and of every stake delegated to it, with the node key in this file (kept on this machine; never a recovery phrase). It can sign only votes and node records, never a payment. An encrypted file (`qmar-keytool new-node-key` or `encrypt-node-key`) takes its password from QMAR_SERVICE_KEY_PASSWORD, removed from the environment once read, or asks for it at start; mainnet takes only an encrypted file, and starts no helper until its delegation height is set (PENDING #78). Test networks also take a plain one (`qmar-keytool new-key`; ADR 0109 #75)"},
    {"--finality-seed", "SEED_FILE", "repeatable", "",
     "Sign finality votes with the key from this seed file (test networks only; made by `qmar-keytool stake --new-finality-seed`), for stakes made without the wallet app. Give it once per key. Each key keeps its signing record in the data folder (finality-signer-<key>.json): never two contradicting votes, a floor at every start, and a watch of 2 to 4 epochs before the first vote. Run each key on one node only: if it is seen signing elsewhere, it stops for good"},
    {"--finality-seed-never-signed", "", "switch", "",
     "Say that every --finality-seed was made fresh by qmar-keytool (`new-finality-seed` or `stake --new-finality-seed`) and has never signed anywhere, so a key with no record here starts its watch without first waiting for peers in several network groups to confirm the chain (ADR 0079 #3; for servers that can't dial that many). It holds once per seed: the first watch writes `<seed>.used` beside the seed file, and a seed with that file waits as usual, so a wiped data folder (which loses the signing record) is safe with the flag left on. A seed moved to another machine takes its `.used` file with it. Never for a seed that has signed before, and each seed on one node only"},
    {"--rpc-password-file", "FILE", "", "",
     "A fixed RPC password, read from this file (at least 32 characters), accepted next to the per-start cookie token: as a Bearer token, or as the password of HTTP Basic auth with any user name, which is what merged-mining pool software sends. The RPC still listens on 127.0.0.1 only"},
    {"--auxpow-algo", "ALGO", "", "sha256d",
     "The algorithm merged-mining calls use when the caller doesn't name one: Dogecoin's `createauxblock <address>` and Namecoin's `getauxblock`. Set \"scrypt\" for a Scrypt (Litecoin-parent) pool"},
    {"--aux-address", "ADDRESS", "", "",
     "The QMAR address `getauxblock` (no parameters) pays. The node holds no key for it; without it, pools use `createauxblock <address>`"},
    {"--test-status-file", "FILE", "hidden", "",
     "Tests only: rewrite this file every 200 ms with the node's peers and connection slots, one line each"},
    {"--test-ban", "IP", "hidden", "",
     "Tests only: ban this address's inbound connections for 10 minutes from the start. May be given more than once"},
};

// Puts a full path in front as argument zero, since the parser takes the first word as the
// program's name and not as an option. The usage lines expected from it show only the last part,
// qmar-node.
CommandLineOutcome run(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/qmar-node");
  return parse_command_line(words);
}

// Rebuilds each visible option's help block from its table row and looks for it in the real text.
// For --relay-days that is six spaces and the name with <RELAY_DAYS>, then ten spaces and the
// description, a blank line, and ten spaces with [default: 30].
TEST(CommandLine, HelpListsEveryVisibleOptionInOrderWithItsTextAndDefault) {
  CommandLineOutcome r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.args.has_value());
  EXPECT_TRUE(r.err.empty());
  const std::string& help = r.out;
  // rfind with position 0 can match only at the start, so this is a prefix check.
  ASSERT_EQ(help.rfind("Quillmar full node\n\nUsage: qmar-node [OPTIONS]\n", 0), 0u) << help;

  std::size_t last = 0;
  int shown = 0;
  for (const OptionRow& row : OPTIONS) {
    SCOPED_TRACE(row.name);
    std::string kind = row.kind;
    if (kind == "hidden") {
      // Searches the whole help text, so another option's description must not mention a hidden
      // name either.
      EXPECT_EQ(help.find(row.name), std::string::npos);
      continue;
    }
    std::string head = std::string("      ") + row.name;
    if (std::string(row.name) == "--mm-local-exempt") {
      head += "[=<BOOL>]";
    } else if (kind != "switch") {
      head += std::string(" <") + row.value_name + ">";
    }
    std::string block = head + "\n          " + row.help + "\n";
    if (*row.default_text) block += std::string("\n          [default: ") + row.default_text + "]\n";
    std::size_t at = help.find(block);
    ASSERT_NE(at, std::string::npos) << block;
    // The search starts from the beginning each time, so finding a block says nothing of its
    // order; comparing positions does. Zero works as the first bound because the heading comes
    // before the first option.
    EXPECT_GT(at, last);
    last = at;
    ++shown;
  }
  // Counts the visible rows of the table, 32 less the 3 hidden ones, so a row dropped or hidden by
  // mistake is noticed.
  EXPECT_EQ(shown, 29);
  EXPECT_NE(help.find("[default: sha256d]\n          [possible values: sha256d, scrypt]\n"),
            std::string::npos);
  EXPECT_NE(help.find("[default: true]\n          [possible values: true, false]\n"),
            std::string::npos);
  // The parser's own help option comes after the 30.
  EXPECT_GT(help.find("  -h, --help\n"), last);
  EXPECT_EQ(run({"-h"}).out, help);
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
  CommandLineOutcome r = run({});
  ASSERT_TRUE(r.args.has_value()) << r.err;
  const Args& a = *r.args;
  EXPECT_EQ(a.network, "regtest");
  EXPECT_EQ(a.relay_stamp_bits, 18u);
  EXPECT_EQ(a.relay_max_mib, 1024u);
  EXPECT_EQ(a.relay_days, 30u);
  EXPECT_TRUE(a.mm_local_exempt);
  EXPECT_EQ(a.auxpow_algo, "sha256d");
  // Joined into one check: a switch that is on by mistake fails it without being named.
  // no_mm_local_exempt is a field of its own and starts off while mm_local_exempt starts on.
  EXPECT_FALSE(a.no_listen || a.no_seeds || a.no_stats || a.no_address_logs || a.no_advertise ||
               a.no_upnp || a.no_discovery || a.relay || a.merge_mining_insecure ||
               a.no_mm_local_exempt || a.finality_seed_never_signed);
  EXPECT_FALSE(a.regtest_id_switch_height || a.datadir || a.listen || a.rpc_port || a.stats_dir ||
               a.country_file || a.founder_addrs || a.merge_mining_rpc || a.service_node ||
               a.rpc_password_file || a.aux_address);
  EXPECT_TRUE(a.connect.empty());
  EXPECT_TRUE(a.finality_seeds.empty());
}

TEST(CommandLine, GivenValuesAreConvertedAndKeptInOrder) {
  // Mixes the two spellings, a value as the next word and a value after an equals sign. It also
  // holds values the parser passes on without judging them: an unknown network name, and 25 stamp
  // bits though the help names 24 as the most. Code that uses these two cannot take a parsed value
  // as a valid one.
  CommandLineOutcome r =
      run({"--network", "nosuchnet", "--connect", "10.0.0.1:4000", "--connect=[::1]:4001",
           "--rpc-port", "0", "--relay-stamp-bits", "25", "--regtest-id-switch-height",
           "18446744073709551615", "--datadir", "rel/dir", "--finality-seed", "a.seed",
           "--finality-seed", "a.seed", "--auxpow-algo", "scrypt", "--no-mm-local-exempt",
           "--listen", "[fe80::1%3]:0", "--aux-address", " spaced "});
  ASSERT_TRUE(r.args.has_value()) << r.err;
  const Args& a = *r.args;
  EXPECT_EQ(a.network, "nosuchnet");
  ASSERT_EQ(a.connect.size(), 2u);
  EXPECT_EQ(a.connect[0].to_string(), "10.0.0.1:4000");
  EXPECT_EQ(a.connect[1].to_string(), "[::1]:4001");
  EXPECT_EQ(a.rpc_port, 0);
  EXPECT_EQ(a.relay_stamp_bits, 25u);
  // The largest 64-bit unsigned number, 2^64 - 1, must come through whole. One more is refused in
  // the usage error cases.
  EXPECT_EQ(a.regtest_id_switch_height, 18446744073709551615ull);
  EXPECT_EQ(a.datadir, "rel/dir");
  // The same seed file given twice stays in the list twice; parsing does not remove duplicates.
  EXPECT_EQ(a.finality_seeds, (std::vector<std::string>{"a.seed", "a.seed"}));
  EXPECT_EQ(a.auxpow_algo, "scrypt");
  // The two options set separate fields, and the negative one leaves the other at true. Code that
  // wants the effective setting has to read both.
  EXPECT_TRUE(a.no_mm_local_exempt);
  EXPECT_TRUE(a.mm_local_exempt);  // its default still holds
  ASSERT_TRUE(a.listen.has_value());
  EXPECT_EQ(a.listen->scope_id(), 3u);
  EXPECT_EQ(a.aux_address, " spaced ");
}

TEST(CommandLine, SocketAddressForms) {
  // An accepted row gives the text that to_string must return. A scope is not part of that text,
  // so [fe80::1%2]:9 comes back as [fe80::1]:9 with scope 2 held apart.
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
    std::uint32_t scope;
  };
  // Refused forms include a missing or empty port, a signed port, port 65536, an octet of 256, a
  // leading zero as in 010, a host name, IPv6 without brackets, a zone given by name or left
  // empty, and a zone on IPv4.
  const Case cases[] = {
      {"10.0.0.1:4000", "10.0.0.1:4000", 0},
      {"255.255.255.255:65535", "255.255.255.255:65535", 0},
      {"[::1]:4001", "[::1]:4001", 0},
      {"[fe80::1%2]:9", "[fe80::1]:9", 2},
      {"[::ffff:127.0.0.1]:555", "[::ffff:127.0.0.1]:555", 0},
      {"10.0.0.1", nullptr, 0},
      {"10.0.0.1:", nullptr, 0},
      {"10.0.0.1:65536", nullptr, 0},
      {"10.0.0.1:+1", nullptr, 0},
      {"256.0.0.1:1", nullptr, 0},
      {"10.0.0:1", nullptr, 0},
      {"010.0.0.1:1", nullptr, 0},
      {"localhost:4000", nullptr, 0},
      {"::1:4000", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[fe80::1%eth0]:1", nullptr, 0},
      {"[fe80::1%]:1", nullptr, 0},
      {"10.0.0.1%2:1", nullptr, 0},
      {"[10.0.0.1%2]:1", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_option_socket_address(c.text);
    ASSERT_EQ(a.has_value(), c.shown != nullptr);
    if (a) {
      EXPECT_EQ(a->to_string(), c.shown);
      EXPECT_EQ(a->scope_id(), c.scope);
    }
  }
}

// The value counts only when attached. The bare form shows that the option parses without one, as
// its true is also the default; a separate word is refused as an unexpected argument in the usage
// error cases.
TEST(CommandLine, OptionalAttachedBoolean) {
  EXPECT_TRUE(run({"--mm-local-exempt"}).args->mm_local_exempt);
  EXPECT_FALSE(run({"--mm-local-exempt=false"}).args->mm_local_exempt);
  EXPECT_TRUE(run({"--mm-local-exempt=true"}).args->mm_local_exempt);
}

// The accepting side of the rules on options that need others: the stats folder and the country
// file need each other, the founder file needs both, and the insecure and never-signed switches
// need the option they modify. The usage error cases leave the needed ones out.
TEST(CommandLine, StatsOptionsGivenTogetherPass) {
  CommandLineOutcome r =
      run({"--stats-dir", "s", "--country-file", "c.mmdb", "--founder-addrs", "f.txt"});
  ASSERT_TRUE(r.args.has_value()) << r.err;
  EXPECT_EQ(r.args->founder_addrs, "f.txt");
  EXPECT_TRUE(run({"--merge-mining-rpc", "127.0.0.1:5", "--merge-mining-insecure"}).args);
  EXPECT_TRUE(run({"--finality-seed", "x", "--finality-seed-never-signed"}).args);
}

// The words leave out the program name, which run adds. The message is matched as a prefix, so a
// row may stop before the detail that follows, as the bare "invalid value" does.
struct UsageCase {
  std::vector<std::string> words;
  const char* message;  // the start of the message after "error: "
};

TEST(CommandLine, UsageErrorsExitWithCodeTwo) {
  // Some rows turn on how words are read: -1 looks like an option, so --rpc-port is left without a
  // value; a byte that is not valid UTF-8 is an invalid value; and --bogus before --help gives the
  // error, not the help.
  const UsageCase cases[] = {
      {{"--rpc-port", "65536"}, "invalid value '65536' for '--rpc-port <RPC_PORT>'"},
      {{"--rpc-port", "-1"}, "a value is required for '--rpc-port <RPC_PORT>'"},
      {{"--relay-days", "ten"}, "invalid value 'ten' for '--relay-days <RELAY_DAYS>'"},
      {{"--relay-stamp-bits", "4294967296"}, "invalid value '4294967296'"},
      {{"--regtest-id-switch-height", "18446744073709551616"}, "invalid value"},
      {{"--auxpow-algo", "SHA256D"}, "invalid value 'SHA256D' for '--auxpow-algo <ALGO>'"},
      {{"--mm-local-exempt", "false"}, "unexpected argument 'false' found"},
      {{"--mm-local-exempt=yes"}, "invalid value 'yes' for '--mm-local-exempt[=<BOOL>]'"},
      {{"--no-mm-local-exempt", "--mm-local-exempt=true"},
       "the argument '--no-mm-local-exempt' cannot be used with '--mm-local-exempt[=<BOOL>]'"},
      {{"--country-file", "c"},
       "the following required argument was not provided:\n  --stats-dir <DIR>"},
      {{"--stats-dir", "s"},
       "the following required argument was not provided:\n  --country-file <FILE>"},
      {{"--founder-addrs", "f"},
       "the following required arguments were not provided:\n  --stats-dir <DIR>\n"
       "  --country-file <FILE>"},
      {{"--merge-mining-insecure"},
       "the following required argument was not provided:\n  --merge-mining-rpc <ADDR:PORT>"},
      {{"--finality-seed-never-signed"},
       "the following required argument was not provided:\n  --finality-seed <SEED_FILE>"},
      {{"--connect", "10.0.0.1"}, "invalid value '10.0.0.1' for '--connect <CONNECT>'"},
      {{"--connect", "localhost:4000"}, "invalid value 'localhost:4000'"},
      {{"--listen", "::1:4000"}, "invalid value '::1:4000'"},
      {{"--listen", "10.0.0.1:65536"}, "invalid value '10.0.0.1:65536'"},
      {{"--merge-mining-rpc", "[::1]"}, "invalid value '[::1]'"},
      {{"--network", "a", "--network", "b"},
       "the argument '--network <NETWORK>' cannot be used multiple times"},
      {{"--relay", "--relay"}, "the argument '--relay' cannot be used multiple times"},
      {{"--relay=yes"}, "unexpected value 'yes' for '--relay' found"},
      {{"--version"}, "unexpected argument '--version' found"},
      {{"-V"}, "unexpected argument '-V' found"},
      {{"positional"}, "unexpected argument 'positional' found"},
      {{"--datadir"}, "a value is required for '--datadir <DATADIR>' but none was supplied"},
      {{"--network", std::string("\xff", 1)}, "invalid value"},
      {{"--bogus", "--help"}, "unexpected argument '--bogus' found"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    CommandLineOutcome r = run(c.words);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_FALSE(r.args.has_value());
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err.rfind(std::string("error: ") + c.message, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n\nUsage: qmar-node [OPTIONS]\n"), std::string::npos) << r.err;
  }
}

TEST(CommandLine, UsageLineNamesArgumentZero) {
  auto r = parse_command_line({"./bin/my-node", "--bogus"});
  EXPECT_NE(r.err.find("Usage: my-node [OPTIONS]"), std::string::npos) << r.err;
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. A name that is not valid UTF-8
  // is replaced by qmar-node in the usage line.
  auto odd = parse_command_line({std::string("/x/\xc3\x28", 6), "--bogus"});
  EXPECT_NE(odd.err.find("Usage: qmar-node [OPTIONS]"), std::string::npos) << odd.err;
}

struct ProcessEnd {
  // Stays -1 when the child does not end by exiting, for example when a signal kills it; no test
  // expects that value.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs parse_args_or_exit in a child process, as the program's start would.
ProcessEnd run_in_child(std::vector<std::string> words) {
  words.insert(words.begin(), "qmar-node");
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // A plain fork would also copy stdio's unwritten bytes, which could then come out ahead of the
  // child's own output and break the prefix checks.
  pid_t pid = test::fork_flushed();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Comes back only when the words parse. Status 99 then stands for that, as help ends with 0
    // and usage errors with 2.
    parse_args_or_exit(static_cast<int>(words.size()), argv.data());
    ::_exit(99);  // parsed: the start would go on
  }
  ::close(out[1]);
  ::close(err[1]);
  ProcessEnd end;
  // Reads to end of file, which comes only when no write end is open. That is why the parent has
  // closed its own copies first; otherwise read would wait for good.
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  };
  // Read before waiting: a child blocked on a full pipe cannot exit, and waitpid would then not
  // return.
  drain(out[0], end.out);
  drain(err[0], end.err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  return end;
}

TEST(CommandLine, ProcessExitCodes) {
  ProcessEnd help = run_in_child({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Quillmar full node\n", 0), 0u);
  EXPECT_TRUE(help.err.empty());
  ProcessEnd bad = run_in_child({"--version"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_EQ(bad.err.rfind("error: unexpected argument '--version' found\n", 0), 0u);
  EXPECT_EQ(run_in_child({"--no-listen"}).exit_code, 99);
}

// Output this process has buffered but not yet written (gtest's, when its output goes to a
// pipe) must not reach the child's standard output when the child ends through exit().
TEST(CommandLine, ChildOutputHoldsNoneOfTheParentsPendingOutput) {
  // Without a newline, even a line-buffered stdout holds this back until it is flushed.
  std::fputs("[ pending ] ", stdout);
  ProcessEnd help = run_in_child({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Quillmar full node\n", 0), 0u) << help.out.substr(0, 40);
}

// Uses an empty parse result made by hand, because a real parse fills in the default for network
// and does not get here. The message names the field without dashes.
TEST(CommandLine, MissingFieldIsAUsageError) {
  cli::ParseResult empty;
  ArgsFill f = fill_args(empty);
  EXPECT_FALSE(f.args.has_value());
  EXPECT_EQ(f.missing_message, "the following required argument was not provided: network");
}

}  // namespace
}  // namespace qmar
