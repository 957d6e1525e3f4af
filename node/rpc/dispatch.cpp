/*
 * Turns a method name and a list of JSON parameters into one handler call and its answer. A call
 * enters through dispatch_rpc_method; match_rpc_method finds the enum value in a table keyed on
 * name length, and run reads what that method needs and passes typed values to its handler. The
 * readers return either a value or a finished refusal with CODE_INVALID_PARAMS, which QMAR_TRY
 * hands straight back. The enum, the name list and the length table are tied together by index, so
 * they have to change as one.
 */
#include "node/rpc/dispatch.h"

#include <array>

#include "common/address.h"
#include "node/net/node.h"
#include "node/merge_mining/mining.h"
#include "node/rpc/action_methods.h"
#include "node/rpc/block_methods.h"
#include "node/rpc/chain_methods.h"
#include "node/rpc/coin_methods.h"
#include "node/rpc/release_checkpoint.h"
#include "node/rpc/staking_methods.h"

namespace qmar::rpc {
namespace {

// The order must be that of the enum: method_name indexes this array by enum value, and
// match_rpc_method casts an index back. Two swapped names would each run the other's handler.
constexpr std::array<std::string_view, METHOD_COUNT> NAMES = {
    "stop", "addnode", "getblock", "gettxout", "getbalance", "getnodekey", "listunspent", "getfundinfo",
    "getauxblock", "submitblock", "choosefinal", "getpeerinfo", "getblockhash", "getstakeroot", "getstakeinfo",
    "getblockcount", "getrawmempool", "getserviceinfo", "getblockfilter", "createauxblock", "submitauxblock",
    "getservicenodes", "getmempoolentry", "getbestblockhash", "getblocktemplate", "getblockchaininfo",
    "getblocksummaries", "generatetoaddress", "sendrawtransaction", "getreleasecheckpoint", "getpooledvotes",
};

// The methods of each name length from 4 to 20, so a name costs one length test and at
// most six comparisons.
struct LengthTable {
  // A row fills from the front and -1 marks a free slot. Length 11 already holds six names, from
  // listunspent to getpeerinfo, so a seventh of that length needs wider rows: the constructor
  // would find no free slot and leave the name out without an error.
  std::array<std::array<std::int8_t, 6>, 21> by_length{};
  constexpr LengthTable() {
    for (auto& row : by_length) row.fill(-1);
    for (std::size_t m = 0; m < METHOD_COUNT; ++m) {
      // A name of more than 20 characters would index past the last row, which a constant
      // expression may not do, so it fails the build.
      auto& row = by_length[NAMES[m].size()];
      for (auto& slot : row) {
        if (slot < 0) {
          slot = static_cast<std::int8_t>(m);
          break;
        }
      }
    }
  }
};
constexpr LengthTable LENGTHS;

RpcError invalid(std::string message) { return RpcError{std::move(message), CODE_INVALID_PARAMS}; }
RpcError failed(std::string message) { return RpcError{std::move(message), CODE_FAILED}; }

std::string position_text(std::size_t position, std::string_view name) {
  return "parameter " + std::to_string(position) + " (" + std::string(name) + ")";
}

// The pointer leads into params and is valid no longer than that. A null pointer means the
// parameter was left out; an explicit JSON null comes back as a value, so code that treats both
// alike has to test for both.
const Json* at(const Params& params, std::size_t position) {
  return position < params.size() ? &params[position] : nullptr;
}

CallResult not_in_this_build(Method method) {
  return Err{failed(std::string(method_name(method)) + " is not available in this build yet")};
}

// Reads the parameters in position order and stops at the first refusal; only then does
// a handler take locks or call services.
CallResult run(const std::shared_ptr<Node>& node_handle, Method method, const Params& p) {
  Node& node = *node_handle;
  const std::string_view prefix = node.params.address_prefix;
  switch (method) {
    case Method::stop:
      request_stop(node);
      return Json("Quillmar node stopping");
    case Method::addnode: return add_node(node_handle, QMAR_TRY(param_string_at(p, 0, "peer address")));
    case Method::getblock: return get_block(node, QMAR_TRY(param_hash(p, "block hash")));
    case Method::gettxout: {
      const Hash256 txid = QMAR_TRY(param_hash(p, "txid"));
      const std::uint64_t index = QMAR_TRY(param_number(p, 1, "output index"));
      // Checked before the cast, which keeps only the low 32 bits: 4294967296 would otherwise ask
      // for output 0.
      if (index > UINT32_MAX) return Err{invalid("output index out of range")};
      return get_tx_out(node, txid, static_cast<std::uint32_t>(index));
    }
    case Method::getbalance: return get_balance(node, QMAR_TRY(param_address(prefix, p, 0)));
    case Method::listunspent: return list_unspent(node, QMAR_TRY(param_address(prefix, p, 0)));
    case Method::getfundinfo: return get_fund_info(node);
    case Method::getpeerinfo: return get_peer_info(node);
    case Method::getrawmempool: return get_raw_mempool(node);
    case Method::getauxblock: {
      // No parameters asks for a new block and two hand one in; one parameter, or three, is
      // refused before the payout settings are read.
      if (!p.empty() && p.size() != 2)
        return Err{invalid("getauxblock takes no parameters, or a hash and an auxpow")};
      if (p.size() == 2) return rpc_submit_aux_block(node, p);
      const AuxPayoutSettings payout = mining::aux_payout(node);
      if (!payout.payout_lock)
        return Err{failed("no payout address for getauxblock: start the node with --aux-address, or call "
                          "createauxblock <address>")};
      return rpc_create_aux_block(node, *payout.payout_lock, payout.default_scrypt ? 1 : 0);
    }
    case Method::submitblock: return submit_block(node, QMAR_TRY(param_string_at(p, 0, "block hex")));
    case Method::choosefinal: {
      const std::string hash = QMAR_TRY(param_string_at(p, 0, "block hash"));
      const std::optional<Hash256> id = hash.size() == 64 ? parse_hash_hex(hash) : std::nullopt;
      if (!id) return Err{invalid("block hash must be 64 hex digits")};
      return choose_final_branch(node, *id);
    }
    case Method::getblockhash: {
      const std::uint64_t height = QMAR_TRY(param_number(p, 0, "height"));
      return get_block_hash(node, height);
    }
    case Method::getstakeroot: return get_stake_root(node, QMAR_TRY(param_number(p, 0, "height")));
    case Method::getblockcount: return get_block_count(node);
    case Method::getbestblockhash: return get_best_block_hash(node);
    case Method::getblockchaininfo: return get_blockchain_info(node);
    case Method::getblockfilter: return get_block_filter(node, QMAR_TRY(param_hash(p, "block hash")));
    case Method::createauxblock: {
      const Hash256 lock = QMAR_TRY(param_address(prefix, p, 0));
      const Json* algorithm = at(p, 1);
      // Left out and null both mean the node's default. Anything else must be one of the two exact
      // strings, so the number 1 and "Scrypt" are both refused.
      if (algorithm && !algorithm->is_null() &&
          !(algorithm->is_string() && (*algorithm == "sha256d" || *algorithm == "scrypt")))
        return Err{invalid("parameter 1 (algorithm) must be \"sha256d\" or \"scrypt\"")};
      // The node's setting picks 0 for sha256d or 1 for scrypt, and a name from the caller
      // overrides it.
      std::uint8_t algo = mining::aux_payout(node).default_scrypt ? 1 : 0;
      if (algorithm && algorithm->is_string()) algo = *algorithm == "scrypt" ? 1 : 0;
      return rpc_create_aux_block(node, lock, algo);
    }
    case Method::getmempoolentry: return get_mempool_entry(node, QMAR_TRY(param_hash(p, "txid")));
    case Method::getblocktemplate: {
      const Hash256 lock = QMAR_TRY(param_address(prefix, p, 0));
      const Json* algorithm = at(p, 1);
      std::uint8_t algo = 0;
      if (algorithm && algorithm->is_string()) {
        const std::optional<PowAlgorithm> parsed = parse_pow_algorithm(algorithm->get<std::string>());
        if (!parsed) return Err{invalid("parameter 1 (algorithm) must be sha256d, scrypt, randomx or kawpow")};
        algo = static_cast<std::uint8_t>(*parsed);
      }
      return get_block_template(node, lock, algo);
    }
    case Method::getblocksummaries: {
      const std::uint64_t from = QMAR_TRY(param_number(p, 0, "from height"));
      const std::uint64_t count = QMAR_TRY(param_number(p, 1, "count"));
      if (count == 0 || count > MAX_SUMMARIES)
        return Err{invalid("parameter 1 (count) must be 1 to " + std::to_string(MAX_SUMMARIES))};
      return get_block_summaries(node, from, count);
    }
    case Method::generatetoaddress: {
      // Tested before any parameter is read, so on another network even a malformed call gets this
      // refusal.
      if (node.params.network != Network::regtest)
        return Err{failed("in-process block generation is only available on regtest")};
      const std::uint64_t count = QMAR_TRY(param_number(p, 0, "block count"));
      if (count > 1000) return Err{invalid("at most 1000 blocks per call")};
      const Hash256 lock = QMAR_TRY(param_address(prefix, p, 1));
      // The address has been parsed by now, so a count of 0 with a bad address is still refused;
      // with a good one the answer is an empty list and no handler is called.
      if (count == 0) return Json::array();
      return generate_to_address(node, count, lock);
    }
    case Method::sendrawtransaction:
      return send_raw_transaction(node, QMAR_TRY(param_string_at(p, 0, "transaction hex")));
    case Method::getreleasecheckpoint: {
      const Json* height = at(p, 0);
      std::optional<std::uint64_t> wanted;
      // A height left out or null leaves wanted empty, which keeps it distinct from height 0.
      if (height && !height->is_null()) wanted = QMAR_TRY(param_number(p, 0, "height"));
      return get_release_checkpoint(node, wanted);
    }
    case Method::getnodekey: return get_node_key(node);
    case Method::getstakeinfo: return get_stake_info(node);
    case Method::getserviceinfo: return get_service_info(node);
    case Method::getservicenodes: return get_service_nodes(node);
    case Method::getpooledvotes: return get_pooled_votes(node);
    case Method::submitauxblock: return rpc_submit_aux_block(node, p);
  }
  // The switch has no default, so a compiler that checks enum switches can point out an enumerator
  // without a case; at run time such a method would end here.
  return not_in_this_build(method);
}

}  // namespace

std::optional<Method> match_rpc_method(std::string_view name) {
  // This also guards the index below, since a name longer than 20 would read past the table's last
  // row.
  if (name.size() < 4 || name.size() > 20) return std::nullopt;
  // For gettxout, length 8 selects the row holding 2 and 3: NAMES[2] is getblock and differs,
  // NAMES[3] matches, and 3 is cast to Method::gettxout. Rows have no gaps, so the first -1 ends
  // the search.
  for (std::int8_t m : LENGTHS.by_length[name.size()]) {
    if (m < 0) break;
    if (NAMES[static_cast<std::size_t>(m)] == name) return static_cast<Method>(m);
  }
  return std::nullopt;
}

std::string_view method_name(Method method) { return NAMES[static_cast<std::size_t>(method)]; }

Result<std::string, RpcError> param_string_at(const Params& params, std::size_t position, std::string_view name) {
  const Json* v = at(params, position);
  if (!v || !v->is_string()) return Err{invalid(position_text(position, name) + " must be a string")};
  return v->get<std::string>();
}

Result<std::string, RpcError> param_string(const Params& params, std::string_view name) {
  return param_string_at(params, 0, name);
}

Result<std::uint64_t, RpcError> param_number(const Params& params, std::size_t position, std::string_view name) {
  const Json* v = at(params, position);
  std::optional<std::uint64_t> n = v ? json_u64(*v) : std::nullopt;
  if (!n) return Err{invalid(position_text(position, name) + " must be a number")};
  return *n;
}

// Reads position 0 whatever the name says, so a hash at another position needs its own reading.
Result<Hash256, RpcError> param_hash(const Params& params, std::string_view name) {
  const std::string text = QMAR_TRY(param_string(params, name));
  std::optional<Hash256> hash = text.size() == 64 ? parse_hash_hex(text) : std::nullopt;
  if (!hash) return Err{invalid(position_text(0, name) + " must be 64 hex characters")};
  return *hash;
}

// A string that does not parse is refused with parse_address's own text, without the position; a
// missing or non-string value gets param_string_at's text, which has it.
Result<Hash256, RpcError> param_address(std::string_view prefix, const Params& params, std::size_t position) {
  const std::string text = QMAR_TRY(param_string_at(params, position, "address"));
  Result<Hash256, AddressError> lock = parse_address(prefix, text);
  if (!lock) return Err{invalid(lock.error().text())};
  return *lock;
}

Json json_hash(const Hash256& hash) { return Json(format_hash_hex(hash)); }
std::string hex_string(const Hash256& hash) { return format_hash_hex(hash); }

// The name is resolved first, so an unknown one is refused before the node or the parameters are
// looked at.
CallResult dispatch_rpc_method(const std::shared_ptr<Node>& node, std::string_view method, const Params& params) {
  const std::optional<Method> m = match_rpc_method(method);
  if (!m) return Err{RpcError{"unknown method `" + std::string(method) + "`", CODE_METHOD_NOT_FOUND}};
  return run(node, *m, params);
}

}  // namespace qmar::rpc
