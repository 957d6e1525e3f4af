// The built-in networks and their immutable parameter records. The network is chosen once
// at start; every subsystem then reads the same record through a shared reference.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/amount.h"
#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/uint256.h"

namespace qmar {

enum class Network : std::uint8_t { mainnet = 0, testnet = 1, regtest = 2 };

// Exactly "mainnet", "testnet" or "regtest" (byte for byte); nothing otherwise.
std::optional<Network> parse_network_name(std::string_view name);
std::string_view network_name(Network n);

// Index of the per-algorithm arrays: sha256d, scrypt, randomx, kawpow.
inline constexpr std::size_t POW_ALGORITHM_COUNT = 4;

// An activation deployment signalled in header versions, period by period.
struct Deployment {
  std::uint8_t bit = 0;  // signals by setting version bit `bit` + 8; only bits up to 20 count
  std::uint64_t start_height = 0;
  std::uint64_t timeout_height = 0;
  std::uint64_t min_activation_height = 0;
};

struct StakeRoot;  // the stake-root record committed in headers

// A release checkpoint: a block of the real chain and the figures at it.
struct AssumedCheckpoint {
  std::uint64_t height = 0;
  Hash256 block_hash;
  std::shared_ptr<const StakeRoot> stake_root;
  Amount issued = 0;
};

inline constexpr std::uint64_t NEVER_HEIGHT = UINT64_MAX;

struct NetworkParams {
  // Identity, addresses and ports.
  Network network;
  ByteArray<4> magic;  // four ASCII bytes; digests that carry it as a u32 LE write these bytes
  std::string_view address_prefix;
  std::uint16_t p2p_port;
  std::uint16_t rpc_port;

  // Genesis block.
  std::uint64_t genesis_time;
  std::uint64_t genesis_nonce;
  std::uint32_t genesis_bits;

  // Proof of work and headers.
  std::array<std::uint32_t, POW_ALGORITHM_COUNT> pow_limit_bits;
  bool no_retarget;
  std::uint64_t algo_target_spacing;
  std::uint64_t algo_cap_lapse;
  std::uint64_t block_time;
  std::uint64_t recent_header_span;
  std::uint64_t max_future_time;
  std::uint64_t version5_height;
  U512 min_chain_work;
  std::uint64_t reorg_window;
  std::uint64_t reorg_work_share_bp;

  // Blocks and their finality content.
  std::uint64_t max_block_attestations;
  std::uint64_t max_block_evidence;
  std::uint64_t max_evidence_keys;
  std::uint64_t block_signature_budget;

  // Subsidy, coinbase and funds.
  Amount initial_subsidy;
  std::uint64_t halving_interval;
  std::uint64_t coinbase_maturity;
  Hash256 dev_fund_lock;
  Hash256 liquidity_pool_lock;

  // Staking, block votes and delegation.
  std::uint64_t staking_epoch_blocks;
  Amount min_stake;
  std::uint64_t stake_age_blocks;
  std::uint64_t unlock_delay_blocks;
  std::uint64_t stake_snapshot_interval;
  std::uint64_t min_voting_stakes;
  std::uint64_t voting_start_height;
  std::uint64_t committee_growth_step;
  std::uint64_t committee_growth_cap;
  std::uint32_t idle_voter_seats;
  std::uint32_t idle_voter_thin_seats;
  std::uint64_t delegation_height;
  std::uint64_t hash_lock_height;

  // Finality.
  std::uint64_t finality_epoch_blocks;
  std::uint64_t committee_slot_offset;
  std::uint64_t activation_delay_epochs;
  std::uint64_t withdrawal_delay_epochs;
  Amount churn_floor;
  std::uint64_t churn_per_10000;
  std::uint64_t settle_depth;
  std::uint64_t hysteresis_epochs;
  std::uint64_t min_validators;
  Amount min_finality_stake;
  std::uint64_t absence_epochs;
  std::uint64_t min_pending_epochs;
  std::uint64_t inactivity_bias;
  std::uint64_t inactivity_recovery;
  std::uint64_t inactivity_leak_threshold;
  std::uint64_t inactivity_score_quotient;
  std::uint32_t finality_domain_version;

  // Activation and checkpoints.
  std::uint64_t deployment_period;
  std::uint64_t deployment_threshold;
  std::vector<Deployment> deployments;
  std::optional<AssumedCheckpoint> assumed_checkpoint;

  // The magic as the u32 little-endian that digests and frames carry.
  std::uint32_t magic_u32() const {
    return std::uint32_t(magic[0]) | std::uint32_t(magic[1]) << 8 | std::uint32_t(magic[2]) << 16 |
           std::uint32_t(magic[3]) << 24;
  }
};

const NetworkParams& mainnet_params();
const NetworkParams& testnet_params();
const NetworkParams& regtest_params();
const NetworkParams& params_for(Network n);

// A copy of the regtest record with headers of format 5 from `height` (at least 1), for the
// regtest-only start-up option that moves the switch.
NetworkParams regtest_params_with_version5_height(std::uint64_t height);

}  // namespace qmar
