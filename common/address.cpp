/*
 * Converts a 32-byte lock hash to and from a checksummed bech32m text address with a network
 * prefix. Encoding puts a zero version byte before the hash, regroups the 33 bytes into 5-bit
 * symbols and appends six check symbols computed over the lower-cased prefix and the data. Parsing
 * undoes this in a fixed order, with form and checksum first, then network, then payload, so the
 * error returned names the first stage that failed. Both directions share the same checksum and
 * prefix helpers, and failures come back as AddressError values.
 */
#include "common/address.h"

#include <vector>

namespace qmar {

namespace {

// A symbol's value is its position here, so q is 0 and l is 31. The digit 1 is absent, which lets
// it serve as the separator.
constexpr char CHARSET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t BECH32M_CONST = 0x2bc830a3;
// Well above what encode_address can produce: 83 prefix characters, the separator, 53 data symbols
// and 6 check symbols make 143.
constexpr std::size_t MAX_TEXT = 1023;

// Keeps a 30-bit remainder: each step shifts out the top five bits, brings in one 5-bit value, and
// XORs in a GEN entry for each bit shifted out. Values must be below 32.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t GEN[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= GEN[i];
  }
  return chk;
}

// The human-readable part expanded for the checksum; `hrp` must already be lower case.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  // High bits of each character, a zero, then the low five bits: "q" (0x71) becomes 3, 0, 17.
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// 1 to 83 characters, each in the printable range 33..126, and a single case.
bool valid_hrp(std::string_view hrp) {
  if (hrp.empty() || hrp.size() > 83) return false;
  bool lower = false, upper = false;
  for (char c : hrp) {
    // Bytes above 127 fail one of the two tests whether char is signed or unsigned.
    if (c < 33 || c > 126) return false;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  return !(lower && upper);
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int charset_index(char c) {
  c = to_lower(c);
  // Stops at 32, so the string's terminating null never matches.
  for (int i = 0; i < 32; ++i)
    if (CHARSET[i] == c) return i;
  return -1;
}

// 8-bit groups to 5-bit groups, zero-padded at the end.
std::vector<std::uint8_t> to_5bit(ByteSpan data) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back((acc >> bits) & 31);
    }
  }
  // 33 bytes are 264 bits: 52 full groups leave 4 bits, shifted left by one to form the 53rd.
  if (bits > 0) out.push_back((acc << (5 - bits)) & 31);
  return out;
}

// 5-bit groups back to bytes; fails on more than 4 bits of padding or non-zero padding.
bool from_5bit(const std::vector<std::uint8_t>& data, Bytes& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t v : data) {
    acc = acc << 5 | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back((acc >> bits) & 0xff);
    }
  }
  // For 53 groups (265 bits) and 33 bytes, one bit is left over and must be zero.
  return bits < 5 && ((acc << (8 - bits)) & 0xff) == 0;
}

}  // namespace

std::string AddressError::text() const {
  switch (kind) {
    case Kind::Invalid: return "not a valid Quillmar address (bad characters or checksum)";
    case Kind::WrongNetwork: return "address is for a different network (expected prefix `" + expected_prefix + "`)";
    case Kind::UnsupportedVersion: return "unsupported address version " + std::to_string(version);
    case Kind::WrongLength: return "address payload has the wrong length";
    case Kind::InvalidPrefix: return "invalid network prefix";
  }
  return "not a valid Quillmar address (bad characters or checksum)";
}

std::string display_address_error(const AddressError& e) { return e.text(); }

Result<std::string, AddressError> encode_address(std::string_view prefix, const Hash256& lock) {
  if (!valid_hrp(prefix)) return Err{AddressError(AddressError::Kind::InvalidPrefix)};
  std::string hrp;
  for (char c : prefix) hrp.push_back(to_lower(c));
  Bytes payload;
  payload.reserve(33);
  payload.push_back(0);
  payload.insert(payload.end(), lock.bytes.begin(), lock.bytes.end());
  std::vector<std::uint8_t> data = to_5bit(payload);

  std::vector<std::uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  // Six zeros hold the place of the check symbols while the remainder is computed. XORing in the
  // constant makes the finished sequence yield BECH32M_CONST in parse_address.
  values.insert(values.end(), 6, 0);
  std::uint32_t mod = polymod(values) ^ BECH32M_CONST;

  std::string out = hrp + "1";
  for (std::uint8_t v : data) out.push_back(CHARSET[v]);
  // Most significant symbol first: the shift runs from 25 down to 0.
  for (int i = 0; i < 6; ++i) out.push_back(CHARSET[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

Result<Hash256, AddressError> parse_address(std::string_view prefix, std::string_view text) {
  using K = AddressError::Kind;
  if (!valid_hrp(prefix)) return Err{AddressError(K::InvalidPrefix)};

  // Step 2: the bech32m form itself. Length first, so a long text costs nothing more.
  if (text.size() > MAX_TEXT) return Err{AddressError(K::Invalid)};
  // The last 1 is the separator, since a prefix may itself contain 1 but the data cannot.
  std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return Err{AddressError(K::Invalid)};
  std::string_view hrp_text = text.substr(0, sep);
  if (!valid_hrp(hrp_text)) return Err{AddressError(K::Invalid)};
  // The difference counts the separator, so 7 means at least six symbols follow; removing the
  // checksum later relies on this.
  if (text.size() - sep < 7) return Err{AddressError(K::Invalid)};
  // Mixed case anywhere in the text is refused.
  bool lower = false, upper = false;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return Err{AddressError(K::Invalid)};

  std::vector<std::uint8_t> data;
  data.reserve(text.size() - sep - 1);
  for (char c : text.substr(sep + 1)) {
    int v = charset_index(c);
    if (v < 0) return Err{AddressError(K::Invalid)};
    data.push_back(static_cast<std::uint8_t>(v));
  }
  std::string hrp;
  for (char c : hrp_text) hrp.push_back(to_lower(c));
  std::vector<std::uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  if (polymod(values) != BECH32M_CONST) return Err{AddressError(K::Invalid)};

  // Step 3: the network.
  std::string want;
  for (char c : prefix) want.push_back(to_lower(c));
  // Compared only after the checksum holds, so a mistyped prefix is normally reported as Invalid
  // rather than WrongNetwork.
  if (hrp != want) {
    AddressError e(K::WrongNetwork);
    e.expected_prefix = std::string(prefix);
    return Err{e};
  }

  // Step 4: the payload.
  data.resize(data.size() - 6);
  Bytes payload;
  // Padding of five bits or more, or non-zero padding, cannot come from a payload of bytes.
  if (!from_5bit(data, payload)) return Err{AddressError(K::WrongLength)};
  // Text holding only the six check symbols gets this far, and payload[0] needs a byte to read.
  if (payload.empty()) return Err{AddressError(K::WrongLength)};
  // Tested before the length, so an unknown version is reported as such even when its payload is
  // not 33 bytes.
  if (payload[0] != 0) {
    AddressError e(K::UnsupportedVersion);
    e.version = payload[0];
    return Err{e};
  }
  if (payload.size() != 33) return Err{AddressError(K::WrongLength)};
  Hash256 lock;
  std::copy(payload.begin() + 1, payload.end(), lock.bytes.begin());
  return lock;
}

}  // namespace qmar
