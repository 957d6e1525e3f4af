/*
 * Derives deployment states from header versions alone: nothing is stored here, so each query
 * replays the state machine from the first period boundary. Signal counts drive that replay, and
 * both the version of a new block and the search for unknown bits build on its result. The cost
 * grows with height, since each Started period replayed reads its headers again.
 */
#include "consensus/deployment.h"

#include <array>
#include <limits>

#include "common/arith.h"

namespace qmar {

bool version_signals(std::uint32_t version, std::uint8_t bit) {
  // The guard also bounds the shift: bit 20 reads header bit 28, while 24 or more would shift a
  // 32-bit value by its full width or beyond, which is undefined.
  if (bit > MAX_DEPLOYMENT_BIT) return false;
  return (version >> (bit + 8)) & 1u;
}

std::uint64_t signal_count(const DeploymentChain& chain, std::uint8_t bit, std::uint64_t begin,
                           std::uint64_t count) {
  if (bit > MAX_DEPLOYMENT_BIT) return 0;
  std::uint64_t n = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    if (begin + k < begin) break;  // past the largest height
    auto v = chain.active_version_at(begin + k);
    if (v && version_signals(*v, bit)) ++n;
  }
  return n;
}

DeploymentState deployment_state(const Deployment& d, std::uint64_t height,
                                 const NetworkParams& params, const DeploymentChain& chain) {
  const std::uint64_t P = params.deployment_period;
  const std::uint64_t T = params.deployment_threshold;
  if (P == 0 || height < P) return DeploymentState::Defined;
  const std::uint64_t K = height / P;
  DeploymentState state = DeploymentState::Defined;
  // At most one transition per boundary g, so Started and LockedIn each last at least one whole
  // period. With P = 100 and height 250, K is 2 and boundaries 100 and 200 are replayed; heights
  // 200 to 299 share one state.
  for (std::uint64_t i = 1; i <= K; ++i) {
    const std::uint64_t g = saturating_mul(i, P);
    switch (state) {
      case DeploymentState::Defined:
        if (g >= d.start_height) state = DeploymentState::Started;
        break;
      case DeploymentState::Started: {
        // The signals are counted only here, where they can change the state.
        const std::uint64_t s = signal_count(chain, d.bit, (i - 1) * P, P);
        // The threshold comes before the timeout: a period that reaches it locks in even if it
        // ends past timeout_height.
        if (s >= T)
          state = DeploymentState::LockedIn;
        else if (g >= d.timeout_height)
          state = DeploymentState::Failed;
        break;
      }
      case DeploymentState::LockedIn:
        if (g >= d.min_activation_height) state = DeploymentState::Active;
        break;
      case DeploymentState::Active:
      case DeploymentState::Failed:
        return state;  // final
    }
  }
  return state;
}

std::uint32_t template_version(std::uint64_t height, const NetworkParams& params,
                               const DeploymentChain& chain) {
  std::uint32_t version = height < params.version5_height ? 4 : 5;
  for (const Deployment& d : params.deployments) {
    if (d.bit > MAX_DEPLOYMENT_BIT) continue;
    if (deployment_state(d, height, params, chain) == DeploymentState::Started)
      version |= 1u << (d.bit + 8);
  }
  return version;
}

std::vector<std::uint8_t> unknown_upgrade_bits(std::uint64_t chain_length,
                                               const NetworkParams& params,
                                               const DeploymentChain& chain) {
  std::vector<std::uint8_t> out;
  const std::uint64_t P = params.deployment_period;
  if (P == 0 || chain_length < P) return out;
  // With P = 100 and 250 blocks, begin is 100: heights 100 to 199 are scanned and the unfinished
  // period from 200 is left out.
  const std::uint64_t begin = P * (chain_length / P - 1);
  std::array<std::uint64_t, MAX_DEPLOYMENT_BIT + 1> counts{};
  for (std::uint64_t k = 0; k < P; ++k) {
    auto v = chain.active_version_at(begin + k);
    if (!v) continue;
    for (std::uint8_t bit = 0; bit <= MAX_DEPLOYMENT_BIT; ++bit)
      if (version_signals(*v, bit)) ++counts[bit];
  }
  for (std::uint8_t bit = 0; bit <= MAX_DEPLOYMENT_BIT; ++bit) {
    if (counts[bit] < params.deployment_threshold) continue;
    bool known = false;
    for (const Deployment& d : params.deployments) {
      if (d.bit != bit) continue;
      const DeploymentState s = deployment_state(d, begin, params, chain);
      if (s == DeploymentState::Started || s == DeploymentState::LockedIn) known = true;
    }
    if (!known) out.push_back(bit);
  }
  return out;
}

}  // namespace qmar
