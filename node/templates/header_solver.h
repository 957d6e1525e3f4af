// Grinding a template's nonce on the test networks, where targets are easy enough for the
// node to mine its own blocks (generatetoaddress, tests). Each algorithm hashes as the chain
// checks it: SHA-256d and KawPow big-endian, Scrypt and RandomX little-endian; KawPow also
// fills the header's mix. Several threads grind one header by taking every stride-th nonce
// from their own start, each with its own tools.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/result.h"
#include "consensus/block_header.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "pow-algos/kawpow_engine.h"
#include "pow-algos/randomx_engine.h"

namespace qmar::templates {

// What one grinding thread hashes with: a RandomX machine (or worker) for the header's seed,
// a KawPow context for its height's epoch; only the one the algorithm needs.
struct SolverTools {
  RandomXVm* randomx_vm = nullptr;
  RandomXWorker* randomx_worker = nullptr;
  const KawPowContext* kawpow = nullptr;
};

// Tries nonces first, first + stride, ... at most `tries` of them, until one meets the
// header's bits or `stop` is set. True with the nonce (and the KawPow mix) written into the
// header when found; false when the tries ran out or another thread set `stop`. BadBits for
// bits without a target, BadAlgo for an unknown algorithm, PowEngine when a needed tool is
// missing.
Result<bool, BlockError> grind_header(BlockHeader& header, std::uint64_t height, const NetworkParams& params,
                                      const SolverTools& tools, std::uint64_t first, std::uint64_t stride,
                                      std::uint64_t tries, const std::atomic<bool>* stop = nullptr);

}  // namespace qmar::templates
