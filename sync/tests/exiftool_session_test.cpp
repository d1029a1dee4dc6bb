/*
 * Exercises ExiftoolBatch against the real exiftool and against small bash stubs that can be made
 * to answer late, flood stderr or ignore signals. The common thread is one child process fed
 * commands through a pipe: a reply ends at its ready line, and a child that dies or hangs costs a
 * TIMEOUT and is replaced. Tests note child_pid() before an event and afterwards compare it or
 * wait for it to vanish. One test reruns this same binary with an environment variable set, so
 * that the end of a whole program can be watched from outside.
 */
#include "sync/exiftool_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "suite/platform/process.h"
#include "suite/testing/testing.h"
#include "sync/exiftool_json.h"
#include "sync/tests/sync_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tess::sync::ExiftoolBatch;
using tess::testing::TempDir;
using tess::testing::write_script;
namespace st = tess::sync::testing;

namespace {

// Signal 0 delivers nothing and just asks whether the pid exists. The pid > 0 check comes first
// because kill() takes 0 and negative values as process groups, so an unset pid could count as
// alive.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool wait_gone(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    // A zombie still answers kill(0); its state letter tells.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The stat line starts with pid, (name) and state, so the third word is the state as long as
    // the name holds no blank. If the file has just vanished, the reads fail and the next kill(0)
    // settles it.
    std::string a, b, state;
    if (stat >> a >> b >> state && state == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A stand-in speaking the stay-open protocol: answers every command with
// `answer` (printf format) once "-execute" arrives.
std::string protocol_stub(const std::string& answer, const std::string& before_answer = "") {
  // An escape such as \r stays two characters through bash's single quotes and becomes a control
  // character in printf, so `answer` may hold no single quote. `before_answer` is shell code and
  // must be empty or end in a semicolon. Argument lines match no case and are dropped.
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

// A hundred answers with an unchanged pid show that commands share one process. After close() a
// further execute() has to throw rather than start a new child.
TEST(ExiftoolSession, RunsManyCommandsOnOneChild) {
  ExiftoolBatch et(st::EXIFTOOL);
  int pid = et.child_pid();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(et.execute({"-ver"}), "12.57") << i;
  EXPECT_EQ(et.child_pid(), pid);

  TempDir dir;
  st::make_jpeg(dir / "a.jpg");
  // A command that prints nothing gives the empty text.
  EXPECT_EQ(et.execute({"-IPTC:City", (dir / "a.jpg").string()}), "");
  et.close();
  EXPECT_TRUE(wait_gone(pid, 5s));
  EXPECT_THROW(et.execute({"-ver"}), std::runtime_error);
}

TEST(ExiftoolSession, ResponseEndsAtReadyLineAndKeepsBlankLines) {
  TempDir dir;
  // The stub sends "one\r\n", "\n", "two\r\n" and then the marker. The expected text has lost the
  // carriage returns and the final line end but keeps the blank line. The marker must be
  // recognised with blanks before it, a number in it and words after it.
  write_script(dir / "stub", protocol_stub("one\\r\\n\\ntwo\\r\\n  {ready42} whatever\\n"));
  ExiftoolBatch et((dir / "stub").string());
  EXPECT_EQ(et.execute({"-a"}), "one\n\ntwo");
  // The second command shows that nothing of the first reply stays in the pipe to lead the next
  // one.
  EXPECT_EQ(et.execute({"-b"}), "one\n\ntwo");
}

TEST(ExiftoolSession, ValuesTravelExactly) {
  TempDir dir;
  st::make_jpeg(dir / "a.jpg");
  std::string file = (dir / "a.jpg").string();
  ExiftoolBatch et(st::EXIFTOOL);
  // Exiftool takes its arguments one per line in this mode, so the newline in the first value must
  // be encoded to stay within one argument. The other values must come through that encoding
  // unchanged.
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
  EXPECT_NE(et.execute(args).find("1 image files updated"), std::string::npos);

  // The read back does not go through `et`, so an error in the session cannot cancel itself out.
  // -G1 puts the group into the JSON keys, which then equal the tags in `cases`.
  auto doc = tess::sync::parse_exiftool_json(st::exiftool(
      {"-json", "-G1", "-XMP-dc:Description", "-XMP-photoshop:all", "-XMP-iptcCore:all", file}));
  for (auto& [tag, value] : cases) EXPECT_EQ(doc[0][tag], value) << tag;
}

// A newline and a dollar sign each pass on their own in ValuesTravelExactly; together in one
// argument they are refused. The refusal has to come before anything is sent, or the next command
// would start with the leftovers.
TEST(ExiftoolSession, RefusesUncarriableArgumentWithoutTouchingChild) {
  ExiftoolBatch et(st::EXIFTOOL);
  int pid = et.child_pid();
  EXPECT_THROW(et.execute({"-XMP-dc:Description=two\nlines with $HOME", "/x.jpg"}),
               std::invalid_argument);
  EXPECT_EQ(et.execute({"-ver"}), "12.57");
  EXPECT_EQ(et.child_pid(), pid);
}

TEST(ExiftoolSession, ChildKilledFromOutsideIsReplaced) {
  ExiftoolBatch et(st::EXIFTOOL);
  ASSERT_EQ(et.execute({"-ver"}), "12.57");
  int pid = et.child_pid();
  ::kill(pid, SIGKILL);
  // Waiting here makes sure that execute() meets a dead child and not a dying one. That command is
  // not repeated on the new child: it returns TIMEOUT, and the one after it succeeds.
  ASSERT_TRUE(wait_gone(pid, 5s));
  EXPECT_EQ(et.execute({"-ver"}, 10s), ExiftoolBatch::TIMEOUT);
  EXPECT_NE(et.child_pid(), pid);
  EXPECT_EQ(et.execute({"-ver"}), "12.57");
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
  ExiftoolBatch et((dir / "stub").string());
  int first = et.child_pid();
  // The limit of 200 ms runs out while the stub sleeps for 1 s, so the first child still owes its
  // "late" line when it is given up.
  EXPECT_EQ(et.execute({"-x"}, 200ms), ExiftoolBatch::TIMEOUT);
  tess::testing::write_file(marker, "");
  EXPECT_TRUE(wait_gone(first, 5s));
  std::this_thread::sleep_for(1200ms);  // when the old child would have answered
  std::string out = et.execute({"-x"});
  // $$ is the stub's own pid, so this equality proves that the text came from the current child.
  EXPECT_EQ(out, "fresh " + std::to_string(et.child_pid()));
}

TEST(ExiftoolSession, KilledWriteLeavesNoHalfWrittenFileBesideThePhoto) {
  TempDir dir;
  const auto photo = dir / "photo.jpg";
  tess::testing::write_file(photo, "jpeg");
  // The stub remembers the last line starting with a slash as the photo, creates exiftool's
  // temporary file beside it and sleeps far past the limit, like a write cut off halfway.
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
  ExiftoolBatch et((dir / "stub").string());
  EXPECT_EQ(et.execute({"-XMP-xmp:Rating=1", photo.string()}, 300ms), ExiftoolBatch::TIMEOUT);
  // Checked without waiting: the temporary file must be gone when execute() returns, since
  // exiftool refuses to write a photo while one lies there.
  EXPECT_FALSE(std::filesystem::exists(photo.string() + "_exiftool_tmp"));
  EXPECT_EQ(tess::testing::read_file(photo), "jpeg");
}

TEST(ExiftoolSession, ConcurrentCallersEachGetTheirOwnAnswer) {
  ExiftoolBatch et(st::EXIFTOOL);
  // -echo returns the text it was given, so an answer that reached the wrong thread, such as
  // "alpha 7" in the beta worker, counts as a mismatch.
  auto worker = [&](std::string tag, int* mismatches) {
    for (int i = 0; i < 40; ++i) {
      std::string text = tag + " " + std::to_string(i);
      if (et.execute({"-echo", text}) != text) ++*mismatches;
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
  // A Linux pipe holds 64 KiB by default. The 300000 bytes on stderr come before the answer, so
  // the stub would block and the command time out unless that stream is drained meanwhile.
  write_script(dir / "stub",
               protocol_stub("ok\\n{ready}\\n", "head -c 300000 /dev/zero | tr '\\\\0' x >&2;"));
  ExiftoolBatch et((dir / "stub").string());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(et.execute({"-x"}, 5s), "ok") << i;
}

TEST(ExiftoolSession, CloseKillsChildThatWillNotLeave) {
  TempDir dir;
  // This child never reads its input, so it sees neither a request to leave nor the closed pipe,
  // and it ignores SIGTERM. That leaves SIGKILL.
  write_script(dir / "stub", "#!/bin/bash\ntrap '' TERM\nwhile true; do sleep 1; done\n");
  ExiftoolBatch et((dir / "stub").string());
  int pid = et.child_pid();
  auto t0 = std::chrono::steady_clock::now();
  et.close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_TRUE(wait_gone(pid, 2s));
}

TEST(ExiftoolSession, MissingExiftoolFailsConstruction) {
  try {
    // Braces are needed: with parentheses this line would declare a function and construct
    // nothing.
    ExiftoolBatch et{std::string()};
    FAIL() << "constructed without exiftool";
  } catch (const tess::sync::ExiftoolNotFound& e) {
    EXPECT_STREQ(e.what(), "exiftool not found");
  }
  EXPECT_THROW(ExiftoolBatch et{std::string("/nonexistent/exiftool")}, std::runtime_error);
}

// Run as a separate process by the test below: starts a session, reports its
// child, and leaves the way the mode says.
TEST(ExiftoolSessionHelper, LeaveWithLiveSession) {
  const char* mode = std::getenv("TESS_SESSION_HELPER_MODE");
  if (!mode) GTEST_SKIP() << "helper for ChildNeverOutlivesProgram";
  auto* et = new ExiftoolBatch(st::EXIFTOOL);  // never destroyed on purpose
  ASSERT_EQ(et->execute({"-ver"}), "12.57");
  std::printf("CHILD %d\n", et->child_pid());
  // SIGKILL discards whatever still sits in the stdio buffer, so the pid must be flushed first.
  std::fflush(stdout);
  if (std::string(mode) == "exit") std::exit(0);
  ::kill(::getpid(), SIGKILL);  // a crash: no exit handlers run
}

TEST(ExiftoolSession, ChildNeverOutlivesProgram) {
  for (const char* mode : {"exit", "crash"}) {
    tess::platform::ProcessOptions opts;
    opts.timeout = 30s;
    opts.env = {{"TESS_SESSION_HELPER_MODE", mode}};
    // The filter picks the helper alone. The exit status is not checked, because in crash mode the
    // helper dies by a signal.
    auto r = tess::platform::run_process(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ExiftoolSessionHelper.*"},
        opts);
    auto at = r.out.find("CHILD ");
    ASSERT_NE(at, std::string::npos) << mode << ": " << r.out << r.err;
    // The pid follows "CHILD ", which is 6 characters long; the search is needed because gtest
    // prints its own lines around it.
    int pid = std::atoi(r.out.c_str() + at + 6);
    EXPECT_TRUE(wait_gone(pid, 5s)) << mode << ": exiftool " << pid << " outlived the program";
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(ExiftoolSession, ChildThatStopsReadingCannotHoldACommand) {
  TempDir dir;
  // After exec the child is a plain sleep that never reads. The 300000 bytes overfill the pipe, so
  // the limit has to cover sending the command as well as waiting for the reply.
  write_script(dir / "stub", "#!/bin/bash\nexec sleep 100\n");
  ExiftoolBatch et((dir / "stub").string());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(et.execute({"-XMP-dc:Description=" + std::string(300000, 'x')}, 500ms),
            ExiftoolBatch::TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}
