// Helpers shared by the test binaries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"

namespace qmar::test {

// Bytes spelled by a hex text; aborts the test binary on a malformed literal.
std::vector<std::uint8_t> unhex(std::string_view hex);

// Lower-case hex of a byte string.
std::string hex(const std::vector<std::uint8_t>& bytes);

// A hash whose 32 bytes are all `b`.
inline Hash256 filled_hash(std::uint8_t b) {
  Hash256 h;
  h.bytes.fill(b);
  return h;
}

// Absolute path of a file under the project's testdata/ folder.
std::string testdata_path(std::string_view name);

// Absolute path of a file in the source tree, given relative to the project root (for
// example "consensus/fuzz/corpus/monero_proof/valid-proof"): tests find their data from
// whatever folder they are started in.
std::string source_path(std::string_view relative);

// The checked-in fuzz seed at `relative` (from the project root). With QMAR_WRITE_SEEDS=1 in
// the environment the file is first written with `made`, which is how the full-size seeds
// are made: QMAR_WRITE_SEEDS=1 ctest -R Seeds
std::vector<std::uint8_t> checked_in_seed(std::string_view relative, const std::vector<std::uint8_t>& made);

// fork() after flushing every buffered output stream. Without it a child that ends through
// exit() writes the parent's pending output (gtest's, when it goes to a pipe) a second time,
// into whatever its standard output now is.
pid_t fork_flushed();

}  // namespace qmar::test
