/*
 * Checks moving a file into the freedesktop trash, refusing URLs by their scheme and escaping a
 * path into a file URL. The trash test points XDG_DATA_HOME and HOME into a temporary folder,
 * which keeps the user's own trash out of it.
 */
#include "suite/platform/desktop.h"

#include <gtest/gtest.h>

#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;

TEST(Desktop, TrashMovesAFileIntoTheFreedesktopTrash) {
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", (home / "share").string());
  ScopedEnv h("HOME", home.path().string());
  fs::create_directories(home / "share");
  auto photo = home / "photos/IMG 1.jpg";
  tess::testing::write_file(photo, "jpeg bytes");
  std::string err;
  ASSERT_TRUE(tess::platform::move_to_trash(photo, &err)) << err;
  EXPECT_FALSE(fs::exists(photo));
  EXPECT_EQ(tess::testing::read_file(home / "share/Trash/files/IMG 1.jpg"), "jpeg bytes");
  EXPECT_TRUE(fs::exists(home / "share/Trash/info/IMG 1.jpg.trashinfo"));

  EXPECT_FALSE(tess::platform::move_to_trash(home / "missing.jpg", &err));
  EXPECT_FALSE(err.empty());
}

TEST(Desktop, OpenUrlRefusesOtherSchemes) {
  std::string err;
  // "-e evil" could pass for a command-line option, and the empty string has no scheme at all.
  for (const char* url : {"javascript:alert(1)", "ftp://host/x", "-e evil", "smb://x", ""}) {
    EXPECT_FALSE(tess::platform::open_url(url, &err)) << url;
  }
  // A raw # would start a URL fragment and cut the path short, hence %23.
  EXPECT_EQ(tess::platform::file_url("/tmp/a b#c.jpg"), "file:///tmp/a%20b%23c.jpg");
}
