/*
 * Creates small image files with libvips and runs exiftool in child processes to tag them and read
 * the tags back. A typical test calls make_photo, then exiftool_commands, then one of the readers
 * on the same path. A run that does not start or times out is recorded as a non-fatal test
 * failure, so the helper still returns and the test goes on.
 */
#include "suite/testing/photo_fixtures.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <mutex>

#include "suite/log.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"

namespace tess::testing {

void make_photo(const std::filesystem::path& path) {
  static std::once_flag once;
  std::call_once(once, [] { VIPS_INIT("geotagger_core_tests"); });
  // black gives zeros, so a pixel becomes 0 * 1.0 + 128 = 128. linear yields floating-point
  // pixels, hence the cast back to 8 bits.
  vips::VImage::black(8, 8)
      .linear(1.0, 128.0)
      .cast(VIPS_FORMAT_UCHAR)
      .write_to_file(path.string().c_str());
}

std::string exiftool_commands(const std::vector<std::vector<std::string>>& commands) {
  tess::testing::TempDir dir;
  std::string args;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // -execute separates commands in an argument file, so two commands need one. With one argument
    // per line, spaces need no quoting, but a line break inside an argument would split it.
    if (i > 0) args += "-execute\n";
    for (const auto& a : commands[i]) args += a + "\n";
  }
  tess::testing::write_file(dir / "cmds.args", args);
  const auto r = tess::platform::run_process({"exiftool", "-@", (dir / "cmds.args").string()},
                                             {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.started && !r.timed_out) << r.error;
  return r.out + r.err;
}

std::string read_tag(const std::filesystem::path& path, const std::string& group_tag) {
  const auto r = tess::platform::run_process({"exiftool", "-s3", "-" + group_tag, path.string()},
                                             {.timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(r.started && !r.timed_out) << r.error;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

nlohmann::json read_json_g1(const std::filesystem::path& path,
                            const std::vector<std::string>& tags) {
  std::vector<std::string> argv{"exiftool", "-json", "-G1"};
  for (const auto& t : tags) argv.push_back("-" + t);
  argv.push_back(path.string());
  const auto r = tess::platform::run_process(argv, {.timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(r.started && !r.timed_out) << r.error;
  // Exceptions are off: unparsable output gives a discarded value, which is no array and so ends
  // in the failure branch.
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (!doc.is_array() || doc.empty()) {
    ADD_FAILURE() << "no JSON from exiftool: " << r.out << r.err;
    return nlohmann::json::object();
  }
  return doc[0];
}

tess::EtRunOptions exiftool_at(const std::string& exe) {
  tess::EtRunOptions o;
  o.program = tess::ProgramId::Marrowick;
  o.executable = exe;
  return o;
}

tess::EtRunOptions fake_exiftool(const tess::testing::TempDir& dir, const std::string& body) {
  tess::testing::write_script(dir / "fake-exiftool", body);
  return exiftool_at((dir / "fake-exiftool").string());
}

LogCapture::LogCapture() {
  tess::log::Config c;
  c.style = tess::log::Style::File;
  c.min_level = tess::log::Level::Debug;
  c.file = dir_ / "run.log";
  tess::log::configure(c);
}

// Puts back the default configuration, not the earlier one, and does so before dir_ is destroyed
// and its folder removed.
LogCapture::~LogCapture() { tess::log::configure({}); }

std::string LogCapture::text() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "run.log", ec)) return {};
  return tess::testing::read_file(dir_ / "run.log");
}

}  // namespace tess::testing
