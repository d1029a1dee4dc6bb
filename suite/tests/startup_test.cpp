/*
 * Tests where the suite keeps its data, who may read it, and what start_program leaves on disk and
 * reports. Each test that starts a program first points LOCALAPPDATA at a temporary folder,
 * because the data folder is worked out from the environment, and then looks at the files, mode
 * bits and log lines that result. A start can succeed, succeed with a warning, or fail with an
 * error, and each of these outcomes has a test. Some tests fork, either to act as another user or
 * to get the id of a process that has ended.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <fstream>
#include <regex>

#include "suite/config.h"
#include "suite/file_write.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/platform/secret.h"
#include "suite/sqlite.h"
#include "suite/startup.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;
using tess::testing::write_file;

namespace {

// One starting layout and its expected outcome. The old_ flags describe what is put on disk as
// Marrowick, the new_ flags what is put there as Tessavane; with both flags of a name false,
// nothing of that name exists.
struct Migration {
  const char* name;
  bool old_is_dir, old_is_file, new_is_dir, new_is_file;
  bool expect_copy;      // old content appears under the new name
  bool expect_fallback;  // program folder used
};

}  // namespace

TEST(DataFolder, MigrationCases) {
  // When the new name is taken by a file, no folder can be made there, so the program folder is
  // expected even though the old folder could have been copied. When both folders exist, the new
  // one wins and the old content is not merged into it.
  const Migration cases[] = {
      {"only old folder", true, false, false, false, true, false},
      {"both folders", true, false, true, false, false, false},
      {"old name is a file", false, true, false, false, false, false},
      {"new name is a file", true, false, false, true, false, true},
      {"neither", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each case, or a copy made by one case would be found by the next.
    TempDir root, prog;
    ScopedEnv env("LOCALAPPDATA", root.path().string());
    // One file lies at the top and one in a subfolder, so a copy that does not descend fails the
    // check.
    if (c.old_is_dir) {
      write_file(root / "Marrowick/config.json", "{\"a\": 1}");
      write_file(root / "Marrowick/log/batch_1.log", "x");
    }
    if (c.old_is_file) write_file(root / "Marrowick", "file");
    if (c.new_is_dir) fs::create_directories(root / "Tessavane");
    if (c.new_is_file) write_file(root / "Tessavane", "file");

    fs::path got = tess::compute_data_dir(prog.path());
    if (c.expect_fallback) {
      EXPECT_EQ(got, prog.path());
      // The checks below look inside Tessavane, which is a plain file in this case.
      continue;
    }
    EXPECT_EQ(got, root / "Tessavane");
    // This holds even where neither name existed: the call creates the folder, it does not just
    // name it.
    EXPECT_TRUE(fs::is_directory(got));
    EXPECT_EQ(fs::exists(got / "config.json"), c.expect_copy);
    EXPECT_EQ(fs::exists(got / "log/batch_1.log"), c.expect_copy);
    if (c.old_is_dir) {
      EXPECT_TRUE(fs::exists(root / "Marrowick/config.json"));  // old folder untouched
    }
  }
}

// LOCALAPPDATA is removed first, so that XDG_DATA_HOME decides. The program folder is expected
// only once HOME is gone as well.
TEST(DataFolder, FallsBackToXdgThenProgramFolder) {
  TempDir xdg, prog;
  ScopedEnv a("LOCALAPPDATA", std::nullopt);
  ScopedEnv b("XDG_DATA_HOME", xdg.path().string());
  EXPECT_EQ(tess::compute_data_dir(prog.path()), xdg / "Tessavane");
  ScopedEnv c("XDG_DATA_HOME", std::nullopt);
  ScopedEnv d("HOME", std::nullopt);
  EXPECT_EQ(tess::compute_data_dir(prog.path()), prog.path());
}

// Group and other bits of every entry under `dir`, itself included.
std::vector<std::string> open_to_others(const fs::path& dir) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    // lstat looks at a link itself, and links are skipped because their own mode bits protect
    // nothing. The mask keeps the group and other bits: 0644 & 077 is 044, so the path is listed,
    // while 0600 gives 0.
    if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077))
      out.push_back(p.string());
  };
  check(dir);
  // The iterator does not report the folder it starts from, hence the separate check of it above.
  for (const auto& e : fs::recursive_directory_iterator(dir)) check(e.path());
  return out;
}

TEST(DataFolder, WhatTheProgramsCreateIsTheUsersAlone) {
  TempDir root, prog;
  ScopedEnv env("LOCALAPPDATA", root.path().string());
  // An older start left the folder and its files open to everyone.
  const fs::path data = root / "Tessavane";
  write_file(data / "config.json", "{}");
  fs::create_directories(data / "thumbcache");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "config.json").c_str(), 0644);
  ::chmod((data / "thumbcache").c_str(), 0755);

  auto res = tess::start_program(tess::ProgramId::Marrowick, prog.path());
  ASSERT_TRUE(res.ok) << res.error;
  // The log line, the changed setting and the databases below make files after the start, so the
  // test covers new files as well as the ones tightened from an older start.
  tess::log::info("a line");
  ASSERT_TRUE(tess::set_config_member("settings", {{"ai_api_key", "x"}}));
  {
    // SQLite removes the -wal file when the last connection closes, so the modes must be checked
    // while db is still open. The assertion that the file exists keeps that check from passing
    // without it.
    tess::sqlite::Database db(tess::paths().imagecache_db);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1);");
    ASSERT_TRUE(fs::exists(tess::paths().imagecache_db.string() + "-wal"));
    EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
  }
  // The temporary connection closes at the end of this statement; the check that follows covers
  // the file it leaves.
  tess::sqlite::Database(tess::paths().corrupt_db).exec("CREATE TABLE t(a)");
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});

  // Another local user can neither list the folder nor open a file in it.
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  // Only the child gives up root, as the step cannot be undone and the parent still has work to
  // do.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group must change first: once the user id is no longer root, setgid would be refused.
    // Exit code 3 tells a failed switch from code 1, which means that an open succeeded.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const bool listed = ::open(data.c_str(), O_RDONLY | O_DIRECTORY) >= 0;
    const bool read = ::open((data / "config.json").c_str(), O_RDONLY) >= 0;
    ::_exit(listed || read ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An older start left the secret key open to others, and a writer killed
// part-way left its temporary files in the data folder and its caches.
TEST(Startup, TightensTheKeyAndClearsWhatKilledWritersLeft) {
  TempDir root, prog, conf;
  ScopedEnv env("LOCALAPPDATA", root.path().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", conf.path().string());
  // Asked for only after both variables are set, since the path depends on the environment.
  const fs::path key = tess::platform::secret_key_file();
  write_file(key, std::string(32, 'k'));
  ::chmod(key.c_str(), 0644);
  ::chmod(key.parent_path().c_str(), 0755);
  const fs::path data = root / "Tessavane";
  fs::create_directories(data / "thumbcache");
  // A child that exits at once supplies the id of a finished process for the names below. It must
  // be waited for, because an unreaped child still holds its id.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // One leftover lies in the data folder and one in a cache. The second gets its folder put back
  // in front, since the loops join every name to the data folder.
  const std::string left[] = {
      tess::temp_file_name(data / "config.json", ended, "abcdefghij"),
      "thumbcache/" + tess::temp_file_name(data / "thumbcache" / "t.jpg", ended, "abcdefghij")};
  for (const auto& name : left) write_file(data / name, "partial");

  auto res = tess::start_program(tess::ProgramId::Concordell, prog.path());
  ASSERT_TRUE(res.ok) << res.error;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& name : left) EXPECT_FALSE(fs::exists(data / name)) << name;
}

// With no private temporary folder to be had (here the system's is a file),
// start-up says what cannot work, for the program to show.
TEST(Startup, NoPrivateTemporaryFolderIsSaid) {
  TempDir root, prog;
  ScopedEnv env("LOCALAPPDATA", root.path().string());
  // Nothing can be created beneath a plain file, so a TMPDIR that names one rules out a private
  // folder, even for root.
  write_file(root / "not-a-folder", "");
  ScopedEnv tmp("TMPDIR", (root / "not-a-folder").string());
  auto res = tess::start_program(tess::ProgramId::Concordell, prog.path());
  // The missing folder is a warning, not an error: the program still starts, and the text names
  // both what will not work and the path at fault.
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_NE(res.warning.find("Photo fields cannot be read or written"), std::string::npos)
      << res.warning;
  EXPECT_NE(res.warning.find("not-a-folder"), std::string::npos) << res.warning;
}

TEST(Startup, MarrowickLogFileAndFirstLines) {
  TempDir root, prog;
  ScopedEnv env("LOCALAPPDATA", root.path().string());
  auto res = tess::start_program(tess::ProgramId::Marrowick, prog.path());
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.log_file.parent_path(), root / "Tessavane/log");
  EXPECT_TRUE(
      std::regex_match(res.log_file.filename().string(), std::regex(R"(batch_\d{8}_\d{6}\.log)")));
  // Must leave no line in the file; the exact count below would show it.
  tess::log::debug("not written");
  tess::log::warning("second\nline");
  std::ifstream in(res.log_file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (l.find("vector code is off") == std::string::npos) lines.push_back(l);  // no runtime folder
  // Three lines come from the start itself and two from the warning, whose line break is written
  // as it is. The second half therefore stands alone, without time or level.
  ASSERT_EQ(lines.size(), 5u);
  const std::regex prefix(R"(\d\d:\d\d:\d\d \[INFO\] )");
  EXPECT_TRUE(std::regex_search(lines[0], prefix));
  EXPECT_TRUE(lines[0].ends_with("[INFO] " + std::string(60, '=')));
  EXPECT_TRUE(lines[1].ends_with("[INFO] Marrowick 1.4.2 started, log: " + res.log_file.string()));
  EXPECT_TRUE(lines[2].ends_with(", platform posix"));
  EXPECT_TRUE(lines[3].ends_with("[WARNING] second"));
  EXPECT_EQ(lines[4], "line");
}

TEST(Startup, OstrevelHasItsOwnPrefixAndTwoLines) {
  TempDir root, prog;
  ScopedEnv env("LOCALAPPDATA", root.path().string());
  auto res = tess::start_program(tess::ProgramId::Ostrevel, prog.path());
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_TRUE(res.log_file.filename().string().starts_with("ostrevel_"));
  std::string text = tess::testing::read_file(res.log_file);
  EXPECT_NE(text.find("Ostrevel 1.4.2 started, log: "), std::string::npos);
  // The platform line belongs to Marrowick's start and must not turn up here.
  EXPECT_EQ(text.find("platform posix"), std::string::npos);
}

TEST(Startup, UnusableLogFolderFailsTheStart) {
  TempDir root, prog;
  ScopedEnv env("LOCALAPPDATA", root.path().string());
  // A file under the folder's name keeps the log folder from being created.
  write_file(root / "Tessavane/log", "a file where the folder should be");
  auto res = tess::start_program(tess::ProgramId::Marrowick, prog.path());
  EXPECT_FALSE(res.ok);
  EXPECT_FALSE(res.error.empty());
  // Programs without a log file start anyway.
  EXPECT_TRUE(tess::start_program(tess::ProgramId::Judderby, prog.path()).ok);
}

namespace tess {
namespace {

// EXPECT_EXIT runs each call in a child process, so ending that process leaves the test running.
// The exception's text must reach standard error; the empty pattern accepts any output.
TEST(RunAndExit, EndsTheProcessWithTheBodysOutcome) {
  EXPECT_EXIT(run_and_exit([] {}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_and_exit([] { throw std::runtime_error("no display name"); }),
              ::testing::ExitedWithCode(1), "no display name");
}

}  // namespace
}  // namespace tess
