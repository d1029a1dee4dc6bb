/*
 * These tests check which names count as photos for each program and what a folder scan hands out.
 * The name rules run as a table without touching the disk, while the scan tests build a small tree
 * in a temporary folder of their own and compare the paths that come back. The last test holds
 * each_image to scan_images, so the callback form must give the same paths in the same order as
 * the list.
 */
#include "suite/image_scan.h"

#include <gtest/gtest.h>

#include <set>

#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using tess::ProgramId;
using tess::testing::TempDir;
using tess::testing::write_file;

// The last suffix decides, in upper or lower case, so "photo.jpg.bak" is no photo. A name that is
// only a dot and letters, such as ".png", has no suffix, but ".hidden.jpg" has one. "..jpg" counts
// for Marrowick and not for Concordell.
TEST(ImageScan, SuffixRulesPerProgram) {
  struct Case {
    const char* name;
    ProgramId program;
    bool photo;
  } cases[] = {
      {"IMG_0001.JPG", ProgramId::Marrowick, true}, {"scan.Tiff", ProgramId::Marrowick, true},
      {"x.HeIc", ProgramId::Marrowick, true},       {".png", ProgramId::Marrowick, false},
      {".hidden.jpg", ProgramId::Marrowick, true},  {"photo.jpg.bak", ProgramId::Marrowick, false},
      {"raw.dng", ProgramId::Marrowick, false},     {"raw.DNG", ProgramId::Concordell, true},
      {"..jpg", ProgramId::Marrowick, true},        {"..jpg", ProgramId::Concordell, false},
      {"a.rw2", ProgramId::Judderby, true},         {"a.rw2", ProgramId::Concordell, false},
      {"a.png", ProgramId::Ostrevel, false},        {"a.JPEG", ProgramId::Ostrevel, true},
      {"noext", ProgramId::Judderby, false},        {"a.", ProgramId::Marrowick, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(tess::is_image_name(c.name, c.program), c.photo)
        << c.name << " " << tess::program_name(c.program);
}

TEST(ImageScan, NestedFoldersWithoutFollowingDirectoryLinks) {
  TempDir t;
  const fs::path root = t / "photos";
  for (const char* f :
       {"a.JPG", "b.txt", "sub/c.jpeg", "sub/deeper/d.PNG", "album.jpg/e.tif", "sub/.png"})
    write_file(root / f, "x");
  fs::create_directory_symlink(root / "sub", root / "link_to_sub");  // not followed
  fs::create_directory_symlink(root, root / "sub" / "loop");         // would never end
  fs::create_symlink(root / "a.JPG", root / "alias.jpg");            // a file: counts
  fs::create_symlink(root / "gone.jpg", root / "dangling.jpg");      // not a file

  // Results go into a set relative to the root, so this check ignores order and would not notice a
  // path handed out twice.
  auto names = [&](bool deep) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& p : tess::scan_images(root, deep, ProgramId::Marrowick, &ec)) {
      // With a start position of 0, rfind can match only at the front, which makes this a "starts
      // with" test.
      EXPECT_EQ(p.string().rfind(root.string() + "/", 0), 0u) << p;  // folder as given, joined
      out.insert(p.lexically_relative(root).string());
    }
    EXPECT_FALSE(ec) << ec.message();
    return out;
  };
  EXPECT_EQ(names(false), (std::set<std::string>{"a.JPG", "alias.jpg"}));
  // "album.jpg" is entered as a folder although its name looks like a photo, and nothing turns up
  // a second time under "link_to_sub".
  EXPECT_EQ(names(true), (std::set<std::string>{"a.JPG", "alias.jpg", "sub/c.jpeg",
                                                "sub/deeper/d.PNG", "album.jpg/e.tif"}));
}

TEST(ImageScan, MissingFolderAndNormalisedPaths) {
  TempDir t;
  for (bool deep : {false, true}) {
    tess::ImageScan scan(t / "missing", deep);
    // The error is asked for after next(), which ends at once with no path.
    EXPECT_FALSE(scan.next());
    EXPECT_TRUE(scan.error());
  }
  write_file(t / "b" / "x.nef", "x");
  // Folder "a" must exist for the system to resolve "a/./../b" as written, since it looks up "a"
  // before stepping back out of it.
  fs::create_directories(t / "a");
  const fs::path odd = t.path().string() + "//a/./../b";
  auto got = tess::scan_images(odd, true, ProgramId::Concordell);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], t / "b" / "x.nef");
  EXPECT_TRUE(
      tess::scan_images(odd, false, ProgramId::Marrowick).empty());  // .nef is not Marrowick's
}

TEST(ImageScan, EachImageHandsOutTheScansPathsInItsOrder) {
  TempDir t;
  const fs::path root = t / "photos";
  for (const char* f : {"a.JPG", "b.txt", "c.heic", "sub/d.jpeg", "e.tif/f.png"})
    write_file(root / f, "x");
  fs::create_symlink(root / "a.JPG", root / "alias.jpg");            // a file: counts
  fs::create_symlink(root / "gone.jpg", root / "dangling.jpg");      // not a file
  fs::create_directory_symlink(root / "sub", root / "dirlink.jpg");  // a folder: never
  for (bool deep : {false, true})
    for (const fs::path& folder : {root, fs::path(root.string() + "/")}) {
      // Vectors rather than sets, so both order and repeats must agree.
      std::vector<std::string> want, got;
      for (auto& p : tess::scan_images(folder, deep, ProgramId::Glimmerand)) want.push_back(p);
      const std::error_code ec = tess::each_image(
          folder, deep, ProgramId::Glimmerand, [&](std::string_view prefix, std::string_view name) {
            EXPECT_EQ(name.find('/'), std::string_view::npos);
            // The two parts are joined with nothing between them, so the prefix has to carry its
            // own closing slash, and just one when the folder was given with a slash.
            got.push_back(std::string(prefix) + std::string(name));
          });
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(got, want) << folder << (deep ? " deep" : " flat");
      // Flat gives a.JPG, c.heic and alias.jpg; deep adds sub/d.jpeg and e.tif/f.png.
      EXPECT_EQ(got.size(), deep ? 5u : 3u);
    }
  int found = 0;
  EXPECT_TRUE(tess::each_image(t / "missing", false, ProgramId::Glimmerand,
                               [&](std::string_view, std::string_view) { ++found; }));
  EXPECT_EQ(found, 0);
}
