// Where the programs meet: the IPTC sync, the face run, Glimmerand's viewer
// save and Marrowick's location window save over the same photos, round after
// round in several orders. After the first round no step changes a value.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "browser/field_writes.h"
#include "geotagger/location_data.h"
#include "geotagger/location_io.h"
#include "suite/imagecache/image_catalogue.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"
#include "suite/text.h"
#include "sync/face_run.h"
#include "sync/iptc_run.h"
#include "sync/tests/run_support.h"
#include "sync/tests/sync_support.h"

namespace fs = std::filesystem;
using namespace tess::sync;
using tess::testing::TempDir;
namespace st = tess::sync::testing;

namespace {

// The two IPTC values are one sync run with a different side in charge. The two saves differ from
// the three runs in the test: they rewrite on each call, so only the stored values can be compared
// after them.
enum class Step { IptcMaster, XmpMaster, FaceRun, ViewerSave, LocationSave };

const char* step_name(Step s) {
  switch (s) {
    case Step::IptcMaster:
      return "IPTC sync (IPTC as master)";
    case Step::XmpMaster:
      return "IPTC sync (XMP as master)";
    case Step::FaceRun:
      return "face run";
    case Step::ViewerSave:
      return "Glimmerand viewer Save";
    case Step::LocationSave:
      return "Marrowick location window Save";
  }
  // Reached only by a value outside the enum. With no default case, a compiler can warn when a new
  // step lacks a name.
  return "";
}

// 38 characters against IPTC's limit of 32 for City, so the IPTC copy ends in "Nordse". KEYWORD
// has 66 characters against a limit of 64 and loses its final "en".
const std::string CITY = "Sankt Peter-Ording an der Nordseeküste";
const std::string KEYWORD = "Naturschutzgebiet Schleswig-Holsteinisches Wattenmeer und Halligen";

std::string caption() {  // 2,240 bytes; a Latin block keeps 2,000 characters
  std::string c;
  // An ü lands on 0, 16, 32 and so on up to 2112, 133 in all. Each takes two bytes in UTF-8 but
  // one in Latin, so a limit in bytes and one in characters cut the text at different places.
  for (int i = 0; i < 2120; ++i) c += i % 16 == 0 ? "ü" : "u";
  return c;
}

// ExifTool's structure syntax for one named face region. The name goes in unescaped, so a comma or
// brace in it would break the structure.
std::string face(const std::string& name) {
  return "-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=32,H=24,Unit=pixel},RegionList=[{Area={"
         "X=0.5,Y=0.5,W=0.2,H=0.2,Unit=normalized},Type=Face,Name=" +
         name + "}]}";
}

// make_photos() sets the folder that each step works on, run() carries out one step there, and
// snapshot() gives the stored values to compare. Steps share nothing but the files and the data
// directory.
class Settle : public ::testing::Test {
 protected:
  TempDir data;
  TempDir photos;
  // Must stay below data, whose path it reads; members are initialised in order of declaration.
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  fs::path folder;

  void SetUp() override { tess::init_paths(data.path()); }

  // The three photos in a new folder of their own.
  void make_photos(const std::string& sub) {
    folder = photos / sub;
    fs::create_directories(folder);
    // Each photo starts as a fresh JPEG, and the ExifTool calls below give it its starting tags.
    for (const char* name : {"cut.jpg", "phone.jpg", "plain.jpg"}) st::make_jpeg(folder / name);
    // Another program cut City, caption and a keyword for IPTC only.
    st::exiftool({"-overwrite_original", "-m", "-IPTC:City=" + tess::utf8_prefix(CITY, 32),
                  "-XMP-photoshop:City=" + CITY,
                  "-IPTC:Caption-Abstract=" + tess::utf8_prefix(caption(), 2000),
                  "-XMP-dc:Description=" + caption(), "-IPTC:Keywords=New York",
                  "-IPTC:Keywords=" + tess::utf8_prefix(KEYWORD, 64), "-XMP-dc:Subject=New York",
                  "-XMP-dc:Subject=" + KEYWORD, face("Nia"), (folder / "cut.jpg").string()});
    // A phone's UTF-8 without the marker, beyond ASCII only in ObjectName.
    st::exiftool({"-overwrite_original", "-charset", "iptc=UTF8", "-IPTC:ObjectName=Ærø",
                  "-IPTC:Keywords=Strand", "-XMP-photoshop:City=Tønder", face("Åse"),
                  (folder / "phone.jpg").string()});
    // One IPTC keyword, with no XMP and no face added here: the case where one side is simply
    // absent.
    st::exiftool({"-overwrite_original", "-IPTC:Keywords=trip", (folder / "plain.jpg").string()});
  }

  // Every value the programs read or write, as stored.
  std::string snapshot() {
    // The JSON is compared as raw text, so a changed order of list items counts as a change too.
    // It also names each file's path, so snapshots compare only within one folder.
    std::string out;
    for (const char* name : {"cut.jpg", "phone.jpg", "plain.jpg"})
      out += st::exiftool({"-json", "-G1", "-IPTC:all", "-XMP-photoshop:all", "-XMP-dc:all",
                           "-XMP-iptcCore:all", "-XMP-iptcExt:all", "-XMP-mwg-rs:all",
                           "-XMP-MP:all", (folder / name).string()});
    return out;
  }

  // Runs one step over the folder; its report, and whether it wrote a photo.
  std::pair<std::string, bool> run(Step step) {
    RunControl control;
    st::RecordingSink sink;
    if (step == Step::IptcMaster || step == Step::XmpMaster) {
      IptcRunOptions o;
      o.folder = folder.string();
      o.iptc_master = step == Step::IptcMaster;
      o.exiftool = st::EXIFTOOL;
      const IptcRunResult r = run_iptc_sync(o, control, sink);
      // A failed photo is recorded but does not stop the test, so the later steps still run and
      // report.
      EXPECT_EQ(r.failed, 0);
      return {last_status(sink), r.ok > 0};
    }
    if (step == Step::FaceRun) {
      FaceRunOptions o;
      o.folder = folder.string();
      o.exiftool = st::EXIFTOOL;
      // Names go to the person field and to the subject list. The test looks for "Nia" among the
      // subjects at the end.
      o.targets.write_iptc_person = true;
      o.targets.write_dc_subject = true;
      const FaceRunResult r = run_face_sync(o, control, sink, {});
      EXPECT_EQ(r.failed, 0);
      return {last_status(sink) + " (" + std::to_string(r.in_sync) + " already in sync)",
              r.synced > 0};
    }
    // A save is always reported as a write; the caller ignores the flag for these two steps and
    // relies on the snapshot.
    return {step == Step::ViewerSave ? viewer_save() : location_save(), true};
  }

  static std::string last_status(const st::RecordingSink& sink) {
    std::string status;
    // Later events overwrite earlier ones, so the final status wins: "status Done" gives "Done".
    // With no status event the result is empty.
    for (const auto& e : sink.events())
      if (e.rfind("status ", 0) == 0) status = e.substr(7);
    return status;
  }

  // The viewer sends every field as it shows it, with only the state changed.
  std::string viewer_save() {
    // A new store for each save makes the fields come from the photos as the previous step left
    // them. The metadata must be read before the loop, since the entries' values are sent straight
    // back; a batch of 50 covers the three photos.
    tess::ImageStore store(nullptr, {}, [](const std::string&) {});
    store.scan(folder.string(), false);
    store.read_metadata_batch(0, 50);
    tess::browser::FieldWriter writer(store);
    int saved = 0;
    for (int i = 0; i < store.total(); ++i) {
      const auto e = *store.get(i);
      // If the viewer showed the cut IPTC city instead of the full XMP one, this save would write
      // the short form back, and the city check at the end of the test would fail.
      const nlohmann::json save = {{"country", e.country},  {"state", "Schleswig-Holstein"},
                                   {"city", e.city},        {"sublocation", e.sublocation},
                                   {"poi", e.poi},          {"description", e.description},
                                   {"keywords", e.keywords}};
      saved += writer.save_all_fields(i, save) ? 1 : 0;
    }
    EXPECT_EQ(saved, store.total());
    return std::to_string(saved) + " saved";
  }

  // The location window as read, with only a POI typed in.
  std::string location_save() {
    namespace gt = tess::geotagger;
    tess::EtRunOptions run;
    run.executable = st::EXIFTOOL;
    int saved = 0;
    for (const char* name : {"cut.jpg", "phone.jpg", "plain.jpg"}) {
      const fs::path p = folder / name;
      const gt::LocationRead read = gt::read_location_data(p, run);
      EXPECT_FALSE(read.error);
      // One text for each row, in the order of LOCATION_FIELDS; location_save_args gets no labels
      // to match them by.
      std::vector<std::string> texts;
      for (const auto& row : gt::LOCATION_FIELDS)
        texts.push_back(row.label == "POI" ? "Leuchtturm" : gt::row_state(read.data, row).value);
      // The arguments are built twice. The first set supplies the photo's argument, its last
      // entry, and the IPTC assignments needed to ask for the block's texts; the second set takes
      // those texts into account and is the one that is run.
      auto args = *gt::location_save_args(texts, p);
      const std::string arg = args.back();
      const auto block =
          gt::et_iptc_block_texts({arg}, tess::iptc_assignments(args), tess::et_command(run))[arg];
      args = *gt::location_save_args(texts, p, block);
      const gt::SaveStatus status = gt::save_status(tess::et_run(args, run));
      EXPECT_EQ(status.tone, gt::SaveTone::Success) << name << ": " << status.text;
      saved += status.tone == gt::SaveTone::Success ? 1 : 0;
    }
    return std::to_string(saved) + " saved";
  }
};

TEST_F(Settle, EveryOrderOfEditsChangesNothingAfterTheFirstRound) {
  // Each order holds both user saves, a face run and one IPTC sync; the third puts XMP in charge.
  // Their positions vary so that each kind of step follows different ones.
  const std::vector<std::vector<Step>> orders = {
      {Step::IptcMaster, Step::FaceRun, Step::ViewerSave, Step::LocationSave},
      {Step::FaceRun, Step::LocationSave, Step::IptcMaster, Step::ViewerSave},
      {Step::ViewerSave, Step::XmpMaster, Step::LocationSave, Step::FaceRun},
  };
  for (std::size_t o = 0; o < orders.size(); ++o) {
    // A new folder for each order, so no order starts from photos that another has already
    // settled.
    make_photos("order" + std::to_string(o + 1));
    std::string settled;
    for (int round = 1; round <= 5; ++round) {
      for (const Step step : orders[o]) {
        const auto [report, wrote] = run(step);
        const std::string where = "order " + std::to_string(o + 1) + ", round " +
                                  std::to_string(round) + ": " + step_name(step);
        std::cout << where << ": " << report << "\n";
        // The first round may write freely. Rounds 2 to 5 are checked after each of their four
        // steps, 16 comparisons for each order, so a failure names the step that caused it.
        if (round == 1) continue;
        const bool user_save = step == Step::ViewerSave || step == Step::LocationSave;
        // A sync or face run must find nothing to do, not merely write the same values again.
        if (!user_save) {
          EXPECT_FALSE(wrote) << where << ": " << report;
        }
        EXPECT_EQ(snapshot(), settled) << where;
      }
      // Taken once, after all four steps, and never refreshed, so a slow drift over several rounds
      // still shows.
      if (round == 1) settled = snapshot();
    }
    // Nothing whole was lost on the way.
    const auto tags = nlohmann::json::parse(st::exiftool(
        {"-json", "-G1", "-charset", "iptc=UTF8", "-XMP-photoshop:City", "-XMP-dc:Description",
         "-XMP-dc:Subject", "-IPTC:City", "-IPTC:ObjectName", "-IPTC:Keywords",
         (folder / "cut.jpg").string(), (folder / "phone.jpg").string()}));
    EXPECT_EQ(tags[0]["XMP-photoshop:City"], CITY);
    EXPECT_EQ(tags[0]["XMP-dc:Description"], caption());
    // Exactly three entries: the 64-character form of KEYWORD must not come back from IPTC as a
    // subject of its own beside the full one.
    EXPECT_EQ(tags[0]["XMP-dc:Subject"], nlohmann::json({"New York", KEYWORD, "Nia"}));
    EXPECT_EQ(tags[0]["IPTC:Keywords"],
              nlohmann::json({"New York", tess::utf8_prefix(KEYWORD, 64), "Nia"}));
    EXPECT_EQ(tags[1]["IPTC:Keywords"], nlohmann::json({"Strand", "Åse"}));
    // The phone photo began with this city in XMP only, so a step must have carried it over to
    // IPTC.
    EXPECT_EQ(tags[1]["IPTC:City"], "Tønder");
    EXPECT_EQ(tags[1]["IPTC:ObjectName"], "Ærø");
  }
}

}  // namespace
