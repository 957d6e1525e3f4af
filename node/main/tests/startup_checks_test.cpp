/*
 * Checks the decisions the node takes at startup: which network record to use, whether a
 * merge-mining listener may open, where to listen, whether to try a UPnP mapping and how many
 * inbound connections the descriptor limit allows. The larger tests walk a table and label each
 * row with SCOPED_TRACE, so a failure names the row it came from. Command lines go through
 * parse_words, so the real parser runs before the function under test. Refusals and warnings are
 * compared as whole texts, so rewording a message means changing the expectation here too.
 */
#include "node/main/startup_checks.h"

#include <gtest/gtest.h>

#include "node/main/tests/test_args.h"
#include "node/net/slots.h"
#include "platform/descriptor_limit.h"

namespace qmar {
namespace {

using test::parse_words;

// A row that expects a failure may stop after that field: name and notice are read only when a
// network is chosen, which is why they have defaults.
struct NetworkCase {
  std::vector<std::string> words;
  const char* failure;  // nullptr: chosen
  const char* name = "";
  const char* notice = "";
};

// The mainnet row that combines the switch height with the never-signed seed expects the
// switch-height message, which pins the order in which the two refusals are tested.
TEST(ChooseNetwork, Table) {
  const NetworkCase cases[] = {
      {{}, nullptr, "regtest", ""},
      {{"--network", "testnet"}, nullptr, "testnet", ""},
      {{"--network", "mainnet"}, nullptr, "mainnet", MAINNET_DEVELOPMENT_WARNING},
      {{"--network", "foo"}, "unknown network `foo`"},
      {{"--network", "Regtest"}, "unknown network `Regtest`"},
      {{"--network", "testnet", "--regtest-id-switch-height", "7"},
       "--regtest-id-switch-height is for regtest only"},
      {{"--network", "mainnet", "--regtest-id-switch-height", "7", "--finality-seed-never-signed", "--finality-seed", "s"},
       "--regtest-id-switch-height is for regtest only"},
      {{"--regtest-id-switch-height", "0"}, "--regtest-id-switch-height: genesis stays format 4"},
      {{"--regtest-id-switch-height", "7"}, nullptr, "regtest", "regtest: header format 5 from height 7\n"},
      {{"--network", "mainnet", "--finality-seed-never-signed", "--finality-seed", "s"},
       "--finality-seed-never-signed is for test networks only, never mainnet"},
      {{"--network", "testnet", "--finality-seed-never-signed", "--finality-seed", "s"}, nullptr, "testnet", ""},
  };
  for (const NetworkCase& c : cases) {
    // The label is the row's last word, so `--network testnet` shows as "testnet". The empty row
    // needs its own label because back() on an empty vector is undefined.
    SCOPED_TRACE(c.words.empty() ? std::string("defaults") : c.words.back());
    auto got = choose_network(parse_words(c.words));
    // This has to be an ASSERT: the lines below open either the error or the value, and opening
    // the wrong one must not be reached. It also ends the whole test, so later rows do not run
    // after a mismatch.
    ASSERT_EQ(got.ok(), c.failure == nullptr);
    if (!got.ok()) {
      // The chain must hold exactly one link with this text; the same text wrapped in further
      // context would fail.
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.failure});
      continue;
    }
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->notice, c.notice);
    // The name is checked a second time through the parameter record, so a choice that pairs the
    // right name with another network's parameters is caught.
    EXPECT_EQ(std::string(network_name(got->params->network)), c.name);
  }
}

TEST(ChooseNetwork, MainnetWarningIsTheFixedLine) {
  // The table compares the notice with this same constant and so cannot notice an edit to it. The
  // length does, unless the new text is also 133 characters long.
  EXPECT_EQ(std::string(MAINNET_DEVELOPMENT_WARNING).size(), 133u);
}

TEST(ChooseNetwork, SwitchHeightGivesAPrivateRegtestRecord) {
  auto got = choose_network(parse_words({"--regtest-id-switch-height", "7"}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->params->version5_height, 7u);
  // The override must live in a record of its own. Writing the height into the shared regtest
  // record would change it for every other user of regtest_params().
  EXPECT_NE(got->params.get(), &regtest_params());
  EXPECT_EQ(got->params->genesis_time, regtest_params().genesis_time);
  auto plain = choose_network(parse_words({}));
  ASSERT_TRUE(plain.ok());
  // Without the option the shared record itself is handed out, not an equal copy, so the addresses
  // are compared.
  EXPECT_EQ(plain->params.get(), &regtest_params());
}

// warns matters only for rows that pass: the check then succeeds with an optional text, present
// when the operator should be warned.
struct MergeMiningCase {
  std::vector<std::string> words;
  const char* failure;  // nullptr: passes
  bool warns = false;
};

TEST(MergeMiningAddress, Table) {
  const char* refusal =
      "--merge-mining-rpc 0.0.0.0:555 would serve merge mining to other machines without any token: "
      "anyone who can reach it could fetch templates and submit solutions. Use a loopback address "
      "such as 127.0.0.1:555 (with an SSH tunnel or a firewall rule if P2Pool runs elsewhere), or "
      "add --merge-mining-insecure to accept that.";
  const MergeMiningCase cases[] = {
      {{}, nullptr},
      {{"--merge-mining-rpc", "127.0.0.1:555"}, nullptr},
      {{"--merge-mining-rpc", "127.8.9.10:555"}, nullptr},
      {{"--merge-mining-rpc", "[::1]:555"}, nullptr},
      {{"--merge-mining-rpc", "[::ffff:127.0.0.1]:555"}, nullptr},
      {{"--merge-mining-rpc", "0.0.0.0:555"}, refusal},
      {{"--merge-mining-rpc", "0.0.0.0:555", "--merge-mining-insecure"}, nullptr, true},
      {{"--merge-mining-rpc", "[::]:555", "--merge-mining-insecure"}, nullptr, true},
      {{"--merge-mining-rpc", "[::ffff:10.0.0.1]:555", "--merge-mining-insecure"}, nullptr, true},
  };
  for (const MergeMiningCase& c : cases) {
    // Each non-empty row starts with the option, so words[1] is the address.
    SCOPED_TRACE(c.words.empty() ? std::string("none") : c.words[1]);
    auto got = check_merge_mining_address(parse_words(c.words));
    ASSERT_EQ(got.ok(), c.failure == nullptr);
    if (!got.ok()) {
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.failure});
    } else {
      EXPECT_EQ(got->has_value(), c.warns);
    }
  }
  auto warned = check_merge_mining_address(parse_words({"--merge-mining-rpc", "0.0.0.0:555", "--merge-mining-insecure"}));
  ASSERT_TRUE(warned.ok());
  // The first star opens the result, the second the optional warning inside it.
  EXPECT_EQ(**warned,
            "WARNING: the merge-mining listener on 0.0.0.0:555 is reachable from other machines and "
            "takes no token (--merge-mining-insecure). Anyone who can reach it can fetch block "
            "templates and submit solutions. Limit it to P2Pool's machine with a firewall.");
}

// With no option regtest stays on loopback while testnet listens on all IPv4 interfaces, each on
// its network's own port. An explicit --listen replaces both address and port, so port 9 wins over
// the testnet port.
TEST(ListenAddress, DefaultsPerNetwork) {
  EXPECT_EQ(default_listen_address(parse_words({}), regtest_params()),
            SocketAddress::ipv4_loopback(regtest_params().p2p_port));
  EXPECT_EQ(default_listen_address(parse_words({"--network", "testnet"}), testnet_params()),
            SocketAddress::ipv4({0, 0, 0, 0}, testnet_params().p2p_port));
  EXPECT_EQ(default_listen_address(parse_words({"--listen", "10.1.2.3:9"}), testnet_params()),
            *SocketAddress::parse("10.1.2.3:9"));
}

// local carries port 0 in the rows because only its address counts; the expected mapping takes its
// port from bound.
struct UpnpCase {
  const char* name;
  const char* bound;
  Network network;
  bool advertise, upnp;
  const char* local;          // nullptr: none
  const char* mapped;         // nullptr: no mapping
};

TEST(ShouldTryUpnp, Table) {
  const UpnpCase cases[] = {
      {"private bound address", "192.168.1.20:7000", Network::testnet, true, true, nullptr, "192.168.1.20:7000"},
      {"10/8", "10.9.8.7:1", Network::mainnet, true, true, nullptr, "10.9.8.7:1"},
      {"172.16/12 low edge", "172.16.0.1:1", Network::testnet, true, true, nullptr, "172.16.0.1:1"},
      {"172.16/12 high edge", "172.31.255.1:1", Network::testnet, true, true, nullptr, "172.31.255.1:1"},
      {"172.32 is public", "172.32.0.1:1", Network::testnet, true, true, nullptr, nullptr},
      {"172.15 is public", "172.15.0.1:1", Network::testnet, true, true, nullptr, nullptr},
      {"public bound address", "8.8.8.8:7000", Network::testnet, true, true, nullptr, nullptr},
      {"--no-upnp", "192.168.1.20:7000", Network::testnet, true, false, nullptr, nullptr},
      {"--no-advertise", "192.168.1.20:7000", Network::testnet, false, true, nullptr, nullptr},
      {"regtest", "192.168.1.20:7000", Network::regtest, true, true, nullptr, nullptr},
      {"loopback", "127.0.0.1:7000", Network::testnet, true, true, "192.168.1.2:0", nullptr},
      {"unspecified with a private local address", "0.0.0.0:7000", Network::testnet, true, true, "192.168.1.2:0", "192.168.1.2:7000"},
      {"unspecified without a local address", "0.0.0.0:7000", Network::testnet, true, true, nullptr, nullptr},
      {"unspecified with a public local address", "0.0.0.0:7000", Network::testnet, true, true, "1.2.3.4:0", nullptr},
      {"unspecified with an IPv6 local address", "0.0.0.0:7000", Network::testnet, true, true, "[fd00::1]:0", nullptr},
      {"IPv6 unspecified with a private local address", "[::]:7000", Network::testnet, true, true, "10.0.0.5:0", "10.0.0.5:7000"},
      {"IPv6 bound address", "[fd00::1]:7000", Network::testnet, true, true, "10.0.0.5:0", nullptr},
  };
  for (const UpnpCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SocketAddress> local;
    if (c.local) local = SocketAddress::parse(c.local);
    auto got = should_try_upnp(*SocketAddress::parse(c.bound), c.network, c.advertise, c.upnp, local);
    ASSERT_EQ(got.has_value(), c.mapped != nullptr);
    if (got) {
      SocketAddress want = *SocketAddress::parse(c.mapped);
      // The result keeps address and port apart, so they are joined again for one comparison with
      // the parsed text.
      EXPECT_EQ(SocketAddress::ipv4(got->address, got->port), want);
    }
  }
}

TEST(Advertising, LoopbackAndUnspecified) {
  EXPECT_TRUE(is_advertise_loopback(*SocketAddress::parse("127.0.0.1:1")));
  EXPECT_TRUE(is_advertise_loopback(*SocketAddress::parse("127.200.0.1:1")));
  EXPECT_TRUE(is_advertise_loopback(*SocketAddress::parse("[::1]:1")));
  // Mapped loopback counts for the merge-mining check only.
  EXPECT_FALSE(is_advertise_loopback(*SocketAddress::parse("[::ffff:127.0.0.1]:1")));
  EXPECT_FALSE(is_advertise_loopback(*SocketAddress::parse("10.0.0.1:1")));
  EXPECT_TRUE(is_unspecified(*SocketAddress::parse("0.0.0.0:1")));
  EXPECT_TRUE(is_unspecified(*SocketAddress::parse("[::]:1")));
  EXPECT_FALSE(is_unspecified(*SocketAddress::parse("[::1]:1")));
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// With the store's 512 table files: 1,536 descriptors hold every connection, 960 the least
// the node runs with (8 inbound). Between the two, the inbound cap is what fits, never more.
TEST(FitConnectionsTo, Table) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t cap;  // 0: refused
  };
  const std::uint64_t tables = 512;
  // The two sums differ by 576 for 144 more connections, which is four descriptors each. So 1024
  // leaves 64 above the floor and gives 8 + 64 / 4 = 24, while 963 is one short of a ninth
  // connection.
  ASSERT_EQ(descriptors_needed(MAX_INBOUND_RESERVATIONS, tables), 1536u);
  ASSERT_EQ(descriptors_needed(MIN_INBOUND_CONNECTIONS, tables), 960u);
  const std::vector<Case> cases = {
      {UNLIMITED_DESCRIPTORS, 152}, {1'048'576, 152}, {1536, 152}, {1535, 151},
      {1024, 24},                   {963, 8},         {960, 8},    {959, 0},
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Result<DescriptorFit, StartError> fit = fit_connections_to(c.limit, tables);
    // Zero can stand for a refusal because no accepted limit gives a cap below 8.
    if (c.cap == 0) {
      ASSERT_FALSE(fit.ok());
      EXPECT_EQ(fit.error().text(), "the limit on open files is " + std::to_string(c.limit) +
                                        ", below the 960 this node needs at the least; raise it (ulimit -n, or "
                                        "LimitNOFILE= for a service) to 1536 or more");
      continue;
    }
    ASSERT_TRUE(fit.ok()) << fit.error().text();
    EXPECT_EQ(fit->inbound_cap, c.cap);
    EXPECT_LE(descriptors_needed(fit->inbound_cap, tables), c.limit);
    if (c.cap == MAX_INBOUND_RESERVATIONS) {
      EXPECT_EQ(fit->notice, "");
    } else {
      // Together with the check above this pins the cap from both sides: it fits, and one more
      // would not. The full cap is exempt, since a large limit has room for more than the 152 the
      // node takes.
      EXPECT_GT(descriptors_needed(fit->inbound_cap + 1, tables), c.limit);
      EXPECT_EQ(fit->notice, "WARNING: the limit on open files is " + std::to_string(c.limit) +
                                 ", below the 1536 a full set of connections needs; accepting at most " +
                                 std::to_string(c.cap) + " inbound connections instead of 152\n");
    }
  }
  // The store's open files are part of the sum: without them the same limit holds more.
  EXPECT_EQ(fit_connections_to(1024, 0)->inbound_cap, 152u);
}

}  // namespace
}  // namespace qmar
