#include "suite/platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;

TEST(Folders, AppdataRootPrefersLocalAppdataThenXdg) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv a("LOCALAPPDATA", "/x/local");
    ScopedEnv b("XDG_DATA_HOME", "/x/xdg");
    EXPECT_EQ(tess::platform::local_appdata_root(), fs::path("/x/local"));
  }
  {
    ScopedEnv a("LOCALAPPDATA", "");
    ScopedEnv b("XDG_DATA_HOME", "/x/xdg");
    EXPECT_EQ(tess::platform::local_appdata_root(), fs::path("/x/xdg"));
  }
  ScopedEnv a("LOCALAPPDATA", std::nullopt);
  ScopedEnv b("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(tess::platform::local_appdata_root(), fs::path("/home/someone/.local/share"));
}

TEST(Folders, PrivateTempDirIsOwnedAndClosed) {
  TempDir tmp;
  ScopedEnv t("TMPDIR", tmp.path().string());
  auto dir = tess::platform::private_temp_dir("tessavane");
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A symlink planted at the name is refused.
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / ("trap-" + std::to_string(::getuid())));
  std::string err;
  EXPECT_FALSE(tess::platform::private_temp_dir("trap", &err));
  EXPECT_NE(err.find("symbolic link"), std::string::npos);
  EXPECT_FALSE(tess::platform::private_temp_dir("../x"));
}

TEST(Folders, ExecutableDirIsAbsolute) {
  EXPECT_TRUE(tess::platform::executable_dir().is_absolute());
}
