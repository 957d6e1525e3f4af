/*
 * Converts between bytes and hex text, builds paths from two folders fixed at compile time, reads
 * seed files and forks with output buffers emptied. Malformed hex ends the process instead of
 * returning an error, so callers have no failure to check.
 */
#include "testing/test_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace qmar::test {

namespace {
// Gives -1 for a character that is no hex digit; unhex tests both halves for it before joining
// them.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<std::uint8_t> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    std::fprintf(stderr, "unhex: odd length literal\n");
    std::abort();
  }
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      std::fprintf(stderr, "unhex: bad digit in literal\n");
      std::abort();
    }
    // "3f" gives 3 << 4 | 15 = 63.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string testdata_path(std::string_view name) {
  return std::string(QMAR_TESTDATA_DIR) + "/" + std::string(name);
}

std::string source_path(std::string_view relative) {
  return std::string(QMAR_SOURCE_DIR) + "/" + std::string(relative);
}

std::vector<std::uint8_t> checked_in_seed(std::string_view relative, const std::vector<std::uint8_t>& made) {
  const std::string path = source_path(relative);
  const char* write = std::getenv("QMAR_WRITE_SEEDS");
  if (write && std::string_view(write) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
  }
  // The writing stream was closed at the end of its block, so its bytes are in the file before
  // this reads it. A file that can't be opened gives an empty vector.
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t fork_flushed() {
  std::cout.flush();
  std::cerr.flush();
  // A null stream stands for every open C output stream.
  std::fflush(nullptr);
  return ::fork();
}

}  // namespace qmar::test
