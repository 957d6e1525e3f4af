// The texts of a UPnP Internet Gateway Device exchange: the SSDP reply filter, the URL form
// a router may give, the device description, the element-text scanner and the SOAP body.
// Pure functions over text; every one of them reads what a device on the local network sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "common/socket_address.h"

namespace qmar::upnp {

inline constexpr std::string_view SSDP_DEVICE_TYPES[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
};
inline constexpr std::string_view PORT_MAPPING_SERVICES[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

struct PortMapError {
  enum class Kind : std::uint8_t { NoRouter, NoService, Refused, Failed };
  Kind kind = Kind::NoService;
  std::string detail;  // Refused: the router's code, "unknown" or "no port given"; Failed: the cause
  static PortMapError no_router() { return {Kind::NoRouter, {}}; }
  static PortMapError no_service() { return {Kind::NoService, {}}; }
  static PortMapError refused(std::string code) { return {Kind::Refused, std::move(code)}; }
  static PortMapError failed(std::string cause) { return {Kind::Failed, std::move(cause)}; }
  std::string text() const;
  friend bool operator==(const PortMapError&, const PortMapError&) = default;
};

// The router's port-mapping service.
struct GatewayService {
  std::string control_url;  // absolute
  std::string service_type;
  friend bool operator==(const GatewayService&, const GatewayService&) = default;
};

struct HttpUrl {
  ByteArray<4> host{};
  std::uint16_t port = 80;
  std::string base;  // "http://a.b.c.d:port"
  std::string path;  // what follows the authority, "/" when nothing does
  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool is_private_ipv4(const ByteArray<4>& ip);
bool is_private_ipv4(const SocketAddress& address);

// "http://" (lower case), an IPv4 literal host, an optional port (digits after one optional
// plus sign, at most 65535), no credentials.
std::optional<HttpUrl> parse_http_url(std::string_view text);

// What keeps `path` out of an HTTP request line, or nothing when it fits: a path goes into
// the line as it stands, so a CR or LF would end the line and add headers of the device's
// choosing, and a space would end the target. Only the bytes 0x21 to 0x7E are taken; a
// device that means other bytes percent-encodes them.
std::optional<std::string> request_path_fault(std::string_view path);

// `text` with every byte outside 0x20 to 0x7E written as \xNN, for a log line.
std::string printable(std::string_view text);

// Which hosts a reply may name; private IPv4 addresses everywhere but in tests.
using HostFilter = std::function<bool(const ByteArray<4>&)>;

// The location of a "200" reply from an IPv4 sender whose location names the sender itself,
// which must pass `allowed` (private addresses when none is given).
std::optional<std::string> parse_ssdp_location(ByteSpan reply, const SocketAddress& sender,
                                               const HostFilter& allowed = {});

// The trimmed text of the first element whose local name (namespace prefix dropped) is
// `name`, up to the next "</"; tags with attributes or blanks never match.
std::optional<std::string> xml_element_text(std::string_view text, std::string_view name);

// The first port-mapping service of the description, in the order of PORT_MAPPING_SERVICES,
// with its control URL made absolute; NoService when there is none.
std::optional<GatewayService> parse_description(std::string_view location, std::string_view body);

using SoapArguments = std::vector<std::pair<std::string, std::string>>;
std::string soap_body(std::string_view service_type, std::string_view action, const SoapArguments& arguments);

// The eight arguments of AddPortMapping and AddAnyPortMapping.
SoapArguments add_mapping_arguments(std::uint16_t external_port, const SocketAddress& local, std::uint32_t lease);

// NewReservedPort of an AddAnyPortMapping answer: digits after one optional plus sign,
// 1 to 65535.
std::optional<std::uint16_t> parse_reserved_port(std::string_view body);

// Where a forwarding the router holds leads, from a GetSpecificPortMappingEntry answer.
struct MappingEntry {
  ByteArray<4> internal_client{};
  std::uint16_t internal_port = 0;
  friend bool operator==(const MappingEntry&, const MappingEntry&) = default;
};
// NewInternalClient, a dotted IPv4 address, and NewInternalPort, digits after one optional
// plus sign, 1 to 65535; the error names what is missing or malformed.
Result<MappingEntry, std::string> parse_mapping_entry(std::string_view body);

// The three arguments naming one TCP forwarding: DeletePortMapping's and
// GetSpecificPortMappingEntry's.
SoapArguments mapping_key_arguments(std::uint16_t external_port);

}  // namespace qmar::upnp
