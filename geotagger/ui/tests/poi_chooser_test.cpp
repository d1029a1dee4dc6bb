/*
 * Drives the real chooser dialog on a live Tk display, with a scratch cache, generated JPEGs and
 * local HTTP servers answering in place of Overpass. The fixture builds a request and its options,
 * whose hooks collect warnings and flagged photos in fields that the tests read afterwards. A
 * typical test opens the dialog, sends keys, clicks or direct handler calls, pumps the Tk loop
 * until a condition holds, and then compares rows, labels, the result and the stored POIs. Timers,
 * decodes and search results reach the widgets through that loop, so checks on them need a bounded
 * wait first. The closing test goes through the main window instead, with a worker blocked on the
 * dialog's answer.
 */
#include "geotagger/ui/poi_chooser.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "geotagger/tests/geostore_support.h"
#include "suite/corrupt_register.h"
#include "suite/paths.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess::geotagger::ui {
namespace {

using testing::FakeServer;
using testing::north;
using Texts = std::vector<std::string>;

// An empty type gives a row without the bracketed suffix: poi("Cafe") is listed as "  Cafe",
// poi("Cafe", "amenity") as "  Cafe  (amenity)".
PoiCandidate poi(std::string name, std::string type = "") {
  return {std::move(name), std::move(type)};
}

// Writes a photo of one flat colour, so a test can recognise it by its width or by any pixel. JPEG
// is lossy, so colours read back need a tolerance.
void write_jpeg(const fs::path& p, int w, int h, std::vector<double> rgb = {180, 90, 40}) {
  // A static local starts libvips once per process, on the first call. A failed ASSERT leaves only
  // this helper, and the caller carries on.
  static bool started = VIPS_INIT("chooser-test") == 0;
  ASSERT_TRUE(started);
  // The black image only lends its size; the values in rgb give the bands, three of them for a
  // colour photo.
  auto img = vips::VImage::black(w, h).new_from_image(rgb).cast(VIPS_FORMAT_UCHAR).copy();
  img.jpegsave(p.c_str());
}

// Builds the JSON answer of an Overpass server, one named node per entry. Starting from an
// explicit array makes an empty list come out as "elements": [], a valid answer with no places,
// rather than null.
std::string overpass_body(const Texts& names) {
  nlohmann::json els = nlohmann::json::array();
  for (const auto& n : names) els.push_back({{"type", "node"}, {"tags", {{"name", n}}}});
  return nlohmann::json{{"elements", els}}.dump();
}

// Members are destroyed in reverse order of declaration, so the pool goes before the server it
// queries, and Tk outlives both. Dialogs are locals of the test bodies and are gone before any of
// this.
class Chooser : public testing::StoreTest {
 public:
  tk::Tk tk{"Marrowick"};
  std::shared_ptr<GeoCache> cache = std::make_shared<GeoCache>(db_path(), fixed_geo_settings());
  FakeServer overpass;
  // options() copies this pointer, so a test that wants other servers must replace the pool before
  // it opens the dialog.
  std::shared_ptr<OverpassPool> pool;
  // Read through a lambda in options(), so a test can change the limit without rebuilding anything
  // else.
  double max_radius = 2000;
  // Filled by callbacks: warnings by the dialog's log hook, errors by Tk's error handler, flagged
  // by the hook for photos that fail to decode.
  Texts warnings, errors, flagged;
  std::vector<fs::path> photos;

  Chooser() {
    OverpassOptions o;
    o.endpoints.global = {overpass.base_url() + "/api/interpreter"};
    o.endpoints.restricted.clear();
    o.settings = fixed_geo_settings();
    o.query_timeout = std::chrono::seconds(10);
    pool = std::make_shared<OverpassPool>(o);
    // The default answer is valid but empty; tests that need places set their own reply.
    overpass.reply(200, overpass_body({}));
    tk.set_error_handler([this](const std::string& m) { errors.push_back(m); });
    // The widths differ on purpose, 440, 480, 520, 560 and 600, so the width of the decoded image
    // tells which photo is loaded.
    for (int i = 1; i <= 5; ++i) {
      photos.push_back(dir_ / ("IMG_" + std::to_string(i) + ".jpg"));
      write_jpeg(photos.back(), 400 + 40 * i, 300);
    }
  }
  // Runs after the test body, when its dialogs are already destroyed, so errors raised in
  // callbacks during their teardown count too.
  ~Chooser() override { EXPECT_EQ(errors, Texts{}) << "no background error"; }

  // With real_register the flag_corrupt hook stays unset and the dialog falls back to writing the
  // real register, which one test then reads back.
  PoiChooserOptions options(bool real_register = false) {
    PoiChooserOptions o;
    o.overpass = pool;
    o.max_search_radius_m = [this] { return max_radius; };
    if (!real_register) o.flag_corrupt = [this](const fs::path& p) { flagged.push_back(p); };
    o.log_warning = [this](const std::string& m) { warnings.push_back(m); };
    return o;
  }
  // Each call makes its own session list, handoff and flags, so separate requests don't affect
  // each other, while copies of one request share them. The handoff starts unfinished, so the
  // dialog keeps polling until a test calls finish() or the dialog is answered.
  ChooserRequest request(std::vector<PoiCandidate> pois = {poi("Eiffel Tower", "tourism")}) {
    ChooserRequest r;
    r.filepaths = photos;
    r.poi_list = std::move(pois);
    r.lat = 48.8583701;
    r.lon = 2.2944813;
    r.cache = cache;
    r.cluster_size = static_cast<int>(photos.size());
    r.session_pois = std::make_shared<SessionPois>();
    r.overpass_bg = std::make_shared<OverpassHandoff>();
    r.flags = std::make_shared<RunFlags>();
    return r;
  }
  // Waits until the list is viewable, because key focus and the row positions from bbox need a
  // window that is on the screen. It has to return a dialog, so the check is an EXPECT; ASSERT
  // works only in functions returning void.
  std::unique_ptr<PoiChooserDialog> open(const ChooserRequest& r, bool real_register = false) {
    auto d = std::make_unique<PoiChooserDialog>(tk, tk.root(), r, options(real_register));
    EXPECT_TRUE(wait([&] { return d->widgets().listbox.winfo("viewable") == "1"; }));
    return d;
  }
  // Returns false when the time runs out, so the caller has to check the result.
  bool wait(const std::function<bool()>& done, int seconds = 20) {
    return tk.pump_until(done, std::chrono::seconds(seconds));
  }
  // Waits until the preview has been drawn `fits` times in all.
  void wait_drawn(PoiChooserDialog& d, int fits = 1) {
    // Both conditions matter: the count may already be reached by earlier photos while the decode
    // of the latest step is still running.
    ASSERT_TRUE(wait([&] { return d.fits_drawn() >= fits && !d.decode_pending(); }));
  }
  // Texts come back with their leading two spaces, which the expected rows therefore include.
  Texts rows(const tk::Widget& lb) { return lb("get", 0, "end").to_string_list(); }
  // Gives -1 when no row is selected, and the first row if there are several.
  long selection(const tk::Widget& lb) {
    auto s = lb("curselection").to_list();
    return s.empty() ? -1 : static_cast<long>(s.front().to_int());
  }
  // Tk applies packing and unpacking when idle, so pending work is run before the state is read.
  bool mapped(const tk::Widget& w) {
    tk.update();
    return w.winfo("ismapped") == "1";
  }
  // Tk delivers key events to the window that has the focus, and a window manager may grant it
  // late or give it elsewhere. The focus is therefore forced again on each turn until Tk reports
  // the target; if it never does, no key is sent.
  void key(const tk::Widget& target, const std::string& keysym) {
    ASSERT_TRUE(wait([&] {
      tk.call("focus", "-force", target);
      return tk.call("focus").str() == target.path();
    })) << target.path();
    tk.call("event", "generate", target, "<KeyPress>", "-keysym", keysym);
    tk.update();
  }
  // A user's pick of a row: the selection and its event.
  void pick(const tk::Widget& lb, long row) {
    // Changing a listbox selection from code doesn't raise <<ListboxSelect>>, so the event is
    // generated by hand for the dialog to react as it would to a mouse click.
    lb("selection", "clear", 0, "end");
    lb("selection", "set", row);
    tk.call("event", "generate", lb, "<<ListboxSelect>>");
    tk.update();
  }
  // Answers the next message box with OK; returns its title and text.
  std::pair<std::string, std::string> answer_box(const std::function<void()>& trigger) {
    // A message box runs its own event loop and returns only once answered, so trigger() blocks.
    // The poll is scheduled before it and runs inside that nested loop, where it finds the box,
    // reads it and presses OK.
    std::pair<std::string, std::string> seen;
    std::function<void()> poll = [&] {
      Texts tops = tk.call("winfo", "children", ".").to_string_list();
      // The loop runs over a copy because it appends to tops. One level below the root's children
      // is searched as well, since a box opened over the dialog is a child of the dialog's window.
      for (const auto& t : Texts(tops))
        for (const auto& c : tk.call("winfo", "children", t).to_string_list()) tops.push_back(c);
      for (const auto& w : tops) {
        if (w.find("__tk__messagebox") == std::string::npos) continue;
        seen.first = tk.call("wm", "title", w).str();
        seen.second = tk.call(w + ".msg", "cget", "-text").str();
        tk.call(w + ".ok", "invoke");
        return;
      }
      // The box is not up yet, so look again in 20 ms.
      tk.after(20, poll);
    };
    tk.after(20, poll);
    trigger();
    return seen;
  }
};

// Return on the preselected row zero is a lasting answer: it stores a POI with an empty name, so a
// later lookup at this point finds "" instead of asking for a name.
TEST_F(Chooser, OpensOnTheFirstPhotoWithRowZeroAndReturnStoresNoPoi) {
  auto r = request();
  r.geo_info.city = "Paris";
  auto d = open(r);
  const auto& w = d->widgets();
  EXPECT_EQ(tk.call("wm", "title", d->window()).str(), "Choose POI - IMG_1.jpg (+4 more)");
  EXPECT_EQ(w.counter_label.cget("-text"), "Image 1 of 5");
  // Coordinates are shown rounded to five decimals: 48.8583701 becomes 48.85837.
  EXPECT_EQ(w.gps_label.cget("-text"), "GPS: 48.85837, 2.29448");
  EXPECT_EQ(w.filepath_label.cget("-text"), photos[0].string());
  EXPECT_EQ(rows(w.listbox),
            (Texts{"  (Save empty POI)", "  Eiffel Tower  (tourism)", "  + Add your own..."}));
  EXPECT_EQ(selection(w.listbox), 0);
  EXPECT_TRUE(mapped(w.btn_frame));
  EXPECT_FALSE(mapped(w.custom_frame));
  EXPECT_TRUE(mapped(w.pause_btn));
  EXPECT_EQ(w.pause_btn.cget("-text"), "Pause processing");
  // LOCATION, its rule and the one City row.
  auto geo_rows = tk.call("winfo", "children", w.info_frame).to_string_list();
  // An ASSERT, since the lines below index the third child.
  ASSERT_EQ(geo_rows.size(), 3u);
  auto city = tk.call("winfo", "children", geo_rows[2]).to_string_list();
  EXPECT_EQ(tk.call(city.at(0), "cget", "-text").str(), "City:");
  EXPECT_EQ(tk.call(city.at(1), "cget", "-text").str(), "Paris");
  // Tk refuses a grab on a window that is not viewable, so the dialog may take it later than
  // open() returns.
  EXPECT_TRUE(wait([&] { return tk.call("grab", "current").str() == d->window().path(); }));

  key(w.listbox, "Return");
  EXPECT_FALSE(d->is_open());
  EXPECT_EQ(d->result(), "__skip_permanent__");
  EXPECT_EQ(d->answer().kind, ChooserAnswer::Kind::SkipPermanent);
  // The grab has to be gone once the dialog is answered, or the rest of the application would stay
  // blocked.
  EXPECT_EQ(tk.call("grab", "current").str(), "");
  auto stored = cache->list_custom_pois();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "");
  EXPECT_EQ(stored[0].radius_m, 25);
  EXPECT_TRUE(stored[0].user_added);
  EXPECT_EQ(cache->lookup_custom_poi(48.8583701, 2.2944813), "");
}

// The photo list is cut before request() reads it. Without run flags there is nothing to pause, so
// the button isn't built, and Right leaves the index at 0.
TEST_F(Chooser, OnePhotoHasNoCounterArrowsOrSteps) {
  photos.resize(1);
  auto r = request();
  r.cluster_size = 1;
  r.filepaths = {photos[0]};
  r.flags.reset();
  auto d = open(r);
  wait_drawn(*d);
  EXPECT_EQ(tk.call("wm", "title", d->window()).str(), "Choose POI - IMG_1.jpg");
  EXPECT_FALSE(d->widgets().counter_label.valid());
  EXPECT_FALSE(d->widgets().pause_btn.valid());
  EXPECT_TRUE(d->nav_arrow_ids().empty());
  key(d->window(), "Right");
  EXPECT_EQ(d->current_idx(), 0u);
  EXPECT_FALSE(d->widgets().info_frame.valid()) << "no place given: no LOCATION section";
}

// Four ways out all give "__skip__", which unlike "__skip_permanent__" leaves no trace in the
// cache. Each case gets a dialog of its own, since an answered one is closed.
TEST_F(Chooser, SkipsAnswerSkipAndStoreNothing) {
  struct Case {
    const char* what;
    std::function<void(Chooser&, PoiChooserDialog&)> act;
  };
  const Case cases[] = {
      {"Escape", [](Chooser& t, PoiChooserDialog& d) { t.key(d.window(), "Escape"); }},
      {"Skip button", [](Chooser&, PoiChooserDialog& d) { d.widgets().skip_btn("invoke"); }},
      {"close button",
       [](Chooser& t, PoiChooserDialog& d) {
         // Fetches the command registered for the window's close button and runs it, as Tk does
         // when the window manager asks to close.
         auto cmd = t.tk.call("wm", "protocol", d.window(), "WM_DELETE_WINDOW").str();
         t.tk.call(cmd);
       }},
      {"OK without a selected row",
       [](Chooser& t, PoiChooserDialog& d) {
         // Row zero is preselected, so the selection must be cleared to reach this case; otherwise
         // OK would store an empty POI.
         d.widgets().listbox("selection", "clear", 0, "end");
         d.widgets().ok_btn("invoke");
         t.tk.update();
       }},
  };
  for (const auto& c : cases) {
    auto d = open(request());
    c.act(*this, *d);
    EXPECT_FALSE(d->is_open()) << c.what;
    EXPECT_EQ(d->result(), "__skip__") << c.what;
  }
  EXPECT_TRUE(cache->list_custom_pois().empty());
}

// The row shows "Eiffel Tower  (tourism)", but the answer must leave out the indent and the type.
TEST_F(Chooser, CandidateAnswerIsItsNameAlone) {
  auto r = request({poi("Eiffel Tower", "tourism"), poi("Cafe")});
  r.session_names = {"Old Mill"};
  auto d = open(r);
  pick(d->widgets().listbox, 1);
  d->widgets().ok_btn("invoke");
  EXPECT_EQ(d->result(), "Eiffel Tower");
  EXPECT_TRUE(cache->list_custom_pois().empty()) << "the run stores chosen names, not the dialog";

  auto again = open(r);
  // Rows are 0 empty POI, 1 Eiffel Tower, 2 Cafe, 3 custom and 4 Old Mill.
  pick(again->widgets().listbox, 4);  // the session row
  again->widgets().ok_btn("invoke");
  EXPECT_EQ(again->result(), "Old Mill");
}

TEST_F(Chooser, CustomNameWithSuggestionsKeepsTheCustomRowSelected) {
  // Each name gets a latitude of its own, 11 to 18, so they are stored as separate places.
  double lat = 10;
  for (const char* n : {"Ark Royal", "Bark Shop", "Dark Alley", "Lark Hill Lookout", "Market",
                        "Park Gate", "Sparkle", "Pond"})
    cache->add_custom_poi(lat += 1, 10, n, 1);
  cache->add_custom_poi(20, 20, "Tower", 1);  // another place, other name
  auto d = open(request());
  const auto& w = d->widgets();
  pick(w.listbox, 2);
  EXPECT_TRUE(mapped(w.custom_frame));
  EXPECT_FALSE(mapped(w.btn_frame));
  // Other tests share the display and may hold its focus: what is checked is
  // the widget this dialog gives the focus to.
  EXPECT_EQ(tk.call("focus", "-lastfor", w.custom_entry).str(), w.custom_entry.path());

  auto box = answer_box([&] { w.save_btn("invoke"); });
  EXPECT_EQ(box,
            std::make_pair(std::string("Empty name"), std::string("Please enter a POI name.")));
  EXPECT_TRUE(d->is_open());

  // The text is trimmed and compared without case, anywhere in the name. Seven stored names
  // contain "ark", but the list stops at six in alphabetical order, so Sparkle is left out.
  d->custom_var().set(" ARK ");
  EXPECT_TRUE(mapped(w.ac_listbox));
  EXPECT_EQ(rows(w.ac_listbox), (Texts{"  Ark Royal", "  Bark Shop", "  Dark Alley",
                                       "  Lark Hill Lookout", "  Market", "  Park Gate"}));
  EXPECT_EQ(w.ac_listbox.cget("-height"), "6");
  // Only Lark Hill Lookout contains "hill", and the list shrinks to the one row it has.
  d->custom_var().set("hill");
  EXPECT_EQ(w.ac_listbox.cget("-height"), "1");
  d->custom_var().set("   ");
  EXPECT_FALSE(mapped(w.ac_listbox));
  d->custom_var().set("ark");

  // Selected text in the entry and a taken suggestion leave the list's row alone.
  w.custom_entry("selection", "range", 0, "end");
  // Row 3 of the suggestions for "ark" is Lark Hill Lookout.
  pick(w.ac_listbox, 3);
  EXPECT_EQ(d->custom_var().str(), "Lark Hill Lookout");
  EXPECT_FALSE(mapped(w.ac_listbox));
  // The cursor ends up behind the taken text, which is 17 characters long, so typing continues the
  // name.
  EXPECT_EQ(w.custom_entry("index", "insert").str(), "17");
  // By default Tk listboxes and entries share one exported selection, and selecting in one clears
  // the others. Losing row 2 here would make OK act as a skip.
  EXPECT_EQ(selection(w.listbox), 2);

  // Switching away and back keeps the text.
  pick(w.listbox, 1);
  EXPECT_TRUE(mapped(w.btn_frame));
  pick(w.listbox, 2);
  EXPECT_EQ(d->custom_var().str(), "Lark Hill Lookout");

  d->save_perm_var().set(true);
  d->custom_var().set("  Lark Hill Lookout West ");
  key(w.custom_entry, "Return");  // the entry's Save, then the dialog's OK finds it closed
  EXPECT_EQ(d->result(), "Lark Hill Lookout West");
  EXPECT_EQ(cache->lookup_custom_poi(48.8583701, 2.2944813), "Lark Hill Lookout West");
  // The nine names added at the top are not in this listing; only the one saved by the dialog is.
  EXPECT_TRUE(cache->list_custom_pois(true).size() == 1);
}

// With the custom row selected, Return on the window takes the same path as the Save button: a
// blank name brings the message box and keeps the dialog open, a filled one answers it.
TEST_F(Chooser, OkOnTheCustomRowActsAsSave) {
  auto d = open(request());
  pick(d->widgets().listbox, 2);
  auto box = answer_box([&] { key(d->window(), "Return"); });
  EXPECT_EQ(box.first, "Empty name");
  EXPECT_TRUE(d->is_open());
  d->custom_var().set("Quay 7");
  key(d->widgets().custom_entry, "Return");
  EXPECT_EQ(d->result(), "Quay 7");
  EXPECT_TRUE(cache->list_custom_pois().empty()) << "not ticked: nothing stored";
}

TEST_F(Chooser, StepsThroughPhotosWithArrowsAndThirds) {
  auto d = open(request());
  wait_drawn(*d);
  const auto& w = d->widgets();
  // Each arrow is made of two canvas items, and the first photo has only the forward arrow. A
  // photo in the middle has both, hence four.
  EXPECT_EQ(d->nav_arrow_ids().size(), 2u);
  int cw = w.preview_canvas.winfo_int("width"), ch = w.preview_canvas.winfo_int("height");
  // The image comes first, followed by the two arrow items.
  auto img_items = w.preview_canvas("find", "withtag", "all").to_string_list();
  ASSERT_EQ(img_items.size(), 3u);
  auto shown = w.preview_canvas("itemcget", img_items[0], "-image").str();
  // The scaled photo leaves at least four pixels of the canvas free in each direction.
  EXPECT_LE(tk.call("image", "width", shown).to_int(), cw - 4);
  EXPECT_LE(tk.call("image", "height", shown).to_int(), ch - 4);
  // 400 + 40 * 1 for the first photo; the second is 480 wide.
  EXPECT_EQ(d->original_image()->width, 440) << "a small photo is decoded at its own size";
  auto rgb = tk.call(shown, "get", 10, 10).to_string_list();
  ASSERT_EQ(rgb.size(), 3u);
  // The tolerance covers rounding in JPEG compression and scaling.
  EXPECT_NEAR(std::stoi(rgb[0]), 180, 6);  // the photo's own colour after scaling
  EXPECT_NEAR(std::stoi(rgb[1]), 90, 6);
  EXPECT_NEAR(std::stoi(rgb[2]), 40, 6);

  key(d->window(), "Left");
  EXPECT_EQ(d->current_idx(), 0u) << "no wrap at the start";
  key(d->window(), "Right");
  // Labels follow the step at once, the photo when it is decoded.
  EXPECT_EQ(w.counter_label.cget("-text"), "Image 2 of 5");
  EXPECT_EQ(w.filepath_label.cget("-text"), photos[1].string());
  EXPECT_EQ(tk.call("wm", "title", d->window()).str(), "Choose POI - IMG_2.jpg");
  // The count covers the whole life of the dialog, so the second photo is waited for as the second
  // fit.
  wait_drawn(*d, 2);
  EXPECT_EQ(d->nav_arrow_ids().size(), 4u);
  EXPECT_EQ(d->original_image()->width, 480);

  int third = cw / 3;
  // Both limits are exclusive: a click steps back only left of the first third and forward only
  // right of the second. One pixel further out, third - 1 and 2 * cw / 3 + 1, does step.
  d->_on_canvas_click(third);
  d->_on_canvas_click(2 * cw / 3);
  EXPECT_EQ(d->current_idx(), 1u) << "exactly at a third: nothing";
  tk.call("event", "generate", w.preview_canvas, "<Button-1>", "-x", third - 1, "-y", 10);
  EXPECT_EQ(d->current_idx(), 0u);
  // Four steps without pumping the loop lead from photo 1 to photo 5 while earlier decodes may
  // still be running. Their results must be dropped, leaving the width 400 + 40 * 5 = 600.
  for (int i = 0; i < 4; ++i) d->_on_canvas_click(2 * cw / 3 + 1);
  wait_drawn(*d, 3);
  EXPECT_EQ(d->current_idx(), 4u);
  EXPECT_EQ(d->nav_arrow_ids().size(), 2u);
  EXPECT_EQ(d->original_image()->width, 600) << "only the last of quick steps is shown";
  key(d->window(), "Right");
  EXPECT_EQ(d->current_idx(), 4u) << "no wrap at the end";
  EXPECT_TRUE(flagged.empty());
}

TEST_F(Chooser, UndecodablePhotoClearsThePreviewAndReachesTheRegister) {
  // Replaces the second photo with a few bytes that cannot be decoded; the first stays good, so
  // the preview has a picture to clear.
  tess::testing::write_file(photos[1], "\xff\xd8\xff\xe0 broken");
  auto d = open(request(), /*real_register=*/true);
  wait_drawn(*d);
  key(d->window(), "Right");
  // A failed decode leaves no picture to fit, so this waits for the decode alone and not for
  // another drawn fit.
  ASSERT_TRUE(wait([&] { return !d->decode_pending(); }));
  EXPECT_EQ(d->original_image(), nullptr);
  const auto& c = d->widgets().preview_canvas;
  auto items = c("find", "withtag", "all").to_string_list();
  EXPECT_EQ(items, d->nav_arrow_ids()) << "only the arrows of photo 2 remain";
  EXPECT_EQ(items.size(), 4u);
  EXPECT_EQ(d->widgets().counter_label.cget("-text"), "Image 2 of 5");

  // The register is written in the background, so the writes must finish before the database is
  // opened.
  ASSERT_TRUE(wait_corrupt_writes(std::chrono::seconds(10)));
  auto reg = CorruptImageDB::open(tess::paths().corrupt_db);
  ASSERT_TRUE(reg);
  auto listed = reg->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].filepath, photos[1].string());
}

TEST_F(Chooser, ResizesAreDebouncedIntoOneFit) {
  auto d = open(request());
  wait_drawn(*d);
  // The opening's own fits (timer and first <Configure>) are over once a quiet spell passes.
  int before = -1;
  // Pumps in spells of 300 ms until one passes without a new fit, so that before is a settled
  // count.
  while (before != d->fits_drawn()) {
    before = d->fits_drawn();
    // A condition that is never true makes pump_until simply run the event loop for the given
    // time.
    tk.pump_until([] { return false; }, std::chrono::milliseconds(300));
  }
  // A burst of resizes, each inside the previous one's wait, however slow the machine.
  for (int i = 0; i < 10; ++i) d->_on_preview_resize();
  EXPECT_EQ(d->fits_drawn(), before);
  EXPECT_TRUE(tk.pump_until([&] { return d->fits_drawn() > before; }, std::chrono::seconds(10)));
  // Leaves time for a second fit to show up, which would mean that the burst was not merged into
  // one.
  tk.pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(d->fits_drawn(), before + 1);
}

TEST_F(Chooser, PauseButtonTogglesTheRunsFlag) {
  auto r = request();
  r.flags->pause = true;  // already paused: the button still offers Pause first
  auto d = open(r);
  const auto& b = d->widgets().pause_btn;
  EXPECT_EQ(b.cget("-text"), "Pause processing");
  // The press flips the flag from true to false, and the label follows the new value. That is why
  // it still offers Pause, and only the next press pauses the run.
  b("invoke");
  EXPECT_FALSE(r.flags->pause);
  EXPECT_EQ(b.cget("-text"), "Pause processing");
  b("invoke");
  EXPECT_TRUE(r.flags->pause);
  EXPECT_EQ(b.cget("-text"), "Resume processing");
  EXPECT_EQ(b.cget("-bg"), "#b87a00");
  b("invoke");
  EXPECT_FALSE(r.flags->pause);
  EXPECT_EQ(b.cget("-bg"), "#3a7bd5");
}

TEST_F(Chooser, BackgroundResultsMergeOnceBeforeTheCustomRow) {
  auto r = request({poi("Tower", "tourism")});
  r.session_names = {"Pier", "Harbour"};
  auto d = open(r);
  const auto& lb = d->widgets().listbox;
  // The query is still open after 900 ms, so the dialog must still be polling and have added
  // nothing.
  tk.pump_until([] { return false; }, std::chrono::milliseconds(900));
  EXPECT_TRUE(d->polling());
  EXPECT_EQ(rows(lb).size(), 5u);
  pick(lb, 1);
  // Of these five, Tower is already a candidate, Pier is a session name and the second Cafe
  // repeats the first, so only Cafe and Kiosk are added.
  r.overpass_bg->finish(
      {poi("Tower"), poi("Pier"), poi("Cafe", "amenity"), poi("Cafe"), poi("Kiosk")});
  ASSERT_TRUE(wait([&] { return d->overpass_added(); }));
  EXPECT_EQ(rows(lb), (Texts{"  (Save empty POI)", "  Tower  (tourism)", "  Cafe  (amenity)",
                             "  Kiosk", "  + Add your own...", "  + Harbour", "  + Pier"}));
  // Two new rows move the custom row from 2 to 4, so the session rows start at 5.
  EXPECT_EQ(d->model().session_start_idx(), 5u);
  EXPECT_EQ(selection(lb), 1) << "the user's pick stays";
  EXPECT_FALSE(d->polling());
  // bbox gives x, y, width and height; item 1 is the top edge, and two pixels more land inside the
  // row. Row 6 is Pier only after the merge, so this checks that the click uses the shifted rows.
  d->_on_right_click(lb("bbox", 6).to_list().at(1).to_int() + 2, 0, 0);
  ASSERT_TRUE(d->widgets().context_menu.valid());
  EXPECT_EQ(d->widgets().context_menu("entrycget", 0, "-label").str(), "Remove \"Pier\"");
  tk.call(d->widgets().context_menu, "unpost");
}

// The menu is opened for Pier at row 4. The merge then adds two rows, which puts the custom row at
// 4 and Pier at 6, so the removal must go by the name and not by the remembered row.
TEST_F(Chooser, RemovalAfterRowsMovedTakesTheNamedRow) {
  auto r = request({poi("Tower")});
  r.session_names = {"Bay", "Pier"};
  auto d = open(r);
  const auto& lb = d->widgets().listbox;
  d->_on_right_click(lb("bbox", 4).to_list().at(1).to_int() + 2, 0, 0);  // Pier, row 4
  tk.call(d->widgets().context_menu, "unpost");
  r.overpass_bg->finish({poi("Cafe"), poi("Kiosk")});  // merged while the menu is open
  ASSERT_TRUE(wait([&] { return d->overpass_added(); }));
  d->widgets().context_menu("invoke", 0);
  EXPECT_EQ(rows(lb), (Texts{"  (Save empty POI)", "  Tower", "  Cafe", "  Kiosk",
                             "  + Add your own...", "  + Bay"}));
}

TEST_F(Chooser, AnswerBeforeTheBackgroundQueryEndsStopsPolling) {
  auto r = request();
  auto d = open(r);
  // The dialog is closed but the object lives on, so its model can still be read below.
  d->_skip();
  r.overpass_bg->finish({poi("Late")});
  tk.pump_until([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_FALSE(d->overpass_added());
  // Empty POI, Eiffel Tower and the custom row: the late result was not merged.
  EXPECT_EQ(d->model().size(), 3u);
}

// The radius goes 250, 500, 1000, 2000 and is cut to the maximum, so a limit of 1500 ends on 1500.
// A limit of 100 still allows the one search at 250. The label names the radius of the next press,
// and the same place found again counts as +0.
TEST_F(Chooser, WiderSearchLabelsFollowTheMaximum) {
  overpass.reply(200, overpass_body({"Pont d'Iena"}));
  struct Case {
    double max;
    Texts labels;  // after each press until the last
  };
  const Case cases[] = {
      {2000,
       {"+1 found | Widen to 500m", "+0 found | Widen to 1000m", "+0 found | Widen to 2000m",
        "+0 found | Max range reached"}},
      {1500,
       {"+1 found | Widen to 500m", "+0 found | Widen to 1000m", "+0 found | Widen to 1500m",
        "+0 found | Max range reached"}},
      {100, {"+1 found | Max range reached"}},
  };
  for (const auto& c : cases) {
    max_radius = c.max;
    auto d = open(request());
    const auto& b = d->widgets().search5x_btn;
    EXPECT_EQ(b.cget("-text"), "Update with 250m");
    for (const auto& want : c.labels) {
      b("invoke");
      EXPECT_EQ(b.cget("-state"), "disabled");
      // From the second press on, the old label already contains "found", so this relies on the
      // press replacing it with a status text at once.
      ASSERT_TRUE(wait([&] { return b.cget("-text").find("found") != std::string::npos; }));
      EXPECT_EQ(b.cget("-text"), want) << c.max;
      EXPECT_EQ(selection(d->widgets().listbox), 0);
    }
    EXPECT_EQ(b.cget("-state"), "disabled");
    EXPECT_EQ(rows(d->widgets().listbox)[2], "  Pont d'Iena");
  }
  // Reads back the radii that were really sent. "around:" has 7 characters, and stod stops at the
  // first character that isn't part of the number.
  std::vector<double> radii;
  for (const auto& s : overpass.seen()) {
    auto q = s.param("data");
    auto at = q.find("around:");
    if (at != std::string::npos) radii.push_back(std::stod(q.substr(at + 7)));
  }
  EXPECT_EQ(radii, (std::vector<double>{250, 500, 1000, 2000, 250, 500, 1000, 1500, 250}));
  EXPECT_TRUE(warnings.empty()) << "an answer, even of known names, is no empty outcome";
}

TEST_F(Chooser, WiderSearchAddsOfflineRowsAndLogsAnEmptyOutcome) {
  // Puts a place straight into the offline table, a given distance north of the photo's position.
  auto add_offline = [&](const std::string& name, double metres_north) {
    cache->conn()
        .prepare(
            "INSERT INTO geonames_poi (name, lat, lon, feature_class, feature_code, "
            "country_code) VALUES (?, ?, ?, 'S', 'MUS', 'FR')")
        .bind_all(name, north(48.8583701, metres_north), 2.2944813)
        .run();
  };
  add_offline("Musee du Quai", 120);
  add_offline("Eiffel Tower", 10);  // a candidate already
  // 400 m lies outside the first search of 250 m, so this row must not appear; only the one at 120
  // m counts as new.
  add_offline("Far Museum", 400);
  auto r = request();
  r.session_names = {"Champ de Mars"};
  auto d = open(r);
  const auto& b = d->widgets().search5x_btn;
  b("invoke");
  ASSERT_TRUE(wait([&] { return b.cget("-text").find("found") != std::string::npos; }));
  EXPECT_EQ(b.cget("-text"), "+1 found | Widen to 500m");
  EXPECT_EQ(rows(d->widgets().listbox),
            (Texts{"  (Save empty POI)", "  Eiffel Tower  (tourism)",
                   "  Musee du Quai  (OSM (120m))", "  + Add your own...", "  + Champ de Mars"}));
  EXPECT_TRUE(warnings.empty());

  // With the server's answer empty and the offline table cleared, neither source gives a place,
  // and that is the case that is logged.
  overpass.reply(200, overpass_body({}));
  cache->conn().prepare("DELETE FROM geonames_poi").run();
  auto e = open(request());
  e->widgets().search5x_btn("invoke");
  ASSERT_TRUE(wait(
      [&] { return e->widgets().search5x_btn.cget("-text").find("found") != std::string::npos; }));
  EXPECT_EQ(e->widgets().search5x_btn.cget("-text"), "+0 found | Widen to 500m");
  EXPECT_EQ(warnings, (Texts{"Wider search: 0 results at 48.85837,2.29448 r=250m"}));
}

// The first server fails and the pool moves on to the second, which holds its answer back. That
// keeps the status text about the failure on the button long enough to be read.
TEST_F(Chooser, WiderSearchShowsStatusTextsCutAt30Characters) {
  FakeServer failing, slow;
  failing.reply(500, "no");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  slow.set_handler([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // The wait is bounded, so a test that fails early doesn't leave the server's handler blocked
    // for good.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    res.set_content(overpass_body({"Late Cafe"}), "application/json");
  });
  OverpassOptions o;
  o.endpoints.global = {failing.base_url() + "/api/interpreter",
                        slow.base_url() + "/api/interpreter"};
  o.endpoints.restricted.clear();
  o.settings = fixed_geo_settings();
  pool = std::make_shared<OverpassPool>(o);
  auto d = open(request());
  const auto& b = d->widgets().search5x_btn;
  b("invoke");
  std::string cut = utf8_prefix("Error from " + failing.host() + ", cooldown 120s...", 30);
  // Makes sure that the full text was long enough to be cut; otherwise the comparison below would
  // prove nothing about the limit.
  ASSERT_EQ(cut.size(), 30u);
  EXPECT_TRUE(wait([&] { return b.cget("-text") == cut; }));
  {
    // The flag is set under the handler's mutex, so the handler cannot miss the change between
    // testing it and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait([&] { return b.cget("-text") == "+1 found | Widen to 500m"; }));
}

TEST_F(Chooser, RemoveMenuOnlyOnSessionRowsPrunesTheRun) {
  auto r = request({poi("Tower")});
  // Tower is a candidate too, so it gets no session row; Bay and Pier do, in alphabetical order.
  r.session_names = {"Pier", "Bay", "Tower"};
  *r.session_pois = {{1, 1, "Pier"}, {2, 2, "Bay"}, {3, 3, "Pier"}, {4, 4, "Pier"}};
  // Kept to check that the run's list is pruned in place, since the run holds the same object and
  // would not see a replacement.
  SessionPois* run_list = r.session_pois.get();
  auto d = open(r);
  const auto& lb = d->widgets().listbox;
  ASSERT_EQ(rows(lb),
            (Texts{"  (Save empty POI)", "  Tower", "  + Add your own...", "  + Bay", "  + Pier"}));
  auto row_y = [&](long row) {
    return static_cast<int>(lb("bbox", row).to_list().at(1).to_int()) + 2;
  };
  pick(lb, 1);
  // The empty POI, a candidate and the custom row can't be removed: no menu is built, and the
  // selection stays where it was.
  for (long row : {0L, 1L, 2L}) {
    tk.call("event", "generate", lb, "<Button-3>", "-x", 10, "-y", row_y(row));
    tk.update();
    EXPECT_FALSE(d->widgets().context_menu.valid()) << row;
    EXPECT_EQ(selection(lb), 1) << row;
  }
  // Below the last row: the last row, a session row.
  tk.call("event", "generate", lb, "<Button-3>", "-x", 10, "-y", lb.winfo_int("height") - 3);
  tk.update();
  const auto& menu = d->widgets().context_menu;
  ASSERT_TRUE(menu.valid());
  EXPECT_EQ(menu("entrycget", 0, "-label").str(), "Remove \"Pier\"");
  EXPECT_EQ(selection(lb), 4);
  tk.call(menu, "unpost");
  // Removes the row and every entry of that name, here three at different places, leaving only
  // Bay.
  menu("invoke", 0);
  tk.update();
  EXPECT_EQ(rows(lb).back(), "  + Bay");
  // The selected row is gone, so the selection falls back to row zero.
  EXPECT_EQ(selection(lb), 0);
  EXPECT_EQ(r.session_pois.get(), run_list);
  EXPECT_EQ(*run_list, (SessionPois{{2, 2, "Bay"}}));
  // Removes the last session row. The start index stays 3, now one past the end of the list.
  d->_remove_session_poi(3, "Bay");
  EXPECT_EQ(d->model().session_start_idx(), 3u);
  key(d->window(), "Return");
  EXPECT_EQ(d->result(), "__skip_permanent__");
}

// The names hold Tcl and shell syntax, quotes, a leading dash, a line break, invalid UTF-8 and
// great length. If one were evaluated instead of shown, "touch x" would create a file x, so the
// test moves into the scratch directory and looks for that file at the end.
TEST_F(Chooser, HostileNamesAreShownAsTheyAreAndNothingRuns) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  const std::string long_name(10000, 'n');
  const Texts names{"[exec touch x]", "{brace",       "\"quoted\" 'q'", "$(touch x)", "-rf",
                    "line\nbreak",    "Caf\xe9 \xff", long_name};
  std::vector<PoiCandidate> pois;
  for (const auto& n : names) pois.push_back(poi(n, "[exec touch x]"));
  fs::path odd = dir_ / "[exec touch x] $(touch x) {a}.jpg";
  write_jpeg(odd, 50, 40);
  // The list now has six photos, hence "+5 more" in the title.
  photos.insert(photos.begin(), odd);
  auto r = request(pois);
  r.session_names = names;
  Texts answer(5000);
  for (int i = 0; i < 5000; ++i) answer[i] = "[exec touch x" + std::to_string(i) + "]";
  overpass.reply(200, overpass_body(answer));
  auto d = open(r);
  EXPECT_EQ(tk.call("wm", "title", d->window()).str(),
            "Choose POI - [exec touch x] $(touch x) {a}.jpg (+5 more)");
  auto shown = rows(d->widgets().listbox);
  // The session names repeat the candidates and add no rows, which leaves eight names, the empty
  // POI and the custom row.
  ASSERT_EQ(shown.size(), names.size() + 2);
  // The name at index 6 is not valid UTF-8, so it isn't compared byte for byte.
  for (std::size_t i = 0; i < 7; ++i)
    if (i != 6) {
      EXPECT_EQ(shown[i + 1], "  " + names[i] + "  ([exec touch x])");
    }
  pick(d->widgets().listbox, 1);
  d->widgets().search5x_btn("invoke");
  ASSERT_TRUE(wait(
      [&] { return d->widgets().search5x_btn.cget("-text").find("found") != std::string::npos; }));
  EXPECT_EQ(d->widgets().search5x_btn.cget("-text"), "+5000 found | Widen to 500m");
  EXPECT_EQ(rows(d->widgets().listbox).size(), names.size() + 5002);
  pick(d->widgets().listbox, 1);
  d->widgets().ok_btn("invoke");
  EXPECT_EQ(d->result(), names[0]);
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(cwd / "x"));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(cwd);
}

TEST_F(Chooser, FailedConstructionReleasesTheGrabAndAnswersNone) {
  cache->close();  // reading the stored names fails part-way through building
  Texts logged;
  // Compared again after the failure, to show that the half-built window was destroyed.
  auto before = tk.call("winfo", "children", ".").to_string_list();
  // The constructor's exception must not get out: it becomes one log line with a fixed prefix and
  // the answer none.
  auto a = run_poi_chooser(tk, tk.root(), request(), options(),
                           [&](const std::string& m) { logged.push_back(m); });
  EXPECT_EQ(a, ChooserAnswer::none());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("POI dialog EXCEPTION: ", 0), 0u);
  EXPECT_EQ(tk.call("winfo", "children", ".").to_string_list(), before);
  // Gives timers started during construction, such as one that takes the grab, a chance to fire
  // before the grab is checked.
  tk.pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(tk.call("grab", "current").str(), "");
}

TEST_F(Chooser, ModalWaitReturnsTheAnswerAndLateWorkIsDropped) {
  auto r = request();
  FakeServer slow;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  slow.set_handler([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    res.set_content(overpass_body({"Late"}), "application/json");
  });
  OverpassOptions o;
  o.endpoints.global = {slow.base_url() + "/api/interpreter"};
  o.endpoints.restricted.clear();
  o.settings = fixed_geo_settings();
  pool = std::make_shared<OverpassPool>(o);
  // Filled in once the dialog exists; the timer below runs from the event loop and reads it then.
  PoiChooserDialog* seen = nullptr;
  // The user widens, steps and answers before the search and the decode end.
  tk.after(300, [&] {
    ASSERT_NE(seen, nullptr);
    seen->widgets().search5x_btn("invoke");
    seen->_navigate(1);
    seen->_skip();
  });
  ChooserAnswer a;
  {
    // The inner scope destroys the dialog while the server still holds the search back, so
    // whatever arrives later must not touch the object.
    PoiChooserDialog d(tk, tk.root(), r, options());
    seen = &d;
    // There is no time limit, so the loop ends only because the timer's _skip() closes the dialog.
    tk.pump_until([&] { return !d.is_open(); }, tk::NO_TIME_LIMIT);
    // Copied out, because the dialog is gone at the end of this scope.
    a = d.answer();
  }
  EXPECT_EQ(a, ChooserAnswer::skip());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The search's posts and the decode arrive after the object is gone.
  tk.pump_until([] { return false; }, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace tess::geotagger::ui

#include "window_support.h"

namespace tess::geotagger::ui {
namespace {

// The main window's own chooser: the worker blocks in its callback while the
// real dialog opens over the root window, and gets the dialog's answer.
TEST(MainWindowChooser, WorkerGetsTheAnswerOfTheRealDialog) {
  tess::testing::TempDir photos;
  write_jpeg(photos / "IMG_1.jpg", 64, 48);
  write_jpeg(photos / "IMG_2.jpg", 64, 48);
  // Set by the worker after answer is written and read here before answer is, so the atomic also
  // orders the access to that plain variable.
  std::atomic<bool> answered{false};
  ChooserAnswer answer;
  testing::Window win([&](AppOptions& o) {
    // Replaces the real run with one that only asks the chooser and reports that it is done.
    o.run = [&](const RunOptions&, std::shared_ptr<RunCallbacks> cb, std::shared_ptr<RunFlags> f) {
      ChooserRequest req;
      req.filepaths = {photos / "IMG_1.jpg", photos / "IMG_2.jpg"};
      req.poi_list = {poi("Harbour Light", "tourism")};
      req.cluster_size = 2;
      req.overpass_bg = std::make_shared<OverpassHandoff>();
      req.flags = f;
      answer = cb->poi_chooser(req);
      answered = true;
      cb->done(RunStats{});
    };
  });
  // The dialog's wait is an event loop nested in the one that runs the
  // worker's post, so the user acts from timers.
  std::string title;
  // Starts as true, so the check below fails if the timer never found the dialog.
  bool was_answered = true;
  // Runs every 20 ms until it finds a visible Toplevel, and then plays the user. The title and the
  // worker's state are noted before Escape is sent, because that key ends the wait.
  std::function<void()> user = [&] {
    for (const auto& t : win.tk.call("winfo", "children", ".").to_string_list()) {
      if (win.tk.call("winfo", "class", t).str() != "Toplevel") continue;
      if (win.tk.call("winfo", "viewable", t).str() != "1") continue;
      title = win.tk.call("wm", "title", t).str();
      was_answered = answered;
      win.tk.call("focus", "-force", t);
      win.tk.call("event", "generate", t, "<KeyPress>", "-keysym", "Escape");
      return;
    }
    win.tk.after(20, user);
  };
  // Scheduled before the run starts, so the timer is already waiting when the dialog opens its
  // nested loop.
  win.tk.after(20, user);
  win.app->folder_var().set(photos.path().string());
  win.start_run();
  ASSERT_TRUE(win.wait([&] { return answered.load(); }));
  EXPECT_EQ(title, "Choose POI - IMG_1.jpg (+1 more)");
  EXPECT_FALSE(was_answered) << "the worker waits while the dialog is open";
  EXPECT_EQ(answer, ChooserAnswer::skip());
  // The worker sets answered before it calls done(), so the run may still be finishing here.
  win.wait_idle();
}

}  // namespace
}  // namespace tess::geotagger::ui
