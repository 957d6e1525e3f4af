// The stores the store-generic tests run against.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "node/chain/memory_store.h"
#include "node/chain/store.h"

namespace qmar::chain::test {

struct StoreFactory {
  std::string name;
  std::function<std::unique_ptr<ChainStore>()> make;
};

inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

inline std::vector<StoreFactory> store_factories() {
  return {
      {"Memory", [] { return std::make_unique<MemoryStore>(); }},
  };
}

}  // namespace qmar::chain::test
