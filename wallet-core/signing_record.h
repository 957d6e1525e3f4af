// The signing record of one finality key: what it has signed and the floors below which it
// never signs again, kept as a JSON file in the data folder ("finality-signer-<label>.json")
// and replaced whole, owner-only, before every new signature takes effect.
//
// Whoever can change the file can make the node sign two contradicting votes and so burn the
// key's stakes; a record that another account owns or may read or change is refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "wallet-core/signer_error.h"

namespace qmar {

inline constexpr std::uint32_t RECORD_VERSION = 1;
inline constexpr std::size_t RECORD_READ_LIMIT = 1048577;  // one byte over the largest record
inline constexpr std::size_t RECORD_SIGNED_KEPT = 64;

struct Record {
  std::uint32_t version = RECORD_VERSION;
  std::string network;
  std::string pubkey;
  std::optional<std::uint64_t> max_target;
  std::optional<std::uint64_t> max_source;
  std::map<std::uint64_t, std::string> signed_votes;  // JSON key "signed": target epoch -> vote hex
  bool stopped = false;
  bool unconfirmed = false;
  friend bool operator==(const Record&, const Record&) = default;
};

// The record of a key that has none on disk yet: it has not had a confirmed start.
Record fresh_record(std::string_view network, std::string_view pubkey_hex);

// The written form: keys in the record's own order, `unconfirmed` only when true, `signed`
// in ascending numeric epoch order.
std::string record_to_json(const Record& record);

// The read form: one object, keys in any order, unknown keys skipped, a key twice refused
// ("duplicate field `k`"), a required key missing refused ("missing field `k`").
Result<Record, std::string> record_from_json(std::string_view text);

// "finality-signer-<label>.json" in `data_folder`, the label being the first 16 hex digits
// of the public key's hex.
std::string record_path_for(std::string_view data_folder, std::string_view pubkey_hex);

// Reads the record at `path`, or makes a fresh one when there is no file. Writes nothing.
Result<Record, SignerError> load_signing_record(const std::string& path, std::string_view network,
                                                std::string_view pubkey_hex);

// Replaces the file at `path` with `record`: a new private "<path>.new", written and flushed,
// renamed over the record, and the folder flushed, so after a crash the file holds either
// the old record or the new one. After a failure the old record is untouched.
Status<SignerError> write_signing_record(const std::string& path, const Record& record);

}  // namespace qmar
