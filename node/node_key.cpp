#include "node/node_key.h"

#include <cstring>

#include "platform/file.h"

namespace qmar {

std::string NodeKeyFileError::text() const {
  switch (kind_) {
    case Kind::File:
      return file_.text();
    case Kind::Damaged:
      return path_ +
             " is damaged (it should hold 32 bytes); move it aside to give this node a new identity";
    case Kind::KeepsChanging:
      return path_ + " keeps changing; is another node using this data folder?";
    case Kind::Randomness:
      return randomness_.text();
  }
  return "node key error";
}

std::string NodeKeyFileError::debug() const {
  switch (kind_) {
    case Kind::File:
      return file_.debug();
    case Kind::Damaged:
      return "Damaged(" + path_ + ")";
    case Kind::KeepsChanging:
      return "KeepsChanging(" + path_ + ")";
    case Kind::Randomness:
      return "Randomness";
  }
  return "NodeKeyFileError";
}

namespace {

const std::string TEMP_PREFIX = std::string(NODE_KEY_FILE) + ".new-";

// Deletes temporary key files last written more than a minute ago; younger ones may belong
// to another process that is putting its key in place right now. Failures are ignored.
void sweep_stale_temporaries(const std::string& folder) {
  for (const std::string& name : folder_entries(folder)) {
    if (name.compare(0, TEMP_PREFIX.size(), TEMP_PREFIX) != 0) continue;
    const std::string path = join_path(folder, name);
    auto age = seconds_since_written(path);
    if (age.ok() && *age > NODE_KEY_STALE_SECS) (void)remove_file(path);
  }
}

enum class ReadOutcome { found, absent };

// Reads the key file. `found` fills `out`; `absent` means missing or empty.
Result<ReadOutcome, NodeKeyFileError> read_key_file(const std::string& key_path,
                                                    StaticKeypair& out) {
  auto opened = open_for_reading(key_path);
  if (!opened.ok()) {
    if (opened.error().not_found()) return ReadOutcome::absent;
    return Err{opened.error()};
  }
  UniqueFd file = std::move(opened).value();
  ByteArray<NODE_KEY_READ_LIMIT> buf{};
  struct Wipe {
    ByteArray<NODE_KEY_READ_LIMIT>& b;
    ~Wipe() { secure_wipe(b.data(), b.size()); }
  } wipe{buf};

  std::size_t n = QMAR_TRY(read_up_to(file.get(), buf.data(), buf.size()));
  if (n == 0) return ReadOutcome::absent;
  if (n != NODE_KEY_LENGTH) return Err{NodeKeyFileError::damaged(key_path)};
  // The checks look at the file that was read, not at whatever the path names now.
  QMAR_CHECK(check_private_file(file.get(), key_path));
  X25519Secret secret;
  std::memcpy(secret.data(), buf.data(), secret.size());
  out = derive_static_keypair(secret);
  secure_wipe(secret.data(), secret.size());
  return ReadOutcome::found;
}

// Writes a new key's temporary file and puts it in place without ever replacing a key
// file that holds a key. Nothing means it ended without a failure; the caller reads the
// key path again either way.
std::optional<OsError> put_new_key_in_place(const std::string& folder, const std::string& key_path,
                                            const StaticKeypair& pair, const KeyFileOps& ops) {
  std::string temp =
      join_path(folder, TEMP_PREFIX + to_hex(ByteSpan(pair.public_key.data(), 8)));
  {
    auto created = create_owner_only_file(temp);
    if (!created.ok()) return created.error();
    UniqueFd file = std::move(created).value();
    if (auto w = write_all(file.get(), ByteSpan(pair.secret.data(), pair.secret.size())); !w.ok())
      return w.error();
    if (auto s = sync_file(file.get()); !s.ok()) return s.error();
    if (auto c = file.close(); !c.ok()) return c.error();
  }

  auto link_fn = ops.link ? ops.link : hard_link;
  std::optional<OsError> failure;
  OsStatus linked = link_fn(temp, key_path);
  if (linked.ok()) {
    (void)remove_file(temp);
    (void)sync_folder(folder);
    return std::nullopt;
  }
  const OsError link_error = linked.error();
  auto size = file_size(key_path);
  if (size.ok()) {
    if (*size == 0) {
      // Only an empty key file is replaced, and its emptiness is checked again right before.
      if (auto moved = rename_file(temp, key_path); !moved.ok()) failure = moved.error();
    } else {
      // Another process's key is in place (whether or not links work here): read that one.
      failure = OsError(EEXIST);
    }
  } else if (size.error().not_found() && !link_error.already_exists()) {
    // No hard links here: a rename that refuses to replace does the same job, and fails
    // with already-exists when another process got its key in first after all.
    if (auto moved = rename_no_replace(temp, key_path); !moved.ok()) failure = moved.error();
  } else {
    failure = link_error;
  }
  (void)remove_file(temp);
  if (!failure) (void)sync_folder(folder);
  return failure;
}

}  // namespace

Result<StaticKeypair, NodeKeyFileError> load_or_create_node_key(const std::string& data_folder,
                                                                const KeyFileOps& ops) {
  const std::string key_path = join_path(data_folder, NODE_KEY_FILE);
  sweep_stale_temporaries(data_folder);
  int generated = 0;
  for (;;) {
    if (generated >= NODE_KEY_GENERATION_LIMIT)
      return Err{NodeKeyFileError::keeps_changing(key_path)};
    StaticKeypair loaded;
    if (QMAR_TRY(read_key_file(key_path, loaded)) == ReadOutcome::found) return loaded;

    StaticKeypair fresh = QMAR_TRY(generate_static_keypair());
    ++generated;
    if (auto failure = put_new_key_in_place(data_folder, key_path, fresh, ops)) {
      // Another process put its key in place first: the next round reads that one.
      if (failure->already_exists()) continue;
      return Err{*failure};
    }
  }
}

Result<StaticKeypair, NodeKeyFileError> load_or_create_node_key(const std::string& data_folder) {
  return load_or_create_node_key(data_folder, KeyFileOps{});
}

}  // namespace qmar
