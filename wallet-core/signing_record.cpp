/*
 * Loads, checks and replaces the JSON file that holds one key's signing record. Loading opens the
 * file, checks access on the open descriptor, reads and parses it, then compares version, network
 * and key; a path with nothing at it gives a fresh record instead. Saving builds the whole text
 * first, then goes through a temporary file and a rename. Nothing is remembered between calls, and
 * saves to one path must not overlap, since they share the temporary name.
 */
#include "wallet-core/signing_record.h"

#include <vector>

#include "common/json.h"
#include "platform/file.h"
#include "wallet-core/internal/text_checks.h"
#include "wallet-core/private_file.h"

namespace qmar {

// Both floors stay unset and the votes empty; `unconfirmed` has to be set here because a plain
// Record starts with it false.
Record fresh_record(std::string_view network, std::string_view pubkey_hex) {
  Record r;
  r.network = std::string(network);
  r.pubkey = std::string(pubkey_hex);
  r.unconfirmed = true;
  return r;
}

namespace {

// An unset floor is written as null, which keeps it distinct from a floor of 0.
OrderedJson optional_number(const std::optional<std::uint64_t>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Gives the folder to flush after a rename: "data/a.json" gives "data" and "a.json" gives ".".
// "/a.json" needs its own case, since cutting at the slash would leave an empty path.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string wrong_type(std::string_view field, std::string_view expected) {
  return "invalid type for field `" + std::string(field) + "`: expected " + std::string(expected);
}

}  // namespace

std::string record_to_json(const Record& record) {
  OrderedJson o = OrderedJson::object();
  o["version"] = record.version;
  o["network"] = record.network;
  o["pubkey"] = record.pubkey;
  o["max_target"] = optional_number(record.max_target);
  o["max_source"] = optional_number(record.max_source);
  OrderedJson signed_votes = OrderedJson::object();
  // The map is walked in numeric order, so epoch 9 is written before 10, where sorting the keys as
  // text would put "10" first.
  for (const auto& [epoch, hex] : record.signed_votes) signed_votes[std::to_string(epoch)] = hex;
  o["signed"] = std::move(signed_votes);
  o["stopped"] = record.stopped;
  // Leaving it out loses nothing: the reader keeps the default, false, when the key is absent.
  if (record.unconfirmed) o["unconfirmed"] = true;
  return write_json_pretty(o);
}

Result<Record, std::string> record_from_json(std::string_view text) {
  Json j = QMAR_TRY(parse_json_checked(text));
  if (!j.is_object()) return Err{std::string("invalid type: expected a signing record object")};
  Record r;
  // The returned pointer points into `j`, so it is good only while `j` lives unchanged.
  auto find = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  // A missing key and null both leave `out` unset. A value of the wrong type is an error, because
  // treating it as unset would silently drop a floor.
  auto optional_u64 = [&](const char* key, std::optional<std::uint64_t>& out) -> Status<std::string> {
    const Json* v = find(key);
    if (!v || v->is_null()) return {};
    auto n = json_u64(*v);
    if (!n) return Err{wrong_type(key, "null or an integer from 0 to 2^64 - 1")};
    out = *n;
    return {};
  };

  // Required fields are looked for in the record's own order, so the first one missing is
  // the one named.
  const Json* version = find("version");
  if (!version) return Err{std::string("missing field `version`")};
  auto v = json_u64(*version);
  // The range is checked before the cast: 4294967297 would otherwise be cut down to 1 and pass for
  // the current version.
  if (!v || *v > UINT32_MAX) return Err{wrong_type("version", "an integer from 0 to 2^32 - 1")};
  r.version = static_cast<std::uint32_t>(*v);

  const Json* network = find("network");
  if (!network) return Err{std::string("missing field `network`")};
  if (!network->is_string()) return Err{wrong_type("network", "a string")};
  r.network = network->get<std::string>();

  const Json* pubkey = find("pubkey");
  if (!pubkey) return Err{std::string("missing field `pubkey`")};
  if (!pubkey->is_string()) return Err{wrong_type("pubkey", "a string")};
  r.pubkey = pubkey->get<std::string>();

  QMAR_CHECK(optional_u64("max_target", r.max_target));
  QMAR_CHECK(optional_u64("max_source", r.max_source));

  const Json* signed_votes = find("signed");
  if (!signed_votes) return Err{std::string("missing field `signed`")};
  if (!signed_votes->is_object()) return Err{wrong_type("signed", "an object")};
  for (auto it = signed_votes->begin(); it != signed_votes->end(); ++it) {
    // JSON keys are text, so each epoch is turned back into a number. One bad key refuses the
    // whole record rather than losing a vote from it.
    auto epoch = internal::parse_decimal_u64(it.key());
    if (!epoch) return Err{"invalid epoch `" + it.key() + "` in field `signed`: expected a decimal u64"};
    if (!it.value().is_string()) return Err{wrong_type("signed", "a string for every epoch")};
    r.signed_votes[*epoch] = it.value().get<std::string>();
  }

  const Json* stopped = find("stopped");
  if (!stopped) return Err{std::string("missing field `stopped`")};
  if (!stopped->is_boolean()) return Err{wrong_type("stopped", "a boolean")};
  r.stopped = stopped->get<bool>();

  if (const Json* u = find("unconfirmed")) {
    if (!u->is_boolean()) return Err{wrong_type("unconfirmed", "a boolean")};
    r.unconfirmed = u->get<bool>();
  }
  return r;
}

std::string record_path_for(std::string_view data_folder, std::string_view pubkey_hex) {
  // Keys that share their first 16 digits get the same path; loading tells them apart by comparing
  // the full public key.
  return join_path(data_folder, "finality-signer-" + std::string(pubkey_hex.substr(0, 16)) + ".json");
}

Result<Record, SignerError> load_signing_record(const std::string& path, std::string_view network,
                                                std::string_view pubkey_hex) {
  auto opened = open_for_reading(path);
  if (!opened.ok()) {
    // Only a missing file counts as a first start. Any other failure to open is an error, since a
    // fresh record has no floors and would forget what was signed.
    if (opened.error().not_found()) return fresh_record(network, pubkey_hex);
    return Err{SignerError::io("opening", path, opened.error().text())};
  }
  UniqueFd file = std::move(opened).value();
  // The file that was opened is the one checked: another account that owns it, or may read
  // or change it, could make this key sign a contradicting vote.
  if (auto access = check_private_file_access(file.get(), path); !access.ok()) {
    const PrivateFileError& e = access.error();
    if (e.kind() == PrivateFileError::Kind::Io) return Err{SignerError::io("opening", path, e.text())};
    return Err{SignerError::io(e.text())};
  }
  std::string text(RECORD_READ_LIMIT, '\0');
  auto got = read_up_to(file.get(), reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (!got.ok()) return Err{SignerError::io("reading", path, got.error().text())};
  text.resize(*got);
  if (!internal::is_valid_utf8(text)) return Err{SignerError::io("reading", path, "stream did not contain valid UTF-8")};
  // A full buffer means the file is over the limit: 1048576 bytes pass, 1048577 do not. A longer
  // file cut in the middle of a character is already refused by the UTF-8 check.
  if (text.size() == RECORD_READ_LIMIT) return Err{SignerError::bad_record(path, "too large")};
  auto parsed = record_from_json(text);
  if (!parsed.ok()) return Err{SignerError::bad_record(path, parsed.error())};
  Record r = std::move(parsed).value();
  // The version is compared first, so a record of version 2 is reported as "version 2" even if its
  // network or key differs too.
  if (r.version != RECORD_VERSION) return Err{SignerError::bad_record(path, "version " + std::to_string(r.version))};
  if (r.network != network || r.pubkey != pubkey_hex) return Err{SignerError::other_key(path)};
  return r;
}

Status<SignerError> write_signing_record(const std::string& path, const Record& record) {
  std::string text;
  // The text is built before any file is touched, so an exception here leaves the disk as it was.
  try {
    text = record_to_json(record);
  } catch (const std::exception& e) {
    return Err{SignerError::io(std::string("writing the signing record: ") + e.what())};
  }
  const std::string temp = path + ".new";
  // A stale copy from an interrupted save.
  (void)remove_file(temp);
  // Creation fails if anything is still at the temporary path, and the save then ends with the
  // current record in place.
  auto created = create_private_file(temp);
  if (!created.ok()) return Err{SignerError::io("creating", temp, created.error().text())};
  UniqueFd file = std::move(created).value();
  if (auto w = write_all(file.get(), as_bytes(text)); !w.ok())
    return Err{SignerError::io("writing", temp, w.error().text())};
  // The contents must reach the disk before the rename, or a crash could leave the record's name
  // on an incomplete file.
  if (auto s = sync_file(file.get()); !s.ok()) return Err{SignerError::io("writing", temp, s.error().text())};
  // Closed by hand so that a failure to close is reported and stops the rename.
  if (auto c = file.close(); !c.ok()) return Err{SignerError::io("writing", temp, c.error().text())};
  if (auto moved = rename_file(temp, path); !moved.ok()) {
    (void)remove_file(temp);
    return Err{SignerError::io("replacing", path, moved.error().text())};
  }
  // Without this the rename may not survive a crash, and the next start would find the old
  // record: one that allows votes the new one forbids.
  if (auto s = sync_folder(folder_of(path)); !s.ok()) return Err{SignerError::io("replacing", path, s.error().text())};
  return {};
}

}  // namespace qmar
