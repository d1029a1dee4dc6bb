/*
 * Checks the decisions behind the main window by calling plain functions, with no window open: how
 * a command line is read, how photos are counted, which texts are shown, how two check boxes
 * affect each other, where thumbnails go and how a folder is handed to the browser program. The
 * tests share no state, and those that need files make them in their own TempDir. Most
 * user-visible texts are compared character by character, so a change of wording or spacing has to
 * be made here as well.
 */
#include "geotagger/main_window_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "geotagger/browser_handoff.h"
#include "geotagger/command_line.h"
#include "geotagger/filmstrip_layout.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;

namespace tess::geotagger {
namespace {

using tess::testing::TempDir;
using tess::testing::write_file;

// One command line and the parts of the LaunchPlan it must give; location and ai are compared with
// preset_location and preset_ai.
struct GrammarCase {
  std::vector<std::string> args;
  ProcessKind kind;
  std::string preset_folder;
  bool location, ai, headless;
};

TEST(CommandLineTest, FirstFormThatAppliesDecides) {
  // "photo.jpg" is the only regular file.
  auto is_file = [](const std::string& p) { return p == "photo.jpg"; };
  // "--headless" works in any position and may be repeated, while "--poi-manager" counts only in
  // front. Mode names are case-sensitive, and an unknown one opens the plain window. For geocode
  // and ai a target that is no file becomes the preset folder without a check that it exists;
  // show-location reports it as not found.
  const std::vector<GrammarCase> cases = {
      {{}, ProcessKind::MainWindow, "", false, false, false},
      {{"--headless"}, ProcessKind::MainWindow, "", false, false, true},
      {{"--headless", "--mode", "ai", "photo.jpg"},
       ProcessKind::SingleFile,
       "",
       false,
       false,
       true},
      {{"--mode", "ai", "photo.jpg", "--headless", "--headless"},
       ProcessKind::SingleFile,
       "",
       false,
       false,
       true},
      {{"--mode", "geocode"}, ProcessKind::MainWindow, "", false, false, false},
      {{"--mode", "geocode", ""}, ProcessKind::MainWindow, "", false, false, false},
      {{"--mode", "GEOCODE", "photo.jpg"}, ProcessKind::MainWindow, "", false, false, false},
      {{"--mode", "geocode", "/no/such dir"},
       ProcessKind::MainWindow,
       "/no/such dir",
       true,
       false,
       false},
      {{"--mode", "ai", "/photos"}, ProcessKind::MainWindow, "/photos", false, true, false},
      {{"--mode", "show-location", "/photos"}, ProcessKind::FileNotFound, "", false, false, false},
      {{"--mode", "show-location", "photo.jpg"},
       ProcessKind::ShowLocation,
       "",
       false,
       false,
       false},
      {{"--mode", "sync", "anything"}, ProcessKind::SyncError, "", false, false, false},
      {{"--poi-manager", "--mode", "ai", "photo.jpg"},
       ProcessKind::PoiManager,
       "",
       false,
       false,
       false},
      {{"--mode", "ai", "photo.jpg", "--poi-manager"},
       ProcessKind::SingleFile,
       "",
       false,
       false,
       false},
      {{"/photos", "--poi-manager"}, ProcessKind::MainWindow, "", false, false, false},
      {{"--mode", "nope", "photo.jpg", "--poi-manager"},
       ProcessKind::MainWindow,
       "",
       false,
       false,
       false},
      {{"--mode", "geocode", "photo.jpg", "other.jpg"},
       ProcessKind::SingleFile,
       "",
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep empty arguments and spaces visible when a case fails.
    for (const auto& a : c.args) shown += "[" + a + "]";
    LaunchPlan p = parse_command_line(c.args, is_file);
    EXPECT_EQ(p.kind, c.kind) << shown;
    EXPECT_EQ(p.preset_folder, c.preset_folder) << shown;
    EXPECT_EQ(p.preset_location, c.location) << shown;
    EXPECT_EQ(p.preset_ai, c.ai) << shown;
    EXPECT_EQ(p.headless, c.headless) << shown;
  }
  // Arguments after the target are ignored: "x" changes neither mode nor target.
  LaunchPlan single = parse_command_line({"--mode", "geocode", "photo.jpg", "x"}, is_file);
  EXPECT_EQ(single.mode, "geocode");
  EXPECT_EQ(single.target, "photo.jpg");
}

TEST(CommandLineTest, HostileTargetsStayText) {
  // Leading dashes, line breaks, shell syntax and bytes that are not UTF-8 all have to arrive in
  // preset_folder unchanged, without being taken for an option or rewritten.
  for (std::string t :
       std::vector<std::string>{"-rf", "a\nb", "$(touch x)", "[exec x]", "\xff\xfe.jpg"}) {
    LaunchPlan p = parse_command_line({"--mode", "geocode", t});
    EXPECT_EQ(p.kind, ProcessKind::MainWindow);
    EXPECT_EQ(p.preset_folder, t);
  }
}

TEST(ImageCountTest, SuffixesAndDepth) {
  // Compared as sets, so the order of the list is free, but a suffix added or removed has to be
  // entered here.
  EXPECT_EQ(std::set<std::string>(count_extensions().begin(), count_extensions().end()),
            (std::set<std::string>{".jpg", ".jpeg", ".png", ".tif", ".tiff", ".heic", ".heif",
                                   ".cr2", ".nef", ".arw", ".dng", ".raf", ".rw2"}));
  TempDir d;
  for (const char* name : {"IMG_0001.JPG", "scan.TIFF", "raw.NEF", "notes.txt", ".jpg", "noext"})
    write_file(d / name, "x");
  write_file(d / "sub" / "deep.jpeg", "x");
  fs::create_directories(d / "album.jpg");  // a folder is not a photo
  // Counted are the JPG, TIFF and NEF files, whatever the case of their suffix. ".jpg" is a name
  // without an extension for std::filesystem. The recursive count adds only sub/deep.jpeg.
  EXPECT_EQ(count_images(d.path(), false), 3);
  EXPECT_EQ(count_images(d.path(), true), 4);
  EXPECT_EQ(count_images(d / "missing", true), 0);
}

TEST(ImageCountTest, UnreadableFolderEndsTheWalkQuietly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir d;
  write_file(d / "locked" / "a.jpg", "x");
  ::chmod((d / "locked").c_str(), 0);
  // The upper bound is loose because the point is that the call returns instead of throwing. The
  // permissions are restored afterwards so that the folder can be removed.
  EXPECT_LE(count_images(d.path(), true), 1);
  ::chmod((d / "locked").c_str(), 0755);
}

TEST(ImageCountTest, Texts) {
  EXPECT_EQ(image_count_text(0), "No images found");
  // The plural is fixed, so one photo also reads "images".
  EXPECT_EQ(image_count_text(1), "1 images found");
  EXPECT_EQ(image_count_text(1234567), "1,234,567 images found");
}

TEST(AiCostWarningTest, ThresholdCostAndTime) {
  EXPECT_FALSE(ai_cost_warning(0));
  EXPECT_FALSE(ai_cost_warning(999));
  // The warning starts at exactly 1,000 images. At one cent per five images that is 200 cents, and
  // at 60 seconds each 1,000 minutes, or 16 h 40 min.
  EXPECT_EQ(*ai_cost_warning(1000),
            "\u26a0\ufe0f AI analysis is a paid service.\n\nImages found: 1,000\nEstimated cost: "
            "~$2.00 (~1\u00a2 per 5 images)\nEstimated time: ~16h 40m (~60s per image)\n\nDo you "
            "want to continue with AI analysis enabled?");
  const std::string w = *ai_cost_warning(1234);
  EXPECT_NE(w.find("Images found: 1,234\n"), std::string::npos);
  // 1,234 / 5 = 246.8 cents, rounded to $2.47; 1,234 minutes are 20 h 34 min.
  EXPECT_NE(w.find("~$2.47 "), std::string::npos);
  EXPECT_NE(w.find("~20h 34m "), std::string::npos);
}

TEST(RunSummaryTest, LinesLevelsAndPadding) {
  // In order: total, updated, no GPS, already complete, cache hits, API calls, errors.
  SummaryCounts s{12, 7, 2, 3, 4, 1, 0};
  auto lines = run_summary_lines(s);
  ASSERT_EQ(lines.size(), 10u);  // the empty line and nine more
  EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"info", ""}));
  EXPECT_EQ(lines[1].second, std::string(44, '='));
  EXPECT_EQ(lines[2], (std::pair<std::string, std::string>{"success", "  COMPLETE"}));
  EXPECT_EQ(lines[3].second, "  Total images:     12");
  EXPECT_EQ(lines[4], (std::pair<std::string, std::string>{"success", "  Updated:          7"}));
  EXPECT_EQ(lines[5], (std::pair<std::string, std::string>{"skip", "  No GPS data:      2"}));
  EXPECT_EQ(lines[6], (std::pair<std::string, std::string>{"skip", "  Already complete:  3"}));
  EXPECT_EQ(lines[7].second, "  Cache hits:       4");
  EXPECT_EQ(lines[8].second, "  API calls:        1");
  EXPECT_EQ(lines[9], (std::pair<std::string, std::string>{"info", std::string(44, '=')}));
  // Numbers start at column 20. "Already complete:" is too long for that and pushes its number to
  // 21.
  for (size_t i = 3; i <= 8; ++i)
    EXPECT_EQ(lines[i].second.find_first_of("0123456789"), i == 6 ? 21u : 20u) << i;

  // The error line exists only when there are errors. It goes in before the closing rule, which
  // moves from index 9 to 10.
  s.errors = 3;
  lines = run_summary_lines(s);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9], (std::pair<std::string, std::string>{"error", "  Errors:           3"}));
  EXPECT_EQ(lines[10].second, std::string(44, '='));
}

// Both functions take the boxes as they stand after the click, POI first and Quick second. An
// unset poi_text means that the label stays as it is.
TEST(PoiBoxesTest, QuickPoiIsASubModeOfPoiTagging) {
  // POI box ticked, Quick off: text back to interactive.
  PoiBoxes b = after_poi_sweep_click(true, false);
  EXPECT_EQ(b.poi_text, POI_TEXT_INTERACTIVE);
  // POI box ticked while Quick is on: nothing changes.
  b = after_poi_sweep_click(true, true);
  EXPECT_TRUE(b.quick_poi);
  EXPECT_FALSE(b.poi_text);
  // POI box unticked: Quick goes off too.
  b = after_poi_sweep_click(false, true);
  EXPECT_FALSE(b.quick_poi);
  EXPECT_EQ(b.poi_text, POI_TEXT_INTERACTIVE);
  // Quick ticked while POI is off: both on, fast text.
  b = after_quick_poi_click(false, true);
  EXPECT_TRUE(b.poi_sweep);
  EXPECT_EQ(b.poi_text, POI_TEXT_QUICK);
  // Quick unticked: POI stays ticked, interactive text.
  b = after_quick_poi_click(true, false);
  EXPECT_TRUE(b.poi_sweep);
  EXPECT_EQ(b.poi_text, POI_TEXT_INTERACTIVE);
}

TEST(FilmstripLayoutTest, PlacesAndFrames) {
  // A strip 300 high leaves 292 for the picture, and 300 x 200 scales to 438 x 292. With a gap of
  // 4 the picture starts at x = 4, its frame runs 2 pixels outside it from 2 to 444, and the next
  // one starts at 4 + 438 + 4 = 446.
  ThumbPlace p = place_thumbnail(300, 300, 200, FILMSTRIP_GAP);
  EXPECT_EQ(p.width, 438);
  EXPECT_EQ(p.height, 292);
  EXPECT_EQ(std::vector<int>({p.frame_x0, p.frame_y0, p.frame_x1, p.frame_y1}),
            std::vector<int>({2, 2, 444, 298}));
  EXPECT_EQ(p.image_cx, 4 + 219);
  EXPECT_EQ(p.total_width, 446);
  // The next frame's left edge touches this one's right edge.
  ThumbPlace q = place_thumbnail(300, 200, 300, p.total_width);
  EXPECT_EQ(q.frame_x0, p.frame_x1);

  // A strip not laid out yet reports a height of 1. The result is that of a strip 200 high: 200 -
  // 8 = 192, centred at 100.
  ThumbPlace unlaid = place_thumbnail(1, 300, 300, FILMSTRIP_GAP);
  EXPECT_EQ(unlaid.height, 192);
  EXPECT_EQ(unlaid.centre_y, 100);
  EXPECT_EQ(place_thumbnail(300, 1, 300, 4).width, 1);  // never narrower than a pixel
}

TEST(FilmstripLayoutTest, EaseOutEndsUnderOnePixel) {
  // Feeds each position back in until the step reports arrival, then checks that the last frame
  // lands exactly on the target and not just near it.
  auto frames = [](double distance) {
    double x = 0;
    int n = 0;
    for (bool arrived = false; !arrived; ++n) {
      ScrollStep s = filmstrip_scroll_step(x, distance);
      x = s.x;
      arrived = s.arrived;
    }
    EXPECT_EQ(x, distance);
    return n;
  };
  // The counts fit a remaining distance that shrinks by a fifth per move: 200 x 0.8^24 is about
  // 0.94, the first value below one pixel.
  EXPECT_EQ(frames(200), 25);  // 24 moves and the arriving frame
  EXPECT_EQ(frames(1000), 32);
}

TEST(BrowserHandoffTest, FileBytesAndArguments) {
  EXPECT_EQ(handoff_text("/photos/Fotos M\u00fcller", true),
            R"({"folder": "/photos/Fotos M\u00fcller", "subfolders": true})");
  EXPECT_EQ(handoff_text("C:\\x \"q\"\n", false),
            R"({"folder": "C:\\x \"q\"\n", "subfolders": false})");
  EXPECT_EQ(handoff_text("\xf0\x9f\x93\xb7 \xff", true),
            R"({"folder": "\ud83d\udcf7 \udcff", "subfolders": true})");

  TempDir d;
  write_file(d / ".glimmerand_open", "old");
  ASSERT_TRUE(write_handoff_file("/p", false, d / ".glimmerand_open"));
  EXPECT_EQ(tess::testing::read_file(d / ".glimmerand_open"),
            R"({"folder": "/p", "subfolders": false})");
  // Only the finished file may remain in the folder, with the old content replaced and no
  // temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
  std::string error;
  // A missing parent folder is not created; the call fails, and the error text names the path.
  EXPECT_FALSE(write_handoff_file("/p", false, d / "missing" / ".glimmerand_open", &error));
  EXPECT_NE(error.find("missing"), std::string::npos);

  EXPECT_EQ(browser_arguments("/p q", true),
            (std::vector<std::string>{"--folder", "/p q", "--subfolders"}));
  // Without a folder the "--folder" option is dropped too, since it would otherwise take
  // "--subfolders" as its value.
  EXPECT_EQ(browser_arguments("", true), (std::vector<std::string>{"--subfolders"}));
  EXPECT_EQ(browser_arguments("-x", false), (std::vector<std::string>{"--folder", "-x"}));
}

TEST(BrowserHandoffTest, SearchOrder) {
  TempDir d;
  // Files are added below from the lowest rank to the highest, so each new one must win over those
  // already there. The bin folder comes first, then glimmerand.dist, then dist.
  LaunchPlaces places{d / "bin", d / "prog", {}};
  EXPECT_FALSE(find_browser(places));
  write_file(d / "prog" / "dist" / "Glimmerand", "x");
  EXPECT_EQ(find_browser(places), d / "prog" / "dist" / "Glimmerand");
  write_file(d / "prog" / "glimmerand.dist" / "glimmerand", "x");
  EXPECT_EQ(find_browser(places), d / "prog" / "glimmerand.dist" / "glimmerand");
  write_file(d / "bin" / "Glimmerand", "x");
  EXPECT_EQ(find_browser(places), d / "bin" / "Glimmerand");
}

}  // namespace
}  // namespace tess::geotagger
