#include "consensus/deployment.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmar {
namespace {

using S = DeploymentState;

// An active chain given as its header versions by height.
class FakeChain : public DeploymentChain {
 public:
  std::vector<std::uint32_t> versions;
  std::optional<std::uint32_t> active_version_at(std::uint64_t h) const override {
    if (h >= versions.size()) return std::nullopt;
    return versions[h];
  }
  // Appends a period of `P` blocks of which the first `signalling` set deployment bit `bit`.
  void add_period(std::uint64_t P, std::uint64_t signalling, std::uint8_t bit) {
    for (std::uint64_t k = 0; k < P; ++k)
      versions.push_back(5 | (k < signalling ? 1u << (bit + 8) : 0u));
  }
};

// Periods of 4 blocks, 3 signals to lock in.
NetworkParams small_params() {
  NetworkParams p = regtest_params();
  p.deployment_period = 4;
  p.deployment_threshold = 3;
  p.version5_height = 10;
  return p;
}

TEST(Deployment, RegtestFirstPeriod) {
  const NetworkParams& p = regtest_params();
  FakeChain chain;
  Deployment d{1, 0, NEVER_HEIGHT, 0};
  EXPECT_EQ(deployment_state(d, 0, p, chain), S::Defined);
  EXPECT_EQ(deployment_state(d, 143, p, chain), S::Defined);
  EXPECT_EQ(deployment_state(d, 144, p, chain), S::Started);
}

TEST(Deployment, StateByHeight) {
  const NetworkParams p = small_params();
  struct Case {
    const char* name;
    Deployment d;
    std::vector<std::uint64_t> signals;  // signalling blocks in periods 0, 1, 2, ...
    std::vector<S> states;               // the state at heights 0, 4, 8, ... (after each period)
  };
  const Case cases[] = {
      // Signals in the period that ends with the start are not counted: the deployment was
      // still Defined when that period was evaluated.
      {"lock in and activate", {2, 0, 100, 16}, {3, 3, 0, 0, 0, 0},
       {S::Defined, S::Started, S::LockedIn, S::LockedIn, S::Active, S::Active, S::Active}},
      {"activation at the lock-in boundary", {2, 0, 100, 0}, {0, 3, 0},
       {S::Defined, S::Started, S::LockedIn, S::Active}},
      {"start at a later boundary", {2, 6, 100, 0}, {3, 3, 3, 0},
       {S::Defined, S::Defined, S::Started, S::LockedIn, S::Active}},
      {"one short every period times out and stays failed", {2, 0, 9, 0}, {2, 2, 2, 2, 3, 3},
       {S::Defined, S::Started, S::Started, S::Failed, S::Failed, S::Failed, S::Failed}},
      {"threshold wins over the timeout", {2, 0, 8, 0}, {0, 3, 0},
       {S::Defined, S::Started, S::LockedIn, S::Active}},
      {"bit 21 cannot signal", {21, 0, 16, 0}, {4, 4, 4, 4},
       {S::Defined, S::Started, S::Started, S::Started, S::Failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChain chain;
    for (std::uint64_t s : c.signals) chain.add_period(4, s, c.d.bit);
    for (std::size_t k = 0; k < c.states.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(deployment_state(c.d, 4 * k, p, chain), c.states[k]);
      EXPECT_EQ(deployment_state(c.d, 4 * k + 3, p, chain), c.states[k]);  // fixed within a period
    }
  }
}

TEST(Deployment, ZeroThresholdLocksInAtTheNextBoundary) {
  NetworkParams p = small_params();
  p.deployment_threshold = 0;
  FakeChain chain;
  Deployment d{25, 0, 100, 0};
  EXPECT_EQ(deployment_state(d, 4, p, chain), S::Started);
  EXPECT_EQ(deployment_state(d, 8, p, chain), S::LockedIn);
  EXPECT_EQ(deployment_state(d, 12, p, chain), S::Active);
}

TEST(Deployment, MissingBlocksSignalNothing) {
  const NetworkParams p = small_params();
  FakeChain chain;
  chain.add_period(4, 0, 2);
  chain.versions.push_back(5 | 1u << 10);  // two signals, then the chain ends at height 5
  chain.versions.push_back(5 | 1u << 10);
  Deployment d{2, 0, 100, 0};
  EXPECT_EQ(deployment_state(d, 8, p, chain), S::Started);
  EXPECT_EQ(signal_count(chain, 2, 4, 4), 2u);
  EXPECT_EQ(signal_count(chain, 2, 4, 100), 2u);
  EXPECT_EQ(signal_count(chain, 3, 4, 4), 0u);
}

TEST(Deployment, TemplateVersion) {
  NetworkParams p = small_params();
  FakeChain chain;
  chain.add_period(4, 0, 0);
  chain.add_period(4, 3, 7);  // locks bit 7 in at height 8
  // No listed deployments: exactly the header format.
  EXPECT_EQ(template_version(9, p, chain), 4u);
  EXPECT_EQ(template_version(10, p, chain), 5u);

  p.deployments = {{7, 0, 100, 100}, {3, 0, 100, 0}, {21, 0, 100, 0}};
  EXPECT_EQ(template_version(3, p, chain), 4u);                            // all Defined
  EXPECT_EQ(template_version(4, p, chain), 4u | 1u << 15 | 1u << 11);     // 7 and 3 Started
  EXPECT_EQ(template_version(8, p, chain), 4u | 1u << 11);                // 7 LockedIn
  EXPECT_EQ(template_version(12, p, chain), 5u | 1u << 11);
}

TEST(Deployment, UnknownUpgradeBits) {
  NetworkParams p = small_params();
  FakeChain chain;
  chain.add_period(4, 3, 9);
  for (std::uint64_t n = 0; n < 4; ++n) EXPECT_TRUE(unknown_upgrade_bits(n, p, chain).empty());
  EXPECT_EQ(unknown_upgrade_bits(4, p, chain), std::vector<std::uint8_t>{9});
  chain.versions[0] |= 1u << 8;  // bit 0 twice: below the threshold
  chain.versions[1] |= 1u << 8;
  for (int k = 0; k < 3; ++k) chain.versions[k] |= 1u << 28;  // bit 20 three times
  EXPECT_EQ(unknown_upgrade_bits(4, p, chain), (std::vector<std::uint8_t>{9, 20}));
  // The next, incomplete period does not count; the last complete one does.
  chain.add_period(4, 0, 0);
  EXPECT_EQ(unknown_upgrade_bits(7, p, chain), (std::vector<std::uint8_t>{9, 20}));
  EXPECT_TRUE(unknown_upgrade_bits(8, p, chain).empty());

  // A listed deployment Started at the period's first height explains its bit.
  FakeChain signalled;
  signalled.add_period(4, 0, 9);
  signalled.add_period(4, 3, 9);
  EXPECT_EQ(unknown_upgrade_bits(8, p, signalled), std::vector<std::uint8_t>{9});
  p.deployments = {{9, 0, 100, 0}};
  EXPECT_TRUE(unknown_upgrade_bits(8, p, signalled).empty());
}

}  // namespace
}  // namespace qmar
