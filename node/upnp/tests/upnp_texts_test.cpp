/*
 * Tests the text side of the port mapping from plain strings, with no network: URLs, search
 * replies, device descriptions and SOAP answers are parsed, and a SOAP body is built. Most tests
 * are tables run by one loop, whose expected column also tells which inputs must be refused. The
 * pieces follow one another in use: a search reply gives a location, the description found there
 * gives a control URL and a service type, and the answers to SOAP calls give ports, error codes or
 * a mapping entry.
 */
#include "node/upnp/upnp_texts.h"

#include <gtest/gtest.h>

namespace qmar::upnp {
namespace {

// The length comes from the view and not from a terminator, and the bytes are passed on as they
// are, so a case can hold bytes such as 0xff that aren't text.
ByteSpan bytes(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(UpnpTexts, UrlsTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* base;
    const char* path;
  };
  // The port is read as a number up to 65535, with one plus sign and leading zeros let through:
  // "+8080" is 8080 and "0080" is 80. The host is stricter: exactly four decimal numbers up to
  // 255, with no leading zero, since "010" is 10 to some readers and octal 8 to others. User
  // names, host names and IPv6 are refused, and the scheme has to be in lower case.
  const Case cases[] = {
      {"http://192.168.1.1:5000/desc.xml", true, "http://192.168.1.1:5000", "/desc.xml"},
      {"http://192.168.1.1/desc.xml", true, "http://192.168.1.1:80", "/desc.xml"},
      {"http://10.0.0.1", true, "http://10.0.0.1:80", "/"},
      {"http://10.0.0.1:+8080/x", true, "http://10.0.0.1:8080", "/x"},
      {"http://10.0.0.1:0080/x", true, "http://10.0.0.1:80", "/x"},
      {"http://10.0.0.1:65535", true, "http://10.0.0.1:65535", "/"},
      {"http://10.0.0.1:65536", false, "", ""},
      {"http://10.0.0.1:", false, "", ""},
      {"http://10.0.0.1:+", false, "", ""},
      {"http://10.0.0.1:++1", false, "", ""},
      {"http://10.0.0.1:-1", false, "", ""},
      {"http://10.0.0.1:80a", false, "", ""},
      {"http://10.0.0.1:99999999999999999999", false, "", ""},
      {"http://user@10.0.0.1/", false, "", ""},
      {"http://user:pw@10.0.0.1:80/", false, "", ""},
      {"http://router.lan/desc.xml", false, "", ""},
      {"http://[fe80::1]:80/", false, "", ""},
      {"http://256.1.1.1/", false, "", ""},
      {"http://10.0.0/", false, "", ""},
      {"http://10.0.0.1.5/", false, "", ""},
      {"http://010.0.0.1/", false, "", ""},
      {"HTTP://10.0.0.1/", false, "", ""},
      {"https://10.0.0.1/", false, "", ""},
      {"http:/", false, "", ""},
      {"http://", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<HttpUrl> url = parse_http_url(c.text);
    ASSERT_EQ(url.has_value(), c.ok);
    // The empty base and path in the refused rows only fill the struct and are not compared.
    if (!url) continue;
    EXPECT_EQ(url->base, c.base);
    EXPECT_EQ(url->path, c.path);
  }
  // The host comes out as four bytes in the order they are written, ready to be compared with a
  // sender's address.
  EXPECT_EQ(parse_http_url("http://172.16.4.2:1900/a")->host, (ByteArray<4>{172, 16, 4, 2}));
}

// A path goes into the request line as it stands: whatever would end the line or the
// target is refused, and the log shows such bytes escaped.
TEST(UpnpTexts, RequestPathsTable) {
  struct Case {
    // A std::string and not a C string, because one case has a NUL inside, which would end a C
    // string early.
    std::string path;
    const char* fault;  // none: fits
  };
  // Positions count bytes from 0: "/ctl" fills 0 to 3, so what follows it is at 4. Only the first
  // offending byte is named, so the CR LF case reports the CR and not the LF or the later space.
  // The check looks at raw bytes and decodes nothing: "%20" is three ordinary characters and
  // passes, while the two-byte letter after "/caf" is reported at its first byte.
  const Case cases[] = {
      {"/ctl/IPConn", nullptr},
      {"/a%20b?x=1&y=~", nullptr},
      {"/", nullptr},
      {"/ctl\r\nX-Injected: 1", "a CR at byte 4 of its path"},
      {"/ctl\nHost: 10.0.0.9", "an LF at byte 4 of its path"},
      {"/ctl HTTP/1.0", "a space at byte 4 of its path"},
      {"/ctl\tx", "a control byte at byte 4 of its path"},
      {std::string("/c\0l", 4), "a control byte at byte 2 of its path"},
      {"/\x7f", "a control byte at byte 1 of its path"},
      {"/caf\xc3\xa9", "a non-ASCII byte at byte 4 of its path"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> fault = request_path_fault(c.path);
    if (c.fault)
      EXPECT_EQ(fault, std::optional<std::string>(c.fault)) << printable(c.path);
    else
      EXPECT_EQ(fault, std::nullopt) << printable(c.path);
  }
  // The explicit length of 9 keeps the NUL and the byte after it. Printable characters, the space
  // among them, stay as they are; the others become \x and two lower-case hex digits.
  EXPECT_EQ(printable(std::string("/a\r\nb c\0\xff", 9)), "/a\\x0d\\x0ab c\\x00\\xff");
}

TEST(UpnpTexts, SsdpRepliesTable) {
  const SocketAddress router = SocketAddress::ipv4({192, 168, 1, 1}, 1900);
  const std::string good = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n";
  struct Case {
    std::string reply;
    // The location's host has to be this address, but the port may differ: the reply comes from
    // 1900 and names 5000.
    SocketAddress sender;
    const char* location;  // null: refused
  };
  const Case cases[] = {
      {good, router, "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.0 200 OK\nlocation:   http://192.168.1.1/d.xml  \n", router, "http://192.168.1.1/d.xml"},
      {"HTTP/1.1 200 OK\r\nServer: x\r\nno colon here\r\n LoCaTiOn : http://192.168.1.1/a\r\nLocation: http://192.168.1.1/b\r\n",
       router, "http://192.168.1.1/a"},
      // Another sender, or a location on another host, a name, a public address.
      {good, SocketAddress::ipv4({192, 168, 1, 2}, 1900), nullptr},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://router.lan:5000/rootDesc.xml\r\n", router, nullptr},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://8.8.8.8/d.xml\r\n", SocketAddress::ipv4({8, 8, 8, 8}, 1900), nullptr},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://user@192.168.1.1/d.xml\r\n", router, nullptr},
      // Not a success, not HTTP, too short, no location, IPv6 sender, a bad first location.
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.1/d.xml\r\n", router, nullptr},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.1/d.xml\r\n", router, nullptr},
      {"HTTP/1.1 200", router, nullptr},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n", router, nullptr},
      {good, SocketAddress::ipv6({0xfe, 0x80}, 1900), nullptr},
      {"HTTP/1.1 200 OK\r\nLOCATION: nonsense\r\nLOCATION: http://192.168.1.1/d.xml\r\n", router, nullptr},
      {std::string("HTTP/1.1 200 OK\r\nX: \xff\r\nLOCATION: http://192.168.1.1/d.xml\r\n"), router, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::optional<std::string> got = parse_ssdp_location(bytes(c.reply), c.sender);
    // A refusal is just an empty optional, with no reason given, so the rows can't tell which rule
    // turned a reply down.
    if (c.location == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.location);
    }
  }
}

TEST(UpnpTexts, ElementTextTable) {
  struct Case {
    const char* text;
    const char* name;
    // An empty string is not the same as null: "<errorCode></errorCode>" is there and holds
    // nothing, while a missing or unfinished element gives no result.
    const char* result;  // null: nothing
  };
  // The lookup matches text and doesn't check XML structure. A tag counts when the name stands
  // right after "<" or after a prefix's last colon, in the same case and without attributes. The
  // closing tag's name isn't compared, so "<controlURL/>x</y>" gives "x", but some closing tag has
  // to follow: "<errorCode>725" alone gives nothing. Spaces around the text are trimmed, and the
  // first match is the one used.
  const Case cases[] = {
      {"<a><serviceType> urn:x </serviceType></a>", "serviceType", "urn:x"},
      {"<s:Envelope><u:NewReservedPort>4242</u:NewReservedPort>", "NewReservedPort", "4242"},
      {"<a:b:errorCode>725</a:b:errorCode>", "errorCode", "725"},
      {"<controlURL/>x</y>", "controlURL", "x"},
      {"</errorCode><errorCode>1</errorCode>", "errorCode", "1"},
      {"<errorCode id=\"1\">725</errorCode>", "errorCode", nullptr},
      {"< errorCode>725</errorCode>", "errorCode", nullptr},
      {"<ErrorCode>725</ErrorCode>", "errorCode", nullptr},
      {"<errorCode>725", "errorCode", nullptr},
      {"<errorCode", "errorCode", nullptr},
      {"<a><errorCode>1</errorCode><errorCode>2</errorCode>", "errorCode", "1"},
      {"<errorCode></errorCode>", "errorCode", ""},
      {"no tags at all", "errorCode", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> got = xml_element_text(c.text, c.name);
    if (c.result == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.result);
    }
  }
}

// Builds one service element by joining strings, without escaping. Several can be put one after
// another as a description body, with no root element around them, because the parser works on
// service pieces and not on a document tree.
std::string service(const std::string& type, const std::string& control, const std::string& type_tag = "serviceType") {
  return "<service><" + type_tag + ">" + type + "</" + type_tag + "><controlURL>" + control +
         "</controlURL></service>";
}

TEST(UpnpTexts, DescriptionsTable) {
  const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  struct Case {
    std::string body;
    const char* url;  // null: NoService
    std::string type;
  };
  const Case cases[] = {
      {service(ip1, "/ctl/IPConn"), "http://192.168.1.1:5000/ctl/IPConn", ip1},
      {service(ip1, "ctl/IPConn"), "http://192.168.1.1:5000/ctl/IPConn", ip1},
      {service(ip1, "http://192.168.1.1:6000/c"), "http://192.168.1.1:6000/c", ip1},
      // An absolute control URL on another host is passed over.
      {service(ip1, "http://192.168.1.9:6000/c"), nullptr, ""},
      {service(ip1, "http://192.168.1.9:6000/c") + service(ip1, "/second"), "http://192.168.1.1:5000/second", ip1},
      // WANIPConnection:2 is taken first wherever it stands.
      {service(ip1, "/one") + service(ip2, "/two"), "http://192.168.1.1:5000/two", ip2},
      {service(ppp, "/ppp") + service(ip1, "/one"), "http://192.168.1.1:5000/one", ip1},
      {service(ppp, "/ppp"), "http://192.168.1.1:5000/ppp", ppp},
      // A namespace prefix still matches; attributes don't.
      {"<service><d:serviceType>" + ip1 + "</d:serviceType><controlURL>/p</controlURL></service>",
       "http://192.168.1.1:5000/p", ip1},
      {"<service><serviceType a=\"1\">" + ip1 + "</serviceType><controlURL>/p</controlURL></service>", nullptr, ""},
      {"<service><serviceType>" + ip1 + "</serviceType></service>", nullptr, ""},
      {"<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:3</serviceType><controlURL>/p</controlURL></service>",
       nullptr, ""},
      // The piece ends at its own </service>: another service's control URL is not borrowed.
      {"<service><serviceType>" + ip1 + "</serviceType></service><service><controlURL>/p</controlURL></service>",
       nullptr, ""},
      // Nor when its </service> is missing: the next <service> ends it.
      {"<service><serviceType>" + ip1 + "</serviceType>" + service("urn:example:other:1", "/p"), nullptr, ""},
      {"<service><serviceType>" + ip1 + "</serviceType>" + service(ip1, "/p"), "http://192.168.1.1:5000/p", ip1},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<GatewayService> got = parse_description(location, c.body);
    if (c.url == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->control_url, c.url);
      EXPECT_EQ(got->service_type, c.type);
    }
  }
  // The location is held to the same URL rules as anything else: a host name there gives no
  // result, however good the service in the body is.
  EXPECT_FALSE(parse_description("http://router.lan/d.xml", service(ip1, "/p")));
}

TEST(UpnpTexts, TheAddPortMappingBodyIsByteExact) {
  // The arguments are the external port, this node's own address and port, and the lease in
  // seconds, here one hour.
  const std::string body =
      soap_body("urn:schemas-upnp-org:service:WANIPConnection:1", "AddPortMapping",
                add_mapping_arguments(29333, SocketAddress::ipv4({192, 168, 1, 20}, 29333), 3600));
  // Comparing the full text pins the argument order, which UPnP services define for each action,
  // and the single line break after the XML declaration. NewRemoteHost is sent empty and not left
  // out: empty stands for any remote host.
  EXPECT_EQ(body,
            "<?xml version=\"1.0\"?>\r\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>29333</NewExternalPort><NewProtocol>TCP</NewProtocol>"
            "<NewInternalPort>29333</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>"
            "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Quillmar node</NewPortMappingDescription>"
            "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
}

TEST(UpnpTexts, ReservedPortsAndErrorTexts) {
  // Ports follow the number rule of the URLs, so "+7" is 7. Comparing the optional directly also
  // checks that there is a value, since an empty one equals no number.
  EXPECT_EQ(parse_reserved_port("<NewReservedPort>40000</NewReservedPort>"), 40000);
  EXPECT_EQ(parse_reserved_port("<NewReservedPort>+7</NewReservedPort>"), 7);
  // Port 0 is a well-formed number but no usable port, so it gives nothing, just like one over the
  // limit, an empty element, letters or an answer without the element.
  for (const char* bad : {"<NewReservedPort>0</NewReservedPort>", "<NewReservedPort>65536</NewReservedPort>",
                          "<NewReservedPort></NewReservedPort>", "<NewReservedPort>x</NewReservedPort>", ""})
    EXPECT_FALSE(parse_reserved_port(bad)) << bad;
  EXPECT_EQ(PortMapError::no_router().text(), "no UPnP router answered");
  EXPECT_EQ(PortMapError::no_service().text(), "the router's description has no port-mapping service");
  // The router's error code is kept as text and put into the message as it stands.
  EXPECT_EQ(PortMapError::refused("718").text(), "the router refused the mapping: 718");
  EXPECT_EQ(PortMapError::failed("x").text(), "talking to the router failed: x");
  EXPECT_TRUE(is_private_ipv4(ByteArray<4>{172, 31, 0, 1}));
  EXPECT_FALSE(is_private_ipv4(ByteArray<4>{172, 32, 0, 1}));
  EXPECT_FALSE(is_private_ipv4(ByteArray<4>{192, 169, 0, 1}));
  EXPECT_FALSE(is_private_ipv4(ByteArray<4>{127, 0, 0, 1}));
}

// The router's entry decides whether the stop deletes a forwarding it isn't sure it made:
// anything but a clear address and port of this node's must say why, never pass.
TEST(UpnpTexts, MappingEntriesTable) {
  // The port is written before the client although the parameters come the other way round; the
  // parser finds both by name, so their order in the answer doesn't matter.
  const auto answer = [](const std::string& client, const std::string& port) {
    return "<s:Envelope><s:Body><u:GetSpecificPortMappingEntryResponse xmlns:u=\"x\"><NewInternalPort>" + port +
           "</NewInternalPort><NewInternalClient>" + client +
           "</NewInternalClient><NewEnabled>1</NewEnabled></u:GetSpecificPortMappingEntryResponse></s:Body>"
           "</s:Envelope>";
  };
  struct Case {
    std::string body;
    // Set when the answer must parse; otherwise the error text has to match exactly.
    std::optional<MappingEntry> entry;
    std::string error;
  };
  // The client is looked for before the port, so an answer with neither, such as "<ok/>",
  // complains of the client. An element that is there but empty is a bad address and not a missing
  // one. Addresses are trimmed but keep the strict dotted form: "020" is refused, as it could be
  // read as 20 or as octal 16. Ports run from 1 to 65535, and "+1" is 1.
  const Case cases[] = {
      {answer("192.168.1.20", "29333"), MappingEntry{{192, 168, 1, 20}, 29333}, ""},
      {answer(" 10.0.0.7\r\n", "+1"), MappingEntry{{10, 0, 0, 7}, 1}, ""},
      {"<NewInternalClient>192.168.1.20</NewInternalClient>", std::nullopt, "the entry names no internal port"},
      {"<NewInternalPort>29333</NewInternalPort>", std::nullopt, "the entry names no internal client"},
      {answer("", "29333"), std::nullopt, "the entry's internal client is not an IPv4 address"},
      {answer("router.lan", "29333"), std::nullopt, "the entry's internal client is not an IPv4 address"},
      {answer("192.168.1.020", "29333"), std::nullopt, "the entry's internal client is not an IPv4 address"},
      {answer("192.168.1.256", "29333"), std::nullopt, "the entry's internal client is not an IPv4 address"},
      {answer("192.168.1.20.1", "29333"), std::nullopt, "the entry's internal client is not an IPv4 address"},
      {answer("192.168.1.20", "0"), std::nullopt, "the entry's internal port is not a port"},
      {answer("192.168.1.20", "65536"), std::nullopt, "the entry's internal port is not a port"},
      {answer("192.168.1.20", "99999999999999999999"), std::nullopt, "the entry's internal port is not a port"},
      {answer("192.168.1.20", "-1"), std::nullopt, "the entry's internal port is not a port"},
      {"<ok/>", std::nullopt, "the entry names no internal client"},
      {"", std::nullopt, "the entry names no internal client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<MappingEntry, std::string> got = parse_mapping_entry(c.body);
    if (c.entry) {
      ASSERT_TRUE(got.ok()) << got.error();
      // Address and port are compared together, as both have to be right for the entry to count as
      // this node's.
      EXPECT_EQ(*got, *c.entry);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace qmar::upnp
