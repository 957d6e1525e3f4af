/*
 * Answers queries about staking and helper nodes by reading the node's state and shaping it into
 * JSON. The handlers that read the chain hold chain_mutex while they do so, and the signer's
 * counters are read under helper_node_mutex. Where the answer takes more work, the handler copies
 * what it needs inside a short locked block and builds the JSON after the lock is released,
 * through service_nodes_array or service_info_object, which work on their arguments alone. A
 * failed chain read becomes an RpcError carrying CODE_FAILED and the reason's text, and no partial
 * answer is returned.
 */
#include "node/rpc/staking_methods.h"

#include <map>

#include "common/address.h"
#include "consensus/stake_root.h"
#include "node/chain/chain_queries.h"
#include "node/chain/connect_block.h"
#include "node/chain/tip_checks.h"
#include "node/net/node.h"
#include "node/net/vote_intake.h"
#include "transport/encrypted_connection.h"

namespace qmar::rpc {
namespace {

RpcError failed(std::string message) { return RpcError{std::move(message), CODE_FAILED}; }

// The test is made by subtraction because a + b would already have wrapped by the time it could be
// compared.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// a * 10,000 / b, the product saturating first; 0 when b is 0.
std::uint64_t basis_points(std::uint64_t a, std::uint64_t b) {
  if (b == 0) return 0;
  // For example 3 of 4 gives 30,000 / 4 = 7,500, rounded down. Once the product is clamped the
  // result falls below the true ratio, but it never wraps to an arbitrary one.
  const std::uint64_t product = a > UINT64_MAX / 10'000 ? UINT64_MAX : a * 10'000;
  return product / b;
}

}  // namespace

CallResult get_node_key(Node& node) { return Json(format_node_key(node.node_key().public_key)); }

CallResult get_stake_info(Node& node) {
  // Held to the end of the function, so the stake list, the voting state and the tip height all
  // describe the same tip.
  MutexLock lock(node.chain_mutex);
  chain::Chain& chain = node.chain;
  const NetworkParams& params = chain.network();
  auto stakes = chain::list_stakes(chain);
  if (!stakes.ok()) return Err{failed(stakes.error().text())};
  // Eligibility and the epoch are worked out for the block that would follow the tip, not for the
  // tip itself.
  const std::uint64_t next_height = chain.tip_height() + 1;
  std::uint64_t staked = 0, eligible = 0, eligible_units = 0;
  for (const StakeEntry& s : *stakes) {
    // Checked before adding, since unsigned addition would wrap silently. The call fails here
    // rather than report a clamped total.
    if (staked > UINT64_MAX - s.amount) return Err{failed("stake total overflow")};
    staked += s.amount;
    // A stake created at height 10 with an age of 100 blocks counts from next_height 110, that is,
    // once the tip is at 109. Saturation keeps a huge created_height from wrapping to a small
    // number and passing as old enough.
    if (saturating_add(s.created_height, params.stake_age_blocks) <= next_height) {
      if (eligible_units > UINT64_MAX - s.amount) return Err{failed("stake total overflow")};
      eligible_units += s.amount;
      ++eligible;
    }
  }
  auto active = chain::voting_active_at(chain, chain.tip_id());
  if (!active.ok()) return Err{failed(active.error().text())};
  auto staking = chain::staking_info(chain);
  if (!staking.ok()) return Err{failed(staking.error().text())};
  Json out = Json::object();
  out["stakes"] = static_cast<std::uint64_t>(stakes->size());
  out["staked_units"] = staked;
  out["eligible_stakes"] = eligible;
  out["eligible_units"] = eligible_units;
  // An epoch length of zero reports epoch 0 instead of dividing by zero.
  out["epoch"] = params.staking_epoch_blocks == 0 ? 0 : next_height / params.staking_epoch_blocks;
  out["voting_active"] = *active;
  out["staking_apr_basis_points"] = staking->apr_basis_points;
  out["voting_stake_units"] = staking->voting_stake;
  out["min_voting_stakes"] = static_cast<std::uint64_t>(params.min_voting_stakes);
  out["voting_start_height"] = params.voting_start_height;
  out["first_voting_height"] = first_voting_height(params);
  out["min_stake_units"] = params.min_stake;
  out["stake_age_blocks"] = params.stake_age_blocks;
  out["unlock_delay_blocks"] = params.unlock_delay_blocks;
  return out;
}

CallResult get_stake_root(Node& node, std::uint64_t height) {
  std::optional<StakeRoot> root;
  {
    MutexLock lock(node.chain_mutex);
    // The tip's own height is accepted; only heights above it are refused.
    if (height > node.chain.tip_height()) return Err{failed("height is beyond the chain tip")};
    auto found = chain::stake_root_of_period(node.chain, height);
    if (!found.ok()) return Err{failed(found.error().text())};
    // Copied out so that the digest and the hex strings are made without holding the chain lock.
    root = *found;
  }
  // Guards the dereferences below: a lookup that succeeds without a root is answered like a height
  // above the tip.
  if (!root) return Err{failed("height is beyond the chain tip")};
  Json out = Json::object();
  out["height"] = height;
  out["root"] = hex_string(stake_root_digest(*root));
  out["top"] = hex_string(root->top);
  out["total_units"] = root->total_units;
  out["count"] = root->count;
  out["active"] = root->active != 0;
  out["rest"] = hex_string(root->rest);
  out["rest_count"] = root->rest_count;
  return out;
}

Json service_nodes_array(const std::vector<std::pair<PublicKey33, HelperNodeRecord>>& nodes,
                         const std::vector<std::pair<OutPoint, DelegationEntry>>& entries,
                         const std::vector<StakeEntry>& stakes, std::string_view address_prefix) {
  std::map<PublicKey33, ServiceNodeTotals> totals;
  // Every registered key gets a zero entry up front, so nodes without stakes still show zeros and
  // totals.at() below always finds its key.
  for (const auto& [key, record] : nodes) totals.emplace(key, ServiceNodeTotals{});
  const std::map<OutPoint, DelegationEntry> by_stake(entries.begin(), entries.end());
  // Only registered keys are shown, so only theirs are counted.
  auto add = [&](const PublicKey33& key, std::uint64_t amount, bool self, std::uint64_t ServiceNodeTotals::*count) {
    auto it = totals.find(key);
    if (it == totals.end()) return;
    if (self) it->second.self_units = saturating_add(it->second.self_units, amount);
    it->second.claimed_units = saturating_add(it->second.claimed_units, amount);
    // count is a pointer to the member to increment. It is null for a stake on its owner's key,
    // which adds units but no stake count.
    if (count) ++(it->second.*count);
  };
  for (const StakeEntry& stake : stakes) {
    const auto found = by_stake.find(stake.outpoint);
    // A stake without an entry is handled as a default-built DelegationEntry.
    const DelegationEntry entry = found == by_stake.end() ? DelegationEntry{} : found->second;
    // pending_key is used only when the pending change is a delegation; any other kind adds no
    // second claim.
    const std::optional<PublicKey33> pending =
        entry.pending == PendingKind::Delegate ? std::optional<PublicKey33>(entry.pending_key) : std::nullopt;
    // A stake can be claimed by two nodes at once. With 500 units delegated to A and a move to B
    // pending, claimed_units grows by 500 for both, delegated_stakes by one for A and
    // pending_stakes by one for B. So claimed_units summed over the nodes can exceed the units
    // staked.
    if (entry.node) {
      add(*entry.node, stake.amount, false, &ServiceNodeTotals::delegated_stakes);
      if (pending && *pending != *entry.node) add(*pending, stake.amount, false, &ServiceNodeTotals::pending_stakes);
    } else {
      add(stake.voting_key, stake.amount, true, nullptr);
      // The rules refuse a delegation to the stake's own key, so a pending node equal to the
      // owner's key never arises from valid records; counting it would claim the stake twice.
      if (pending && *pending != stake.voting_key)
        add(*pending, stake.amount, false, &ServiceNodeTotals::pending_stakes);
    }
  }
  Json out = Json::array();
  for (const auto& [key, r] : nodes) {
    const ServiceNodeTotals& t = totals.at(key);
    Json n = Json::object();
    n["node_key"] = to_hex(key);
    n["seq"] = r.seq;
    n["commission_bp"] = r.commission_bp;
    if (r.pending_commission) {
      Json p = Json::object();
      p["commission_bp"] = r.pending_commission->commission_bp;
      p["from"] = r.pending_commission->from;
      n["pending_commission"] = std::move(p);
    } else {
      n["pending_commission"] = nullptr;
    }
    auto address = encode_address(address_prefix, r.reward_address);
    // A reward address that can't be encoded shows as null and doesn't fail the whole listing.
    n["reward_address"] = address.ok() ? Json(*address) : Json(nullptr);
    n["services"] = r.services;
    // The record holds plain bytes, so they are passed through utf8_lossy to put valid UTF-8 into
    // the JSON string.
    n["address"] = utf8_lossy(std::string_view(reinterpret_cast<const char*>(r.address.data()), r.address.size()));
    n["new"] = r.is_new;
    n["retiring"] = r.retiring;
    n["active"] = r.active;
    n["degraded"] = r.degraded;
    n["degraded_epochs"] = r.degraded_epochs;
    n["inactive_epochs"] = r.inactive_epochs;
    n["seats"] = r.seats;
    n["carried"] = r.carried;
    n["self_stake_units"] = t.self_units;
    n["claimed_units"] = t.claimed_units;
    n["delegated_stakes"] = t.delegated_stakes;
    n["pending_stakes"] = t.pending_stakes;
    out.push_back(std::move(n));
  }
  return out;
}

CallResult get_service_nodes(Node& node) {
  chain::RegistrySnapshot registry;
  std::vector<StakeEntry> stakes;
  std::uint64_t height = 0;
  {
    // Registry, stakes and height are read under one lock so that they belong to the same tip;
    // stakes from another tip could be matched with the wrong delegation entries.
    MutexLock lock(node.chain_mutex);
    auto view = chain::delegation_view(node.chain);
    if (!view.ok()) return Err{failed(view.error().text())};
    auto listed = chain::list_stakes(node.chain);
    if (!listed.ok()) return Err{failed(listed.error().text())};
    registry = std::move(view).value();
    stakes = std::move(listed).value();
    height = node.chain.tip_height();
  }
  Json out = Json::object();
  out["height"] = height;
  out["min_self_stake_units"] = registry.meta.min_self_stake;
  out["active_count"] = registry.meta.active_nodes;
  out["nodes"] = service_nodes_array(registry.nodes, registry.entries, stakes, node.params.address_prefix);
  return out;
}

Json service_info_object(const HelperNodeCounters& c, std::uint64_t now) {
  Json out = Json::object();
  out["node_key"] = to_hex(c.public_key);
  out["started_at"] = c.started_at;
  // A clock that reads earlier than started_at gives 0 rather than a wrapped, enormous uptime.
  out["uptime_secs"] = now > c.started_at ? now - c.started_at : 0;
  out["connected_bp"] = basis_points(c.connected_passes, c.passes);
  out["votes_signed"] = c.votes_signed;
  out["votes_carried"] = c.votes_carried;
  out["carried_bp"] = basis_points(c.votes_carried, c.votes_signed);
  return out;
}

CallResult get_service_info(Node& node) {
  HelperNodeCounters counters;
  {
    // Covers both the null check and the copy of the counters, so the helper node can't be removed
    // between them by a thread that takes this mutex.
    MutexLock lock(node.helper_node_mutex);
    if (!node.helper_node) return Err{failed("this node isn't running as a helper node")};
    counters = node.helper_node->counters();
  }
  return service_info_object(counters, node.unix_now());
}

CallResult get_pooled_votes(Node& node) {
  // The tip is read before the votes and is the block named in the answer. If it changes in
  // between, votes for the newer tip are dropped and the list may come back empty.
  const Hash256 tip = node.tip_id();
  const std::vector<BlockVote> votes = pooled_votes_for_tip(node);
  Json list = Json::array();
  for (const BlockVote& v : votes) {
    if (v.block != tip) continue;  // the tip moved on between the two reads
    Json j = Json::object();
    j["stake_txid"] = hex_string(v.stake.txid);
    j["stake_index"] = v.stake.index;
    j["choice"] = v.choice;
    j["extra"] = v.extra;
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["block"] = hex_string(tip);
  out["votes"] = std::move(list);
  return out;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The sequence's length and the range its second byte must fall in (Unicode table 3-7).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // Lead bytes outside these three ranges (80 to C1 and F5 to FF) leave len at 0 and are
    // replaced one at a time.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates
      // (after ED) and code points above U+10FFFF (after F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Counts the bytes accepted so far, the lead byte included. Starting at 1 means i always
    // advances, so the outer loop ends.
    std::size_t good = 1;
    if (len != 0) {
      while (good < len && i + good < n) {
        const std::uint8_t next = b[i + good];
        const std::uint8_t low = good == 1 ? lo : 0x80, high = good == 1 ? hi : 0xBF;
        if (next < low || next > high) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(text.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips only the accepted bytes, so the one that broke the sequence is looked at afresh. E2 82
    // 41 stops with good at 2 and gives one U+FFFD followed by "A"; E0 80 stops at 1 and gives two
    // U+FFFD, as 80 can't follow E0 or start a sequence.
    i += good;
  }
  return out;
}

}  // namespace qmar::rpc
