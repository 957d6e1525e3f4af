// The main listener's methods with parameters of any shape, as a caller's request carries
// them: one regtest node in memory per input, and the calls the input lists made on it in
// turn, so that later calls see what earlier ones did (a generated block, a stop).
//
// Input: records of one byte naming the method (taken mod the method count), a u16
// little-endian length and that many bytes of JSON text, the request's "params". Text that
// is not a JSON array goes in as no parameters, as the server takes it.
//
// addnode is passed over: it dials the address it is given. generatetoaddress is called
// only for at most one block, since each block is ground on every core.
//
// Nothing may crash or throw; every answer writes as JSON, and every refusal has a text and
// one of the three codes the listener sends.
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "node/net/tests/session_rig.h"
#include "node/rpc/dispatch.h"

namespace {

using namespace qmar;
using namespace qmar::rpc;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint8_t take(const std::uint8_t*& p, std::size_t& left) {
  if (left == 0) return 0;
  --left;
  return *p++;
}

// Values one params text may hold: far above what any method reads, far below what would
// make a single call's parse the cost of the run.
constexpr std::size_t PARAMS_VALUE_LIMIT = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::NodeRig rig;
  const std::uint8_t* p = data;
  std::size_t left = size;
  while (left > 0) {
    const auto method = static_cast<Method>(take(p, left) % METHOD_COUNT);
    std::size_t len = take(p, left);
    len |= std::size_t{take(p, left)} << 8;
    len = std::min(len, left);
    const std::string_view text(reinterpret_cast<const char*>(p), len);
    p += len;
    left -= len;

    Params params;
    if (auto parsed = parse_json_within(text, PARAMS_VALUE_LIMIT); parsed.ok() && parsed->is_array())
      params.assign(parsed->begin(), parsed->end());
    if (method == Method::addnode) continue;
    if (method == Method::generatetoaddress) {
      const std::optional<std::uint64_t> count = params.empty() ? std::nullopt : json_u64(params[0]);
      if (count && *count > 1) continue;
    }

    CallResult result = dispatch_rpc_method(rig.node, method_name(method), params);
    if (result.ok()) {
      (void)write_json(*result);
    } else {
      const RpcError& e = result.error();
      check(!e.message.empty());
      check(e.code == CODE_INVALID_PARAMS || e.code == CODE_FAILED);
      (void)write_json(Json(e.message));
    }
  }
  return 0;
}
