#include "suite/exiftool.h"

#include <gtest/gtest.h>

#include "suite/config.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using tess::ExiftoolLocator;
using tess::ExiftoolPlaces;
using tess::Json;
using tess::ProgramId;
using tess::testing::read_file;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;
using tess::testing::write_file;
using tess::testing::write_script;

namespace {

// A data folder, a program folder, an empty PATH of our own and stub
// executables: "good" answers -ver, "bad" fails it.
struct Disc {
  TempDir root, prog, bin, other;
  ScopedEnv local{"LOCALAPPDATA", root.path().string()};
  ScopedEnv path{"PATH", bin.path().string()};
  fs::path config;
  fs::path log_file = other / "log.txt";
  Disc() {
    config = tess::init_paths(prog.path()).config_file;
    tess::log::Config c;
    c.style = tess::log::Style::File;
    c.min_level = tess::log::Level::Info;
    c.file = log_file;
    tess::log::configure(c);
  }
  ~Disc() { tess::log::configure({}); }
  static void good(const fs::path& p) { write_script(p, "echo 12.57"); }
  static void bad(const fs::path& p) { write_script(p, "exit 1"); }
  void configure(const std::string& v) {
    write_file(config, Json{{"keep", 1}, {"exiftool_path", v}}.dump());
  }
  ExiftoolPlaces places(std::vector<fs::path> fixed = {}) const {
    return {prog.path(), std::move(fixed)};
  }
  std::string log() const { return fs::exists(log_file) ? read_file(log_file) : ""; }
};

}  // namespace

TEST(ExiftoolDiscovery, TestedSearchOrderAndWhatItStores) {
  Disc d;
  ExiftoolLocator loc(ProgramId::Marrowick,
                      d.places({d.other / "folder" / "exiftool", d.other / "exiftool"}));
  EXPECT_EQ(loc.get(), "exiftool");  // before any discovery
  EXPECT_FALSE(loc.auto_find());
  EXPECT_FALSE(loc.init());
  EXPECT_FALSE(fs::exists(d.config));

  // A folder and a broken program are skipped; the fixed place is found.
  fs::create_directories(d.other / "folder" / "exiftool");
  Disc::bad(d.prog / "exiftool");
  Disc::good(d.other / "exiftool");
  EXPECT_EQ(loc.auto_find(), (d.other / "exiftool").string());
  EXPECT_EQ(loc.path(), "");  // auto_find changes nothing
  EXPECT_FALSE(fs::exists(d.config));

  // On PATH: the bare name wins over the places, and is what gets stored.
  Disc::good(d.bin / "exiftool");
  ASSERT_TRUE(loc.init());
  EXPECT_EQ(loc.path(), "exiftool");
  EXPECT_EQ(tess::load_config()["exiftool_path"], "exiftool");
  EXPECT_NE(d.log().find("[INFO] exiftool found: exiftool\n"), std::string::npos) << d.log();

  // A working saved path comes first, exactly as stored; other keys stay.
  const std::string saved = (d.other / "exiftool").string();
  d.configure(saved);
  ASSERT_TRUE(loc.init());
  EXPECT_EQ(loc.get(), saved);
  EXPECT_EQ(tess::load_config(), (Json{{"keep", 1}, {"exiftool_path", saved}}));

  // A saved relative path is never looked up against the working folder.
  d.configure("bin/exiftool");
  EXPECT_EQ(loc.auto_find(), "exiftool");
}

TEST(ExiftoolDiscovery, UserChoiceIsTestedBeforeItIsKept) {
  Disc d;
  ExiftoolLocator loc(ProgramId::Marrowick, d.places());
  Disc::bad(d.other / "broken");
  d.configure("untouched");
  const std::string before = read_file(d.config);
  EXPECT_FALSE(loc.set_path((d.other / "broken").string()));
  EXPECT_FALSE(loc.set_path((d.other / "missing").string()));
  EXPECT_EQ(loc.path(), "");
  EXPECT_EQ(read_file(d.config), before);

  Disc::good(d.other / "good");
  EXPECT_TRUE(loc.set_path((d.other / "good").string()));
  EXPECT_EQ(loc.path(), (d.other / "good").string());
  EXPECT_EQ(tess::load_config()["exiftool_path"], (d.other / "good").string());
  EXPECT_EQ(d.log(), "");  // no log line for the user's choice
}

TEST(ExiftoolDiscovery, UntestedRulesOfTheOtherPrograms) {
  Disc d;
  // Glimmerand: a configured path must be an existing file; the bare name is
  // the last resort, and nothing is written back.
  {
    ExiftoolLocator loc(ProgramId::Glimmerand, d.places({d.other / "fixed"}));
    d.configure((d.other / "gone").string());
    EXPECT_TRUE(loc.init());
    EXPECT_EQ(loc.path(), "exiftool");
    Disc::bad(d.prog / "exiftool");  // not test-run: existence is enough
    EXPECT_EQ(loc.auto_find(), (d.prog / "exiftool").string());
    Disc::bad(d.other / "conf");
    d.configure((d.other / "conf").string());
    EXPECT_EQ(loc.auto_find(), (d.other / "conf").string());
    EXPECT_EQ(tess::load_config()["exiftool_path"], (d.other / "conf").string());
    fs::remove(d.prog / "exiftool");
  }
  // Ostrevel: searches at every run and has no command when nothing exists.
  {
    d.configure("");
    ExiftoolLocator loc(ProgramId::Ostrevel, d.places());
    EXPECT_FALSE(loc.command());
    Disc::bad(d.bin / "exiftool");
    EXPECT_EQ(loc.command(), "exiftool");  // found on PATH: the bare name
    EXPECT_EQ(loc.path(), "");             // never remembered
    fs::remove(d.bin / "exiftool");
  }
  // Concordell: the program folder before PATH, the full path from PATH,
  // remembered once found; a failed search is not remembered.
  {
    ExiftoolLocator loc(ProgramId::Concordell, d.places());
    d.configure((d.other / "conf").string());  // not read by this rule
    EXPECT_FALSE(loc.command());
    Disc::bad(d.bin / "exiftool");
    EXPECT_EQ(loc.command(), (d.bin / "exiftool").string());
    Disc::bad(d.prog / "exiftool");
    EXPECT_EQ(loc.command(), (d.bin / "exiftool").string());  // remembered
    ExiftoolLocator fresh(ProgramId::Concordell, d.places());
    EXPECT_EQ(fresh.command(), (d.prog / "exiftool").string());
  }
}

TEST(ExiftoolDiscovery, RealExiftoolOnTheSystemPath) {
  TempDir root, prog;
  ScopedEnv local("LOCALAPPDATA", root.path().string());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  tess::init_paths(prog.path());
  EXPECT_TRUE(tess::test_exiftool("/usr/bin/exiftool"));
  EXPECT_FALSE(tess::test_exiftool(prog.path().string()));
  ExiftoolLocator loc(ProgramId::Judderby, ExiftoolPlaces{prog.path(), {}});
  ASSERT_TRUE(loc.init());
  EXPECT_EQ(loc.get(), "exiftool");
  EXPECT_EQ(tess::lookup_on_search_path(), "/usr/bin/exiftool");
}
