/*
 * Runs real programs through run_process and launch_detached and checks exit codes, captured
 * output, failed starts, stdin and timeouts. Several cases aim at ways such code can hang: full
 * pipes, a stdin that never ends, a grandchild that outlives its parent. Where a test waits for
 * another process's effect it polls a limited number of times, so a failure ends the test.
 */
#include "suite/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "suite/testing/testing.h"

using namespace std::chrono_literals;
using tess::platform::run_process;
using tess::testing::TempDir;

TEST(RunProcess, ExitCodesAndCapturedOutput) {
  // In the printf case no shell sees the arguments, so $(x) and the semicolon come back verbatim;
  // printf reuses its format for each argument.
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"sh", "-c", "printf hello"}, 0, "hello", ""},
      {{"sh", "-c", "echo oops >&2; exit 3"}, 3, "", "oops\n"},
      {{"printf", "%s|", "a b", "$(x)", "; rm -rf /"}, 0, "a b|$(x)|; rm -rf /|", ""},
  };
  for (auto& c : cases) {
    auto r = run_process(c.argv);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunProcess, MissingProgramIsNotStarted) {
  auto r = run_process({"/nonexistent/program-xyz"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(r.ok());
}

TEST(RunProcess, StdinIsPipedOrNull) {
  // 300000 bytes exceed a default Linux pipe buffer (64 KiB), so the output must be drained while
  // the input is still being written.
  auto piped = run_process({"cat"}, {.stdin_data = std::string(300000, 'x')});
  EXPECT_EQ(piped.out.size(), 300000u);
  // Without stdin_data cat must meet end of input at once; otherwise it would wait until the
  // timeout and ok() would fail.
  auto null_in = run_process({"cat"}, {.timeout = 5s});
  EXPECT_TRUE(null_in.ok());
  EXPECT_EQ(null_in.out, "");
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  auto start = std::chrono::steady_clock::now();
  // The shell records the pid of its background sleep and then waits, so both are alive when the
  // timeout strikes.
  auto r = run_process({"sh", "-c", "sleep 30 & echo $! > '" + pidfile.string() + "'; wait"},
                       {.timeout = 300ms});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  int pid = std::stoi(tess::testing::read_file(pidfile));
  // The grandchild was in the child's group and must be gone too (a zombie
  // waiting for init to reap it counts as gone).
  auto alive = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(stat, s)) return false;
    // The program name stands in parentheses and may itself contain one, so the last is sought: in
    // "123 (sleep) S" the state letter is two places after it.
    auto close = s.rfind(')');
    return close != std::string::npos && s.size() > close + 2 && s[close + 2] != 'Z';
  };
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // A reader that emptied stdout to its end before touching stderr would block here, with the
  // child stuck on a full stderr pipe.
  auto r = run_process({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"},
                       {.timeout = 20s});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(LaunchDetached, StartsAndReportsMissingPrograms) {
  TempDir dir;
  auto marker = dir / "ran";
  std::string err;
  // The first argument after the script becomes $0, so the path needs no quoting inside the
  // script.
  ASSERT_TRUE(tess::platform::launch_detached({"sh", "-c", "touch \"$0\"", marker.string()}, &err))
      << err;
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(tess::platform::launch_detached({"/nonexistent/prog"}, &err));
  EXPECT_FALSE(err.empty());
}
