// Finality seed files and the key derived from them. A seed file holds at least 64 hex
// digits (32 bytes) as `qmar-keytool stake --new-finality-seed` writes it; the BLS key is
// derived from it along m/12381/1/0/0/0 (EIP-2333).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bls.h"
#include "common/result.h"
#include "consensus/params.h"
#include "wallet-core/signer_error.h"

namespace qmar {

inline constexpr std::size_t SEED_FILE_LIMIT = 256;
inline constexpr std::size_t SEED_MIN_BYTES = 32;
inline constexpr std::uint32_t FINALITY_KEY_PATH[] = {12381, 1, 0, 0, 0};

// The secret key at m/12381/1/0/0/0 of a seed of at least 32 bytes; every key on the way
// is wiped once the next is derived.
std::optional<BlsSecretKey> derive_finality_secret(ByteSpan seed);

struct FinalitySeed {
  BlsSecretKey secret_key;
  // A "WARNING: " line (with its line end) when other accounts may read the seed file.
  std::optional<std::string> warning;
};

// Reads the seed file at `path` and derives its key. The file's bytes and the seed are
// wiped. The network does not change the path: a mainnet seed is read only to be refused
// by the signer.
Result<FinalitySeed, SignerError> read_finality_seed(const std::string& path, Network network);

// The 48-byte public key of a finality secret key.
BlsPublicKey derive_finality_key(const BlsSecretKey& secret_key);

// The ".used" marker's text: written once, when a seed taken as never signed starts its
// first watch.
inline constexpr std::string_view USED_MARKER_TEXT =
    "This finality seed has been used by a node: --finality-seed-never-signed no longer applies to it.\n";

// Writes the marker at `path` (created or truncated) and flushes it to disk; the error's
// text otherwise.
Status<std::string> write_used_marker(const std::string& path);

}  // namespace qmar
