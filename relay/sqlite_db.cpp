// The only file that includes SQLite.
#include "relay/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace qmar::sqlite {
namespace {

// Call it right after the failing call, since sqlite3_errmsg describes the connection's latest
// error. The mask keeps the primary code, so an extended 517 becomes 5, SQLITE_BUSY, which
// busy_or_locked() can match.
SqlError error_of(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqlError{code & 0xff, text != nullptr ? text : sqlite3_errstr(code)};
}

}  // namespace

bool SqlError::busy_or_locked() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_stmt(std::exchange(other.m_stmt, nullptr)),
      m_bind_error(other.m_bind_error) {}

// Resets rather than finalizes, because the Database's cache owns the statement. Without the reset
// a half-read SELECT would keep its read transaction open. A moved-from handle holds null and does
// nothing.
Statement::~Statement() {
  if (m_stmt != nullptr) {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(m_stmt, index, value);
  // Chained binds can't return an error, so the first one is kept for step() to report.
  if (rc != SQLITE_OK && m_bind_error == 0) m_bind_error = rc;
  return *this;
}

Statement& Statement::bind(int index, ByteSpan value) {
  // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the caller's buffer may go before step().
  const int rc = sqlite3_bind_blob64(m_stmt, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && m_bind_error == 0) m_bind_error = rc;
  return *this;
}

SqlResult<bool> Statement::step() {
  // The bind error is not cleared, so this handle never runs with a parameter missing.
  if (m_bind_error != 0) return Err{SqlError{m_bind_error, sqlite3_errstr(m_bind_error)}};
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message belongs to the failed step; read it before the reset that follows.
  SqlError e = error_of(m_db, rc);
  sqlite3_reset(m_stmt);
  return Err{std::move(e)};
}

SqlStatus Statement::run() {
  for (;;) {
    const bool row = QMAR_TRY(step());
    if (!row) return {};
  }
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(m_stmt, index); }

ByteSpan Statement::column_blob(int index) const {
  // Fetch the pointer before the size: sqlite3_column_blob may convert the value, and the size
  // must describe the result. NULL and a zero-length blob both come back as an empty span;
  // column_is_null() tells them apart.
  const void* data = sqlite3_column_blob(m_stmt, index);
  const int size = sqlite3_column_bytes(m_stmt, index);
  if (data == nullptr || size <= 0) return {};
  return ByteSpan(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_NULL; }

// ---- Database ----

SqlResult<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    SqlError e = error_of(db, rc);
    // A failed open can still hand back a connection that must be closed, but only after its
    // message is read.
    sqlite3_close_v2(db);
    return Err{std::move(e)};
  }
  sqlite3_extended_result_codes(db, 0);
  Database out;
  out.m_db = db;
  return out;
}

Database::Database(Database&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_statements(std::move(other.m_statements)) {
  // A moved-from map may keep entries; clearing it stops the other object from finalizing
  // statements it has given away.
  other.m_statements.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    m_db = std::exchange(other.m_db, nullptr);
    m_statements = std::move(other.m_statements);
    other.m_statements.clear();
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  // Statements go first: sqlite3_close_v2 keeps the connection, and its file lock, alive while one
  // is unfinalized. No Statement handle may outlive this, as its destructor would reset a
  // finalized statement.
  for (auto& [text, stmt] : m_statements) sqlite3_finalize(stmt);
  m_statements.clear();
  if (m_db != nullptr) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

SqlError Database::last_error(int code) const { return error_of(m_db, code); }

SqlStatus Database::exec(const std::string& sql) {
  char* message = nullptr;
  // Stops at the first statement that fails; outside a transaction, the earlier ones stay
  // committed.
  const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqlError e{rc & 0xff, message != nullptr ? message : sqlite3_errstr(rc)};
  // SQLite allocated the message; SqlError already holds its own copy.
  sqlite3_free(message);
  return Err{std::move(e)};
}

SqlResult<Statement> Database::prepare(const char* sql) {
  auto it = m_statements.find(std::string_view(sql));
  if (it == m_statements.end()) {
    sqlite3_stmt* stmt = nullptr;
    // With no tail pointer, only the first statement in the text is compiled. A failure caches
    // nothing, so a later call tries again.
    const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return Err{last_error(rc)};
    it = m_statements.emplace(sql, stmt).first;
  }
  return Statement(m_db, it->second);
}

// Asks SQLite instead of keeping a flag, because some errors, such as a full disk, can roll a
// transaction back on their own.
bool Database::in_transaction() const { return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0; }

std::int64_t Database::changes() const { return sqlite3_changes64(m_db); }

}  // namespace qmar::sqlite
