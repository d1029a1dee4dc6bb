// The location data window under Xvfb with the real ExifTool on generated JPEGs.
#include "geotagger/ui/location_window.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "photo_fixtures.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"
#include "suite/tk/tk.h"

namespace tess::geotagger::ui {
namespace {

using tess::testing::TempDir;
using testing::exiftool_commands;
using testing::read_tag;

class LocationWindowTest : public ::testing::Test {
 protected:
  LocationWindowTest() {
    env_ = std::make_unique<tess::testing::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    tess::init_paths(dir_.path() / "program");
  }

  std::filesystem::path photo(const std::string& name, std::vector<std::string> tags) {
    const auto p = dir_ / name;
    testing::make_photo(p);
    tags.insert(tags.begin(), "-overwrite_original");
    tags.push_back(p.string());
    exiftool_commands({tags});
    return p;
  }

  std::unique_ptr<LocationWindow> open(const std::filesystem::path& p) {
    LocationWindowOptions o;
    o.run = testing::exiftool_at();
    o.find_exiftool = [] { return true; };
    auto w = std::make_unique<LocationWindow>(tk_, p, o);
    EXPECT_TRUE(tk_.pump_until([&] { return w->loaded(); }, std::chrono::seconds(30)));
    return w;
  }
  void save(LocationWindow& w) {
    w._save();
    EXPECT_TRUE(tk_.pump_until([&] { return !w.saving(); }, std::chrono::seconds(30)));
  }
  std::string text(LocationWindow& w, std::string_view label) {
    return w.entry(label)("get").str();
  }
  void shot(const std::string& name) {
    const char* dir = std::getenv("LOCATION_WINDOW_SHOTS");
    if (!dir) return;
    tk_.update();
    platform::run_process({"import", "-window", "root", std::string(dir) + "/" + name + ".png"},
                          {.timeout = std::chrono::seconds(20)});
  }

  TempDir dir_;
  std::unique_ptr<tess::testing::ScopedEnv> env_;
  tk::Tk tk_;
};

TEST_F(LocationWindowTest, RowsShowTheFirstCopyAndMarkCopiesThatDiffer) {
  const auto p =
      photo("a.jpg", {"-IPTC:City=Oslo", "-XMP-photoshop:City=Bergen",
                      "-XMP-photoshop:Country=Norway", "-IPTC:Keywords=a", "-IPTC:Keywords=b",
                      "-XMP-dc:Subject=b", "-XMP-dc:Subject=a", "-IPTC:Province-State=Vestland",
                      "-XMP-photoshop:State=Vestland", "-XMP-xmp:Rating=0", "-GPSLatitude=60.39",
                      "-GPSLatitudeRef=N", "-GPSLongitude=5.32", "-GPSLongitudeRef=E"});
  auto w = open(p);
  EXPECT_EQ(text(*w, "Country"), "Norway");  // only XMP holds it: no marker
  EXPECT_FALSE(w->marker("Country"));
  EXPECT_EQ(text(*w, "City"), "Oslo");
  ASSERT_TRUE(w->marker("City"));
  EXPECT_EQ(w->marker_tip("City"), "IPTC/XMP mismatch!\nIPTC: Oslo\nXMP: Bergen");
  EXPECT_FALSE(w->marker("State/Province"));  // equal copies
  EXPECT_EQ(text(*w, "Keywords"), "a, b");
  EXPECT_TRUE(w->marker("Keywords"));  // same keywords, other order
  EXPECT_EQ(text(*w, "Rating"), "");   // a rating of 0 shows empty
  shot("location_marked");

  // Save writes each keyword once per list in the entered order; an emptied
  // field keeps its stored value, and the empty rating is not written.
  w->set_row_text("Keywords", "b, a, c");
  w->set_row_text("Country", "");
  save(*w);
  EXPECT_EQ(w->status_text(), "✓ Saved successfully");
  EXPECT_EQ(w->status_colour(), "#1a8a52");
  shot("location_saved");
  std::vector<std::string> kw;
  for (const auto& a : w->last_save_args())
    if (a.rfind("-IPTC:Keywords=", 0) == 0 || a.rfind("-XMP-dc:Subject=", 0) == 0) kw.push_back(a);
  EXPECT_EQ(kw, (std::vector<std::string>{"-IPTC:Keywords=b", "-IPTC:Keywords=a",
                                          "-IPTC:Keywords=c", "-XMP-dc:Subject=b",
                                          "-XMP-dc:Subject=a", "-XMP-dc:Subject=c"}));
  EXPECT_EQ(read_tag(p, "IPTC:Keywords"), "b, a, c");
  EXPECT_EQ(read_tag(p, "XMP-dc:Subject"), "b, a, c");
  EXPECT_EQ(read_tag(p, "XMP-photoshop:Country"), "Norway");
  EXPECT_EQ(read_tag(p, "XMP-photoshop:City"), "Oslo");  // the entered City went to both
  EXPECT_EQ(read_tag(p, "XMP-xmp:Rating"), "0");
}

// Phone apps store UTF-8 in IPTC without the character-set marker: the window shows it as
// such, equal to its XMP copy, and a Save of another field keeps the block UTF-8; a Latin
// block stays Latin.
TEST_F(LocationWindowTest, EachIptcBlockIsShownAndSavedInItsOwnEncoding) {
  struct Photo {
    const char* name;
    const char* city;
    bool phone;  // UTF-8 without the marker; else Latin
  };
  for (const Photo& c : std::vector<Photo>{{"tonder.jpg", "Tønder", true},
                                           {"zurich.jpg", "Zürich", true},
                                           {"tokyo.jpg", "東京", true},
                                           {"latin.jpg", "Tønder", false}}) {
    const std::string city = c.city;
    std::vector<std::string> tags{"-IPTC:City=" + city, "-XMP-photoshop:City=" + city,
                                  "-IPTC:Keywords=Ærø", "-XMP-dc:Subject=Ærø"};
    if (c.phone) tags.insert(tags.begin(), {"-charset", "iptc=UTF8"});
    const auto p = photo(c.name, tags);
    auto w = open(p);
    EXPECT_EQ(text(*w, "City"), city) << c.name;
    EXPECT_FALSE(w->marker("City")) << c.name;
    EXPECT_FALSE(w->marker("Keywords")) << c.name;
    if (c.name == std::string("tonder.jpg")) shot("location_phone_utf8");
    w->set_row_text("Description", "Havn");
    save(*w);
    EXPECT_EQ(w->status_text(), "✓ Saved successfully") << c.name;
    std::vector<std::string> read{"-s3",
                                  "-IPTC:City",
                                  "-IPTC:Caption-Abstract",
                                  "-IPTC:Keywords",
                                  "-IPTC:CodedCharacterSet",
                                  "-XMP-photoshop:City",
                                  p.string()};
    if (c.phone) read.insert(read.begin(), {"-charset", "iptc=UTF8"});
    EXPECT_EQ(exiftool_commands({read}), city + "\nHavn\nÆrø\n" + city + "\n") << c.name;
  }
}

// Another program cut City for IPTC only: the window shows the whole XMP text,
// unmarked, and a save after typing only a POI keeps it whole in XMP.
TEST_F(LocationWindowTest, ACutIptcCopyShowsAndKeepsTheWholeText) {
  const std::string city = "Sankt Peter-Ording an der Nordseeküste";
  const auto p = photo("cut.jpg", {"-m", "-IPTC:City=Sankt Peter-Ording an der Nordse",
                                   "-XMP-photoshop:City=" + city});
  auto w = open(p);
  EXPECT_EQ(text(*w, "City"), city);
  EXPECT_FALSE(w->marker("City"));
  w->set_row_text("POI", "Leuchtturm");
  shot("location_whole_text");
  save(*w);
  EXPECT_EQ(w->status_text(), "✓ Saved successfully");
  EXPECT_EQ(read_tag(p, "XMP-photoshop:City"), city);
  EXPECT_EQ(read_tag(p, "IPTC:City"), "Sankt Peter-Ording an der Nordse");
}

TEST_F(LocationWindowTest, ALineBreakStaysInsideTheDescription) {
  const auto p = photo("b.jpg", {"-IPTC:City=Oslo"});
  auto w = open(p);
  EXPECT_FALSE(w->marker("City"));  // one copy compared with itself
  w->set_row_text("Description", "first line\n-XMP-dc:Title=INJECTED");
  save(*w);
  EXPECT_EQ(w->status_text(), "✓ Saved successfully");
  EXPECT_EQ(read_tag(p, "XMP-dc:Title"), "");
  EXPECT_EQ(read_tag(p, "XMP-dc:Description"), "first line.-XMP-dc:Title=INJECTED");
}

TEST_F(LocationWindowTest, RefusedEmptyAndFailedSaves) {
  const auto p = photo("c.jpg", {"-IPTC:City=Oslo"});
  auto w = open(p);
  // A value the runner cannot carry: nothing runs, the error is shown.
  w->set_row_text("City", "a\n$b");
  save(*w);
  EXPECT_EQ(w->status_text().rfind("✗ Error: ", 0), 0u) << w->status_text();
  EXPECT_EQ(w->status_colour(), "#d03040");
  EXPECT_EQ(read_tag(p, "IPTC:City"), "Oslo");

  for (const char* label : {"Country", "State/Province", "City", "Sublocation", "POI",
                            "Description", "Keywords", "Rating"})
    w->set_row_text(label, "  ");
  save(*w);
  EXPECT_EQ(w->status_text(), "⚠ Nothing to save: every field is empty");

  // ExifTool refuses the value: its words in the warning form.
  w->set_row_text("Rating", "not a number");
  save(*w);
  EXPECT_EQ(w->status_text().rfind("⚠ ", 0), 0u);
  EXPECT_NE(w->status_text().find("Rating"), std::string::npos) << w->status_text();
}

TEST_F(LocationWindowTest, AnUnreadablePhotoOpensEmpty) {
  const auto p = dir_ / "[x] $(y) -z.jpg";
  tess::testing::write_file(p, "not a photo");
  auto w = open(p);
  EXPECT_EQ(text(*w, "City"), "");
  EXPECT_FALSE(w->marker("City"));
}

}  // namespace
}  // namespace tess::geotagger::ui
