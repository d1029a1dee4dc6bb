#include "suite/file_write.h"

#include "suite/file_read.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
