/*
 * Turns what a UPnP router sends into checked values and builds the argument lists and XML body of
 * the requests made to it. An SSDP reply yields a location; that location and a description body
 * yield a control URL and service type; the SOAP answers yield ports and addresses. The functions
 * share no state and report unusable input through an empty optional or an error Result. Numbers,
 * addresses and tags go through parse_decimal, parse_ipv4 and xml_element_text, so loosening one
 * of those changes several parsers at once.
 */
#include "node/upnp/upnp_texts.h"

#include "common/utf8.h"

namespace qmar::upnp {

namespace {

constexpr std::string_view HTTP_PREFIX = "http://";

// Plain comparisons do not depend on the locale and stay defined for a negative char, which
// std::isspace does not accept.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, empty when the input is all blanks, so it must not
// outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z; every other byte has to match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Digits after one optional plus sign, no larger than `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) {
  // "+80" gives 80, but "++80" fails at the second plus and "+" alone is refused as empty. Leading
  // zeros pass, so "0080" is 80 as well.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value is at most max, below 2^32, before the next
    // multiplication. That keeps the 64-bit sum from overflowing however long the digit string is.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Four decimal parts of one to three digits, each at most 255, without leading zeros.
std::optional<ByteArray<4>> parse_ipv4(std::string_view s) {
  ByteArray<4> out{};
  for (int part = 0; part < 4; ++part) {
    // The fourth part takes all that is left instead of stopping at a dot. "1.2.3.4.5" therefore
    // leaves "4.5" as the last part, which the digit check refuses.
    std::size_t end = part < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = s.substr(0, end);
    // The length limit also bounds value at 999, so the range check can wait until the whole part
    // is read. "0" passes, "01" does not.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(part < 3 ? end + 1 : end);
  }
  return out;
}

std::string dotted(const ByteArray<4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

}  // namespace

std::string PortMapError::text() const {
  switch (kind) {
    case Kind::NoRouter:
      return "no UPnP router answered";
    case Kind::NoService:
      return "the router's description has no port-mapping service";
    case Kind::Refused:
      return "the router refused the mapping: " + detail;
    case Kind::Failed:
      return "talking to the router failed: " + detail;
  }
  // Reached only when kind holds a value outside its four enumerators.
  return {};
}

// The middle range is a /12: the upper four bits of the second byte are fixed, which leaves 16 to
// 31.
bool is_private_ipv4(const ByteArray<4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] == 192 && ip[1] == 168);
}

bool is_private_ipv4(const SocketAddress& address) {
  if (!address.is_ipv4()) return false;
  const auto& b = address.ip_bytes();
  return is_private_ipv4(ByteArray<4>{b[0], b[1], b[2], b[3]});
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  if (text.size() <= 6 || !text.starts_with(HTTP_PREFIX)) return std::nullopt;
  std::string_view rest = text.substr(HTTP_PREFIX.size());
  const std::size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  // Only the authority is searched, so an '@' in the path is accepted.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  HttpUrl url;
  std::string_view host = authority;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::optional<std::uint32_t> port = parse_decimal(authority.substr(colon + 1), 65'535);
    if (!port) return std::nullopt;
    url.port = static_cast<std::uint16_t>(*port);
    host = authority.substr(0, colon);
  }
  std::optional<ByteArray<4>> ip = parse_ipv4(host);
  if (!ip) return std::nullopt;
  url.host = *ip;
  url.base = std::string(HTTP_PREFIX) + dotted(*ip) + ":" + std::to_string(url.port);
  url.path = std::string(path);
  return url;
}

std::optional<std::string> request_path_fault(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed and would be
    // reported as a control byte.
    const auto c = static_cast<unsigned char>(path[i]);
    if (c > 0x20 && c < 0x7F) continue;
    const char* what = c == '\r'  ? "a CR"
                       : c == '\n' ? "an LF"
                       : c == ' '  ? "a space"
                       : c >= 0x80 ? "a non-ASCII byte"
                                   : "a control byte";
    return std::string(what) + " at byte " + std::to_string(i) + " of its path";
  }
  return std::nullopt;
}

// A line feed comes out as the four characters \x0a. A backslash is itself printable and is not
// doubled, so the output cannot be turned back into the original bytes with certainty.
std::string printable(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    // The high half of the byte indexes HEX below, so it must be unsigned; a negative char would
    // index before the table.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::optional<std::string> parse_ssdp_location(ByteSpan reply, const SocketAddress& sender, const HostFilter& allowed) {
  if (!sender.is_ipv4()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  // Twelve bytes are the least that hold the version and " 200", which lets the substr calls below
  // run without a range check.
  if (text.size() <= 11 || !is_valid_utf8(text)) return std::nullopt;
  const std::string_view version = text.substr(0, 8);
  if ((version != "HTTP/1.1" && version != "HTTP/1.0") || text.substr(8, 4) != " 200") return std::nullopt;
  std::optional<std::string_view> location;
  std::string_view rest = text;
  // Stops at the first location header, so a later one is not looked at even if the first proves
  // unusable. Lines may end in LF or CR LF.
  while (!rest.empty() && !location) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first colon splits name from value, so those inside the URL stay in the value. The
    // status line normally has none and is skipped.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equals_ascii_nocase(trim(line.substr(0, colon)), "location")) location = trim(line.substr(colon + 1));
  }
  if (!location) return std::nullopt;
  std::optional<HttpUrl> url = parse_http_url(*location);
  if (!url) return std::nullopt;
  const auto& s = sender.ip_bytes();
  if (url->host != ByteArray<4>{s[0], s[1], s[2], s[3]}) return std::nullopt;
  // An empty HostFilter would throw if called, so it is tested first and the private ranges apply
  // in its place.
  if (!(allowed ? allowed(url->host) : is_private_ipv4(url->host))) return std::nullopt;
  return std::string(*location);
}

std::optional<std::string> xml_element_text(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find('<', at);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = text.substr(open + 1, close - open - 1);
    // Moved past the tag before any check, so each continue makes progress and the scan never
    // returns to a tag already seen.
    at = close + 1;
    if (tag.starts_with('/')) continue;
    // Makes "u:NewReservedPort" compare as "NewReservedPort", whatever prefix the device chose.
    if (const std::size_t colon = tag.rfind(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
    while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
    if (tag != name) continue;
    const std::size_t end = text.find("</", at);
    // No closing tag is left after this point, so a later element of the same name could not be
    // completed either and the search ends.
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim(text.substr(at, end - at)));
  }
}

std::optional<GatewayService> parse_description(std::string_view location, std::string_view body) {
  const std::optional<HttpUrl> where = parse_http_url(location);
  if (!where) return std::nullopt;
  constexpr std::string_view OPEN = "<service>";
  constexpr std::string_view CLOSE = "</service>";
  // The type is the outer loop, so preference beats position: a WANIPConnection:2 at the end of
  // the body wins over a WANIPConnection:1 at its start.
  for (std::string_view type : PORT_MAPPING_SERVICES) {
    for (std::size_t at = body.find(OPEN); at != std::string_view::npos;) {
      // The text is cut at every <service>: a piece ends at the next one even when its own
      // </service> is missing. Read to the body's end instead, a description of repeated
      // <service> tags costs a scan of the rest per tag, seconds for 64 KiB.
      const std::size_t next = body.find(OPEN, at + OPEN.size());
      std::string_view piece = body.substr(at + OPEN.size(), next == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : next - at - OPEN.size());
      // Advanced before the checks below, since each continue relies on it to reach the next
      // piece; npos ends the loop for this type.
      at = next;
      if (const std::size_t end = piece.find(CLOSE); end != std::string_view::npos) piece = piece.substr(0, end);
      // A piece without a serviceType gives an empty optional, which is unequal to any type and is
      // skipped too.
      if (xml_element_text(piece, "serviceType") != type) continue;
      const std::optional<std::string> control = xml_element_text(piece, "controlURL");
      if (!control) continue;
      std::string url;
      if (control->size() >= HTTP_PREFIX.size() && control->starts_with(HTTP_PREFIX)) {
        // An absolute control URL must stay on the device that described itself.
        const std::optional<HttpUrl> absolute = parse_http_url(*control);
        // Only the host is compared; the control URL may use another port than the description. A
        // mismatch skips this service, and the search goes on.
        if (!absolute || absolute->host != where->host) continue;
        url = *control;
      } else if (control->starts_with('/')) {
        url = where->base + *control;
      } else {
        url = where->base + "/" + *control;
      }
      return GatewayService{std::move(url), std::string(type)};
    }
  }
  return std::nullopt;
}

std::string soap_body(std::string_view service_type, std::string_view action, const SoapArguments& arguments) {
  std::string out = "<?xml version=\"1.0\"?>\r\n";
  out += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  out += "<s:Body>";
  // Binds the prefix u to the service type, so the action element belongs to that service's
  // namespace; the closing tag below must repeat the same action.
  out += "<u:" + std::string(action) + " xmlns:u=\"" + std::string(service_type) + "\">";
  for (const auto& [name, value] : arguments) out += "<" + name + ">" + value + "</" + name + ">";
  out += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return out;
}

SoapArguments add_mapping_arguments(std::uint16_t external_port, const SocketAddress& local, std::uint32_t lease) {
  // Reads four address bytes without asking for the family, so the caller has to pass an IPv4
  // address.
  const auto& b = local.ip_bytes();
  // Remote host, external port and protocol must stay equal to what mapping_key_arguments gives,
  // or a mapping added here could not be looked up or deleted by its key.
  return {
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(external_port)},
      {"NewProtocol", "TCP"},
      {"NewInternalPort", std::to_string(local.port())},
      {"NewInternalClient", dotted(ByteArray<4>{b[0], b[1], b[2], b[3]})},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", "Quillmar node"},
      {"NewLeaseDuration", std::to_string(lease)},
  };
}

std::optional<std::uint16_t> parse_reserved_port(std::string_view body) {
  const std::optional<std::string> text = xml_element_text(body, "NewReservedPort");
  if (!text) return std::nullopt;
  const std::optional<std::uint32_t> port = parse_decimal(*text, 65'535);
  // parse_decimal bounds only the top of the range, so zero is refused here.
  if (!port || *port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// Checks run in order, client before port, and the first failure decides the message.
Result<MappingEntry, std::string> parse_mapping_entry(std::string_view body) {
  const std::optional<std::string> client = xml_element_text(body, "NewInternalClient");
  if (!client) return Err{std::string("the entry names no internal client")};
  const std::optional<ByteArray<4>> ip = parse_ipv4(*client);
  if (!ip) return Err{std::string("the entry's internal client is not an IPv4 address")};
  const std::optional<std::string> port_text = xml_element_text(body, "NewInternalPort");
  if (!port_text) return Err{std::string("the entry names no internal port")};
  const std::optional<std::uint32_t> port = parse_decimal(*port_text, 65'535);
  if (!port || *port == 0) return Err{std::string("the entry's internal port is not a port")};
  return MappingEntry{*ip, static_cast<std::uint16_t>(*port)};
}

SoapArguments mapping_key_arguments(std::uint16_t external_port) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", "TCP"}};
}

}  // namespace qmar::upnp
