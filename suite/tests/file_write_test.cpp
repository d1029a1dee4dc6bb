#include "suite/file_write.h"

#include "suite/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using tess::testing::read_file;
using tess::testing::TempDir;
using tess::testing::write_file;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

int entries(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(FileWrite, ReplacesWholeAndKeepsTheReplacedFilesMode) {
  TempDir dir;
  const fs::path f = dir / "a.txt";
  write_file(f, "old");
  ::chmod(f.c_str(), 0640);
  ASSERT_FALSE(tess::write_file_atomic(f, "new content"));
  EXPECT_EQ(read_file(f), "new content");
  EXPECT_EQ(mode_of(f), 0640u);
  EXPECT_EQ(entries(dir.path()), 1);  // no temporary file left

  tess::FileWriteOptions fo;
  fo.mode = 0600;
  fo.times = std::array<timespec, 2>{timespec{1000000000, 0}, timespec{1000000000, 0}};
  ASSERT_FALSE(tess::write_file_atomic(dir / "b.bin", std::string("x\0y", 3), fo));
  EXPECT_EQ(read_file(dir / "b.bin"), std::string("x\0y", 3));
  EXPECT_EQ(mode_of(dir / "b.bin"), 0600u);
  struct stat st {};
  ::stat((dir / "b.bin").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST(FileWrite, FailureLeavesTargetAsItWasAndNoTemporaryFile) {
  TempDir dir;
  // The rename cannot replace a folder.
  const fs::path target = dir / "folder";
  fs::create_directory(target);
  write_file(target / "inside.txt", "kept");
  auto ec = tess::write_file_atomic(target, "new");
  EXPECT_TRUE(ec);
  EXPECT_EQ(read_file(target / "inside.txt"), "kept");
  EXPECT_EQ(entries(dir.path()), 1);
  // A folder that does not exist.
  EXPECT_EQ(tess::write_file_atomic(dir / "missing" / "a.txt", "x"),
            std::errc::no_such_file_or_directory);
}

// A writer killed part-way (here by the file-size limit's signal, in the
// middle of writing the data) leaves the target as it was and nothing beside it.
TEST(FileWrite, WriterKilledMidWriteLeavesNothingBehind) {
  TempDir dir;
  const fs::path f = dir / "photo.jpg";
  write_file(f, "old");
  const std::string data(1 << 20, 'x');
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit no_core{0, 0}, small{4096, 4096};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    tess::write_file_atomic(f, data);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(f), "old");
  EXPECT_EQ(entries(dir.path()), 1);
}

TEST(FileRead, WholeFileOrTheCause) {
  TempDir d;
  const std::string data = std::string(200000, 'x') + std::string("\0end", 4);
  write_file(d / "f.bin", data);
  EXPECT_EQ(tess::read_whole_file(d / "f.bin"), data);
  write_file(d / "empty", "");
  EXPECT_EQ(tess::read_whole_file(d / "empty"), "");
  std::error_code ec;
  EXPECT_FALSE(tess::read_whole_file(d / "missing", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(tess::read_whole_file(d.path(), &ec));  // a folder is no file
  EXPECT_EQ(ec, std::errc::is_a_directory);
}

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The number of a process that has ended.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace

// Names up to the file system's limit (also cut inside multi-byte text) get
// temporary names within it.
TEST(FileWrite, NamesUpToTheLimitAreWritten) {
  TempDir dir;
  const std::string e_acute = "\xc3\xa9";
  for (const std::string& name :
       {std::string(244, 'a'), std::string(255, 'b'), std::string(222, 'c') + e_acute + "d.jpg",
        std::string(221, 'c') + e_acute + std::string(30, 'd')}) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), 255u);
    EXPECT_FALSE(tess::write_file_atomic(dir / name, "data"));
    EXPECT_EQ(read_file(dir / name), "data");
    const std::string tmp = tess::temp_file_name(dir / name, 4194304, "abcdefghij");
    EXPECT_LE(tmp.size(), 255u);
    EXPECT_EQ(tmp.find("\xc3."), std::string::npos) << "a character cut in two";
  }
  EXPECT_EQ(entries(dir.path()), 4);
}

// A link is kept and the file it names gets the content, through a chain of
// relative and absolute links; a link to a file not yet made makes it.
TEST(FileWrite, WritesTheFileALinkNames) {
  TempDir dir;
  fs::create_directory(dir / "dotfiles");
  write_file(dir / "dotfiles" / "config.json", "old");
  ::chmod((dir / "dotfiles" / "config.json").c_str(), 0600);
  fs::create_symlink("dotfiles/config.json", dir / "middle.json");
  fs::create_symlink(dir / "middle.json", dir / "config.json");
  ASSERT_FALSE(tess::write_file_atomic(dir / "config.json", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "middle.json"));
  EXPECT_EQ(read_file(dir / "dotfiles" / "config.json"), "new");
  EXPECT_EQ(mode_of(dir / "dotfiles" / "config.json"), 0600u);
  EXPECT_EQ(names_in(dir / "dotfiles"), std::vector<std::string>{"config.json"});

  fs::create_symlink("dotfiles/later.json", dir / "later.json");
  ASSERT_FALSE(tess::write_file_atomic(dir / "later.json", "made"));
  EXPECT_TRUE(fs::is_symlink(dir / "later.json"));
  EXPECT_EQ(read_file(dir / "dotfiles" / "later.json"), "made");

  fs::create_symlink("loop.json", dir / "loop.json");
  EXPECT_EQ(tess::write_file_atomic(dir / "loop.json", "x"),
            std::errc::too_many_symbolic_link_levels);
}

// What an ended writer left is cleared by the next write of that file and by
// a sweep of the folder; a live process's file, other files and other
// targets' leftovers stay until their turn.
TEST(FileWrite, LeftoversOfEndedWritersAreCleared) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  const fs::path target = dir / "photo.jpg";
  const pid_t ended = ended_process();
  const std::string dead = tess::temp_file_name(target, ended, "abcdefghij");
  const std::string live_self = tess::temp_file_name(target, ::getpid(), "abcdefghij");
  const std::string live_init = tess::temp_file_name(target, 1, "abcdefghij");
  const std::string other_target = tess::temp_file_name(dir / "other.jpg", ended, "abcdefghij");
  const std::string deeper = tess::temp_file_name(dir / "sub" / "a.jpg", ended, "klmnopqrst");
  for (const auto& n : {dead, live_self, live_init, other_target}) write_file(dir / n, "partial");
  write_file(dir / "sub" / deeper, "partial");
  write_file(dir / ".photo.jpg.abcdefghij", "an earlier version's, or the user's");

  ASSERT_FALSE(tess::write_file_atomic(target, "new"));
  std::vector<std::string> want{
      ".photo.jpg.abcdefghij", live_init, live_self, other_target, "photo.jpg", "sub"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir.path()), want);

  // The sweep of one of our own folders also takes an earlier version's
  // temporary names beside their file, unless a process still holds one.
  write_file(dir / "other.jpg", "whole");
  write_file(dir / ".other.jpg.0123456789", "held");
  write_file(dir / ".gone.jpg.abcdefghij", "no file of that name");
  const int held = ::open((dir / ".other.jpg.0123456789").c_str(), O_RDONLY);
  EXPECT_EQ(tess::clear_leftover_temp_files(dir.path(), true), 3u);
  EXPECT_TRUE(fs::exists(dir / ".other.jpg.0123456789"));
  ::close(held);
  EXPECT_EQ(tess::clear_leftover_temp_files(dir.path(), true), 1u);
  EXPECT_FALSE(fs::exists(dir / ".photo.jpg.abcdefghij"));
  EXPECT_TRUE(fs::exists(dir / ".gone.jpg.abcdefghij"));
  EXPECT_FALSE(fs::exists(dir / other_target));
  EXPECT_FALSE(fs::exists(dir / "sub" / deeper));
  EXPECT_TRUE(fs::exists(dir / live_self));
  EXPECT_TRUE(fs::exists(dir / live_init));
}

// Writers killed at random moments, 48 times: each time the target is whole
// (old or new) and what was left is gone after the next write or sweep.
TEST(FileWrite, WritersKilledAtRandomLeaveNothingThatStaysLeft) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  const std::string data(150000, 'c');
  write_file(target, data);
  std::mt19937 rng(20261227);
  int left = 0;
  for (int kill = 0; kill < 48; ++kill) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) tess::write_file_atomic(target, data);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 15000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(read_file(target), data) << "kill " << kill;
    left += entries(dir.path()) - 1;
    if (kill % 2)
      ASSERT_FALSE(tess::write_file_atomic(target, data));
    else
      tess::clear_leftover_temp_files(dir.path(), false);
    ASSERT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"}) << "kill " << kill;
  }
  RecordProperty("kills_that_left_a_file", left);
}
