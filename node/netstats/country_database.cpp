// The one file that uses libmaxminddb.
#include "node/netstats/country_database.h"

#include <maxminddb.h>

#include <memory>

#include "platform/file.h"
#include "platform/memory_file.h"

namespace qmar::netstats {

namespace {

// Held through a shared_ptr and not to be copied, since both copies would close the same handle.
// `open` keeps the destructor from closing a handle that MMDB_open refused.
struct Database {
  MMDB_s db{};
  bool open = false;
  ~Database() {
    if (open) MMDB_close(&db);
  }
};

std::string lookup_text(const IpAddress& ip) {
  if (ip.family == IpAddress::Family::V6) {
    bool mapped = ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF;
    for (int i = 0; i < 10 && mapped; ++i) mapped = ip.bytes[i] == 0;
    if (mapped) return IpAddress::v4({ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]}).to_string();
  }
  return ip.to_string();
}

std::optional<std::string> country_of(const MMDB_s& db, const IpAddress& ip) {
  int gai_error = 0;
  int mmdb_error = MMDB_SUCCESS;
  const std::string text = lookup_text(ip);
  // The library does not change the database on a lookup; its interface only lacks const.
  MMDB_lookup_result_s found = MMDB_lookup_string(const_cast<MMDB_s*>(&db), text.c_str(), &gai_error, &mmdb_error);
  // Failures arrive by separate ways: gai_error for text that couldn't be turned into an address,
  // mmdb_error for trouble in the database. An address without a record sets neither, only
  // found_entry to false.
  if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !found.found_entry) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&found.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return std::nullopt;
  // The value sits in a union, so its type must be checked before utf8_string is read.
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The library's string points into the mapping and has no ending zero, so the length must come
  // from data_size.
  return std::string(data.utf8_string, data.data_size);
}

CountryDatabaseError failure(const std::string& path, const std::string& reason) {
  return CountryDatabaseError{"couldn't read the country file " + path + ": " + reason};
}

}  // namespace

Result<CountryLookup, CountryDatabaseError> open_country_database(const std::string& path) {
  OsResult<UniqueFd> fd = open_for_reading(path);
  if (!fd) return Err{failure(path, fd.error().text())};
  OsResult<std::uint64_t> size = file_size(path);
  if (!size) return Err{failure(path, size.error().text())};
  if (*size > COUNTRY_FILE_MAX_BYTES) return Err{failure(path, "the file is larger than 512 MiB")};
  // One byte more than the size, so that a file that grew meanwhile is noticed.
  Bytes content(static_cast<std::size_t>(*size) + 1);
  OsResult<std::size_t> got = read_up_to(fd->get(), content.data(), content.size());
  if (!got) return Err{failure(path, got.error().text())};
  // For a size of 100 the buffer holds 101: reading 101 means the file grew, reading 99 that it
  // shrank.
  if (*got != *size) return Err{failure(path, "the file changed while it was read")};
  content.resize(*got);

  // MMDB_open takes only a path, so the bytes already read are offered to it as a memory file.
  OsResult<MemoryFile> copy = make_memory_file("country-database", content);
  if (!copy) return Err{failure(path, copy.error().text())};
  // Copies of the returned std::function share this one handle, which is closed when the last copy
  // goes.
  auto database = std::make_shared<Database>();
  const int status = MMDB_open(copy->path().c_str(), MMDB_MODE_MMAP, &database->db);
  if (status != MMDB_SUCCESS) return Err{failure(path, MMDB_strerror(status))};
  database->open = true;
  // The library's mapping keeps the memory file's pages after the file itself is closed.
  return CountryLookup(
      [database](const IpAddress& ip) -> std::optional<std::string> { return country_of(database->db, ip); });
}

}  // namespace qmar::netstats
