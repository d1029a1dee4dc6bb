/*
 * These tests cover how one program finds and starts another. Each builds a throwaway install with
 * stub scripts in place of the real programs, then either asks for the command that would be run
 * or launches it. A launched stub leaves its path and arguments in a marks file, which is how a
 * test learns what really started.
 */
#include "suite/launcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tess::LaunchStatus;
using tess::ProgramId;
using tess::testing::read_file;
using tess::testing::TempDir;
using tess::testing::write_script;

namespace {

// The temporary folder must stay the first member, because the initialisers of places and marks
// are built from it.
struct Install {
  TempDir t;
  tess::LaunchPlaces places{t / "bin", t / "bin", t / "programs"};
  fs::path marks = t / "marks";
  Install() { fs::create_directories(marks); }
  // A sibling stub that records where it was started from and its arguments.
  void stub(const fs::path& rel) {
    write_script(t / rel, "echo \"$0 $*\" > '" + (marks / "started").string() + "'");
  }
  // The stub runs as a separate process, so its mark is polled for. The shell creates the file
  // before echo fills it, so an empty read means "not yet"; an empty result means the wait ran
  // out.
  std::string started(std::chrono::milliseconds wait = 5s) const {
    for (auto end = std::chrono::steady_clock::now() + wait;
         std::chrono::steady_clock::now() < end;) {
      std::string s = read_file(marks / "started");
      if (!s.empty()) return s;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  // The key must be one the program knows, as the lookup result is dereferenced unchecked. The
  // path comes back relative to the install so that the table can spell it out.
  std::optional<std::string> found(ProgramId p, const char* key) const {
    auto cmd = tess::find_tool_command(p, *tess::find_tool(p, key), places);
    if (!cmd) return std::nullopt;
    return fs::path((*cmd)[0]).lexically_relative(t.path()).string();
  }
};

}  // namespace

// A row with two files present settles which wins: bin/Marrowick, for one, beats
// bin/dist/marrowick. A row with none expects no command at all.
TEST(Launcher, SearchOrder) {
  struct Case {
    ProgramId program;
    const char* key;
    std::vector<const char*> present;
    std::optional<std::string> want;
  } cases[] = {
      {ProgramId::Marrowick,
       "glimmerand",
       {"bin/glimmerand", "bin/glimmerand.dist/glimmerand"},
       "bin/glimmerand"},
      {ProgramId::Marrowick,
       "ostrevel",
       {"bin/ostrevel.dist/ostrevel"},
       "bin/ostrevel.dist/ostrevel"},
      {ProgramId::Marrowick,
       "ostrevel",
       {"bin/dist/ostrevel", "bin/ostrevel.dist/Ostrevel"},
       "bin/dist/ostrevel"},
      {ProgramId::Judderby, "marrowick", {"bin/Marrowick", "bin/dist/marrowick"}, "bin/Marrowick"},
      {ProgramId::Ostrevel,
       "concordell",
       {"bin/dist/concordell", "bin/concordell.dist/concordell"},
       "bin/concordell.dist/concordell"},
      {ProgramId::Concordell, "judderby", {}, std::nullopt},
      {ProgramId::Glimmerand,
       "judderby",
       {"bin/judderby", "programs/Judderby"},
       "programs/Judderby"},
      {ProgramId::Glimmerand,
       "sync",
       {"bin/dist/concordell.dist/Concordell", "bin/dist/concordell"},
       "bin/dist/concordell.dist/Concordell"},
  };
  for (auto& c : cases) {
    // A fresh install for each row keeps one row's stubs from being found by the next.
    Install in;
    for (auto* p : c.present) in.stub(p);
    EXPECT_EQ(in.found(c.program, c.key), c.want) << tess::program_name(c.program) << " " << c.key;
  }
}

TEST(Launcher, MapsDifferPerProgram) {
  EXPECT_FALSE(tess::find_tool(ProgramId::Marrowick, "marrowick"));  // no entry for itself
  EXPECT_FALSE(tess::find_tool(ProgramId::Ostrevel, "sync"));        // its key is "concordell"
  EXPECT_EQ(tess::find_tool(ProgramId::Ostrevel, "concordell")->script_name, "concordell");
  EXPECT_TRUE(tess::find_tool(ProgramId::Glimmerand, "glimmerand"));  // a second browser
  EXPECT_EQ(tess::tool_not_found_text(ProgramId::Marrowick,
                                      tess::find_tool(ProgramId::Marrowick, "sync")->script_name),
            "concordell is not installed.\nIt should be in the same folder as Marrowick.");
}

TEST(Launcher, StartsTheSiblingWithItsArguments) {
  Install in;
  in.stub("bin/Marrowick");
  auto r = tess::launch_tool(ProgramId::Concordell, "poimanager", in.places);
  ASSERT_EQ(r.status, LaunchStatus::Started) << r.error;
  // The key "poimanager" leads to Marrowick with an extra argument; the newline is echo's.
  EXPECT_EQ(in.started(), (in.t / "bin/Marrowick").string() + " --poi-manager\n");

  // A key missing from the program's map and a known tool with no file on disk are told apart, and
  // the second still names the script for the message.
  EXPECT_EQ(tess::launch_tool(ProgramId::Concordell, "nope", in.places).status,
            LaunchStatus::UnknownTool);
  auto missing = tess::launch_tool(ProgramId::Concordell, "ostrevel", in.places);
  EXPECT_EQ(missing.status, LaunchStatus::NotFound);
  EXPECT_EQ(missing.script_name, "ostrevel");
}

// The folder bin/judderby is taken as the match and fails to start, and the runnable bin/Judderby
// is not tried after it.
TEST(Launcher, AnExistingPathThatCannotStartEndsTheSearch) {
  Install in;
  fs::create_directories(in.t / "bin" / "judderby");  // a folder with the program's name
  in.stub("bin/Judderby");
  auto r = tess::launch_tool(ProgramId::Marrowick, "judderby", in.places);
  EXPECT_EQ(r.status, LaunchStatus::StartFailed);
  EXPECT_FALSE(r.error.empty());
  // Here the full wait always passes when the test succeeds, so it is kept short.
  EXPECT_EQ(in.started(300ms), "");
}
