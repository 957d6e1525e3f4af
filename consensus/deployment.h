// Activation deployments signalled in header versions, period by period: activation by
// height, lock-in on a threshold of signalling blocks, timeout to failure, with a minimum
// activation height. Deployment bit n is header version bit n + 8; only n <= 20 can be
// signalled.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "consensus/params.h"

namespace qmar {

inline constexpr std::uint8_t MAX_DEPLOYMENT_BIT = 20;

enum class DeploymentState : std::uint8_t {
  Defined = 0,
  Started = 1,
  LockedIn = 2,
  Active = 3,
  Failed = 4,
};

// The header versions of the active chain, as the state machine reads them.
class DeploymentChain {
 public:
  virtual ~DeploymentChain() = default;
  // The header version of the active-chain block at `height`; none when the active chain has
  // no block there (such a height signals nothing).
  virtual std::optional<std::uint32_t> active_version_at(std::uint64_t height) const = 0;
};

// Whether `version` sets the signal of deployment bit `bit` (false for bits above 20).
bool version_signals(std::uint32_t version, std::uint8_t bit);

// The number of active-chain blocks in heights [begin, begin + count) whose version signals
// `bit`; 0 for bits above 20.
std::uint64_t signal_count(const DeploymentChain& chain, std::uint8_t bit, std::uint64_t begin,
                           std::uint64_t count);

// The state of `deployment` for a block at `height`, after every whole period that ends at or
// before it.
DeploymentState deployment_state(const Deployment& deployment, std::uint64_t height,
                                 const NetworkParams& params, const DeploymentChain& chain);

// The header version of a new block at `height`: the header format (4 below the version-5
// height, 5 from it) with bit n + 8 set for every listed deployment that is Started there
// with n <= 20.
std::uint32_t template_version(std::uint64_t height, const NetworkParams& params,
                               const DeploymentChain& chain);

// The upgrade bits (0 to 20, ascending) that at least the threshold of blocks signalled in the
// last complete period of an active chain of `chain_length` blocks, and that no listed
// deployment with that bit claims by being Started or LockedIn at the period's first height.
// Empty while the chain is shorter than one period.
std::vector<std::uint8_t> unknown_upgrade_bits(std::uint64_t chain_length,
                                               const NetworkParams& params,
                                               const DeploymentChain& chain);

}  // namespace qmar
