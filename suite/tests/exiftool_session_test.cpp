/*
 * Exercises ExiftoolSession, which keeps one child process alive and sends it commands, both
 * against the real ExifTool and against small bash stubs. The stubs stand in where a test needs
 * behaviour the real program won't show on demand: late answers, a flooded error stream, a child
 * that ignores its input. Tests compare child_pid() before and after a command to tell whether the
 * child was kept or replaced, and wait_gone() to prove that an old one really ended.
 */
#include "suite/exiftool_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "suite/platform/process.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tess::ExiftoolSession;
using tess::testing::TempDir;
using tess::testing::write_script;

namespace {

const char* const EXIFTOOL = "/usr/bin/exiftool";

tess::EtSessionOptions opts(const std::string& exe = EXIFTOOL) {
  tess::EtSessionOptions o;
  o.executable = exe;
  o.program = tess::ProgramId::Concordell;
  return o;
}

// Returns void because ASSERT_TRUE needs it; a failure leaves only this helper, and the calling
// test carries on.
void make_jpeg(const fs::path& p) {
  auto r = tess::platform::run_process({"convert", "-size", "8x8", "xc:red", p.string()});
  ASSERT_TRUE(r.ok()) << r.err << r.error;
}

// ExifTool run directly, not through the code under test.
std::string exiftool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{EXIFTOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tess::platform::run_process(argv);
  EXPECT_TRUE(r.ok()) << r.err << r.error;
  return r.out;
}

// Signal 0 delivers nothing and only asks whether the process exists. The pid > 0 guard matters
// because kill() takes zero and negative numbers as process groups.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Polls every 20 ms until the process has gone or is a zombie, and returns false once the limit
// passes.
bool wait_gone(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    // A zombie still answers kill(0); its state letter tells.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The stat line starts with pid, command name and state, as in "4242 (bash) Z", so the third
    // word is the state. This holds only while the command name has no space in it.
    std::string a, b, state;
    if (stat >> a >> b >> state && state == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A stand-in speaking the stay-open protocol: answers every command with
// `answer` (printf format) once "-execute" arrives.
std::string protocol_stub(const std::string& answer, const std::string& before_answer = "") {
  // The answer lands inside single quotes in the script, so it must not contain one. before_answer
  // shares a line with printf and has to end with its own ";". Argument lines match no case and
  // are ignored, and "False", the value that ends -stay_open, makes the stub leave.
  return "#!/bin/bash\n"
         "while IFS= read -r line; do\n"
         "  case \"$line\" in\n"
         "    -execute) " +
         before_answer + " printf '" + answer +
         "' ;;\n"
         "    False) exit 0 ;;\n"
         "  esac\n"
         "done\n";
}

}  // namespace

TEST(ExiftoolSession, RunsManyCommandsOnOneChild) {
  ExiftoolSession et(opts());
  int pid = et.child_pid();
  // The version is compared exactly, so the installed ExifTool has to be 12.57.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(et.execute({"-ver"}).out, "12.57") << i;
  EXPECT_EQ(et.child_pid(), pid);

  TempDir dir;
  make_jpeg(dir / "a.jpg");
  // A command that prints nothing gives the empty text.
  EXPECT_EQ(et.execute({"-IPTC:City", (dir / "a.jpg").string()}).out, "");
  et.close();
  EXPECT_TRUE(wait_gone(pid, 5s));
  auto closed = et.execute({"-ver"});
  EXPECT_FALSE(closed.ok());
  EXPECT_EQ(closed.error, "exiftool session is closed");
}

TEST(ExiftoolSession, ResponseEndsAtReadyLineAndKeepsBlankLines) {
  TempDir dir;
  // The ready line is indented, numbered and followed by more text, and must still end the answer.
  // CR LF comes back as LF, the blank line stays, and the break just before the ready line is
  // dropped, giving "one\n\ntwo".
  write_script(dir / "stub", protocol_stub("one\\r\\n\\ntwo\\r\\n  {ready42} whatever\\n"));
  ExiftoolSession et(opts((dir / "stub").string()));
  EXPECT_EQ(et.execute({"-a"}).out, "one\n\ntwo");
  // A second round shows that nothing from the first ready line leaks into the next answer.
  EXPECT_EQ(et.execute({"-b"}).out, "one\n\ntwo");
}

TEST(ExiftoolSession, ValuesTravelExactly) {
  TempDir dir;
  make_jpeg(dir / "a.jpg");
  std::string file = (dir / "a.jpg").string();
  ExiftoolSession et(opts());
  // The line break and the "$" sit in different values because one argument holding both is
  // refused, as the next test shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"XMP-dc:Description", "line one\nline two"},
      {"XMP-photoshop:City", " leading and trailing "},
      {"XMP-photoshop:State", "#not a comment"},
      {"XMP-photoshop:Country", "a$b@c \"q\" back\\slash"},
      {"XMP-iptcCore:Location", "Zürich – 東京"},
  };
  std::vector<std::string> args{"-overwrite_original"};
  for (auto& [tag, value] : cases) args.push_back("-" + tag + "=" + value);
  args.push_back(file);
  EXPECT_NE(et.execute(args).out.find("1 image files updated"), std::string::npos);

  // Reading back through a separate process keeps an encoding mistake in the session from
  // cancelling itself out. -G1 makes the JSON keys carry the group, so they match the tag names in
  // cases.
  auto doc = nlohmann::json::parse(exiftool(
      {"-json", "-G1", "-XMP-dc:Description", "-XMP-photoshop:all", "-XMP-iptcCore:all", file}));
  for (auto& [tag, value] : cases) EXPECT_EQ(doc[0][tag], value) << tag;
}

TEST(ExiftoolSession, RefusesUncarriableArgumentWithoutTouchingChild) {
  ExiftoolSession et(opts());
  int pid = et.child_pid();
  auto refused = et.execute({"-XMP-dc:Description=two\nlines with $HOME", "/x.jpg"});
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.timed_out());
  EXPECT_NE(refused.error.find("'$'"), std::string::npos) << refused.error;
  EXPECT_EQ(et.execute({"-ver"}).out, "12.57");
  EXPECT_EQ(et.child_pid(), pid);
}

TEST(ExiftoolSession, ChildKilledFromOutsideIsReplaced) {
  ExiftoolSession et(opts());
  ASSERT_EQ(et.execute({"-ver"}).out, "12.57");
  int pid = et.child_pid();
  ::kill(pid, SIGKILL);
  // The kill takes effect asynchronously, so the test waits; otherwise the next command might
  // still find the child running.
  ASSERT_TRUE(wait_gone(pid, 5s));
  auto lost = et.execute({"-ver"}, 10s);
  // A lost child counts as timed out even though the 10 s were not used up; only the error text
  // tells the two apart. The command is not repeated, but a new child is already in place when
  // execute returns.
  EXPECT_TRUE(lost.timed_out());
  EXPECT_EQ(lost.error, "exiftool ended before answering");
  EXPECT_NE(et.child_pid(), pid);
  EXPECT_EQ(et.execute({"-ver"}).out, "12.57");
}

TEST(ExiftoolSession, TimeOutReplacesChildAndDropsItsLateOutput) {
  TempDir dir;
  // Commands answer late until the test lays the marker, which it does only
  // once the first child is gone (however late that child got going).
  std::string marker = (dir / "fast").string();
  write_script(dir / "stub",
               "#!/bin/bash\n"
               "while IFS= read -r line; do\n"
               "  case \"$line\" in\n"
               "    -execute) if [ ! -e '" +
                   marker +
                   "' ]; then sleep 1; echo late; echo '{ready}';\n"
                   "              else echo \"fresh $$\"; echo '{ready}'; fi ;;\n"
                   "    False) exit 0 ;;\n"
                   "  esac\n"
                   "done\n");
  ExiftoolSession et(opts((dir / "stub").string()));
  int first = et.child_pid();
  auto late = et.execute({"-x"}, 200ms);
  EXPECT_TRUE(late.timed_out());
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(late.error, "exiftool timed out after 0.2s");
  EXPECT_EQ(late.out, "");
  EXPECT_NE(et.child_pid(), first);
  tess::testing::write_file(marker, "");
  EXPECT_TRUE(wait_gone(first, 5s));
  std::this_thread::sleep_for(1200ms);  // when the old child would have answered
  // The stub prints its own pid, so a match proves that the replacement answered and that no
  // "late" text came before it.
  std::string out = et.execute({"-x"}).out;
  EXPECT_EQ(out, "fresh " + std::to_string(et.child_pid()));
}

TEST(ExiftoolSession, KilledWriteLeavesNoHalfWrittenFileBesideThePhoto) {
  TempDir dir;
  const auto photo = dir / "photo.jpg";
  tess::testing::write_file(photo, "jpeg");
  // The stub remembers the last line starting with "/", which is the photo's path, and on -execute
  // lays a partial copy beside it. It then sleeps far beyond the 300 ms limit, so the session has
  // to stop it mid-write.
  write_script(dir / "stub",
               "#!/bin/bash\n"
               "last=''\n"
               "while IFS= read -r line; do\n"
               "  case \"$line\" in\n"
               "    /*) last=\"$line\" ;;\n"
               "    -execute) echo part > \"${last}_exiftool_tmp\"; sleep 30 ;;\n"
               "    False) exit 0 ;;\n"
               "  esac\n"
               "done\n");
  ExiftoolSession et(opts((dir / "stub").string()));
  EXPECT_TRUE(et.execute({"-XMP-xmp:Rating=1", photo.string()}, 300ms).timed_out());
  EXPECT_FALSE(std::filesystem::exists(photo.string() + "_exiftool_tmp"));
  EXPECT_EQ(tess::testing::read_file(photo), "jpeg");
}

TEST(ExiftoolSession, ConcurrentCallersEachGetTheirOwnAnswer) {
  ExiftoolSession et(opts());
  // Each text names its thread and round, such as "alpha 7", so a swapped answer shows up as a
  // mismatch. Each thread has its own counter, read only after join.
  auto worker = [&](std::string tag, int* mismatches) {
    for (int i = 0; i < 40; ++i) {
      std::string text = tag + " " + std::to_string(i);
      if (et.execute({"-echo", text}).out != text) ++*mismatches;
    }
  };
  int bad_a = 0, bad_b = 0;
  std::thread a(worker, "alpha", &bad_a), b(worker, "beta", &bad_b);
  a.join();
  b.join();
  EXPECT_EQ(bad_a, 0);
  EXPECT_EQ(bad_b, 0);
}

TEST(ExiftoolSession, NoisyErrorStreamNeverStallsCommands) {
  TempDir dir;
  // 300000 bytes per command overfill a default 64 KiB Linux pipe, so the stub would block before
  // printing "ok" if its error stream were not drained.
  write_script(dir / "stub",
               protocol_stub("ok\\n{ready}\\n", "head -c 300000 /dev/zero | tr '\\\\0' x >&2;"));
  ExiftoolSession et(opts((dir / "stub").string()));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(et.execute({"-x"}, 5s).out, "ok") << i;
}

TEST(ExiftoolSession, CloseKillsChildThatWillNotLeave) {
  TempDir dir;
  // This stub neither reads its input nor reacts to TERM, so closing the pipe or asking politely
  // won't end it; only SIGKILL will.
  write_script(dir / "stub", "#!/bin/bash\ntrap '' TERM\nwhile true; do sleep 1; done\n");
  ExiftoolSession et(opts((dir / "stub").string()));
  int pid = et.child_pid();
  auto t0 = std::chrono::steady_clock::now();
  et.close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_TRUE(wait_gone(pid, 2s));
}

TEST(ExiftoolSession, MissingExiftoolFailsConstruction) {
  try {
    ExiftoolSession et{opts(std::string())};
    FAIL() << "constructed without exiftool";
  } catch (const tess::ExiftoolNotFound& e) {
    EXPECT_STREQ(e.what(), "exiftool not found");
  }
  // EXPECT_THROW accepts derived types too, so a bad full path may raise any runtime_error, while
  // a bare name that can't be found must raise ExiftoolNotFound.
  EXPECT_THROW(ExiftoolSession et{opts("/nonexistent/exiftool")}, std::runtime_error);
  EXPECT_THROW(ExiftoolSession et{opts("no-such-exiftool-anywhere")}, tess::ExiftoolNotFound);
}

// Run as a separate process by the test below: starts a session, reports its
// child, and leaves the way the mode says.
TEST(ExiftoolSessionHelper, LeaveWithLiveSession) {
  const char* mode = std::getenv("TESS_SESSION_HELPER_MODE");
  if (!mode) GTEST_SKIP() << "helper for ChildNeverOutlivesProgram";
  auto* et = new ExiftoolSession(opts());  // never destroyed on purpose
  ASSERT_EQ(et->execute({"-ver"}).out, "12.57");
  std::printf("CHILD %d\n", et->child_pid());
  // SIGKILL discards unflushed stdio buffers, so without this the parent would never see the CHILD
  // line in crash mode.
  std::fflush(stdout);
  // std::exit runs exit handlers and static destructors, but not the destructor of the
  // heap-allocated session.
  if (std::string(mode) == "exit") std::exit(0);
  ::kill(::getpid(), SIGKILL);  // a crash: no exit handlers run
}

TEST(ExiftoolSession, ChildNeverOutlivesProgram) {
  for (const char* mode : {"exit", "crash"}) {
    tess::platform::ProcessOptions opts;
    opts.timeout = 30s;
    opts.env = {{"TESS_SESSION_HELPER_MODE", mode}};
    // Starts this same test binary again, filtered down to the helper, which skips itself unless
    // the mode variable is set.
    auto r = tess::platform::run_process(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ExiftoolSessionHelper.*"},
        opts);
    auto at = r.out.find("CHILD ");
    ASSERT_NE(at, std::string::npos) << mode << ": " << r.out << r.err;
    int pid = std::atoi(r.out.c_str() + at + 6);
    EXPECT_TRUE(wait_gone(pid, 5s)) << mode << ": exiftool " << pid << " outlived the program";
    // Keeps a failed check from leaving a stray ExifTool behind.
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(ExiftoolSession, ChildThatStopsReadingCannotHoldACommand) {
  TempDir dir;
  write_script(dir / "stub", "#!/bin/bash\nexec sleep 100\n");
  ExiftoolSession et(opts((dir / "stub").string()));
  auto t0 = std::chrono::steady_clock::now();
  // The argument is larger than a default pipe holds and the child never reads, so sending it
  // blocks. The 500 ms limit therefore has to cover the sending as well as the wait for an answer.
  EXPECT_TRUE(et.execute({"-XMP-dc:Description=" + std::string(300000, 'x')}, 500ms).timed_out());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(ExiftoolSession, EachCommandGetsItsOwnErrorTextAndStatus) {
  TempDir dir;
  make_jpeg(dir / "a.jpg");
  ExiftoolSession et(opts());
  auto missing = et.execute({(dir / "missing.jpg").string()});
  // ok() says only that the command was answered; the missing file shows in exit_code and err.
  EXPECT_TRUE(missing.ok());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("File not found"), std::string::npos) << missing.err;
  // Running a clean command after the failed one shows that neither status nor error text carries
  // over.
  auto fine = et.execute({"-IPTC:City", (dir / "a.jpg").string()});
  EXPECT_EQ(fine.exit_code, 0);
  EXPECT_EQ(fine.err, "");
}
