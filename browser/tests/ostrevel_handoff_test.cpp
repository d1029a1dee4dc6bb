// The hand-off to the repair program with stub executables that record how
// they were started.
#include "browser/ostrevel_handoff.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess::browser;
using tess::testing::TempDir;
using tess::testing::write_file;
using Json = nlohmann::json;

namespace {

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An executable that writes its argument count and arguments to `record`.
void stub(const fs::path& exe, const fs::path& record) {
  // The record is written under a .tmp name and then renamed, so it appears complete or not at
  // all. await() looks only for its existence and could otherwise read half of it.
  fs::create_directories(exe.parent_path());
  write_file(exe, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                      record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                      record.string() + "'\n");
  ::chmod(exe.c_str(), 0755);
}

std::string await(const fs::path& p) {
  // At most 200 waits of 50 ms, about ten seconds. If the record never appears, file_text() gives
  // an empty string and the caller's comparison fails.
  for (int i = 0; i < 200 && !fs::exists(p); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return file_text(p);
}

}  // namespace

TEST(OstrevelHandoff, ListFileAndStart) {
  TempDir t;
  OstrevelHandoffOptions o;
  o.list_dir = t / "tmp";
  fs::create_directories(*o.list_dir);
  o.places = tess::LaunchPlaces{t / "exe", t / "src", t / "install"};
  const fs::path list = *o.list_dir / "ostrevel_files.txt";

  // Nothing found: the list is written all the same.
  EXPECT_EQ(
      launch_ostrevel({"/p/one.jpg"}, o),
      Json({{"error", "Ostrevel not found. It should be in the same folder as Glimmerand."}}));
  EXPECT_EQ(file_text(list), "/p/one.jpg");

  // An empty selection is refused before the list file is touched.
  EXPECT_EQ(launch_ostrevel({}, o), Json({{"error", "No files provided"}}));
  EXPECT_EQ(file_text(list), "/p/one.jpg");  // left as it was

  stub(t / "exe" / "ostrevel", t / "beside.txt");
  stub(t / "install" / "Ostrevel", t / "installed.txt");
  // A non-ASCII name with a space, a path that does not exist, and a name with a leading dash and
  // quotes: all three must reach the list unchanged.
  const std::vector<std::string> paths = {"/p/caf\xc3\xa9 1.jpg", "/gone/x.jpg", "-rel \"q\".jpg"};
  EXPECT_EQ(launch_ostrevel(paths, o), Json({{"ok", true}}));
  // The count of 2 shows that the list path arrives as a single argument and that no photo path is
  // on the command line.
  EXPECT_EQ(await(t / "installed.txt"), "2\n--filelist\n" + list.string() + "\n");
  // With a stub in both places the installed one is started, not the one beside the program.
  EXPECT_FALSE(fs::exists(t / "beside.txt"));
  // Paths are separated by CR LF, with nothing after the last one.
  EXPECT_EQ(file_text(list), "/p/caf\xc3\xa9 1.jpg\r\n/gone/x.jpg\r\n-rel \"q\".jpg");
  EXPECT_EQ(fs::status(list).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(OstrevelHandoff, DefaultListFolderIsPrivate) {
  TempDir t;
  tess::testing::ScopedEnv tmp("TMPDIR", t.path().string());
  OstrevelHandoffOptions o;
  // list_dir stays unset, so the list goes to the default folder, here below the TMPDIR set above.
  o.places = tess::LaunchPlaces{t / "exe", t / "src", {}};
  launch_ostrevel({"/a.jpg"}, o);
  // The folder name carries the user id, so that accounts sharing a temporary folder do not share
  // a list.
  const fs::path list = t / ("tessavane-" + std::to_string(::getuid())) / "ostrevel_files.txt";
  EXPECT_EQ(file_text(list), "/a.jpg");
  EXPECT_EQ(fs::status(list.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}
