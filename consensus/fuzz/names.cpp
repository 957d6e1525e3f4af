// The names of local input: --network and the proof-of-work algorithm names of RPC calls.
// A name parses exactly when it is one of the names, byte for byte, and prints back to
// itself.
#include <cstdlib>
#include <string_view>

#include "consensus/params.h"
#include "consensus/pow_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto network = parse_network_name(text);
  const bool is_network = text == "mainnet" || text == "testnet" || text == "regtest";
  if (network.has_value() != is_network) std::abort();
  if (network && network_name(*network) != text) std::abort();

  auto algo = parse_pow_algorithm(text);
  const bool is_algo = text == "sha256d" || text == "scrypt" || text == "randomx" || text == "kawpow";
  if (algo.has_value() != is_algo) std::abort();
  if (algo && pow_algorithm_name(*algo) != text) std::abort();
  return 0;
}
