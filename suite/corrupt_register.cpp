#include "suite/corrupt_register.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "suite/paths.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS corrupt_images ("
    "filepath TEXT PRIMARY KEY, "
    "detection_date TEXT NOT NULL, "
    "file_size INTEGER, "
    "acknowledged INTEGER DEFAULT 0)";

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "cannot open database"; }

// Queue and writer state. Never destroyed: the writer thread may still be
// running while the process exits.
struct Queue {
  std::mutex m;
  std::condition_variable cv, idle_cv;
  std::deque<std::string> items;
  bool busy = false;
  bool started = false;
};

Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

struct Shared {
  std::mutex m;
  std::shared_ptr<CorruptImageDB> db;
};

Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

void handle(const std::string& path) {
  std::error_code ec;
  std::optional<std::int64_t> size;
  if (fs::exists(path, ec)) {
    auto n = fs::file_size(path, ec);
    if (!ec) size = static_cast<std::int64_t>(n);
  }
  if (auto db = CorruptImageDB::get()) db->add(path, size);  // failures drop the report
}

void worker() {
  Queue& q = queue();
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(q.m);
      q.cv.wait(lock, [&] { return !q.items.empty(); });
      path = std::move(q.items.front());
      q.items.pop_front();
      q.busy = true;
    }
    try {
      handle(path);
    } catch (...) {
    }
    {
      std::lock_guard lock(q.m);
      q.busy = false;
    }
    q.idle_cv.notify_all();
  }
}

void ensure_started(Queue& q) {
  // Called with q.m held.
  if (q.started) return;
  q.started = true;
  std::thread(worker).detach();
}

}  // namespace

std::unique_ptr<CorruptImageDB> CorruptImageDB::open(const fs::path& db_path, std::string* error) {
  std::unique_ptr<CorruptImageDB> db(new CorruptImageDB());
  db->path_ = db_path;
  auto fail = [&](const std::string& why) -> std::unique_ptr<CorruptImageDB> {
    if (error) *error = why;
    return nullptr;
  };
  int rc = sqlite3_open_v2(db_path.c_str(), &db->conn_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db->conn_));
  sqlite3_busy_timeout(db->conn_, 5000);
  char* msg = nullptr;
  for (const char* sql : {"PRAGMA journal_mode=WAL", kCreateTable}) {
    if (sqlite3_exec(db->conn_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string why = msg ? msg : db_error(db->conn_);
      sqlite3_free(msg);
      return fail(why);
    }
  }
  return db;
}

CorruptImageDB::~CorruptImageDB() { sqlite3_close_v2(conn_); }

std::shared_ptr<CorruptImageDB> CorruptImageDB::get(std::string* error) {
  const fs::path want = paths().corrupt_db;
  Shared& s = shared();
  std::lock_guard lock(s.m);
  if (s.db && s.db->file() == want) return s.db;
  auto db = open(want, error);
  if (!db) return nullptr;
  s.db = std::move(db);
  return s.db;
}

bool CorruptImageDB::add(const std::string& filepath, std::optional<std::int64_t> file_size,
                         std::string* error) {
  std::lock_guard lock(lock_);
  Stmt st;
  int rc = sqlite3_prepare_v2(conn_,
                              "INSERT OR IGNORE INTO corrupt_images (filepath, detection_date, file_size) "
                              "VALUES (?, datetime('now'), ?)",
                              -1, &st.s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st.s, 1, filepath.data(), static_cast<int>(filepath.size()),
                                              SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = file_size ? sqlite3_bind_int64(st.s, 2, *file_size) : sqlite3_bind_null(st.s, 2);
  if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
  if (rc != SQLITE_DONE) {
    if (error) *error = db_error(conn_);
    return false;
  }
  return true;
}

std::vector<CorruptImageRow> CorruptImageDB::list(std::string* error) {
  std::vector<CorruptImageRow> rows;
  std::lock_guard lock(lock_);
  Stmt st;
  int rc = sqlite3_prepare_v2(conn_,
                              "SELECT filepath, detection_date, file_size, acknowledged FROM corrupt_images "
                              "ORDER BY detection_date DESC",
                              -1, &st.s, nullptr);
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st.s);
    if (rc != SQLITE_ROW) break;
    CorruptImageRow r;
    auto text = [&](int col) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.s, col));
      return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st.s, col))) : std::string();
    };
    r.filepath = text(0);
    r.detection_date = text(1);
    if (sqlite3_column_type(st.s, 2) != SQLITE_NULL) r.file_size = sqlite3_column_int64(st.s, 2);
    r.acknowledged = sqlite3_column_int(st.s, 3);
    rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE && error) *error = db_error(conn_);
  return rows;
}

bool CorruptImageDB::remove(const std::string& filepath, std::string* error) {
  std::lock_guard lock(lock_);
  Stmt st;
  int rc = sqlite3_prepare_v2(conn_, "DELETE FROM corrupt_images WHERE filepath=?", -1, &st.s, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_text(st.s, 1, filepath.data(), static_cast<int>(filepath.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
  if (rc != SQLITE_DONE) {
    if (error) *error = db_error(conn_);
    return false;
  }
  return true;
}

void flag_corrupt(const fs::path& filepath) {
  Queue& q = queue();
  {
    std::lock_guard lock(q.m);
    ensure_started(q);
    q.items.push_back(filepath.string());
  }
  q.cv.notify_one();
}

void start_corrupt_writer() {
  Queue& q = queue();
  std::lock_guard lock(q.m);
  ensure_started(q);
}

bool wait_corrupt_writes(std::chrono::milliseconds timeout) {
  Queue& q = queue();
  std::unique_lock lock(q.m);
  return q.idle_cv.wait_for(lock, timeout, [&] { return q.items.empty() && !q.busy; });
}

}  // namespace tess
