/*
 * Wraps a SQLite connection, its prepared statements and a transaction guard, so that destructors
 * release the handles and failures to open, run, prepare, bind or step throw Error. A Database
 * passes its handle to the Statements it prepares, which keep it for error messages. A statement
 * is bound, stepped, read column by column while a row is ready, and reset before it is bound
 * again. Transaction holds a reference to its Database, which must therefore outlive it.
 */
#include "suite/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace tess::sqlite {
namespace {

// The message describes the connection's latest call, so this must run before any other call on
// it. The low byte of an extended code is the primary one: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff gives
// 5, SQLITE_BUSY.
[[noreturn]] void throw_error(sqlite3* db, int rc, std::string_view context = {}) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) msg = std::string(context) + ": " + msg;
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  throw Error(rc & 0xff, extended, msg);
}

}  // namespace

Database::Database(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) {
    flags |= SQLITE_OPEN_CREATE;
    // SQLite would make the file readable by everyone, and its journals take
    // the file's mode: an empty file of our own is a new database.
    const std::string name = path.string();
    // These names are not plain paths: creating a file for them would leave a stray one beside the
    // database SQLite really opens.
    if (!name.empty() && name != ":memory:" && !name.starts_with("file:")) {
      // O_EXCL makes this fail when the file exists, so an existing database keeps its content and
      // mode. Other failures are left for the open below to report.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message. It is read first and the
    // handle closed here, because a constructor that throws gets no destructor call.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc & 0xff, rc, "cannot open " + path.string() + ": " + msg);
  }
  // From here on calls return extended codes, which is why later errors mask rc with 0xff.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Database::close() {
  if (db_) {
    // v2 defers the close until outstanding statements are finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::exec(std::string_view sql) {
  if (!db_) throw Error(SQLITE_MISUSE, SQLITE_MISUSE, "database is closed");
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before its buffer is freed; err may be null, and sqlite3_free accepts
    // that.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc & 0xff, sqlite3_extended_errcode(db_), msg);
  }
}

Statement Database::prepare(std::string_view sql) {
  if (!db_) throw Error(SQLITE_MISUSE, SQLITE_MISUSE, "database is closed");
  return Statement(db_, sql);
}

// Autocommit is off from BEGIN until COMMIT or ROLLBACK, and SQLite turns it on again when an
// error makes it roll back by itself.
bool Database::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Database::last_insert_rowid() const {
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int Database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed, so sql needs no terminating zero. Only the first statement in it is
  // compiled.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_error(db, rc);
  }
}

// Finalizing null does nothing, so a moved-from statement needs no check.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) throw_error(db_, rc, "bind");
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT has SQLite copy the text at once, so value may go away after the call.
  check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_unowned(int index, std::string_view value) {
  check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  // An empty optional binds NULL, while an optional holding "" binds empty text.
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_error(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats an error that step has already thrown. Resetting
  // keeps the bindings, so they are cleared separately, and a parameter not bound again reads as
  // NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  // The text is fetched before its length, since fetching may convert the value and the byte count
  // must be that of the converted text. Using the count keeps embedded zeros.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Statement::column_view(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  // The type is asked first because it is undefined once reading the text has converted the value.
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

Transaction::Transaction(Database& db, Mode mode) : db_(db) {
  // Immediate takes the write lock now instead of at the first write, so a busy database shows
  // here. If BEGIN throws, no destructor runs and nothing is rolled back.
  db_.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  // After an error SQLite may have ended the transaction already, and a ROLLBACK would then fail.
  if (done_ || !db_.in_transaction()) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // Nothing more to do: SQLite ends the transaction when the connection closes.
  }
}

void Transaction::commit() {
  // When COMMIT throws, done_ stays false, so the destructor rolls back whatever is still open.
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace tess::sqlite
