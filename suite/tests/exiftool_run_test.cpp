#include "suite/exiftool_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "suite/log.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tess::EtRunOptions;
using tess::ProgramId;
using tess::testing::read_file;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;
using tess::testing::write_script;

namespace {

// A private temporary folder of its own (argument files land there) and the
// log captured in a file.
struct RunEnv {
  TempDir tmp, work;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  fs::path log_file = work / "run.log";
  RunEnv() {
    tess::log::Config c;
    c.style = tess::log::Style::File;
    c.min_level = tess::log::Level::Debug;
    c.file = log_file;
    tess::log::configure(c);
  }
  ~RunEnv() { tess::log::configure({}); }
  std::string log() const { return read_file(log_file); }
  // Argument files still lying in the private folder.
  int leftovers() const {
    int n = 0;
    for (auto& e : fs::recursive_directory_iterator(tmp.path()))
      if (e.is_regular_file()) ++n;
    return n;
  }
  EtRunOptions opts(const std::string& exe = "/usr/bin/exiftool") const {
    EtRunOptions o;
    o.program = ProgramId::Marrowick;
    o.executable = exe;
    return o;
  }
};

// Running and not a zombie waiting for a parent that never reaps it.
bool alive(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

fs::path make_jpeg(const fs::path& p) {
  auto r = tess::platform::run_process({"convert", "-size", "8x8", "xc:red", p.string()});
  EXPECT_TRUE(r.ok()) << r.err << r.error;
  return p;
}

}  // namespace

TEST(ExiftoolArgs, ValuesSurviveTheArgumentFileIntact) {
  RunEnv env;
  fs::path jpg = make_jpeg(env.work / "a.jpg");
  const std::string values[] = {
      "plain value",           "two\nlines",
      "cr\rin the middle\r",   "\ttab first",
      " leading space",        "#hash first",
      "ends with backslash\\", "back\\slash \\n not a break",
      "quote \" inside",       "trailing space ",
      "  two spaces",          "bell\x07 and escape\x1b",
      "Ünïcødé 照片 фото",     "price $5 and a@b",
      "=starts with equals",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    auto w = tess::et_run({"-overwrite_original", "-Comment=" + v, jpg.string()}, env.opts());
    ASSERT_TRUE(w.ok()) << w.error;
    ASSERT_EQ(w.exit_code, 0) << w.err;
    auto o = env.opts();
    o.binary_output = true;
    auto r = tess::et_run({"-b", "-Comment", jpg.string()}, o);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out, v);
  }
  EXPECT_EQ(env.leftovers(), 0);
}

TEST(ExiftoolArgs, UncarriableArgumentsAreRefusedBeforeAnythingRuns) {
  RunEnv env;
  const std::string bad[] = {std::string("nul\0byte", 8), "line\nbreak with $HOME", " lead @x"};
  for (const auto& a : bad) {
    std::string why;
    EXPECT_FALSE(tess::encode_exiftool_arg(a, &why));
    EXPECT_FALSE(why.empty());
    // The stub would leave a mark if it were started.
    write_script(env.work / "stub", "echo ran > '" + (env.work / "ran").string() + "'");
    auto r = tess::et_run({a}, env.opts((env.work / "stub").string()));
    EXPECT_EQ(r.failure, tess::EtFailure::Error);
    EXPECT_FALSE(fs::exists(env.work / "ran"));
  }
  EXPECT_NE(env.log().find("exiftool exception: "), std::string::npos);
  EXPECT_EQ(env.leftovers(), 0);
}

TEST(ExiftoolRun, NonLatinAndLineBreakNamesReachExiftoolAsOneFileEach) {
  RunEnv env;
  std::vector<std::string> files;
  for (const char* name :
       {"Фото 照片.jpg", "evil\n-Comment=pwned\n.jpg", "-dash.jpg", "# hash.jpg"})
    files.push_back(tess::et_file_arg(make_jpeg(env.work / name)));
  std::vector<std::string> args = {"-json", "-Comment"};
  args.insert(args.end(), files.begin(), files.end());
  auto r = tess::et_run(args, env.opts());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(doc[i]["SourceFile"], files[i]);
    EXPECT_FALSE(doc[i].contains("Comment"));  // nothing was written
  }
  EXPECT_EQ(env.leftovers(), 0);
}

TEST(ExiftoolRun, ArgumentFileHoldsLeadingOptionsAndIsPrivate) {
  RunEnv env;
  // The stub keeps a copy of its argument file, its mode and its argv.
  fs::path copy = env.work / "args.copy";
  write_script(env.work / "stub",
               "/bin/cp \"$2\" '" + copy.string() + "'\n/usr/bin/stat -c %a \"$2\" > '" +
                   (env.work / "mode").string() + "'\necho \"$#|$1|$(/usr/bin/basename \"$2\")\"");
  auto r = tess::et_run({}, env.opts((env.work / "stub").string()));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(read_file(copy), "-P\n-charset\nutf8\n-charset\nfilename=utf8\n");
  EXPECT_EQ(read_file(env.work / "mode"), "600\n");
  EXPECT_EQ(r.out.substr(0, 8), "2|-@|et_");
  EXPECT_EQ(r.out.substr(r.out.size() - 6), ".args\n");

  auto o = env.opts((env.work / "stub").string());
  o.program = ProgramId::Concordell;
  r = tess::et_run({"-ver"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(read_file(copy), "-P\n-ver\n");
  EXPECT_EQ(env.leftovers(), 0);
}

TEST(ExiftoolRun, NonZeroExitWarnsAndStillReturnsOutput) {
  RunEnv env;
  write_script(env.work / "stub",
               "printf 'partial\\r\\nout\\377'\necho '  bad file: x  ' >&2\nexit 3");
  auto r = tess::et_run({"x"}, env.opts((env.work / "stub").string()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "partial\nout\xEF\xBF\xBD");
  EXPECT_NE(env.log().find("[WARNING] exiftool rc=3, stderr=bad file: x\n"), std::string::npos)
      << env.log();

  // Glimmerand's runner is silent; Concordell's refuses output that is not UTF-8.
  auto o = env.opts((env.work / "stub").string());
  o.program = ProgramId::Glimmerand;
  EXPECT_TRUE(tess::et_run({"x"}, o).ok());
  o.program = ProgramId::Concordell;
  EXPECT_EQ(tess::et_run({"x"}, o).failure, tess::EtFailure::Error);
  EXPECT_EQ(env.log().find("exiftool rc=3", env.log().find("rc=3") + 1), std::string::npos);
  EXPECT_EQ(env.leftovers(), 0);
}

TEST(ExiftoolRun, TimeOutKillsEverythingAndLogsOneLine) {
  RunEnv env;
  fs::path pids = env.work / "pids";
  write_script(env.work / "stub",
               "/bin/sleep 60 &\necho $$ $! > '" + pids.string() + "'\n/bin/sleep 60");
  auto o = env.opts((env.work / "stub").string());
  o.timeout = 500ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = tess::et_run({"x"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(r.timed_out());
  std::string log = env.log();
  EXPECT_NE(log.find("[ERROR] exiftool TIMEOUT 0.5s\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  int a = 0, b = 0;
  std::istringstream(read_file(pids)) >> a >> b;
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // The stub was reaped; its background child went with the group.
  EXPECT_FALSE(alive(a));
  for (int i = 0; i < 100 && alive(b); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(b));
  EXPECT_EQ(env.leftovers(), 0);
}

TEST(ExiftoolRun, KilledWriteLeavesNoHalfWrittenFileBesideThePhoto) {
  RunEnv env;
  const fs::path photo = env.work / "photo.jpg", older = env.work / "older.jpg";
  tess::testing::write_file(photo, "jpeg");
  tess::testing::write_file(older, "jpeg");
  // A leftover from some earlier run is not ours to remove.
  const fs::path old_tmp = older.string() + "_exiftool_tmp";
  tess::testing::write_file(old_tmp, "old");
  fs::last_write_time(old_tmp, fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::this_thread::sleep_for(200ms);  // made well before the write began
  write_script(env.work / "stub",
               "f=$(tail -n 1 \"$2\"); echo part > \"${f}_exiftool_tmp\"; /bin/sleep 60");
  auto o = env.opts((env.work / "stub").string());
  o.timeout = 500ms;
  auto r = tess::et_run({"-Rating=1", older.string(), photo.string()}, o);
  EXPECT_TRUE(r.timed_out());
  EXPECT_FALSE(fs::exists(photo.string() + "_exiftool_tmp"));
  EXPECT_EQ(read_file(photo), "jpeg");
  EXPECT_TRUE(fs::exists(old_tmp));
}

// What a kill -9 of a whole program leaves: ExifTool's empty copy beside the
// photo, which makes it refuse every later write of that photo.
TEST(ExiftoolRun, LeftoverNoWriterOwnsIsRemovedBeforeTheNextWrite) {
  RunEnv env;
  struct Case {
    const char* name;
    bool photo, held_open;
    std::chrono::milliseconds quiet;
    bool removed;
  } cases[] = {
      {"stale.jpg", true, false, 0ms, true},
      {"held.jpg", true, true, 0ms, false},       // a running writer holds it
      {"missing.jpg", false, false, 0ms, false},  // maybe the photo's only copy
      {"fresh.jpg", true, false, 1h, false},      // just closed, about to be renamed
  };
  std::vector<std::string> args{"-Rating=1"};
  std::unique_ptr<tess::platform::Child> holder;
  for (const auto& c : cases) {
    const fs::path photo = env.work / c.name, leftover = photo.string() + "_exiftool_tmp";
    if (c.photo) make_jpeg(photo);
    tess::testing::write_file(leftover, "");
    if (c.held_open) {
      holder = tess::platform::Child::spawn(
          {"/bin/sh", "-c", "exec 3<\"$0\"; exec /bin/sleep 60", leftover.string()}, {});
      ASSERT_TRUE(holder);
      for (int i = 0; i < 500 && !tess::platform::file_held_open(leftover); ++i)
        std::this_thread::sleep_for(10ms);
    }
    tess::remove_abandoned_write_leftovers({photo.string()}, c.quiet);
    EXPECT_EQ(fs::exists(leftover), !c.removed) << c.name;
    if (c.removed) {
      EXPECT_NE(env.log().find("Removed " + leftover.string() + ", left by an ExifTool write"),
                std::string::npos);
    }
  }
}

// A kill -9 of a whole program mid-write: its record names the photo, and
// its ExifTool is gone.
TEST(ExiftoolRun, TheCopyOfAWriteKnownKilledIsClearedByTheNextWriteAndToldToTheWindow) {
  RunEnv env;
  const fs::path photo = make_jpeg(env.work / "again.jpg");
  const fs::path leftover = photo.string() + "_exiftool_tmp";
  pid_t gone = 0;
  tess::platform::ProcessOptions po;
  po.on_start = [&](pid_t pid) { gone = pid; };
  ASSERT_TRUE(tess::platform::run_process({"/bin/true"}, po).ok());
  tess::EtWriteRecord killed({"-Rating=1", photo.string()});
  killed.started(gone);
  tess::testing::write_file(leftover, "");

  // A read never touches it.
  auto read = tess::et_run({"-s3", "-Rating", photo.string()}, env.opts());
  EXPECT_TRUE(read.ok());
  EXPECT_TRUE(fs::exists(leftover));

  std::vector<std::string> told;
  auto r = [&] {
    const tess::WriteLeftoverReport report([&](const std::string& line) { told.push_back(line); });
    return tess::et_run({"-Rating=2", photo.string()}, env.opts());
  }();
  EXPECT_NE(r.out.find("1 image files updated"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(told, std::vector<std::string>{"Removed " + leftover.string() +
                                           ", left by an ExifTool write that was stopped"});
  auto back = tess::et_run({"-s3", "-Rating", photo.string()}, env.opts());
  EXPECT_EQ(tess::trim(back.out), "2");
  EXPECT_EQ(env.leftovers(), 0);  // the record went with its leftover
}

// Another ExifTool's copy is its write's work: removing it made that write
// fail its rename and remove the photo.
TEST(ExiftoolRun, AnotherWritersCopyStaysWhateverHappensToOurWrite) {
  RunEnv env;
  // Closed and waiting for its rename: no one holds it, quiet for seconds.
  const fs::path photo = make_jpeg(env.work / "busy.jpg");
  const fs::path leftover = photo.string() + "_exiftool_tmp";
  tess::testing::write_file(leftover, "the other write's copy");
  const auto made = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - made < 2100ms) std::this_thread::sleep_for(50ms);
  auto r = tess::et_run({"-Rating=2", photo.string()}, env.opts());
  EXPECT_EQ(read_file(leftover), "the other write's copy");
  EXPECT_EQ(r.out.find("1 image files updated"), std::string::npos) << r.out;

  // Made, and held, by another process while our write runs; ours is killed.
  const fs::path held = make_jpeg(env.work / "held.jpg");
  const fs::path held_copy = held.string() + "_exiftool_tmp", marker = env.work / "holder";
  write_script(env.work / "stub",
               "setsid /bin/sh -c 'exec 3>\"$0\"; echo $$ > \"$1\"; exec /bin/sleep 60' '" +
                   held_copy.string() + "' '" + marker.string() +
                   "' </dev/null >/dev/null 2>&1 &\n"
                   "while [ ! -s '" +
                   marker.string() + "' ]; do /bin/sleep 0.05; done\nkill -9 $$\n");
  auto killed = tess::et_run({"-Rating=3", held.string()}, env.opts((env.work / "stub").string()));
  EXPECT_FALSE(killed.ok());
  EXPECT_TRUE(fs::exists(held_copy));
  int holder = 0;
  std::istringstream(read_file(marker)) >> holder;
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
}

TEST(ExiftoolRun, MissingExecutableFailsAndCleansUp) {
  RunEnv env;
  ScopedEnv path("PATH", env.work.path().string());
  auto o = env.opts("exiftool");
  auto r = tess::et_run({"-ver"}, o);
  EXPECT_EQ(r.failure, tess::EtFailure::Error);
  EXPECT_NE(env.log().find("[ERROR] exiftool exception: "), std::string::npos);
  EXPECT_EQ(env.leftovers(), 0);
}

TEST(ExiftoolRun, BareNameNeverRunsFromTheWorkingFolder) {
  RunEnv env;
  write_script(env.work / "cwd" / "exiftool", "echo from the working folder");
  write_script(env.work / "bin" / "exiftool", "echo from PATH");
  ScopedEnv path("PATH", ".:" + (env.work / "bin").string());
  const fs::path old = fs::current_path();
  fs::current_path(env.work / "cwd");
  auto r = tess::et_run({}, env.opts("exiftool"));
  fs::current_path(old);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "from PATH\n");
}

TEST(ExiftoolArgs, FileArgumentNeverReadsAsAnOption) {
  TempDir t;
  EXPECT_EQ(tess::et_file_arg(t / "-x.jpg"), (t / "-x.jpg").string());
  EXPECT_EQ(tess::et_file_arg("-x.jpg").front(), '/');
  // Without a working folder the name cannot be made absolute; it still must
  // not start with "-".
  const fs::path old = fs::current_path();
  fs::create_directories(t / "gone");
  fs::current_path(t / "gone");
  fs::remove(t / "gone");
  const std::string arg = tess::et_file_arg("-x.jpg");
  fs::current_path(old);
  EXPECT_NE(arg.front(), '-') << arg;
}

// Another local user who makes the usual private folder's name first (here a
// real second user, where the test may be one) stops no run: the argument
// files go to a folder of our own, and nothing of ours lands in theirs.
TEST(ExiftoolRun, AnotherUsersFolderAtThePrivateNameStopsNoRun) {
  RunEnv env;
  ::chmod(env.tmp.path().c_str(), 01777);
  const fs::path theirs = env.tmp / ("tessavane-" + std::to_string(::getuid()));
  auto made =
      tess::platform::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "mkdir", "-m", "0777", theirs.string()},
                                  {.timeout = std::chrono::seconds(30)});
  if (!made.ok()) GTEST_SKIP() << "no second user here: " << made.error << made.err;
  const fs::path jpg = make_jpeg(env.work / "a.jpg");
  auto w = tess::et_run({"-overwrite_original", "-Comment=kept", jpg.string()}, env.opts());
  ASSERT_TRUE(w.ok()) << w.error;
  auto r = tess::et_run({"-b", "-Comment", jpg.string()}, env.opts());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "kept");
  EXPECT_TRUE(fs::is_empty(theirs));
}
