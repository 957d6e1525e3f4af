// A description or SOAP answer: the element scanner and the description parser on any
// text; a found service's control URL is absolute and on the described device.
#include <cstdlib>
#include <string_view>

#include "node/upnp/upnp_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar::upnp;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"serviceType", "controlURL", "errorCode", "NewReservedPort"}) {
    auto found = xml_element_text(text, name);
    if (found && found->size() > size) std::abort();
  }
  (void)parse_reserved_port(text);
  auto service = parse_description("http://192.168.1.1:5000/rootDesc.xml", text);
  if (!service) return 0;
  auto url = parse_http_url(service->control_url);
  if (!url || url->host != qmar::ByteArray<4>{192, 168, 1, 1}) std::abort();
  return 0;
}
