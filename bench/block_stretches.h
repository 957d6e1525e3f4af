// A block's bytes read a stretch of transactions at a time (BlockReader), for the benchmarks
// that time a decode in stretches beside a hash of the same bytes.
#pragma once

#include <cstddef>
#include <vector>

#include "common/bytes.h"
#include "consensus/block.h"

namespace qmar::bench {

// Where the bytes end after the header, its proof and the transaction count, after each
// stretch of `stretch` transactions, and after the lists that follow them (the end of the
// bytes), from one decode in stretches; empty when that decode fails, leaves bytes over or
// gives back another block.
inline std::vector<std::size_t> block_stretch_ends(const Bytes& bytes, std::size_t stretch) {
  std::vector<std::size_t> ends;
  Decoder d(bytes);
  BlockReader r;
  if (!r.start(d).ok()) return {};
  ends.push_back(bytes.size() - d.remaining());
  while (r.transactions_left() > 0) {
    if (!r.read_transactions(d, stretch).ok()) return {};
    ends.push_back(bytes.size() - d.remaining());
  }
  if (!r.finish(d).ok() || !d.at_end() || encode_block(r.block()) != bytes) return {};
  ends.push_back(bytes.size());
  return ends;
}

}  // namespace qmar::bench
