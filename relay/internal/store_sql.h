// What the relay store's operations share: how integers cross into SQL and back, how a
// database failure becomes a RelayError, and the transaction frame every write uses.
#pragma once

#include <cstdint>
#include <limits>

#include "relay/relay_error.h"
#include "relay/sqlite_db.h"

namespace qmar::relay_sql {

// Times, cursors and sizes the store binds are capped at 2^63 - 1.
inline std::int64_t to_sql(std::uint64_t v) {
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}
// Counts, sizes and times read back are clamped below at 0.
inline std::uint64_t from_sql(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

inline RelayError relay_error(const sqlite::SqlError& e) { return RelayError::sqlite(e.message); }

// SQL failures as RelayError, for QMAR_TRY in the store's code.
template <class T>
Result<T, RelayError> checked(sqlite::SqlResult<T>&& r) {
  if (!r.ok()) return Err{relay_error(r.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

inline Status<RelayError> begin(sqlite::Database& db) { return checked(db.exec("BEGIN DEFERRED")); }

// Rolls back what a failed step left open; the step's own error is what the caller reports.
inline void roll_back_if_open(sqlite::Database& db) {
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
}

inline Status<RelayError> commit(sqlite::Database& db) {
  sqlite::SqlStatus s = db.exec("COMMIT");
  if (!s.ok()) {
    roll_back_if_open(db);
    return Err{relay_error(s.error())};
  }
  return {};
}

}  // namespace qmar::relay_sql
