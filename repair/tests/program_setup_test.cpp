/*
 * Checks how the program collects its input files and settings: from arguments, from a list file,
 * from a folder and from a JSON configuration. Each test builds small files in a temporary folder
 * and compares the complete result, so order and duplicates count as well. Loading settings also
 * changes the codec's pixel limit for the whole process, which the settings test has to put back.
 */
#include "repair/program_setup.h"

#include <gtest/gtest.h>

#include "suite/jpeg/jpeg_codec.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;

namespace tess::repair {
namespace {

using tess::testing::TempDir;
using tess::testing::write_file;

TEST(CommandLine, FilesFileListAndBareArguments) {
  TempDir d;
  const std::string a = (d / "a.jpg").string(), b = "/nowhere/b.jpg", c = (d / "c.jpg").string();
  const std::string x = (d / "x.jpg").string(), y = (d / "y y.jpg").string();
  const std::string bad = (d / "bad\xff.jpg").string();
  // `b` is left out on purpose: it shows that a path after --files is accepted without existing.
  for (const auto& p : {a, c, x, y, bad}) write_file(p, "");
  // Mixes Windows and Unix line ends, padding, blank lines, a missing file and a last line without
  // an end. What remains is y, x, a, in that order.
  write_file(d / "l.txt", "\r\n  " + y + "  \r\n\r\n/missing.jpg\n" + x + "\r\n" + a);
  write_file(d / "first.txt", c + "\n");
  const std::string l = (d / "l.txt").string(), first = (d / "first.txt").string();

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // In the first full case a and b follow --files, c is a bare argument that exists, and the
  // list's y, x, a come last although --filelist stood before c. The second `a` is kept.
  const Case cases[] = {
      {{}, {}},
      // --files takes its followers untested; bare ones only when they exist.
      {{"--files", a, b, "--filelist", l, c, "/missing/d.jpg"}, {a, b, c, y, x, a}},
      {{"--files", "--filelist", first}, {c}},
      {{"--files", "--other", c}, {c}},
      // The last --filelist wins; one without a value is ignored.
      {{"--filelist", first, "--filelist", l}, {y, x, a}},
      {{"--filelist"}, {}},
      {{"--FILES", a, "--filelist=" + l}, {a}},
      // A name that is not UTF-8 is used with its own bytes.
      {{bad}, {bad}},
  };
  for (const auto& c2 : cases) {
    std::string shown;
    for (const auto& s : c2.args) shown += s + " ";
    EXPECT_EQ(files_from_command_line(c2.args), c2.want) << shown;
  }
}

TEST(CommandLine, ListFileStopsAtALineThatIsNotUtf8) {
  TempDir d;
  write_file(d / "a.jpg", "");
  write_file(d / "b.jpg", "");
  write_file(d / "l.txt", (d / "a.jpg").string() + "\n/x\xff\xfe.jpg\n" + (d / "b.jpg").string());
  // b.jpg exists but stands after the undecodable line, so it is lost, while the entry read before
  // that line is kept.
  EXPECT_EQ(read_file_list(d / "l.txt"), (std::vector<std::string>{(d / "a.jpg").string()}));
  EXPECT_TRUE(read_file_list(d / "none.txt").empty());
}

TEST(Settings, OnlyKnownKeysOfAnObjectSection) {
  TempDir d;
  struct Case {
    std::string config;
    bool auto_open;
  };
  const Case cases[] = {
      {"", true},
      {R"({"ostrevelsettings": {"auto_open_result": false, "extra": 1}})", false},
      {R"({"ostrevelsettings": "no"})", true},
      {R"({"ostrevelsettings": {"auto_open_result": false})", true},  // broken JSON
      {R"({"settings": {}})", true},
  };
  for (const auto& c : cases) {
    // Removing the old file makes the empty case test a missing configuration instead of the one
    // left by the previous round.
    fs::remove(d / "config.json");
    if (!c.config.empty()) write_file(d / "config.json", c.config);
    Json fs_map = load_ostrevel_settings(d / "config.json");
    // Compares the entire object, so an unknown key such as "extra" must have been dropped and not
    // passed through.
    EXPECT_EQ(fs_map, (Json{{"auto_open_result", c.auto_open}})) << c.config;
  }
  // The section also carries the codec's pixel limit.
  write_file(d / "config.json", R"({"ostrevelsettings": {"max_decode_megapixels": 3}})");
  load_ostrevel_settings(d / "config.json");
  EXPECT_EQ(max_decode_pixels(), 3'000'000u);
  // The limit outlives this test, and three megapixels could refuse pictures in later ones.
  set_max_decode_pixels(0);
}

}  // namespace
}  // namespace tess::repair

namespace tess::repair {
namespace {

TEST(AddFolder, SortsAsPathsInLowerCaseAndKeepsOutOfFolderLinks) {
  tess::testing::TempDir d;
  for (const char* name : {"b.jpg", "A.JPG", "z.Jpeg", "sub/c.jpeg", "Sub2/d.jpg", "sub/x.png",
                           "sub/deeper/e.JPEG", "notes.txt"}) {
    fs::create_directories((d / name).parent_path());
    tess::testing::write_file(d / name, "");
  }
  // Points back at the folder being searched, so following it would list the same files again
  // under "loop/".
  fs::create_directory_symlink(d.path(), d / "loop");         // never followed
  fs::create_symlink(d / "b.jpg", d / "sub" / "linked.jpg");  // a file link is a file
  std::vector<std::string> got;
  for (const auto& p : jpeg_files_in_folder(d.path()))
    got.push_back(fs::path(p).lexically_relative(d.path()).string());
  // Sorted by raw bytes, "Sub2" would come before "b.jpg". In lower case it follows "sub", while
  // the names returned keep their own spelling.
  EXPECT_EQ(got, (std::vector<std::string>{"A.JPG", "b.jpg", "sub/c.jpeg", "sub/deeper/e.JPEG",
                                           "sub/linked.jpg", "Sub2/d.jpg", "z.Jpeg"}));
  EXPECT_TRUE(jpeg_files_in_folder(d / "missing").empty());
}

}  // namespace
}  // namespace tess::repair
