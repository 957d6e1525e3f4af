/*
 * Turns a signer error into its message, choosing the text by kind and filling in the path or
 * reason stored when the error was made.
 */
#include "wallet-core/signer_error.h"

namespace qmar {

std::string SignerError::text() const {
  switch (kind_) {
    case Kind::Mainnet:
      return "finality signing outside the wallet is for test networks only";
    case Kind::Io:
      return a_;
    case Kind::NotASeed:
      return a_ + " isn't a finality seed (at least 64 hex digits, as `qmar-keytool stake --new-finality-seed` writes)";
    case Kind::BadRecord:
      return "the signing record " + a_ + " can't be read: " + b_;
    case Kind::OtherKey:
      return "the signing record " + a_ + " belongs to another network or key: give the record of this seed";
    case Kind::Rng:
      return "the system's random number generator failed";
  }
  // Each case above returns, so only a value outside the enumeration gets here.
  return "finality signer error";
}

}  // namespace qmar
