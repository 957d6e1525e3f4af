// Opens arbitrary bytes as a helper-node key file, both ways the node would: a refusal is
// fine, a crash is not, and a plain key that reads is the one its 64 digits spell (in either
// case). Costs above a small bound are passed over, since the file's own settings decide how
// long the password hash runs.
#include <cctype>
#include <cstdlib>
#include <string>

#include "common/bytes.h"
#include "wallet-core/node_key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qmar::ByteSpan bytes(data, size);
  if (size > qmar::NODE_KEY_FILE_LIMIT) return 0;
  auto plain = qmar::parse_plain_node_key(bytes);
  if (plain.ok() && qmar::is_encrypted_node_key_file(bytes)) std::abort();
  if (plain.ok()) {
    std::string lower(reinterpret_cast<const char*>(data), size);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(qmar::to_hex(*plain)) == std::string::npos) std::abort();
  }
  if (!qmar::is_encrypted_node_key_file(bytes)) return 0;
  if (size > 9 && data[8] <= 16 && size >= 9u + data[8] + 28) {
    const std::size_t at = 9u + data[8];
    auto u32 = [&](std::size_t i) {
      return static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
             static_cast<std::uint32_t>(data[i + 2]) << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24;
    };
    if (u32(at) > 1024 || u32(at + 4) > 2) return 0;
  }
  for (qmar::Network n : {qmar::Network::mainnet, qmar::Network::testnet, qmar::Network::regtest}) {
    auto secret = qmar::decrypt_node_key_file(bytes, n, "fuzz");
    if (secret.ok()) (void)qmar::make_node_key_pair(*secret, qmar::params_for(n));
  }
  return 0;
}
