/*
 * Checks which folder serves as the data root, how the per-user temporary folder is made, and that
 * the executable's folder is absolute. The tests steer the lookups through environment variables
 * set for a scope, and the temporary-folder tests work under a TempDir named by TMPDIR. Those
 * share a helper that looks at the folder on disk instead of relying on the returned path alone.
 */
#include "suite/platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <vector>

#include "suite/platform/process.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;
using tess::testing::write_file;

TEST(Folders, AppdataRootPrefersLocalAppdataThenXdg) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv a("LOCALAPPDATA", "/x/local");
    ScopedEnv b("XDG_DATA_HOME", "/x/xdg");
    EXPECT_EQ(tess::platform::local_appdata_root(), fs::path("/x/local"));
  }
  {
    // An empty LOCALAPPDATA counts as unset, so the lookup moves on to XDG_DATA_HOME.
    ScopedEnv a("LOCALAPPDATA", "");
    ScopedEnv b("XDG_DATA_HOME", "/x/xdg");
    EXPECT_EQ(tess::platform::local_appdata_root(), fs::path("/x/xdg"));
  }
  ScopedEnv a("LOCALAPPDATA", std::nullopt);
  ScopedEnv b("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(tess::platform::local_appdata_root(), fs::path("/home/someone/.local/share"));
}

namespace {

void expect_own_closed_folder(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a well-made folder still fails the S_ISDIR
  // check.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
  EXPECT_EQ(st.st_uid, ::getuid()) << dir;
  EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
}

}  // namespace

TEST(Folders, PrivateTempDirIsOwnedAndClosed) {
  TempDir tmp;
  ScopedEnv t("TMPDIR", tmp.path().string());
  auto dir = tess::platform::private_temp_dir("tessavane");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / ("tessavane-" + std::to_string(::getuid())));
  expect_own_closed_folder(*dir);
  // The second call finds the folder already there and must accept it as its own.
  EXPECT_EQ(tess::platform::private_temp_dir("tessavane"), dir);
  EXPECT_FALSE(tess::platform::private_temp_dir("../x"));
}

// Whoever takes the usual name first (a link, a file, a folder another user
// made, here as a real second user where the test may be one) gets nothing
// of ours: a folder of our own serves instead, and theirs stays as it was.
TEST(Folders, PrivateTempDirNeverUsesAFolderSomeoneElseMade) {
  // Mode 01777 is that of a usual /tmp: anyone may create entries, and the sticky bit stops users
  // from removing each other's.
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 01777);
  ScopedEnv t("TMPDIR", tmp.path().string());
  const std::string uid = std::to_string(::getuid());
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / ("link-" + uid));
  write_file(tmp / ("file-" + uid), "theirs");
  std::vector<std::string> names = {"link", "file"};
  const fs::path other = tmp / ("other-" + uid);
  // Switching to user 65534 needs privileges; without them the command fails and the "other" case
  // is left out with a note.
  auto made = tess::platform::run_process({"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "mkdir", "-m", "0777", other.string()},
                                          {.timeout = std::chrono::seconds(30)});
  if (made.ok())
    names.push_back("other");
  else
    std::cerr << "no second user here: " << made.error << made.err << "\n";
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string why;
    auto dir = tess::platform::private_temp_dir(name, &why);
    ASSERT_TRUE(dir) << why;
    // For uid 1000 the usual name would be link-1000; it is taken, so a different name in the same
    // parent is expected.
    EXPECT_NE(*dir, tmp / (name + "-" + uid));
    EXPECT_EQ(dir->parent_path(), tmp.path());
    expect_own_closed_folder(*dir);
    EXPECT_EQ(tess::platform::private_temp_dir(name), dir);  // the same for the process
  }
  // An empty target shows that nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  EXPECT_EQ(tess::testing::read_file(tmp / ("file-" + uid)), "theirs");
}

TEST(Folders, ExecutableDirIsAbsolute) {
  EXPECT_TRUE(tess::platform::executable_dir().is_absolute());
}
