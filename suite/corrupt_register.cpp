/*
 * Records damaged images in an SQLite table without making the reporting thread wait for the
 * database. flag_corrupt queues a path; one detached writer thread takes paths in order, looks up
 * the file size and adds a row through the shared handle from CorruptImageDB::get. The queue and
 * the shared handle have a mutex each, and an open register guards its connection with its own.
 * wait_corrupt_writes lets a caller wait until the queue has drained.
 */
#include "suite/corrupt_register.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "suite/log.h"
#include "suite/paths.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

constexpr std::chrono::seconds BUSY_TIMEOUT{5};

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS corrupt_images ("
    "filepath TEXT PRIMARY KEY, "
    "detection_date TEXT NOT NULL, "
    "file_size INTEGER, "
    "acknowledged INTEGER DEFAULT 0)";

// Queue and writer state. Never destroyed: the writer thread may still be
// running while the process exits.
struct Queue {
  std::mutex m;
  std::condition_variable cv, idle_cv;
  std::deque<std::string> items;
  // True from taking a path until it has been handled, since an empty queue alone does not mean
  // the last report is done.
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

// Left undeleted like the queue, since the detached writer may still use the handle during exit.
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

// A file that is gone or whose size cannot be read is still reported, with no size.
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
      // Set under the same lock as the pop, so a waiter cannot see an empty queue and an idle
      // writer while this path is pending.
      q.busy = true;
    }
    // Runs without the queue lock, so a slow database does not hold up flag_corrupt. An exception
    // leaving the thread would end the process.
    try {
      handle(path);
    } catch (const std::exception& e) {
      log::warning("corrupt image report for " + path + " not stored: " + e.what());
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
  try {
    sqlite::Database conn(db_path, {.busy_timeout = BUSY_TIMEOUT});
    // Switching a new file to WAL fails at once, without the busy wait, while
    // another program holds a write lock on it in the old journal mode (two
    // programs creating the register together); it gets the busy time-out too.
    const auto deadline = std::chrono::steady_clock::now() + BUSY_TIMEOUT;
    for (;;) {
      try {
        conn.exec("PRAGMA journal_mode=WAL");
        break;
      } catch (const sqlite::Error& e) {
        // Errors other than busy go straight to the outer handler. With 20 ms between tries, about
        // 250 fit into the 5 seconds.
        if (e.code() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    conn.exec(CREATE_TABLE);
    std::unique_ptr<CorruptImageDB> db(new CorruptImageDB(std::move(conn)));
    db->path_ = db_path;
    return db;
  } catch (const sqlite::Error& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

std::shared_ptr<CorruptImageDB> CorruptImageDB::get(std::string* error) {
  const fs::path want = paths().corrupt_db;
  Shared& s = shared();
  std::lock_guard lock(s.m);
  // A changed path opens a new register; callers holding the old one keep it alive. A failed open
  // is not cached, so the next call tries again.
  if (s.db && s.db->file() == want) return s.db;
  auto db = open(want, error);
  if (!db) return nullptr;
  s.db = std::move(db);
  return s.db;
}

bool CorruptImageDB::add(const std::string& filepath, std::optional<std::int64_t> file_size,
                         std::string* error) {
  std::lock_guard lock(lock_);
  try {
    // OR IGNORE keeps the row of a path already listed, with its first date and acknowledged flag,
    // and add still returns true.
    auto st = conn_.prepare(
        "INSERT OR IGNORE INTO corrupt_images (filepath, detection_date, file_size) "
        "VALUES (?, datetime('now'), ?)");
    st.bind(1, filepath);
    if (file_size)
      st.bind(2, static_cast<long long>(*file_size));
    else
      st.bind(2, nullptr);
    st.run();
    return true;
  } catch (const sqlite::Error& e) {
    if (error) *error = e.what();
    return false;
  }
}

// The stored date text sorts by time, so descending order puts the newest first. An error midway
// returns the rows read so far and sets the error text.
std::vector<CorruptImageRow> CorruptImageDB::list(std::string* error) {
  std::vector<CorruptImageRow> rows;
  std::lock_guard lock(lock_);
  try {
    auto st = conn_.prepare(
        "SELECT filepath, detection_date, file_size, acknowledged FROM corrupt_images "
        "ORDER BY detection_date DESC");
    while (st.step()) {
      CorruptImageRow r;
      r.filepath = st.column_text(0);
      r.detection_date = st.column_text(1);
      if (!st.is_null(2)) r.file_size = st.column_int64(2);
      r.acknowledged = static_cast<int>(st.column_int64(3));
      rows.push_back(std::move(r));
    }
  } catch (const sqlite::Error& e) {
    if (error) *error = e.what();
  }
  return rows;
}

bool CorruptImageDB::remove(const std::string& filepath, std::string* error) {
  std::lock_guard lock(lock_);
  try {
    conn_.prepare("DELETE FROM corrupt_images WHERE filepath=?").bind_all(filepath).run();
    return true;
  } catch (const sqlite::Error& e) {
    if (error) *error = e.what();
    return false;
  }
}

// Works without the shared handle and does not set up WAL or the table, so a file lacking the
// table gives an error. Deleting a path that is not listed counts as success.
bool remove_corrupt_entry(const fs::path& db_path, const std::string& filepath,
                          std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) {
    if (error) *error = "no register file";
    return false;
  }
  try {
    sqlite::Database conn(db_path, {.create = false, .busy_timeout = BUSY_TIMEOUT});
    conn.prepare("DELETE FROM corrupt_images WHERE filepath=?").bind_all(filepath).run();
    return true;
  } catch (const sqlite::Error& e) {
    if (error) *error = e.what();
    return false;
  }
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

// Returns true at once when nothing is queued or in work, and false when the timeout passes first.
bool wait_corrupt_writes(std::chrono::milliseconds timeout) {
  Queue& q = queue();
  std::unique_lock lock(q.m);
  return q.idle_cv.wait_for(lock, timeout, [&] { return q.items.empty() && !q.busy; });
}

}  // namespace tess
