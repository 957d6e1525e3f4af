// The main listener's methods: name matching, the parameter readers with their refusal
// texts, and the handlers with their lock scopes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "common/json.h"
#include "common/result.h"

namespace qmar {
class Node;
}

namespace qmar::rpc {

inline constexpr std::int32_t CODE_METHOD_NOT_FOUND = -32601;
inline constexpr std::int32_t CODE_INVALID_PARAMS = -32602;
inline constexpr std::int32_t CODE_FAILED = -1;

struct RpcError {
  std::string message;
  std::int32_t code = CODE_FAILED;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

using CallResult = Result<Json, RpcError>;
using Params = std::vector<Json>;

// Every method name, in the order of the method table.
enum class Method : std::uint8_t {
  stop, addnode, getblock, gettxout, getbalance, getnodekey, listunspent, getfundinfo, getauxblock,
  submitblock, choosefinal, getpeerinfo, getblockhash, getstakeroot, getstakeinfo, getblockcount,
  getrawmempool, getserviceinfo, getblockfilter, createauxblock, submitauxblock, getservicenodes,
  getmempoolentry, getbestblockhash, getblocktemplate, getblockchaininfo, getblocksummaries,
  generatetoaddress, sendrawtransaction, getreleasecheckpoint, getpooledvotes,
};
inline constexpr std::size_t METHOD_COUNT = 31;

// Exact, case-sensitive; a length outside 4 to 20 matches nothing without a comparison.
std::optional<Method> match_rpc_method(std::string_view name);
std::string_view method_name(Method method);

// The readers. Positions count from 0; a position past the end reads as the wrong kind.
Result<std::string, RpcError> param_string(const Params& params, std::string_view name);
Result<std::string, RpcError> param_string_at(const Params& params, std::size_t position, std::string_view name);
Result<std::uint64_t, RpcError> param_number(const Params& params, std::size_t position, std::string_view name);
Result<Hash256, RpcError> param_hash(const Params& params, std::string_view name);
Result<Hash256, RpcError> param_address(std::string_view prefix, const Params& params, std::size_t position);

Json json_hash(const Hash256& hash);
std::string hex_string(const Hash256& hash);

// The one entry of the main listener; never throws, never ends the thread.
CallResult dispatch_rpc_method(const std::shared_ptr<Node>& node, std::string_view method, const Params& params);

}  // namespace qmar::rpc
