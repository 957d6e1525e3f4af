// Drives both pools through the operations the input's bytes choose (pool_sequence.h) and
// stops the run at the first step after which a map disagrees with its order set, a total
// with the contents, or a map passes its capacity.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "node/finality_pools/tests/pool_sequence.h"

namespace {

struct Cursor {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool done() const { return pos >= size; }
};

// Each choice reads one byte (two when it has more than 256 outcomes); zeros once the input
// has run out.
struct ByteChooser {
  Cursor* cursor;
  std::uint64_t operator()(std::uint64_t n) {
    std::uint64_t v = 0;
    const int bytes = n > 256 ? 2 : 1;
    for (int i = 0; i < bytes; ++i) {
      v <<= 8;
      if (!cursor->done()) v |= cursor->data[cursor->pos++];
    }
    return v % n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cursor cursor{data, size};
  qmar::finality_pools::test::PoolSequence sequence(ByteChooser{&cursor});
  for (int step = 0; step < 20'000 && !cursor.done(); ++step) {
    sequence.step();
    const std::string broken = sequence.broken();
    if (!broken.empty()) {
      std::fprintf(stderr, "after step %d: %s\n", step, broken.c_str());
      std::abort();
    }
  }
  return 0;
}
