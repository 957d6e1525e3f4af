// The text parsers of local input (command-line values, RPC arguments, files): addresses,
// hex byte strings, 64-digit hashes and big unsigned numbers in hex. Whatever parses must
// print back to the same text (hex and addresses in lower case), and nothing else parses.
//
// Input: one byte n, then an address prefix of n % 16 bytes, then the text.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/bytes.h"
#include "common/hash.h"
#include "common/uint256.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  if (size == 0) return 0;
  const std::size_t prefix_len = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view prefix(reinterpret_cast<const char*>(data + 1), prefix_len);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + prefix_len), size - 1 - prefix_len);

  auto lock = parse_address(prefix, text);
  if (lock.ok()) {
    auto again = encode_address(lower(prefix), *lock);
    check(again.ok() && *again == lower(text));
  } else {
    (void)lock.error().text();
  }

  auto bytes = from_hex(text);
  check(bytes.has_value() == (text.size() % 2 == 0 && all_hex(text)));
  if (bytes) check(bytes->size() * 2 == text.size() && to_hex(*bytes) == lower(text));

  auto hash = parse_hash_hex(text);
  check(hash.has_value() == (text.size() == 64 && all_hex(text)));
  if (hash) check(format_hash_hex(*hash) == lower(text));

  auto number = U256::from_hex(text);
  check(number.has_value() == (!text.empty() && text.size() <= 64 && all_hex(text)));
  if (number) {
    std::string digits = number->to_hex();
    std::string expected = std::string(64 - text.size(), '0') + lower(text);
    check(digits == expected);
  }
  return 0;
}
