/*
 * Answers the release checkpoint call by picking a checkpoint from the chain and describing it
 * twice: as JSON fields, and as C++ source text for the network parameters. Only the pick needs
 * the chain lock; the formatting afterwards works on the picked result and the node's parameters.
 * The text builder uses the limb formatter for the chain work.
 */
#include "node/rpc/release_checkpoint.h"

#include <algorithm>

#include "node/chain/block_state.h"
#include "node/chain/chain.h"
#include "node/chain/chain_queries.h"
#include "node/chain/connect_block.h"
#include "node/net/node.h"
#include "node/net/release_checkpoint.h"
#include "node/rpc/chain_methods.h"

namespace qmar::rpc {
namespace {

std::string n(std::uint64_t v) { return std::to_string(v); }

// Writes source text, not a value: the emitted expression parses the hex and dereferences the
// result when the generated code runs.
std::string hash_literal(const Hash256& h) { return "*parse_hash_hex(\"" + format_hash_hex(h) + "\")"; }

}  // namespace

std::array<std::string, 8> format_work_limbs(const U512& work) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::array<std::string, 8> out;
  for (std::size_t i = 0; i < 8; ++i) {
    std::string s = "0x";
    // Goes from the top four bits to the lowest and keeps leading zeros, so a limb of 255 becomes
    // 0x00000000000000ff.
    for (int shift = 60; shift >= 0; shift -= 4) s += DIGITS[(work.limbs[i] >> shift) & 0xF];
    out[i] = std::move(s);
  }
  return out;
}

// The output has to compile as C++. Designated initializers must follow the declaration order of
// the struct, so a reordered or added field in StakeRoot or AssumedCheckpoint has to be matched
// here.
std::string release_checkpoint_text(const ReleaseCheckpoint& c) {
  const StakeRoot& r = c.stake_root;
  std::string t;
  t += "    // " + c.network + " release checkpoint: height " + n(c.height) + (c.is_final ? ", final" : ", not final") +
       ".\n";
  t += "    p.assumed_checkpoint = AssumedCheckpoint{\n";
  t += "        .height = " + n(c.height) + ",\n";
  t += "        .block_hash = " + hash_literal(c.block_id) + ",\n";
  t += "        .stake_root = std::make_shared<const StakeRoot>(StakeRoot{\n";
  t += "            .top = " + hash_literal(r.top) + ",\n";
  t += "            .total_units = " + n(r.total_units) + ",\n";
  t += "            .count = " + n(r.count) + ",\n";
  // The std::string is needed because the literal and the conditional are both character pointers,
  // which can't be added.
  t += std::string("            .active = ") + (r.active ? "true" : "false") + ",\n";
  t += "            .rest = " + hash_literal(r.rest) + ",\n";
  t += "            .rest_count = " + n(r.rest_count) + ",\n";
  t += "            .minted_units = " + n(r.minted_units) + ",\n";
  t += "            .registry = " + hash_literal(r.registry) + ",\n";
  t += "            .registry_count = " + n(r.registry_count) + ",\n";
  t += "            .ffg = " + hash_literal(r.ffg) + ",\n";
  t += "        }),\n";
  t += "        .issued = Amount{" + n(c.issued) + "},\n";
  t += "    };\n";
  const std::array<std::string, 8> limbs = format_work_limbs(c.chain_work);
  t += "    p.min_chain_work = U512::from_limbs({";
  for (std::size_t i = 0; i < 8; ++i) t += (i ? ", " : "") + limbs[i];
  t += "});\n";
  return t;
}

CallResult get_release_checkpoint(Node& node, std::optional<std::uint64_t> height) {
  // The lambda limits the lock to the pick, so hashing and text building don't hold up other users
  // of the chain.
  Result<ReleaseCheckpoint, std::string> picked = [&] {
    MutexLock lock(node.chain_mutex);
    return pick_release_checkpoint(node.chain, height);
  }();
  if (!picked) return Err{RpcError{picked.error(), CODE_FAILED}};
  const ReleaseCheckpoint& c = *picked;
  const NetworkParams& params = node.params;
  const StakeRoot& r = c.stake_root;
  Json root = Json::object();
  // The clamp keeps the unsigned subtraction from wrapping near the chain's start: with an
  // interval of 100, height 250 gives 150 and height 40 gives 0.
  root["root_height"] = c.height - std::min(c.height, params.stake_snapshot_interval);
  // This is the digest over the whole stake root record, while `top` below is just one of its
  // fields.
  root["root"] = hex_string(stake_root_digest(r));
  root["top"] = hex_string(r.top);
  root["total_units"] = r.total_units;
  root["count"] = r.count;
  root["active"] = r.active != 0;
  root["rest"] = hex_string(r.rest);
  root["rest_count"] = r.rest_count;
  root["minted_units"] = r.minted_units;
  root["registry"] = hex_string(r.registry);
  root["registry_count"] = r.registry_count;
  root["ffg"] = hex_string(r.ffg);
  Json j = Json::object();
  j["network"] = c.network;
  j["height"] = c.height;
  j["hash"] = hex_string(c.block_id);
  j["final"] = c.is_final;
  // Unsigned as well, so it relies on the picked height not being above the tip recorded with it.
  j["depth"] = c.tip_height - c.height;
  j["tip_height"] = c.tip_height;
  j["final_height"] = c.final_bound;
  j["stake_root"] = std::move(root);
  j["issued_units"] = c.issued;
  j["chain_work"] = chain_work_hex(c.chain_work);
  // Built from the same picked checkpoint as the fields above, so the snippet and the JSON can't
  // describe different blocks.
  j["checkpoint_snippet"] = release_checkpoint_text(c);
  return j;
}

}  // namespace qmar::rpc
