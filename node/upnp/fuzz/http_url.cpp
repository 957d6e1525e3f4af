// A URL a router gave: an accepted one's base reads back to the same host and port.
#include <cstdlib>
#include <string_view>

#include "node/upnp/upnp_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar::upnp;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = parse_http_url(text);
  if (!url) return 0;
  auto again = parse_http_url(url->base + url->path);
  if (!again || again->host != url->host || again->port != url->port || again->base != url->base) std::abort();
  return 0;
}
