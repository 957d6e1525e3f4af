// The relay store's one door to SQLite: a connection, its cached prepared statements and
// statement batches. Values always reach SQL as bound parameters; exec() runs only the
// store's own constant text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qmar::sqlite {

// A failed database step: SQLite's primary result code and its own message.
struct SqlError {
  int code = 0;
  std::string message;
  // The database is held by another connection (SQLITE_BUSY or SQLITE_LOCKED).
  bool busy_or_locked() const;
  friend bool operator==(const SqlError&, const SqlError&) = default;
};

template <class T>
using SqlResult = Result<T, SqlError>;
using SqlStatus = Status<SqlError>;

// One prepared statement, borrowed from its connection's cache. Values bound to it are
// copied. It is reset, its bindings cleared, when the handle goes, so a borrowed statement
// is never left half-stepped; only one handle per statement text may be in use at a time.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2 ... in the text.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, ByteSpan value);

  // True when a row is ready, false once the statement is done.
  SqlResult<bool> step();
  // Steps a statement that returns no rows to its end.
  SqlStatus run();

  std::int64_t column_int(int index) const;
  // Valid until the next step or the handle's end.
  ByteSpan column_blob(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  int m_bind_error = 0;
};

class Database {
 public:
  // Opens `path` read-write, creating it when missing, without SQLite's own connection
  // mutex: the owner serialises every use of the connection.
  static SqlResult<Database> open(const std::string& path);

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  ~Database();

  // Runs one or more statements of the store's own constant text.
  SqlStatus exec(const std::string& sql);
  // The statement of this text, prepared once and kept for the connection's life.
  SqlResult<Statement> prepare(const char* sql);

  // Whether a transaction is open (the connection is out of autocommit).
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool is_open() const { return m_db != nullptr; }

 private:
  void close();
  SqlError last_error(int code) const;

  sqlite3* m_db = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> m_statements;
};

}  // namespace qmar::sqlite
