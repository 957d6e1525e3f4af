/*
 * Builds the three fixed parameter records and picks between them by name or by enum value. The
 * mainnet builder fills in a whole record; the testnet and regtest builders start from a copy of
 * it and override only what differs, so a changed mainnet value reaches them too unless they set
 * their own. A shared record is built on the first call of its accessor and handed out by const
 * reference from then on. The start-up variant of regtest is a separate value, which leaves the
 * shared one unchanged.
 */
#include "consensus/params.h"

#include <cstdlib>

namespace qmar {

std::optional<Network> parse_network_name(std::string_view name) {
  if (name == "mainnet") return Network::mainnet;
  if (name == "testnet") return Network::testnet;
  if (name == "regtest") return Network::regtest;
  return std::nullopt;
}

std::string_view network_name(Network n) {
  switch (n) {
    case Network::mainnet: return "mainnet";
    case Network::testnet: return "testnet";
    case Network::regtest: return "regtest";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; params_for
  // falls back to regtest in the same way.
  return "regtest";
}

namespace {

// Malformed hex stops the process when the record is first built, so a mistyped lock cannot become
// a zero or partial hash.
Hash256 lock(std::string_view hex) {
  auto h = parse_hash_hex(hex);
  if (!h) std::abort();  // a literal of this file
  return *h;
}

// The parameter type accepts just a literal of four characters plus its terminating zero; another
// length does not compile. The terminator is dropped.
ByteArray<4> magic(const char (&text)[5]) {
  return {std::uint8_t(text[0]), std::uint8_t(text[1]), std::uint8_t(text[2]), std::uint8_t(text[3])};
}

NetworkParams make_mainnet() {
  // Value-initialization leaves the deployments empty and the assumed checkpoint unset, as no
  // builder here fills them.
  NetworkParams p{};
  p.network = Network::mainnet;
  p.magic = magic("QMRM");
  p.address_prefix = "qmar";
  p.p2p_port = 19333;
  p.rpc_port = 19332;
  p.genesis_time = 1'791'849'600;
  p.genesis_nonce = 13'911'304'134ull;
  p.genesis_bits = 0x1d00ffff;
  // In the order sha256d, scrypt, randomx, kawpow. An entry must decode to a target, or
  // checked_target refuses all headers of that algorithm with BadBits.
  p.pow_limit_bits = {0x1d00ffff, 0x1e0fffff, 0x1f00ffff, 0x1f00ffff};
  p.no_retarget = false;
  // Four algorithms at one block per 240 seconds each give together one block per 60 seconds,
  // which is block_time.
  p.algo_target_spacing = 240;
  p.algo_cap_lapse = 600;
  p.block_time = 60;
  p.recent_header_span = 60;
  p.max_future_time = 360;
  p.version5_height = 1;
  p.min_chain_work = U512(0);
  p.reorg_window = 2880;
  p.reorg_work_share_bp = 5000;
  p.max_block_attestations = 64;
  p.max_block_evidence = 4;
  p.max_evidence_keys = 64;
  p.block_signature_budget = 512;
  p.initial_subsidy = 499'429'223;
  // At 60 seconds a block, 2,102,400 blocks take 1460 days, about four years.
  p.halving_interval = 2'102'400;
  p.coinbase_maturity = 100;
  p.dev_fund_lock = lock("be05ef15a9679c576638596c00af1d462ebd24ccf426b9eece9f81674cb39dec");
  p.liquidity_pool_lock = lock("aa425bf072a67b365eb365c0ffd947245d01c4117eba86b3161901e93c5be47f");
  // This and stake_snapshot_interval must not be zero: normalized_work stops the process if either
  // is.
  p.staking_epoch_blocks = 1440;
  p.min_stake = 1'000'000'000;
  p.stake_age_blocks = 1440;
  p.unlock_delay_blocks = 1440;
  p.stake_snapshot_interval = 144;
  p.min_voting_stakes = 16;
  // A multiple of the snapshot interval (140 * 144), so normalized_work's rounded-down parent
  // height reaches it exactly at parent 20160.
  p.voting_start_height = 20160;
  p.committee_growth_step = 30;
  p.committee_growth_cap = 3600;
  p.idle_voter_seats = 4;
  p.idle_voter_thin_seats = 1;
  p.delegation_height = NEVER_HEIGHT;
  p.hash_lock_height = NEVER_HEIGHT;
  p.finality_epoch_blocks = 20;
  p.committee_slot_offset = 2;
  p.activation_delay_epochs = 4;
  p.withdrawal_delay_epochs = 504;
  p.churn_floor = 1'000'000'000;
  p.churn_per_10000 = 2;
  p.settle_depth = 144;
  p.hysteresis_epochs = 8;
  p.min_validators = 16;
  p.min_finality_stake = 10'000'000'000'000ull;
  p.absence_epochs = 8;
  p.min_pending_epochs = 4;
  p.inactivity_bias = 4;
  p.inactivity_recovery = 16;
  p.inactivity_leak_threshold = 4;
  p.inactivity_score_quotient = 4096;
  p.finality_domain_version = 1;
  p.deployment_period = 10080;
  // 7056 is 70% of 10080; testnet keeps that ratio with 1008 of 1440, and regtest rounds it up
  // with 101 of 144.
  p.deployment_threshold = 7056;
  return p;
}

NetworkParams make_testnet() {
  NetworkParams p = make_mainnet();
  p.network = Network::testnet;
  p.magic = magic("QMRT");
  p.address_prefix = "tqmar";
  p.p2p_port = 29333;
  p.rpc_port = 29332;
  p.genesis_nonce = 10'378'553;
  // Also the limit that check_hash_against_bits applies, so grind_nonce refuses easier bits than
  // these.
  p.genesis_bits = 0x1e00ffff;
  p.pow_limit_bits = {0x1e00ffff, 0x1e0fffff, 0x1f00ffff, 0x1f00ffff};
  p.version5_height = 8784;
  p.dev_fund_lock = lock("bd0c0441dfa5b84c449d0bf6687d08eff99a5f9c5f46fa2f37c862d87f383c52");
  p.liquidity_pool_lock = lock("0f15434cd517256e07b56ec52e164a2cb8d790c8fe97d14d8000d9d0d6a22eb7");
  p.voting_start_height = 2016;
  p.delegation_height = 0;
  p.hash_lock_height = 0;
  p.churn_floor = 5'000'000'000;
  p.min_validators = 4;
  p.min_finality_stake = 100'000'000'000ull;
  p.deployment_period = 1440;
  p.deployment_threshold = 1008;
  return p;
}

NetworkParams make_regtest() {
  NetworkParams p = make_mainnet();
  p.network = Network::regtest;
  p.magic = magic("QMRR");
  p.address_prefix = "rqmar";
  p.p2p_port = 39333;
  p.rpc_port = 39332;
  p.genesis_nonce = 1;
  p.genesis_bits = 0x207fffff;
  // Exponent 32 and mantissa 0x7fffff give a target just under 2^255, which about every second
  // hash meets.
  p.pow_limit_bits = {0x207fffff, 0x207fffff, 0x207fffff, 0x207fffff};
  p.no_retarget = true;
  p.max_future_time = 7200;
  p.version5_height = 1;
  p.reorg_window = 60;
  p.reorg_work_share_bp = 0;
  p.halving_interval = 150;
  p.dev_fund_lock = lock("89c3f97bbebdcbad5be319db6a9412f379d1d70614d4812af136d0dd401b3de8");
  p.liquidity_pool_lock = lock("d1ccb5c652adfd17d1061faca670d457aa0bdc5df0a7b31a43b7089908ea8c4a");
  p.staking_epoch_blocks = 20;
  p.stake_age_blocks = 20;
  p.unlock_delay_blocks = 31;
  p.stake_snapshot_interval = 10;
  p.min_voting_stakes = 3;
  p.voting_start_height = 0;
  p.delegation_height = 0;
  p.hash_lock_height = 0;
  p.finality_epoch_blocks = 5;
  p.activation_delay_epochs = 1;
  p.withdrawal_delay_epochs = 4;
  p.churn_floor = 1'000'000'000;
  p.churn_per_10000 = 5000;
  p.settle_depth = 10;
  p.hysteresis_epochs = 2;
  p.min_validators = 3;
  p.min_finality_stake = 3'000'000'000ull;
  p.absence_epochs = 2;
  p.inactivity_score_quotient = 16;
  p.deployment_period = 144;
  p.deployment_threshold = 101;
  return p;
}

}  // namespace

const NetworkParams& mainnet_params() {
  static const NetworkParams p = make_mainnet();
  return p;
}

const NetworkParams& testnet_params() {
  static const NetworkParams p = make_testnet();
  return p;
}

const NetworkParams& regtest_params() {
  static const NetworkParams p = make_regtest();
  return p;
}

const NetworkParams& params_for(Network n) {
  switch (n) {
    case Network::mainnet: return mainnet_params();
    case Network::testnet: return testnet_params();
    case Network::regtest: return regtest_params();
  }
  return regtest_params();
}

NetworkParams regtest_params_with_version5_height(std::uint64_t height) {
  NetworkParams p = make_regtest();
  // Height 0 is raised to 1.
  p.version5_height = height < 1 ? 1 : height;
  return p;
}

}  // namespace qmar
