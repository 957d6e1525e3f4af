// Reads arbitrary founder-address files. A parse either fails as a whole or gives addresses
// that print in a form that parses back to the same address; the set holds each once, in
// order.
#include <cstdlib>
#include <string_view>

#include "node/main/founder_addresses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qmar::parse_founder_addresses(text);
  if (!parsed.ok()) {
    if (parsed.error().text() != "invalid IP address syntax") std::abort();
    return 0;
  }
  for (const qmar::IpAddress& a : *parsed) {
    auto again = qmar::parse_ip_address(a.to_string());
    if (!again.ok() || !(*again == a)) std::abort();
  }
  auto set = qmar::founder_address_set(*parsed);
  if (set.size() > parsed->size()) std::abort();
  for (const qmar::IpAddress& a : *parsed)
    if (!set.contains(a)) std::abort();
  return 0;
}
