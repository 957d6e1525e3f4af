#include "node/upnp/port_mapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <mutex>

#include "node/upnp/tests/fake_gateway.h"

namespace qmar::upnp {
namespace {

const std::string IP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string IP2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const SocketAddress LOCAL = SocketAddress::ipv4({192, 168, 1, 20}, 29333);

std::string fault(const std::string& code) {
  return "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + code +
         "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

struct SoapSeen {
  std::string action;
  std::string port;
  std::string lease;
};

// A router whose SOAP answers come from `answer` (action, external port, lease).
struct Router {
  std::function<test::HttpReply(const SoapSeen&)> answer;
  test::FakeHttpServer server{[this](const test::HttpExchange& e) { return handle(e); }};
  std::mutex mutex;
  std::vector<SoapSeen> seen;

  explicit Router(std::function<test::HttpReply(const SoapSeen&)> a) : answer(std::move(a)) {}
  test::HttpReply handle(const test::HttpExchange& e) {
    SoapSeen s;
    const std::size_t hash = e.head.find('#');
    s.action = e.head.substr(hash + 1, e.head.find('"', hash) - hash - 1);
    s.port = xml_element_text(e.body, "NewExternalPort").value_or("");
    s.lease = xml_element_text(e.body, "NewLeaseDuration").value_or("");
    {
      std::lock_guard lock(mutex);
      seen.push_back(s);
    }
    return answer(s);
  }
  GatewayService service(const std::string& type) { return {server.url("/ctl"), type}; }
  std::vector<SoapSeen> calls() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST(PortMapping, CandidatePortsFollowTheXorshiftSequence) {
  const std::vector<std::uint16_t> ports = candidate_ports(29333, 0x1234'5678'9abc'def0ull);
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[0], 29333);
  std::uint64_t x = 0x1234'5678'9abc'def1ull;
  for (std::size_t i = 1; i < 5; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    EXPECT_EQ(ports[i], x % 64'511 + 1'024);
    EXPECT_GE(ports[i], 1024);
    EXPECT_LE(ports[i], 65534);
  }
}

TEST(PortMapping, TheLocalPortIsAskedFirstWithAnHourLease) {
  Router router([](const SoapSeen&) { return test::HttpReply{200, "<ok/>"}; });
  auto got = create_port_mapping(router.service(IP1), LOCAL, 7);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->external_port, 29333);
  EXPECT_EQ(got->lease, 3600u);
  EXPECT_EQ(got->local, LOCAL);
  auto calls = router.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "AddPortMapping");
}

TEST(PortMapping, A725AnswerIsRetriedWithAPermanentLease) {
  Router router([](const SoapSeen& s) {
    return s.lease == "0" ? test::HttpReply{200, "<ok/>"} : test::HttpReply{500, fault("725")};
  });
  auto got = create_port_mapping(router.service(IP1), LOCAL, 7);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->external_port, 29333);
  EXPECT_EQ(got->lease, 0u);
  auto calls = router.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].lease, "3600");
  EXPECT_EQ(calls[1].lease, "0");
  EXPECT_EQ(calls[1].port, "29333");
}

TEST(PortMapping, A718OnAVersionTwoServiceLeadsToAddAnyPortMapping) {
  Router router([](const SoapSeen& s) {
    if (s.action == "AddAnyPortMapping") return test::HttpReply{200, "<u:NewReservedPort>40123</u:NewReservedPort>"};
    return test::HttpReply{500, fault("718")};
  });
  auto got = create_port_mapping(router.service(IP2), LOCAL, 7);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->external_port, 40123);
  EXPECT_EQ(got->lease, 3600u);
  auto calls = router.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, "AddPortMapping");
  EXPECT_EQ(calls[1].action, "AddAnyPortMapping");
  EXPECT_EQ(calls[1].port, "29333");
}

TEST(PortMapping, EveryCandidateRefusedGivesTheLastRealErrorAndAVersionOneServiceNoAddAny) {
  Router router([](const SoapSeen&) { return test::HttpReply{500, fault("718")}; });
  auto got = create_port_mapping(router.service(IP1), LOCAL, 7);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), PortMapError::refused("718"));
  auto calls = router.calls();
  ASSERT_EQ(calls.size(), 5u);
  const std::vector<std::uint16_t> ports = candidate_ports(29333, 7);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].action, "AddPortMapping");
    EXPECT_EQ(calls[i].port, std::to_string(ports[i]));
  }
}

TEST(PortMapping, AddAnyWithoutAUsablePortFallsBackToTheRandomCandidates) {
  int refusals = 0;
  Router router([&](const SoapSeen& s) {
    if (s.action == "AddAnyPortMapping") return test::HttpReply{200, "<NewReservedPort>0</NewReservedPort>"};
    return ++refusals < 3 ? test::HttpReply{500, fault("718")} : test::HttpReply{200, "<ok/>"};
  });
  auto got = create_port_mapping(router.service(IP2), LOCAL, 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->external_port, candidate_ports(29333, 7)[2]);
  EXPECT_EQ(router.calls().size(), 4u);  // local, AddAny, random 1, random 2
}

TEST(PortMapping, A725WhoseRetryFailsKeepsThePermanentLeaseAfterwards) {
  int adds = 0;
  Router router([&](const SoapSeen& s) {
    ++adds;
    if (s.lease != "0") return test::HttpReply{500, fault("725")};
    return adds >= 3 ? test::HttpReply{200, "<ok/>"} : test::HttpReply{500, fault("501")};
  });
  auto got = create_port_mapping(router.service(IP1), LOCAL, 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->lease, 0u);
  auto calls = router.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].lease, "0");  // the second candidate asked permanent at once
  EXPECT_EQ(calls[2].port, std::to_string(candidate_ports(29333, 7)[1]));
}

TEST(PortMapping, DeleteSendsTheExternalPort) {
  Router router([](const SoapSeen&) { return test::HttpReply{200, "<ok/>"}; });
  delete_port_mapping_on(router.service(IP1), 40123);
  auto calls = router.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "DeletePortMapping");
  EXPECT_EQ(calls[0].port, "40123");
}

// The entry query names the forwarding as the deletion does, and reads the router's answer;
// a router without that port refuses (714), one that answers nonsense gives a failure.
TEST(PortMapping, TheEntryQueryNamesThePortAndReadsWhereItLeads) {
  struct Case {
    const char* name;
    test::HttpReply reply;
    Result<MappingEntry, PortMapError> expected;
  };
  const Case cases[] = {
      {"held",
       {200, "<u:GetSpecificPortMappingEntryResponse><NewInternalPort>29333</NewInternalPort>"
             "<NewInternalClient>192.168.1.20</NewInternalClient></u:GetSpecificPortMappingEntryResponse>"},
       MappingEntry{{192, 168, 1, 20}, 29333}},
      {"no such entry", {500, fault("714")}, Err{PortMapError::refused("714")}},
      {"no client named", {200, "<ok/>"}, Err{PortMapError::failed("the entry names no internal client")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router([&](const SoapSeen&) { return c.reply; });
    const Result<MappingEntry, PortMapError> got = port_mapping_entry(router.service(IP1), 40123);
    EXPECT_EQ(got.ok(), c.expected.ok());
    if (got.ok() && c.expected.ok()) {
      EXPECT_EQ(*got, *c.expected);
    } else if (!got.ok() && !c.expected.ok()) {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    auto calls = router.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, "GetSpecificPortMappingEntry");
    EXPECT_EQ(calls[0].port, "40123");
    const std::string body = router.server.exchanges().at(0).body;
    EXPECT_NE(body.find("<NewProtocol>TCP</NewProtocol>"), std::string::npos);
    EXPECT_NE(body.find("<NewRemoteHost></NewRemoteHost>"), std::string::npos);
  }
}

// A deletion given a deadline sooner than its own waits for a router that never answers
// only until then.
TEST(PortMapping, ADeletionWaitsForAStallingRouterOnlyUntilItsDeadline) {
  TcpListener silent = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  const GatewayService service{
      "http://127.0.0.1:" + std::to_string(silent.local_address().value().port()) + "/ctl", IP1};
  const auto start = std::chrono::steady_clock::now();
  delete_port_mapping_on(service, 40123, MonotonicClock::now() + std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(PortMapping, TheSearchFindsTheRouterThroughItsDescription) {
  test::FakeHttpServer device([](const test::HttpExchange& e) {
    if (e.path != "/rootDesc.xml") return test::HttpReply{404, ""};
    return test::HttpReply{200, "<root><device><serviceList><service><serviceType>" + IP1 +
                                    "</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList>"
                                    "</device></root>"};
  });
  const std::string location = device.url("/rootDesc.xml");
  // A reply naming another host is skipped; the same location twice is fetched once.
  test::FakeSsdpResponder ssdp({"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.2:1/x.xml\r\n\r\n",
                                "HTTP/1.1 200 OK\r\nLOCATION: " + location + "\r\n\r\n",
                                "HTTP/1.1 200 OK\r\nLOCATION: " + location + "\r\n\r\n"});
  SearchTarget target;
  target.address = ssdp.address();
  target.allowed = [](const ByteArray<4>& ip) { return ip[0] == 127; };
  auto got = find_igd(SocketAddress::ipv4_loopback(0), target);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->control_url, device.url("/ctl/IPConn"));
  EXPECT_EQ(got->service_type, IP1);
  EXPECT_EQ(device.exchanges().size(), 1u);
  auto searches = ssdp.searches();
  ASSERT_GE(searches.size(), 1u);
  EXPECT_EQ(searches[0], m_search_datagram("urn:schemas-upnp-org:device:InternetGatewayDevice:2"));
  EXPECT_EQ(searches[0],
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n");
}

TEST(PortMapping, ASearchWithoutUsableAnswersEndsWithNoRouter) {
  // Loopback answers under the real filter (private addresses only) count for nothing.
  test::FakeSsdpResponder ssdp({"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:1/x.xml\r\n\r\n"});
  SearchTarget target;
  target.address = ssdp.address();
  target.search_time = std::chrono::milliseconds(700);
  auto got = find_igd(SocketAddress::ipv4_loopback(0), target);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), PortMapError::no_router());
}

// A location or control URL is put into the request line as it stands, so one holding a
// CR, LF or space would carry headers of the device's choosing to it: such a device is
// skipped without a request, and the search says why.
TEST(PortMapping, URLsThatCantGoInARequestLineAreNeverRequested) {
  struct Case {
    const char* name;
    std::string location_path;  // on the fake device
    std::string control;        // the description's controlURL
    const char* error;          // none: the search finds the router
  };
  const Case cases[] = {
      {"CR LF in the control URL", "/rootDesc.xml", "/ctl\r\nX-Injected: 1",
       "the router's control URL @/ctl\\x0d\\x0aX-Injected: 1 can't go in a request: a CR at byte 4 of its path"},
      {"space in the control URL", "/rootDesc.xml", "/ctl HTTP/1.0",
       "the router's control URL @/ctl HTTP/1.0 can't go in a request: a space at byte 4 of its path"},
      {"bare CR in the location", "/root\rX-Injected: 1", "/ctl",
       "the router's location @/root\\x0dX-Injected: 1 can't go in a request: a CR at byte 5 of its path"},
      {"percent-encoded bytes", "/rootDesc.xml", "/ctl%0D%0AX", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeHttpServer device([&c](const test::HttpExchange&) {
      return test::HttpReply{200, "<root><device><serviceList><service><serviceType>" + IP1 +
                                      "</serviceType><controlURL>" + c.control +
                                      "</controlURL></service></serviceList></device></root>"};
    });
    const std::string base = device.url("");
    test::FakeSsdpResponder ssdp({"HTTP/1.1 200 OK\r\nLOCATION: " + base + c.location_path + "\r\n\r\n"});
    SearchTarget target;
    target.address = ssdp.address();
    target.allowed = [](const ByteArray<4>& ip) { return ip[0] == 127; };
    target.search_time = std::chrono::milliseconds(700);
    auto got = find_igd(SocketAddress::ipv4_loopback(0), target);
    const bool location_bad = c.location_path != "/rootDesc.xml";
    EXPECT_EQ(device.exchanges().size(), location_bad ? 0u : 1u);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->control_url, base + c.control);
      continue;
    }
    ASSERT_FALSE(got.ok());
    std::string want = c.error;
    want.replace(want.find('@'), 1, base);
    EXPECT_EQ(got.error(), PortMapError::failed(want));
    // Handed such a URL all the same, the client refuses it before it connects.
    auto sent = soap_call(GatewayService{base + c.control + c.location_path, IP1}, "DeletePortMapping", {}, {});
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error().detail.find("can't go in a request"), std::string::npos) << sent.error().detail;
    EXPECT_EQ(device.exchanges().size(), location_bad ? 0u : 1u);
  }
}

// The stop coming while the router works on an AddPortMapping: when the request had gone
// whole and no answer came, the router may have made the forwarding, and the creation says
// which; a refusal, or a stop before anything was sent, leaves nothing unsettled. A cut answer
// has the stop raised before it goes, so the client finds it up whenever it sees the answer
// end; a refusal has it raised only once the refusal has gone (on loopback a send hands the
// bytes to the other end before it returns), so however late the client reads, the refusal
// is there to be read.
TEST(PortMapping, ACreationCutAfterItsRequestWentNamesTheForwardingItMayHaveLeft) {
  const test::HttpReply cut_reply = [] {
    test::HttpReply r{200, ""};
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";  // the answer never comes whole
    return r;
  }();
  enum class Stop { No, BeforeTheAnswer, OnceAnswered };
  struct Case {
    const char* name;
    bool stopped_before;
    // For each call in turn: when the stop comes, and the router's answer.
    std::vector<std::pair<Stop, test::HttpReply>> answers;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> unsettled;  // port, lease
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"cut on the first add", false, {{Stop::BeforeTheAnswer, cut_reply}},
       std::pair<std::uint16_t, std::uint32_t>{29333, 3600}, 1},
      {"cut on the permanent retry", false,
       {{Stop::No, test::HttpReply{500, fault("725")}}, {Stop::BeforeTheAnswer, cut_reply}},
       std::pair<std::uint16_t, std::uint32_t>{29333, 0}, 2},
      {"refused as the stop came", false, {{Stop::OnceAnswered, test::HttpReply{500, fault("718")}}}, std::nullopt, 1},
      {"stopped before the first add", true, {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{c.stopped_before};
    std::atomic<std::size_t> n{0};
    Router router([&](const SoapSeen&) {
      const std::size_t i = n++;
      if (i >= c.answers.size()) return test::HttpReply{500, fault("501")};
      test::HttpReply reply = c.answers[i].second;
      if (c.answers[i].first == Stop::BeforeTheAnswer) stop.store(true);
      if (c.answers[i].first == Stop::OnceAnswered) reply.after_sent = [&] { stop.store(true); };
      return reply;
    });
    std::optional<PortMapping> unsettled = PortMapping{};  // reset by the call
    auto got = create_port_mapping(router.service(IP1), LOCAL, 7, [&] { return stop.load(); }, &unsettled);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(router.calls().size(), c.calls);
    if (c.unsettled) {
      ASSERT_TRUE(unsettled.has_value());
      EXPECT_EQ(*unsettled, (PortMapping{router.service(IP1), c.unsettled->first, c.unsettled->second, LOCAL}));
    } else {
      EXPECT_FALSE(unsettled.has_value());
    }
  }
}

// A router that takes connections and never answers: the search that finds it and the
// mapping that would try every candidate port on it (each call up to 5 s) end soon after
// the caller abandons them.
TEST(PortMapping, AStallingRouterIsGivenUpAsSoonAsTheCallerAbandons) {
  TcpListener silent = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  const std::string base = "http://127.0.0.1:" + std::to_string(silent.local_address().value().port());
  test::FakeSsdpResponder ssdp({"HTTP/1.1 200 OK\r\nLOCATION: " + base + "/rootDesc.xml\r\n\r\n"});
  SearchTarget target;
  target.address = ssdp.address();
  target.allowed = [](const ByteArray<4>& ip) { return ip[0] == 127; };

  const auto abandoned_after = [](std::chrono::milliseconds delay, const auto& call) {
    std::atomic<bool> stop{false};
    std::thread later([&] {
      std::this_thread::sleep_for(delay);
      stop.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call([&] { return stop.load(); });
    const auto took = std::chrono::steady_clock::now() - start;
    later.join();
    EXPECT_FALSE(ok);
    return took;
  };
  EXPECT_LT(abandoned_after(std::chrono::milliseconds(300),
                            [&](const Abandon& abandon) {
                              return find_igd(SocketAddress::ipv4_loopback(0), target, abandon).ok();
                            }),
            std::chrono::seconds(3));
  const GatewayService service{base + "/ctl/IPConn", IP2};
  EXPECT_LT(abandoned_after(std::chrono::milliseconds(300),
                            [&](const Abandon& abandon) {
                              return create_port_mapping(service, LOCAL, 1, abandon).ok();
                            }),
            std::chrono::seconds(3));
}

}  // namespace
}  // namespace qmar::upnp
