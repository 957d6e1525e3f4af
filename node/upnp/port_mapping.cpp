/*
 * Finds a router by SSDP over UDP and has it forward a port through SOAP calls over HTTP. find_igd
 * yields the GatewayService that the later calls take; soap_call is the one way to its control
 * URL, and adding, deleting and querying are thin layers on it. create_port_mapping drives the
 * attempts and tells two failures apart: a refusal, which is the router's answer, and Failed,
 * where no usable answer came. Nothing is kept between calls, so the caller holds the PortMapping
 * it needs to delete the forwarding later.
 */
#include "node/upnp/port_mapping.h"

#include <set>

#include "node/upnp/http_client.h"
#include "platform/clock.h"
#include "platform/os_random.h"
#include "platform/udp_socket.h"

namespace qmar::upnp {

namespace {

// The clock stands in when the system gives no random bytes; the seed only spreads the candidate
// ports, so a time value will do.
std::uint64_t draw_seed() {
  std::uint64_t seed = 0;
  if (!os_random_bytes(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed).ok())
    seed = static_cast<std::uint64_t>(system_clock().monotonic().time_since_epoch().count());
  return seed;
}

}  // namespace

std::string m_search_datagram(std::string_view device_type) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
         std::string(device_type) + "\r\n\r\n";
}

Result<GatewayService, PortMapError> find_igd(const SocketAddress& local, const SearchTarget& target,
                                              const Abandon& abandon) {
  IoResult<UdpSocket> socket = UdpSocket::bind(local.with_port(0));
  if (!socket) return Err{PortMapError::failed(socket.error().text())};
  if (auto set = socket->set_read_timeout(target.receive_timeout); !set)
    return Err{PortMapError::failed(set.error().text())};
  // The search leaves through the interface of the address being mapped.
  (void)socket->set_multicast_interface(local);
  // All searches go out before the first receive, so answers to the different types mix in the one
  // loop below. A failed send is ignored, as another type may still get through.
  for (std::string_view type : SSDP_DEVICE_TYPES) {
    const std::string datagram = m_search_datagram(type);
    (void)socket->send_to(ByteSpan(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()),
                          target.address);
  }
  const Clock& clock = system_clock();
  const MonotonicTime deadline = clock.monotonic() + target.search_time;
  std::set<std::string> seen;
  // A device whose location or control URL can't go in a request line is skipped; when no
  // other serves, the search ends saying why rather than that no router answered.
  std::optional<PortMapError> unusable;
  // Keeps the first fault only. A URL that does not parse passes here, as http_request refuses it
  // on its own.
  const auto usable = [&unusable](const std::string& url, const char* what) {
    const std::optional<HttpUrl> parsed = parse_http_url(url);
    const std::optional<std::string> fault = parsed ? request_path_fault(parsed->path) : std::nullopt;
    if (!fault) return true;
    if (!unusable)
      unusable = PortMapError::failed("the router's " + std::string(what) + " " + printable(url) +
                                      " can't go in a request: " + *fault);
    return false;
  };
  std::vector<std::uint8_t> buffer(2'048);
  // Each receive uses up an attempt, whether or not a reply came. With the defaults a silent
  // network ends the search after about ten waits of 300 ms, when the 3 s are over; many quick
  // replies meet the limit of 32 first.
  for (int attempt = 0; attempt < target.receive_attempts && clock.monotonic() < deadline; ++attempt) {
    if (abandon && abandon()) break;
    IoResult<Datagram> reply = socket->recv_from(buffer);
    if (!reply) continue;
    const std::optional<std::string> location =
        parse_ssdp_location(ByteSpan(buffer.data(), reply->size), reply->sender, target.allowed);
    // The location is noted before it is judged or fetched, so a device that answers for several
    // types is tried once, even when that try fails.
    if (!location || !seen.insert(*location).second || !usable(*location, "location")) continue;
    Result<HttpResponse, PortMapError> description = http_request("GET", *location, {}, {}, DESCRIPTION_MAX, abandon);
    if (!description || description->status < 200 || description->status > 299) continue;
    std::optional<GatewayService> service = parse_description(*location, description->body);
    if (service && usable(service->control_url, "control URL")) return *service;
  }
  return Err{unusable.value_or(PortMapError::no_router())};
}

// http_request's errors pass through unchanged, while an answer outside 200 to 299 becomes a
// refusal with the body's errorCode, or "unknown" without one. create_port_mapping relies on this
// split to know whether the router has decided.
Result<std::string, PortMapError> soap_call(const GatewayService& service, std::string_view action,
                                            const SoapArguments& arguments, const Abandon& abandon, bool* sent,
                                            std::optional<MonotonicTime> until) {
  const std::string body = soap_body(service.service_type, action, arguments);
  const HttpHeaders headers = {
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", "\"" + service.service_type + "#" + std::string(action) + "\""},
  };
  HttpResponse response = QMAR_TRY(
      http_request("POST", service.control_url, headers, body, SOAP_ANSWER_MAX, abandon, sent, until));
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  return Err{PortMapError::refused(xml_element_text(response.body, "errorCode").value_or("unknown"))};
}

Status<PortMapError> add_port_mapping(const GatewayService& service, std::uint16_t external_port,
                                      const SocketAddress& local, std::uint32_t lease, const Abandon& abandon,
                                      bool* sent) {
  QMAR_CHECK(soap_call(service, "AddPortMapping", add_mapping_arguments(external_port, local, lease), abandon, sent));
  return {};
}

std::vector<std::uint16_t> candidate_ports(std::uint16_t local_port, std::uint64_t seed) {
  std::vector<std::uint16_t> out{local_port};
  // Xorshift never leaves zero, so the lowest bit is set; seeds 4 and 5 therefore give the same
  // ports. x % 64511 is 0 to 64510, so the ports run from 1024 to 65534. Repeats, also of the
  // local port, are not filtered out.
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i < RANDOM_CANDIDATES; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(static_cast<std::uint16_t>(x % 64'511 + 1'024));
  }
  return out;
}

Result<PortMapping, PortMapError> create_port_mapping(const GatewayService& service, const SocketAddress& local,
                                                      std::optional<std::uint64_t> seed, const Abandon& abandon,
                                                      std::optional<PortMapping>* unsettled) {
  const std::vector<std::uint16_t> candidates = candidate_ports(local.port(), seed ? *seed : draw_seed());
  // Turns 0 at the first 725 and stays so: if the permanent try fails as well, the next ports are
  // asked for without a lease at once.
  std::uint32_t lease = FIRST_LEASE;
  PortMapError kept = PortMapError::no_service();
  auto mapping = [&](std::uint16_t port, std::uint32_t with_lease) { return PortMapping{service, port, with_lease, local}; };
  // Whether an add that failed without the router's answer (a refusal is an answer) was
  // cut short by `abandon` after its request had gone; then it is noted as unsettled.
  const auto cut_after_sending = [&](const Status<PortMapError>& added, bool sent, std::uint16_t port,
                                     std::uint32_t with_lease) {
    // `abandon` is asked again because a broken connection and a stop give the same kind of error.
    if (added || !sent || added.error().kind != PortMapError::Kind::Failed || !abandon || !abandon()) return false;
    if (unsettled) *unsettled = mapping(port, with_lease);
    return true;
  };
  if (unsettled) unsettled->reset();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (abandon && abandon()) break;
    const std::uint16_t port = candidates[i];
    bool sent = false;
    Status<PortMapError> added = add_port_mapping(service, port, local, lease, abandon, &sent);
    if (added) return mapping(port, lease);
    if (cut_after_sending(added, sent, port, lease)) return Err{std::move(added).error()};
    if (added.error() == PortMapError::refused("725") && lease != 0) {
      // The router takes only permanent mappings.
      Status<PortMapError> permanent = add_port_mapping(service, port, local, 0, abandon, &sent);
      // http_request clears `sent` as it starts, so the flag now tells of the permanent request
      // alone.
      if (permanent) return mapping(port, 0);
      if (cut_after_sending(permanent, sent, port, 0)) return Err{std::move(permanent).error()};
      lease = 0;
    } else {
      kept = std::move(added).error();
    }
    // An AddAnyPortMapping cut short is not noted: the port the router would have chosen
    // is known only from its answer.
    if (i == 0 && service.service_type.ends_with(":2")) {
      // The router may choose another port, so the mapping takes the one in its answer. A failure,
      // or an answer without a port, moves on to the next candidate.
      Result<std::string, PortMapError> any =
          soap_call(service, "AddAnyPortMapping", add_mapping_arguments(local.port(), local, lease), abandon);
      if (any) {
        if (std::optional<std::uint16_t> reserved = parse_reserved_port(*any)) return mapping(*reserved, lease);
      }
    }
  }
  return Err{std::move(kept)};
}

// No `abandon` is passed, so a stopping node can still remove its forwarding, with only `until`
// and HTTP_DEADLINE bounding the wait. The outcome is dropped: the caller can't tell from this
// whether the entry is gone.
void delete_port_mapping_on(const GatewayService& service, std::uint16_t external_port,
                            std::optional<MonotonicTime> until) {
  (void)soap_call(service, "DeletePortMapping", mapping_key_arguments(external_port), {}, nullptr, until);
}

Result<MappingEntry, PortMapError> port_mapping_entry(const GatewayService& service, std::uint16_t external_port,
                                                      std::optional<MonotonicTime> until) {
  const std::string body = QMAR_TRY(
      soap_call(service, "GetSpecificPortMappingEntry", mapping_key_arguments(external_port), {}, nullptr, until));
  Result<MappingEntry, std::string> entry = parse_mapping_entry(body);
  // Failed, unlike the refusal soap_call gives for a missing entry, so the caller can tell the two
  // apart.
  if (!entry) return Err{PortMapError::failed(std::move(entry).error())};
  return *entry;
}

}  // namespace qmar::upnp
