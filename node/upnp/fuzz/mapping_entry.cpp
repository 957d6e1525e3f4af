// A router's answer about one forwarding: an entry is read only from a dotted IPv4 client
// the answer spells out and a port from 1 to 65535; anything else is an error with a text.
#include <cstdlib>
#include <string>
#include <string_view>

#include "node/upnp/upnp_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar::upnp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qmar::Result<MappingEntry, std::string> entry = parse_mapping_entry(text);
  if (!entry) {
    if (entry.error().empty()) std::abort();
    return 0;
  }
  if (entry->internal_port == 0) std::abort();
  const std::string client = std::to_string(entry->internal_client[0]) + "." +
                             std::to_string(entry->internal_client[1]) + "." +
                             std::to_string(entry->internal_client[2]) + "." +
                             std::to_string(entry->internal_client[3]);
  if (xml_element_text(text, "NewInternalClient") != client) std::abort();
  return 0;
}
