// One writing operation of the geocode store: its statements become durable
// together with one commit, or not at all.
#pragma once

#include "suite/log.h"
#include "suite/sqlite.h"

namespace tess::geotagger {

class WriteScope {
 public:
  // Inside a transaction the caller opened on the same connection (the
  // offline importer uses it directly), the operation becomes a savepoint of
  // that transaction and is committed with it.
  explicit WriteScope(sqlite::Database& db) : db_(db), nested_(db.in_transaction()) {
    db_.exec(nested_ ? "SAVEPOINT geocache_op" : "BEGIN");
  }
  ~WriteScope() {
    if (done_) return;
    try {
      if (nested_) {
        db_.exec("ROLLBACK TO geocache_op");
        db_.exec("RELEASE geocache_op");
      } else if (db_.in_transaction()) {
        db_.exec("ROLLBACK");
      }
    } catch (const std::exception& e) {
      // A destructor must not throw; SQLite ends the transaction with the connection.
      log::warning(std::string("geocache rollback failed: ") + e.what());
    }
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  void commit() {
    db_.exec(nested_ ? "RELEASE geocache_op" : "COMMIT");
    done_ = true;
  }

 private:
  sqlite::Database& db_;
  bool nested_;
  bool done_ = false;
};

}  // namespace tess::geotagger
