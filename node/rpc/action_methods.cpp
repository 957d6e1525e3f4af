/*
 * Decodes hex and address text into blocks, transactions, proofs and socket addresses, passes them
 * to the node and its mining helpers, and turns the outcome into JSON or an error. Text that does
 * not parse is answered with the invalid-parameters code before the node is asked to act; a
 * refusal further on carries the failure code. Merge-mining work makes a round trip:
 * rpc_create_aux_block gives out a header hash in reversed byte order, and rpc_submit_aux_block
 * turns it back before handing it on with the proof.
 */
#include "node/rpc/action_methods.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/socket_address.h"
#include "consensus/merged_mining.h"
#include "consensus/pow_rules.h"
#include "node/merge_mining/mining.h"
#include "node/net/block_intake.h"
#include "node/net/listen.h"
#include "node/net/node_services.h"
#include "node/net/tx_intake.h"

namespace qmar::rpc {
namespace {

RpcError invalid(std::string message) { return RpcError{std::move(message), CODE_INVALID_PARAMS}; }
RpcError failed(std::string message) { return RpcError{std::move(message), CODE_FAILED}; }

// Pads with zeros to eight digits, so 0x01003456 gives "01003456"; the ninth char holds the
// terminating NUL that snprintf writes.
std::string bits_hex(std::uint32_t bits) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", bits);
  return text;
}

// Works on a copy, so the caller's hash keeps its order. Bytes 01 02 ... 20 come out as
// "20...0201".
std::string reversed_hex(const Hash256& hash) {
  Hash256 r = hash;
  std::reverse(r.bytes.begin(), r.bytes.end());
  return to_hex(r.bytes);
}

}  // namespace

CallResult send_raw_transaction(Node& node, std::string_view hex) {
  const std::optional<Bytes> bytes = from_hex(hex);
  if (!bytes) return Err{invalid("transaction is not valid hex")};
  auto tx = decode_exact(*bytes, [](Decoder& d) { return decode_tx(d); });
  if (!tx.ok()) return Err{invalid(tx.error().text())};
  // Admission can still refuse a transaction that decoded well, so this error gets the failure
  // code and not the invalid-parameters one.
  auto admitted = submit_transaction(node, *tx, std::nullopt);
  if (!admitted.ok()) return Err{failed(admitted.error().text())};
  return json_hash(*admitted);
}

CallResult submit_block(Node& node, std::string_view hex) {
  const std::optional<Bytes> bytes = from_hex(hex);
  if (!bytes) return Err{invalid("block is not valid hex")};
  auto block = decode_exact(*bytes, [](Decoder& d) { return decode_block(d); });
  if (!block.ok()) return Err{invalid(block.error().text())};
  if (auto submitted = mining::submit_mined_block(node, *block); !submitted.ok())
    return Err{failed(submitted.error())};
  return json_hash(block_id(*block));
}

CallResult get_block_template(Node& node, const Hash256& payout_lock, std::uint8_t algo) {
  auto block = mining::assemble_block_template(node, payout_lock, algo);
  if (!block.ok()) return Err{failed(block.error().text())};
  // The whole block is serialised, so a miner can fill in the header and hand the same hex format
  // back to submit_block.
  Encoder e;
  encode_block(*block, e);
  Json answer = Json::object();
  answer["hex"] = to_hex(e.bytes());
  answer["height"] = node.active_length();
  answer["previous_block_hash"] = format_hash_hex(block->header.parent);
  answer["bits"] = bits_hex(block->header.bits);
  answer["transactions"] = block->transactions.size();
  return answer;
}

// Mines one block after another, each assembled only once the one before it was accepted. A count
// of 0 gives an empty array. An error part-way returns no ids, yet the blocks accepted before it
// are not undone here.
CallResult generate_to_address(Node& node, std::uint64_t count, const Hash256& payout_lock) {
  Json ids = Json::array();
  for (std::uint64_t k = 0; k < count; ++k) {
    auto block = mining::assemble_generated_block(node, payout_lock);
    if (!block.ok()) return Err{failed(block.error().text())};
    const std::uint64_t height = node.active_length();
    auto ground = mining::grind_on_all_cores(block->header, height, node.params, node.stopping);
    if (!ground.ok()) return Err{failed(ground.error().text())};
    // Grinding that ends without an error but with false found no solution because the node is
    // shutting down, so the block must not be submitted.
    if (!*ground) return Err{failed("the node is stopping")};
    if (auto accepted = accept_block(node, *block, std::nullopt); !accepted.ok())
      return Err{failed(accepted.error().text())};
    // The id is taken after grinding, which works on this block's own header; an id taken earlier
    // would not name the accepted block.
    ids.push_back(format_hash_hex(block_id(*block)));
  }
  return ids;
}

CallResult choose_final_branch(Node& node, const Hash256& id) {
  if (auto chosen = choose_final(node, id); !chosen.ok()) return Err{failed(chosen.error().text())};
  // Answers with the tip as it stands after the switch, read from the node and not copied from the
  // id asked for.
  return json_hash(node.tip_id());
}

CallResult add_node(const std::shared_ptr<Node>& node, std::string_view address) {
  const std::optional<SocketAddress> target = SocketAddress::parse(address);
  if (!target) return Err{invalid("peer address must look like 127.0.0.1:39333")};
  if (auto connected = connect_peer(node, *target); !connected.ok()) return Err{failed(connected.error().text())};
  return Json(nullptr);
}

CallResult rpc_create_aux_block(Node& node, const Hash256& payout_lock, std::uint8_t algo) {
  auto made = mining::create_aux_block(node, payout_lock, algo);
  if (!made.ok()) return Err{failed(made.error())};
  const BlockHeader& header = made->block.header;
  // The compact bits are expanded to the full 256-bit target that the answer carries; bits that do
  // not expand end the call before any field is built.
  const std::optional<U256> target = checked_compact_to_target(header.bits);
  if (!target) return Err{failed("the template's bits are malformed")};
  Amount value = 0;
  // Adds up what the first transaction pays to the caller's lock and leaves out its other outputs:
  // 50 and 3 to payout_lock and 5 elsewhere give 53. The block must hold at least one transaction,
  // as front() has no meaning on an empty list.
  for (const TxOutput& out : made->block.transactions.front().outputs)
    if (out.lock == payout_lock) value += out.amount;
  // The target is written least significant byte first, and the same text goes out under both keys
  // below.
  const std::string target_hex = to_hex(target->to_le());
  Json answer = Json::object();
  answer["hash"] = reversed_hex(header_hash(header));
  answer["chainid"] = MERGED_MINING_CHAIN_ID;
  // Any value other than scrypt is reported as "sha256d".
  answer["algo"] = algo == static_cast<std::uint8_t>(PowAlgorithm::scrypt) ? "scrypt" : "sha256d";
  answer["previousblockhash"] = reversed_hex(header.parent);
  answer["coinbasevalue"] = value;
  answer["bits"] = bits_hex(header.bits);
  answer["height"] = made->height;
  answer["target"] = target_hex;
  answer["_target"] = target_hex;
  return answer;
}

CallResult rpc_submit_aux_block(Node& node, const Params& params) {
  const std::string hash_text = QMAR_TRY(param_string_at(params, 0, "hash"));
  // The length is checked before parsing, so text of any other size takes the same error path as
  // bad digits.
  std::optional<Hash256> hash = hash_text.size() == 64 ? parse_hash_hex(hash_text) : std::nullopt;
  if (!hash) return Err{invalid("parameter 0 (hash) must be 64 hex characters")};
  // Undoes the reversal made by reversed_hex, so the node gets the hash in its internal byte
  // order. Without it a hash echoed from rpc_create_aux_block would name different bytes.
  std::reverse(hash->bytes.begin(), hash->bytes.end());
  const std::string proof_text = QMAR_TRY(param_string_at(params, 1, "auxpow hex"));
  const std::optional<Bytes> bytes = from_hex(proof_text);
  if (!bytes) return Err{invalid("auxpow is not valid hex")};
  Decoder d(*bytes);
  auto proof = parse_aux_pow(d);
  if (!proof.ok()) return Err{invalid(proof.error().text())};
  // The parser stops at the end of the proof it reads, so leftover bytes have to be looked for
  // separately.
  if (!d.at_end()) return Err{invalid("bytes after the auxpow")};
  if (auto submitted = mining::submit_aux_block(node, *hash, *proof); !submitted.ok())
    return Err{failed(submitted.error())};
  return Json(true);
}

}  // namespace qmar::rpc
