#include "pow-algos/scrypt.h"

#include <cstdlib>

#include "common/crypto.h"

namespace qmar {

Hash256 scrypt_hash(ByteSpan input) {
  Hash256 out;
  // libsodium's scrypt measured faster than OpenSSL's for this shape (bench/pow_bench.cpp).
  if (!scrypt_sodium(input, input, 1024, 1, 1, std::span<std::uint8_t>(out.bytes))) {
    // Only a broken library refuses these constant parameters.
    std::abort();
  }
  return out;
}

}  // namespace qmar
