/*
 * Checks how photos are marked as skipped for AI and how their state is read back in batches. The
 * tests generate photos, tag them with the real exiftool, call the function under test and compare
 * the returned map or the captured log. Failures are provoked with a missing executable and with a
 * script that spoils one run, since both are expected to show up in the log and not as an
 * exception.
 */
#include "suite/ai_skip.h"

#include <gtest/gtest.h>

#include "suite/testing/photo_fixtures.h"
#include "suite/testing/testing.h"

namespace tess {
namespace {

using namespace testing;
using tess::testing::TempDir;
namespace fs = std::filesystem;

TEST(AiSkip, MarkerReplacesEarlierInstructionsAndIsLogged) {
  TempDir dir;
  make_photo(dir / "a.jpg");
  exiftool_commands({{"-overwrite_original", "-XMP-photoshop:Instructions=handle with care",
                      (dir / "a.jpg").string()}});
  LogCapture log;
  // The photo already holds "handle with care" in the same field; the exact comparison below fails
  // if the marker were appended to it.
  mark_ai_skipped(dir / "a.jpg", exiftool_at());
  EXPECT_EQ(read_tag(dir / "a.jpg", "XMP-photoshop:Instructions"), "Tessavane:AI-Skip");
  EXPECT_NE(log.text().find("AI skip mark written to a.jpg: 1 image files updated"),
            std::string::npos)
      << log.text();

  // The executable does not exist, so the run cannot start. The call must still return normally
  // and leave a FAILED line naming the photo without its folder.
  mark_ai_skipped(dir / "b.jpg", exiftool_at((dir / "no-such-exiftool").string()));
  EXPECT_NE(log.text().find("AI skip mark FAILED for b.jpg: "), std::string::npos) << log.text();
}

TEST(AiSkip, StatesFromLabelMarkerAndIptcFields) {
  TempDir dir;
  struct Case {
    std::string file;
    std::vector<std::string> tags;
    AiState state;
  };
  // The label matches in full and without regard to case: "PriVate" skips, "not private" does not.
  // A marker may stand inside other text but its case counts. Skipped wins over IPTC data, as
  // private.jpg and new_marker.jpg show, and a caption of "0" still counts as data. XMP
  // description and subject alone do not.
  const std::vector<Case> cases{
      {"private.jpg", {"-XMP-xmp:Label=PriVate", "-IPTC:Caption-Abstract=c"}, AiState::Skipped},
      {"private_ish.jpg", {"-XMP-xmp:Label=not private"}, AiState::None},
      {"old_marker.jpg",
       {"-XMP-photoshop:Instructions=keep Marrowick:AI-Skip please"},
       AiState::Skipped},
      {"new_marker.jpg",
       {"-XMP-photoshop:Instructions=Tessavane:AI-Skip", "-IPTC:Keywords=k"},
       AiState::Skipped},
      {"marker_case.jpg", {"-XMP-photoshop:Instructions=tessavane:ai-skip"}, AiState::None},
      {"caption.jpg", {"-IPTC:Caption-Abstract=0"}, AiState::HasData},
      {"keywords.jpg", {"-IPTC:Keywords=2024"}, AiState::HasData},
      {"xmp_only.jpg", {"-XMP-dc:Description=d", "-XMP-dc:Subject=s"}, AiState::None},
      {"plain.jpg", {}, AiState::None},
  };
  std::vector<std::vector<std::string>> cmds;
  std::vector<fs::path> files;
  for (const auto& c : cases) {
    make_photo(dir / c.file);
    // plain.jpg has no tags, and a command without assignments would have nothing to write.
    if (!c.tags.empty()) {
      cmds.push_back({"-overwrite_original"});
      cmds.back().insert(cmds.back().end(), c.tags.begin(), c.tags.end());
      cmds.back().push_back((dir / c.file).string());
    }
    files.push_back(dir / c.file);
  }
  exiftool_commands(cmds);
  files.push_back(dir / "missing.jpg");
  // The folder must exist, because the system resolves "sub/.." only through a real "sub".
  fs::create_directories(dir / "sub");
  files.push_back(dir.path() / "sub" / ".." / "." /
                  "plain.jpg");  // same photo, spelled differently

  // Eleven paths go in: nine cases, one missing file and one respelled duplicate. Nine entries
  // must come out, keyed by the plain spelling.
  const auto states = batch_check_ai_processed(files, 50, {}, exiftool_at());
  for (const auto& c : cases) {
    const auto it = states.find((dir / c.file).string());
    ASSERT_NE(it, states.end()) << c.file;
    EXPECT_EQ(ai_state_name(it->second), ai_state_name(c.state)) << c.file;
  }
  EXPECT_FALSE(states.contains((dir / "missing.jpg").string()));
  EXPECT_EQ(states.size(), cases.size());
}

TEST(AiSkip, BatchesOfFiftyWithProgressAndOneFailedBatch) {
  TempDir dir, fake;
  std::vector<fs::path> files;
  for (int i = 0; i < 120; ++i) {
    files.push_back(dir / (std::to_string(i) + ".jpg"));
    make_photo(files.back());
  }
  // With batches of 50, indexes 0, 60 and 119 fall into the first, second and third batch, so each
  // batch has one captioned photo.
  exiftool_commands({{"-overwrite_original", "-IPTC:Caption-Abstract=seen", files[0].string(),
                      files[60].string(), files[119].string()}});
  // Real ExifTool, except that the second run answers something that is not JSON.
  const std::string count = (fake / "count").string();
  // The script keeps its run number in a file, since each run is a new process. Run 2 prints
  // "oops" and exits with 0, so only the unreadable answer can reveal the failure.
  const auto run = fake_exiftool(
      fake, "n=$(cat '" + count + "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '" + count +
                "'\n[ $n = 2 ] && { echo 'oops'; exit 0; }\nexec /usr/bin/exiftool \"$@\"");
  LogCapture log;
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  const auto states = batch_check_ai_processed(
      files, 50, [&](std::size_t done, std::size_t total) { calls.emplace_back(done, total); },
      run);
  EXPECT_EQ(tess::testing::read_file(fake / "count"), "3\n");
  // Progress counts the files handled so far, the failed batch included, and the last batch holds
  // just 20: 50, 100, 120.
  EXPECT_EQ(calls,
            (std::vector<std::pair<std::size_t, std::size_t>>{{50, 120}, {100, 120}, {120, 120}}));
  // Photos of the failed batch stay in the map as None. Number 60 has a caption, but its answer
  // was lost.
  ASSERT_EQ(states.size(), 120u);
  EXPECT_EQ(states.at(files[0].string()), AiState::HasData);
  EXPECT_EQ(states.at(files[60].string()), AiState::None);  // in the failed batch
  EXPECT_EQ(states.at(files[119].string()), AiState::HasData);
  const std::string text = log.text();
  const auto first = text.find("batch_check_ai_processed error: ");
  EXPECT_NE(first, std::string::npos) << text;
  // A second search from just past the first hit proves that the error was logged once.
  EXPECT_EQ(text.find("batch_check_ai_processed error: ", first + 1), std::string::npos);

  calls.clear();
  EXPECT_TRUE(batch_check_ai_processed({}, 50, [&](std::size_t a, std::size_t b) {
                calls.emplace_back(a, b);
              }).empty());
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace tess
