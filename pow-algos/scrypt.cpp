#include "pow-algos/scrypt.h"

#include <cstdlib>

#include "common/crypto.h"

namespace qmar {

Hash256 scrypt_hash(ByteSpan input) {
  Hash256 out;
  // OpenSSL's scrypt takes about 0.6 of libsodium's time for this shape, which also maps
  // and unmaps its scratch memory on every call (bench/pow_bench.cpp); both give the same
  // hash (RFC 7914's vectors and the engines test hold each to it).
  if (!scrypt_openssl(input, input, 1024, 1, 1, std::span<std::uint8_t>(out.bytes))) {
    // Only a broken library refuses these constant parameters.
    std::abort();
  }
  return out;
}

}  // namespace qmar
