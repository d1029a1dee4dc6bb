/*
 * Exercises the register of corrupt images, an SQLite file, both directly through CorruptImageDB
 * and through flag_corrupt, which hands reports to a background writer. Tests of the writer point
 * LOCALAPPDATA at a temporary folder, call init_paths, flag files and then wait with
 * wait_corrupt_writes before they look at the database. Results are mostly read over a separate
 * connection, so they show what was really committed. Other tests cover locks held by another
 * connection, two processes writing at once and deletion where no register exists.
 */
#include "suite/corrupt_register.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>

#include <set>
#include <thread>

#include "suite/paths.h"
#include "suite/platform/folders.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tess::CorruptImageDB;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;
using tess::testing::write_file;

namespace {

// Runs the SQL on a connection of its own and returns the first column of the last row, since the
// callback overwrites out each time. SQL null becomes "NULL"; no row or a failed statement gives
// an empty string. Opening creates a missing database, which one test below uses on purpose.
std::string scalar(const fs::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  sqlite3_open(db.c_str(), &c);
  std::string out;
  sqlite3_exec(
      c, sql.c_str(),
      [](void* o, int, char** v, char**) {
        *static_cast<std::string*>(o) = v[0] ? v[0] : "NULL";
        // A non-zero value would make sqlite3_exec abort the query.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(c);
  return out;
}

}  // namespace

TEST(CorruptRegister, OneRowPerExactPathWithFirstDateAndSize) {
  TempDir dir;
  write_file(dir / "a.jpg", "12345");
  auto db = CorruptImageDB::open(dir / "corrupt_images.db");
  ASSERT_TRUE(db);
  // WAL mode is stored in the database file, so a second connection sees it too.
  EXPECT_EQ(scalar(db->file(), "PRAGMA journal_mode"), "wal");

  const std::string a = (dir / "a.jpg").string();
  ASSERT_TRUE(db->add(a, 5));
  // Adding a known path succeeds but changes nothing: the size checked below is still 5, not 999.
  ASSERT_TRUE(db->add(a, 999));
  ASSERT_TRUE(db->add(a + "/", std::nullopt));  // another spelling: another row
  // The quote and the SQL in this path must be stored as plain text. No size is given, so
  // file_size has no value.
  ASSERT_TRUE(db->add("/gone/O'Brien; DROP TABLE corrupt_images;--.JPG"));
  auto rows = db->list();
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, tess::CorruptImageRow> by;
  for (auto& r : rows) by[r.filepath] = r;
  EXPECT_EQ(by[a].file_size, 5);
  EXPECT_EQ(by[a].acknowledged, 0);
  EXPECT_EQ(by[a].detection_date.size(), 19u);  // YYYY-MM-DD HH:MM:SS
  EXPECT_FALSE(by["/gone/O'Brien; DROP TABLE corrupt_images;--.JPG"].file_size);

  ASSERT_TRUE(db->remove(a));
  // Removing an unknown path counts as success and takes no row: three rows less one leaves two.
  ASSERT_TRUE(db->remove("/not/there"));
  EXPECT_EQ(db->list().size(), 2u);
}

TEST(CorruptRegister, ReportsAreWrittenLaterAndRetriedAfterFailure) {
  TempDir root, prog;
  ScopedEnv local("LOCALAPPDATA", root.path().string());
  const tess::Paths& p = tess::init_paths(prog.path());
  write_file(root / "photo.jpg", std::string(1234, 'x'));

  // No data folder: the report is dropped, nothing reaches the reporter.
  fs::remove_all(p.user_data_dir);
  // flag_corrupt returns before the write is done, so the wait is needed before checking that no
  // database appeared.
  tess::flag_corrupt(root / "lost.jpg");
  ASSERT_TRUE(tess::wait_corrupt_writes(10s));
  EXPECT_FALSE(fs::exists(p.corrupt_db));

  // With the folder back, later reports get through. Three calls for two different paths give two
  // rows; the dropped lost.jpg does not come back.
  fs::create_directories(p.user_data_dir);
  tess::flag_corrupt(root / "photo.jpg");
  tess::flag_corrupt((root / "missing.jpg").string());
  tess::flag_corrupt(root / "photo.jpg");
  ASSERT_TRUE(tess::wait_corrupt_writes(10s));
  EXPECT_EQ(scalar(p.corrupt_db, "SELECT COUNT(*) FROM corrupt_images"), "2");
  // The caller passes no size, so 1234 is the length of the file on disk; a file that is not there
  // gets NULL.
  EXPECT_EQ(scalar(p.corrupt_db, "SELECT file_size FROM corrupt_images WHERE filepath='" +
                                     (root / "photo.jpg").string() + "'"),
            "1234");
  EXPECT_EQ(scalar(p.corrupt_db,
                   "SELECT file_size FROM corrupt_images WHERE filepath LIKE '%missing.jpg'"),
            "NULL");
}

// The writer reads the data folder's paths while they are computed again (as
// tests and a start do) and while the process exits under it.
TEST(CorruptRegister, TheWriterNeverReadsFreedPaths) {
  TempDir root, prog;
  ScopedEnv local("LOCALAPPDATA", root.path().string());
  const tess::Paths& p = tess::init_paths(prog.path());
  // Recomputes the paths while this thread queues reports, so the writer reads them during the
  // change. p is used again afterwards, so the reference must outlive these calls.
  std::thread again([&] {
    for (int i = 0; i < 100; ++i) tess::init_paths(prog.path());
  });
  for (int i = 0; i < 100; ++i) tess::flag_corrupt(root / ("p" + std::to_string(i) + ".jpg"));
  again.join();
  ASSERT_TRUE(tess::wait_corrupt_writes(30s));
  EXPECT_EQ(scalar(p.corrupt_db, "SELECT COUNT(*) FROM corrupt_images"), "100");

  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process with its own writer
  // The child exits without waiting, most likely with reports still queued. Only a status of 0
  // passes, so a crash of the writer during shutdown fails the test.
  EXPECT_EXIT(
      {
        tess::init_paths(prog.path());
        for (int i = 0; i < 2000; ++i)
          tess::flag_corrupt(root / ("q" + std::to_string(i) + ".jpg"));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A new register still in the old journal mode, written by another program at
// that moment (it is creating the register too): the switch to WAL waits for it
// like any other lock instead of failing at once and dropping the report.
TEST(CorruptRegister, OpensWhileAnotherProgramIsStillCreatingIt) {
  TempDir dir;
  const fs::path file = dir / "corrupt_images.db";
  tess::sqlite::Database other(file);
  // BEGIN IMMEDIATE takes the write lock at once, and it is held until COMMIT.
  other.exec("CREATE TABLE early (x); BEGIN IMMEDIATE; INSERT INTO early VALUES (1)");
  // The commit has to come from another thread, because open below blocks this one while the lock
  // is held.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    other.exec("COMMIT");
  });
  std::string error;
  auto db = CorruptImageDB::open(file, &error);
  // Joined before the assertion: a failed ASSERT_TRUE returns from the test, and destroying a
  // joinable thread would terminate the program.
  release.join();
  ASSERT_TRUE(db) << error;
  EXPECT_EQ(scalar(file, "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(db->add("/photos/a.jpg"));
}

// Run by the test below as a separate process; skipped on its own.
TEST(CorruptRegisterChild, ReportsFromEnvironment) {
  auto tag = tess::platform::env("TESS_CORRUPT_CHILD");
  if (!tag) GTEST_SKIP() << "child half of CorruptRegister.TwoProcessesAtOnce";
  tess::init_paths(fs::path(*tess::platform::env("TESS_CORRUPT_PROG")));
  // Each child reports 200 paths of its own and 200 that the other child reports too, so both may
  // insert the same path at the same moment.
  for (int i = 0; i < 200; ++i) {
    tess::flag_corrupt("/photos/" + *tag + "/" + std::to_string(i) + ".jpg");
    tess::flag_corrupt("/photos/shared/" + std::to_string(i) + ".jpg");
  }
  ASSERT_TRUE(tess::wait_corrupt_writes(60s));
}

TEST(CorruptRegister, TwoProcessesAtOnce) {
  TempDir root, prog;
  ScopedEnv local("LOCALAPPDATA", root.path().string());
  const tess::Paths& p = tess::init_paths(prog.path());
  std::vector<std::unique_ptr<tess::platform::Child>> kids;
  for (const char* tag : {"one", "two"}) {
    tess::platform::Child::Options o;
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    o.env = {{"TESS_CORRUPT_CHILD", tag}, {"TESS_CORRUPT_PROG", prog.path().string()}};
    std::string err;
    // /proc/self/exe starts this same test binary again, and the filter limits it to the child
    // test.
    auto c = tess::platform::Child::spawn(
        {"/proc/self/exe", "--gtest_filter=CorruptRegisterChild.ReportsFromEnvironment"}, o, &err);
    ASSERT_TRUE(c) << err;
    kids.push_back(std::move(c));
  }
  for (auto& c : kids) {
    // Longer than the 60 seconds the child allows its own writer, so a slow child can report its
    // failure itself.
    auto st = c->wait(120s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  }
  // 200 for "one", 200 for "two" and 200 shared make 600; a lost report would lower the count, a
  // duplicated shared path would raise it.
  EXPECT_EQ(scalar(p.corrupt_db, "SELECT COUNT(*) FROM corrupt_images"), "600");
  EXPECT_EQ(scalar(p.corrupt_db,
                   "SELECT COUNT(*) FROM corrupt_images WHERE filepath LIKE '/photos/shared/%'"),
            "200");
}

TEST(CorruptRegister, DeleteWithoutTheRegisterCreatesNothing) {
  TempDir dir;
  const fs::path db_path = dir / "corrupt_images.db";
  std::string err;
  // Deletion must not open the database in a way that creates it, as a plain sqlite3_open would.
  EXPECT_FALSE(tess::remove_corrupt_entry(db_path, "/p/a.jpg", &err));
  EXPECT_FALSE(fs::exists(db_path));

  // An empty file and a database without the table stay as they were.
  write_file(db_path, "");
  // SQLite takes an empty file for an empty database, so a stray write would show as a size above
  // 0.
  EXPECT_FALSE(tess::remove_corrupt_entry(db_path, "/p/a.jpg"));
  EXPECT_EQ(fs::file_size(db_path), 0u);
  fs::remove(db_path);
  scalar(db_path, "CREATE TABLE other (x)");
  EXPECT_FALSE(tess::remove_corrupt_entry(db_path, "/p/a.jpg"));
  EXPECT_EQ(scalar(db_path, "SELECT count(*) FROM sqlite_master WHERE name='corrupt_images'"), "0");

  // With the register: only the exact spelling goes.
  fs::remove(db_path);
  auto db = CorruptImageDB::open(db_path);
  ASSERT_TRUE(db->add("/p/a.jpg"));
  // Names the same file as the path above, but paths are compared as text, so it is a second row
  // and survives the deletion.
  ASSERT_TRUE(db->add("/p/./a.jpg"));
  EXPECT_TRUE(tess::remove_corrupt_entry(db_path, "/p/a.jpg"));
  auto rows = db->list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].filepath, "/p/./a.jpg");
}
