// Solving templates in tests: the header ground for its own algorithm with tools built once
// per test binary (a RandomX machine per seed, the KawPow context of epoch 0).
#pragma once

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "consensus/block.h"
#include "node/templates/header_solver.h"
#include "pow-algos/kawpow_engine.h"
#include "pow-algos/randomx_engine.h"

namespace qmar::templates::test_support {

inline RandomXVm& randomx_for(const Hash256& seed) {
  static std::map<Hash256, std::unique_ptr<RandomXVm>> machines;
  auto& slot = machines[seed];
  if (!slot) slot = std::make_unique<RandomXVm>(create_randomx_vm(seed).value());
  return *slot;
}

inline const KawPowContext& kawpow_for(std::uint64_t height) {
  static std::map<std::uint64_t, std::unique_ptr<KawPowContext>> contexts;
  const std::uint64_t epoch = height / KAWPOW_BLOCKS_PER_EPOCH;
  auto& slot = contexts[epoch];
  if (!slot) slot = std::make_unique<KawPowContext>(create_kawpow_context(epoch).value());
  return *slot;
}

// Grinds the block's nonce until its header meets its bits; false if a million tries fail.
inline bool solve(Block& block, std::uint64_t height, const NetworkParams& params) {
  SolverTools tools;
  if (block.header.algo == 2) tools.randomx_vm = &randomx_for(block.header.extra);
  if (block.header.algo == 3) tools.kawpow = &kawpow_for(height);
  auto found = grind_header(block.header, height, params, tools, 0, 1, 1'000'000);
  return found.ok() && *found;
}

}  // namespace qmar::templates::test_support
