/*
 * Tests the image count behind the folder card and the choice of a start folder from command-line
 * arguments. The count tests build real trees in a temporary directory and go through the count
 * helper, which turns the callback of count_images into a list, so both the texts and their order
 * are compared. The argument tests use real files and folders because the result depends on what
 * exists on disk.
 */
#include "sync/folder_card.h"

#include <gtest/gtest.h>

#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess::sync;
using tess::testing::TempDir;

namespace {

std::vector<std::string> count(const fs::path& folder, bool sub) {
  std::vector<std::string> posted;
  count_images(folder, sub, [&](const std::string& s) { posted.push_back(s); });
  return posted;
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  tess::testing::write_file(p, "");
}

}  // namespace

TEST(ImageCount, InterimLinesAfterDirectoriesAtMultiplesOf500) {
  TempDir dir;
  touch(dir / "top" / "notes.txt");
  // Upper-case .JPG here and .nef below must both count, so the extension match ignores case and
  // includes raw files.
  for (int i = 0; i < 500; ++i) touch(dir / "top" / "a" / ("p" + std::to_string(i) + ".JPG"));
  // Nested, so the walk meets them in this order.
  for (int i = 0; i < 200; ++i) touch(dir / "top" / "a" / "b" / ("p" + std::to_string(i) + ".nef"));
  touch(dir / "top" / "a" / "b" / "x.jpg.bak");
  // A line comes after a directory when the total so far is a multiple of 500: top gives 0, a
  // gives 500, and b brings 700, which only the final line reports. notes.txt and x.jpg.bak add
  // nothing.
  EXPECT_EQ(count(dir / "top", true),
            (std::vector<std::string>{"Scanning... 0 images so far",
                                      "Scanning... 500 images so far", "700 images found"}));
  // Without subfolders: the top level's names only; a folder named like a photo counts.
  fs::create_directories(dir / "top" / "c.jpg");
  touch(dir / "top" / "d.Tif");
  // The two are the folder c.jpg and the file d.Tif; the 700 photos below a are left out.
  EXPECT_EQ(count(dir / "top", false), std::vector<std::string>{"2 images found"});
}

TEST(ImageCount, UnreadableOrMissingFolderEndsWithZero) {
  TempDir dir;
  for (bool sub : {true, false})
    EXPECT_EQ(count(dir / "missing", sub), std::vector<std::string>{"0 images found"}) << sub;
}

TEST(CommandLine, FolderFromArguments) {
  TempDir dir;
  const std::string d = dir.path().string();
  tess::testing::write_file(dir / "file.jpg", "");
  const std::string f = (dir / "file.jpg").string();
  struct Case {
    std::vector<std::string> args;
    std::string folder;
  };
  // After --folder the next argument is taken and later ones are ignored, while a bare folder
  // counts only when it stands alone. A missing path or a plain file gives an empty result.
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{"--folder", d}, d},
           {{"--folder", d, "extra", "more"}, d},
           {{"--folder", d + "/missing"}, ""},
           {{"--folder", f}, ""},
           {{d}, d},
           {{d, d}, ""},
           {{d, "--folder"}, ""},
           {{"--folder"}, ""},
           {{"-x", d}, ""},
       }) {
    EXPECT_EQ(folder_from_args(c.args), c.folder) << ::testing::PrintToString(c.args);
  }
  // "--folder" alone is a bare folder name; a relative folder stays as typed.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  fs::create_directories("--folder");
  fs::create_directories("rel/sub");
  EXPECT_EQ(folder_from_args({"--folder"}), "--folder");
  EXPECT_EQ(folder_from_args({"rel/sub"}), "rel/sub");
  // The working directory belongs to the whole process, so it is put back for later tests, and
  // before dir is removed.
  fs::current_path(old);
}
