#include "suite/process_start.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "suite/platform/process.h"
#include "suite/testing/testing.h"

namespace {

std::set<std::string> split_nul(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string kv; std::getline(in, kv, '\0');)
    if (!kv.empty()) out.insert(kv);
  return out;
}

// What the process was given when it started, whatever it set since.
std::set<std::string> exec_environment() {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  return split_nul(std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace

// The test main starts the process as the programs' mains do: first, with no
// thread of ours running (starting the image library sets variables, and a
// getenv on another thread meanwhile crashed one test process in a hundred).
TEST(ProcessStart, FirstCallFindsNoThreadOfOurs) {
  const tess::ProcessStartReport& report = tess::process_start_report();
  ASSERT_TRUE(report.started);
  EXPECT_EQ(report.threads_before, 0u);
  EXPECT_TRUE(report.image_library_error.empty()) << report.image_library_error;
  ASSERT_NE(vips_get_argv0(), nullptr);
  EXPECT_STREQ(vips_get_argv0(), "tessavane");

  std::atomic<bool> stop{false};
  std::thread ours([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(tess::platform::threads_started_since_load().empty());
  stop = true;
  ours.join();
}

// What the process set for itself (the image library's own variables among
// them) stays with it: a child gets the environment the program started with.
TEST(ProcessStart, ChildrenGetTheEnvironmentTheProgramStartedWith) {
  auto res = tess::platform::run_process({"env", "-0"}, {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(res.ok()) << res.error << res.err;
  EXPECT_EQ(split_nul(res.out), exec_environment());

  res = tess::platform::run_process(
      {"env", "-0"}, {.timeout = std::chrono::seconds(30), .env = {{"TESS_FOR_THIS_CHILD", "1"}}});
  ASSERT_TRUE(res.ok()) << res.error << res.err;
  EXPECT_TRUE(split_nul(res.out).count("TESS_FOR_THIS_CHILD=1"));
}

// With no runtime folder the image library keeps its generated code in a
// file in the home folder; on a full disk that killed the process (SIGBUS) at
// its first resize. Here the home folder is a full file system of its own.
TEST(ProcessStart, ResizesWithAFullHomeAndNoRuntimeFolder) {
  if (std::getenv("TESS_FULL_HOME_CHILD")) {
    EXPECT_TRUE(tess::process_start_report().vector_code_off);
    VipsImage *in = nullptr, *out = nullptr;
    ASSERT_EQ(vips_black(&in, 900, 700, "bands", 3, nullptr), 0);
    ASSERT_EQ(vips_resize(in, &out, 0.37, nullptr), 0);
    double mean = -1;
    EXPECT_EQ(vips_avg(out, &mean, nullptr), 0);
    g_object_unref(out);
    g_object_unref(in);
    return;
  }
  tess::testing::TempDir home;
  const std::string script =
      "mount -t tmpfs -o size=64k none \"$1\" || exit 77\n"
      "dd if=/dev/zero of=\"$1/fill\" bs=4096 2>/dev/null\n"
      "exec env -u XDG_RUNTIME_DIR HOME=\"$1\" TESS_FULL_HOME_CHILD=1 \"$2\" "
      "--gtest_filter=ProcessStart.ResizesWithAFullHomeAndNoRuntimeFolder\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto res = tess::platform::run_process(
      {"unshare", "-rm", "sh", "-c", script, "sh", home.path().string(), self},
      {.timeout = std::chrono::seconds(120)});
  if (!res.started ||
      (res.signal == 0 && res.exit_code != 0 && res.out.find("ProcessStart") == std::string::npos))
    GTEST_SKIP() << "no private mount here: " << res.error << res.err;
  EXPECT_EQ(res.signal, 0) << "the child died of signal " << res.signal;
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
}
