// Thin RAII layer over the SQLite C API: a connection, prepared statements with
// bound parameters, and a transaction guard. Failures throw sqlite::Error.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tess::sqlite {

class Error : public std::runtime_error {
 public:
  Error(int code, int extended_code, const std::string& message)
      : std::runtime_error(message), code_(code), extended_code_(extended_code) {}
  int code() const { return code_; }  // primary result code, e.g. SQLITE_BUSY
  int extended_code() const { return extended_code_; }
  // The generic SQL error: a missing table or column, a syntax error and the like.
  bool is_sql_error() const { return code_ == SQLITE_ERROR; }

 private:
  int code_;
  int extended_code_;
};

class Statement;

struct OpenOptions {
  bool create = true;
  bool read_only = false;
  std::chrono::milliseconds busy_timeout{5000};
};

// One connection, opened in serialised mode so any thread may use it.
class Database {
 public:
  explicit Database(const std::filesystem::path& path, const OpenOptions& options = {});
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  bool is_open() const { return db_ != nullptr; }
  void close();
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are 1-based, columns 0-based.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int value) { return bind_int64(index, value); }
  Statement& bind(int index, long value) { return bind_int64(index, value); }
  Statement& bind(int index, long long value) { return bind_int64(index, value); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const std::optional<std::string>& value);
  // Text SQLite reads in place instead of copying, for bulk inserts: it must
  // stay unchanged until the statement is rebound or finalized.
  Statement& bind_unowned(int index, std::string_view value);

  // Binds every argument in order, starting at parameter 1.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // True when a row is ready, false when the statement is done.
  bool step();
  // Steps to the end, for statements that return no rows.
  void run();
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;  // NULL reads as ""
  // The text in place, without a copy: valid until the next step or reset.
  std::string_view column_view(int col) const;  // NULL reads as ""
  std::optional<std::string> column_optional_text(int col) const;

 private:
  Statement& bind_int64(int index, std::int64_t value);
  void check_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on construction; rolls back on destruction unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(Database& db, Mode mode = Mode::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace tess::sqlite
