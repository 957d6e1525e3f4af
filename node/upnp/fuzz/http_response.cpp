// A router's HTTP answer, read in blocks whose sizes come from the input: the body never
// passes its cap, and the same bytes read in other block sizes give the same answer.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "node/upnp/http_client.h"

namespace {

qmar::upnp::ReadSome reader(const std::string& bytes, std::size_t step, std::size_t& at) {
  return [&bytes, step, &at](std::span<std::uint8_t> buffer) -> qmar::IoResult<std::size_t> {
    const std::size_t n = std::min({step, buffer.size(), bytes.size() - at});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
    at += n;
    return n;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::size_t cap = std::size_t{data[1]} * 64;
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  std::size_t at1 = 0, at2 = 0;
  auto a = qmar::upnp::read_http_response(reader(bytes, step, at1), cap);
  auto b = qmar::upnp::read_http_response(reader(bytes, 4096, at2), cap);
  if (a.ok() != b.ok()) std::abort();
  if (!a.ok()) return 0;
  if (a->body.size() > cap || a->body != b->body || a->status != b->status) std::abort();
  return 0;
}
