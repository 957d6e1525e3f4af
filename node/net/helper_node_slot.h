// The node's slot for its helper-node signer. The signer itself (its key, thread and vote
// record) is built above the node; the node keeps it, once started, behind this interface,
// so that RPC can show its counters without knowing how it signs.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace qmar {

// The signer's counters as `getserviceinfo` shows them, copied under the signer's lock.
struct HelperNodeCounters {
  ByteArray<33> public_key{};
  std::uint64_t started_at = 0;
  std::uint64_t passes = 0;
  std::uint64_t connected_passes = 0;
  std::uint64_t votes_signed = 0;
  std::uint64_t votes_carried = 0;
  friend bool operator==(const HelperNodeCounters&, const HelperNodeCounters&) = default;
};

class HelperNodeHandle {
 public:
  virtual ~HelperNodeHandle() = default;
  // Takes the signer's own state lock; the caller holds the node's helper-node slot mutex.
  virtual HelperNodeCounters counters() const = 0;
};

}  // namespace qmar
