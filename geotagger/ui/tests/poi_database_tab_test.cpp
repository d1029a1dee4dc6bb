// The POI Database tab driven through its widgets on a real Tk under Xvfb,
// with a real geocache.db and a fake extract server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <osmium/builder/attr.hpp>
#include <osmium/io/pbf_output.hpp>
#include <osmium/io/writer.hpp>
#include <thread>

#include "geostore_support.h"
#include "geotagger/geocache.h"
#include "geotagger/poi_database_model.h"
#include "geotagger/settings.h"
#include "window_support.h"

namespace tess::geotagger::ui::testing {
namespace {

using geotagger::testing::FakeServer;
using nlohmann::json;

// Builds a one-node extract at path and returns the file's bytes, which the fake server then hands
// out as the download body. The node's name mixes markup, a shell substitution, a Tcl command in
// brackets and an unbalanced brace, so importing it also exercises quoting.
std::string write_extract(const std::filesystem::path& path) {
  using namespace osmium::builder::attr;
  osmium::memory::Buffer b{1 << 16, osmium::memory::Buffer::auto_grow::yes};
  // Location takes longitude first: 11.5 is the longitude and 48.1 the latitude. Swapping them
  // would move the node to another part of the world without any error.
  osmium::builder::add_node(b, _id(1), _version(1), _location(osmium::Location{11.5, 48.1}),
                            _tags({{"name", "<script>$(id)[exec touch x]{"},
                                   {"shop", "bakery"},
                                   {"addr:city", "M\u00fcnchen"}}));
  osmium::io::Writer w{path.string(), osmium::io::overwrite::allow};
  w(std::move(b));
  // Closing flushes the writer and reports write errors, so it has to come before the file is read
  // back.
  w.close();
  return tess::testing::read_file(path);
}

class PoiTab : public ::testing::Test {
 protected:
  // The order matters: settings are reset first, then the extract, the index and the request
  // handler are made ready, and then the window is built with the server's address. The window's
  // first request therefore already finds an answer. The store's rows go in last, before a test
  // opens the tab.
  void SetUp() override {
    S().reset();
    pbf_ = write_extract(tmp_ / "de.osm.pbf");
    // Two countries are offered. The handler serves Germany's extract, while Austria's address
    // falls through to the final 404, so Austria can be listed but not fetched.
    json index = {{"features",
                   {{{"properties",
                      {{"id", "germany"},
                       {"name", "Germany"},
                       {"iso3166-1:alpha2", {"DE"}},
                       {"urls", {{"pbf", server_.base_url() + "/de.osm.pbf"}}}}}},
                    {{"properties",
                      {{"id", "austria"},
                       {"name", "Austria"},
                       {"iso3166-1:alpha2", {"AT"}},
                       {"urls", {{"pbf", server_.base_url() + "/at.osm.pbf"}}}}}}}}};
    set_index(index);
    // Runs on the server's threads while the test drives the window. That is why index_ is read
    // under mu_ and the switches are atomics; pbf_ needs no lock because it is filled before the
    // handler is installed and not changed afterwards. The branches are tried in order, so
    // missing_ wins over trickle_, and trickle_ over slow_.
    server_.set_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/index-v1-nogeom.json" || req.path == "/index-v1.json") {
        std::lock_guard g(mu_);
        res.set_content(index_, "application/json");
      } else if (req.path == "/ev.osm.pbf" && req.method == "HEAD") {
        // The size request gets a length that is not a number, while a GET of the same path still
        // delivers the real extract. The two branches let a test see an unknown size and a working
        // download together.
        res.set_header("Content-Length", "abc");
      } else if (req.path == "/ev.osm.pbf") {
        res.set_content(pbf_, "application/octet-stream");
      } else if (req.path == "/de.osm.pbf" && missing_) {
        res.status = 404;
      } else if (req.path == "/de.osm.pbf" && trickle_) {
        // A transfer far longer than the test: 64 KiB pieces every 20 ms.
        res.set_content_provider(64 << 20, "application/octet-stream",
                                 [this](size_t, size_t, httplib::DataSink& sink) {
                                   std::string piece(65536, 'x');
                                   // Counted before the write, so a piece whose sending then fails
                                   // is included. The 64 MiB body makes 1024 pieces, which at 20
                                   // ms each takes at least 20 seconds.
                                   ++pieces_sent_;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   return sink.write(piece.data(), piece.size());
                                 });
      } else if (req.path == "/de.osm.pbf") {
        if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content(pbf_, "application/octet-stream");
      } else
        res.status = 404;
    });
    win =
        std::make_unique<Window>([this](AppOptions& o) { o.extract_server = server_.base_url(); });
    GeoCache cache(win->app->data_dir() / "geocache.db");
    // These 120 recorded images are what lifts Germany to the starred first line of the chooser,
    // "120 images".
    cache.record_location("Germany", "", "", 120);
    // Two rows for one country, the whole of Austria and its region Tirol, so the tree has a
    // single top row with several children. The row inserted next into geonames_poi adds the city
    // Wien beneath it.
    cache.conn().exec(
        "INSERT INTO geonames_downloads VALUES ('AT','Austria','','',"
        "'2025-01-15T08:30:00',3670016,1), ('AT','Austria','tirol','Tirol',NULL,0,0)");
    cache.conn().exec(
        "INSERT INTO geonames_poi (name, lat, lon, country_code, region_id, city) VALUES "
        "('x', 47, 11, 'AT', '', 'Wien')");
  }
  // A transfer the window gave up may still be sending: it ends before the members it uses.
  ~PoiTab() override {
    // Members are destroyed in reverse order of declaration, so the switches and pieces_sent_
    // would go before server_. Stopping the server here, in the body, ends its handlers while
    // those members still exist.
    win.reset();
    server_.stop();
  }
  // The mapped toplevel with this title, or empty text.
  std::string toplevel(const std::string& title) {
    // Looks at the direct children of the root window. Callers use the result both ways: non-empty
    // to wait for a window to appear, empty to wait for it to go.
    for (const auto& c : tk().call("winfo", "children", ".").to_string_list())
      if (tk().call("winfo", "class", c).str() == "Toplevel" &&
          tk().call("wm", "title", c).str() == title &&
          tk().call("winfo", "ismapped", c).str() == "1")
        return c;
    return "";
  }
  // Locks because a server thread may be reading the text. A test that wants other countries calls
  // this before it opens the tab.
  void set_index(const json& index) {
    std::lock_guard g(mu_);
    index_ = index.dump();
  }
  void TearDown() override {
    // The window goes before the settings are reset, so it does not see them change under it. The
    // destructor's own reset then finds nothing left to close.
    win.reset();
    S().reset();
  }
  // Dereferences win, so it and the helpers built on it may be called only while a window exists.
  tk::Tk& tk() { return win->tk; }
  // Collects the widgets of class cls below root, depth first, a parent before its descendants;
  // root itself is not included. Callers take the first hit with at(0), which throws and so fails
  // the test when there is none.
  std::vector<std::string> all(const std::string& root, const std::string& cls) {
    std::vector<std::string> out;
    for (const auto& c : tk().call("winfo", "children", root).to_string_list()) {
      if (tk().call("winfo", "class", c).str() == cls) out.push_back(c);
      for (auto& d : all(c, cls)) out.push_back(d);
    }
    return out;
  }
  // The quiet lookup, for checks where the widget's absence is the expected result. The text must
  // match exactly, and cls must be a class that has a -text option.
  std::string with_text_or_empty(const std::string& root, const std::string& cls,
                                 const std::string& t) {
    for (const auto& w : all(root, cls))
      if (tk().call(w, "cget", "-text").str() == t) return w;
    return "";
  }
  // Like with_text_or_empty, but a missing widget is recorded as a failure. The test goes on with
  // an empty path, so the message names the class and text that were sought.
  std::string with_text(const std::string& root, const std::string& cls, const std::string& t) {
    for (const auto& w : all(root, cls))
      if (tk().call(w, "cget", "-text").str() == t) return w;
    ADD_FAILURE() << "no " << cls << " " << t;
    return "";
  }
  // Opens Settings through the first menu, as a user would, and selects the third notebook page.
  // It returns the dialog's path and leaves the page's path in tab_, so a search can be limited to
  // this page when other pages may hold widgets of the same class.
  std::string open_tab() {
    const std::string sub = tk().call(win->w().menu, "entrycget", 0, "-menu").str();
    tk().call(sub, "invoke", "Settings...");
    std::string dlg;
    win->wait([&] {
      for (const auto& c : tk().call("winfo", "children", ".").to_string_list())
        if (tk().call("winfo", "class", c).str() == "Toplevel" &&
            tk().call("wm", "title", c).str() == "Settings")
          dlg = c;
      return !dlg.empty();
    });
    const std::string nb = all(dlg, "TNotebook").at(0);
    tk().call(nb, "select", 2);
    tab_ = tk().call(nb, "tabs").to_string_list().at(2);
    return dlg;
  }
  // Reads the rows directly under the tree's invisible root, whose id is the empty string. Regions
  // and cities are children of those rows and are not listed.
  std::vector<std::string> top_labels(const std::string& tree) {
    std::vector<std::string> out;
    for (const auto& id : tk().call(tree, "children", "").to_string_list())
      out.push_back(tk().call(tree, "item", id, "-text").str());
    return out;
  }
  // Presses a button in a message box that trigger brings up, and returns the box's title and
  // text. The box is modal: trigger does not return until it is answered, so the answering has to
  // be arranged beforehand through timer callbacks that run inside the box's own event loop.
  Box answer(const std::string& dlg, const std::function<void()>& trigger,
             const std::string& button, const std::string& shot = "") {
    // Tk's scripted message box on X11 is a child of its parent window under this fixed name, with
    // the text in .msg and each button under its own name, such as ok, yes or no.
    const std::string path = dlg + ".__tk__messagebox";
    Box box;
    bool done = false;
    std::function<void()> look;
    look = [&] {
      if (tk().call("winfo", "exists", path).str() == "1" &&
          tk().call("winfo", "ismapped", path).str() == "1") {
        // Title and text are copied before the button is invoked, because answering destroys the
        // box.
        box.title = tk().call("wm", "title", path).str();
        box.text = tk().call(path + ".msg", "cget", "-text").str();
        if (!shot.empty()) win->screenshot(shot, true);
        tk().call(path + "." + button, "invoke");
        done = true;
        return;
      }
      // Not there or not mapped yet: look again in 20 ms. Polling this way leaves the event loop
      // free to draw the box.
      tk().after(20, [&] { look(); });
    };
    tk().after(20, [&] { look(); });
    trigger();
    EXPECT_TRUE(win->wait([&] { return done; }));
    return box;
  }

  FakeServer server_;
  tess::testing::TempDir tmp_;
  std::string pbf_;
  // Guards index_, which the test thread replaces and server threads read.
  std::mutex mu_;
  std::string index_;
  // These switches are set by the test thread and read by the handler, and they change how
  // /de.osm.pbf is answered: late, not at all, or in an endless-looking trickle.
  std::atomic<bool> slow_{false};
  std::atomic<bool> missing_{false};
  std::atomic<bool> trickle_{false};
  std::atomic<int> pieces_sent_{0};
  std::unique_ptr<Window> win;
  // Empty until open_tab() has run.
  std::string tab_;
};

TEST_F(PoiTab, ChooseFilterDownloadAndManageTheTree) {
  const std::string dlg = open_tab();
  const std::string combo = all(tab_, "TCombobox").at(0);
  // The list is filled after the tab opens, so the test waits for it before counting. Two
  // countries give four values: the starred Germany, the separator and two more entries.
  ASSERT_TRUE(win->wait([&] { return !tk().call(combo, "cget", "-values").str().empty(); }));
  auto values = tk().call(combo, "cget", "-values").to_string_list();
  ASSERT_EQ(values.size(), 4u) << tk().call(combo, "cget", "-values").str();
  EXPECT_EQ(values[0], "\u2605 Germany (DE) \u2014 120 images");
  EXPECT_EQ(values[1], CHOOSER_SEPARATOR);

  // Typing happens in the field, so it has the focus (the list opens through a key event).
  tk().call("focus", "-force", combo);
  tk().update();
  const std::string var = tk().call(combo, "cget", "-textvariable").str();
  // Writing the linked variable stands in for typing and sets off the filter, which cuts the four
  // values to two for "ger".
  tk().call("set", var, "ger");
  ASSERT_TRUE(
      win->wait([&] { return tk().call(combo, "cget", "-values").to_string_list().size() == 2; }));
  // The list opens only while the field holds the display's focus, which other tests running
  // on the same display may take; the screenshot then shows it posted by hand.
  const std::string popdown = tk().call("ttk::combobox::PopdownWindow", combo).str();
  auto list_open = [&] { return tk().call("winfo", "ismapped", popdown).str() == "1"; };
  if (!win->wait(list_open, 10)) {
    EXPECT_NE(tk().call("focus").str(), combo) << "the field had the focus, yet no list opened";
    tk().call("ttk::combobox::Post", combo);
  }
  win->screenshot("poi-tab-list-open.png", true);
  tk().call("ttk::combobox::Unpost", combo);

  // The field still holds "ger", which is not an entry of the list, so the press is answered with
  // a box and no download starts.
  auto box = answer(
      dlg, [&] { tk().call(with_text(dlg, "Button", "Download"), "invoke"); }, "ok");
  EXPECT_EQ(box.title, "Invalid selection");

  // The tree: Austria with its full-country and Tirol rows and a city (read
  // beside the window).
  const std::string tree = all(dlg, "Treeview").at(0);
  ASSERT_TRUE(win->wait([&] { return top_labels(tree).size() == 1; }));
  auto top = tk().call(tree, "children", "").to_string_list();
  auto kids = tk().call(tree, "children", top[0]).to_string_list();
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(tk().call(tree, "item", kids[1], "-text").str(), "  \u25a3 Tirol");
  tk().call(tree, "selection", "set", kids[1]);
  // Answered with "no", so Tirol stays in the store. The verification at the end of the test
  // counts on that row.
  box = answer(
      dlg, [&] { tk().call(with_text(dlg, "Button", "Remove selected"), "invoke"); }, "no");
  EXPECT_EQ(box.text, "Remove POI data for region \u25a3 Tirol?");

  // A real download of Germany through the tab.
  tk().call("set", var, "Germany (DE)");
  tk().call(with_text(dlg, "Button", "Download"), "invoke");
  // The label is found by the text it shows right after the press, before the event loop runs
  // again. Its path is kept, because the text changes as the download proceeds.
  const std::string status = [&] {
    for (auto& l : all(dlg, "Label"))
      if (tk().call(l, "cget", "-text").str() == "Starting download...") return l;
    return std::string();
  }();
  ASSERT_FALSE(status.empty());
  ASSERT_TRUE(win->wait(
      [&] { return tk().call(status, "cget", "-text").str() == "Imported 1 POIs for Germany"; }));
  // The tree is read again separately from the status text, so its second country may appear a
  // little later.
  ASSERT_TRUE(win->wait([&] { return top_labels(tree).size() == 2; }));
  EXPECT_EQ(tk().call(with_text(dlg, "Button", "Download"), "cget", "-state").str(), "normal");
  tk().call(tree, "item", tk().call(tree, "children", "").to_string_list()[1], "-open", 1);
  win->screenshot("poi-tab-downloaded.png", true);

  tk().call(with_text(dlg, "Button", "Verify & update all"), "invoke");
  ASSERT_TRUE(win->wait([&] {
    auto t = tk().call(status, "cget", "-text").str();
    // Either closing text ends the wait. A wrong outcome then fails in the comparison below, with
    // the actual text shown, instead of running into the timeout.
    return t.rfind("Done.", 0) == 0 || t.rfind("All ", 0) == 0;
  }));
  // Tirol has no POIs and no address in the index: it is skipped.
  EXPECT_EQ(tk().call(status, "cget", "-text").str(),
            "Done. Updated 0 of 1 entries (1 skipped, 0 failed).");
}

}  // namespace
}  // namespace tess::geotagger::ui::testing

namespace tess::geotagger::ui::testing {
namespace {

// Gives a local time without a zone, in the form the store's dates have. The extra hour keeps the
// age just above the whole number of days: 366 gives 366 days and one hour, which still counts as
// 366 when rounded down.
std::string days_ago(int days) {
  auto t = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::now() - std::chrono::hours(24 * days) - std::chrono::hours(1));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

TEST_F(PoiTab, RemovalRunsBesideTheWindowWithItsProgressShown) {
  const std::string dlg = open_tab();
  const std::string tree = all(dlg, "Treeview").at(0);
  ASSERT_TRUE(win->wait([&] { return top_labels(tree).size() == 1; }));
  // Selects the country's own row, so the question speaks of all of Austria's data and not of one
  // region.
  tk().call(tree, "selection", "set", tk().call(tree, "children", "").to_string_list().at(0));
  const std::string remove = with_text(dlg, "Button", "Remove selected");
  auto box = answer(
      dlg, [&] { tk().call(remove, "invoke"); }, "yes");
  EXPECT_EQ(box.text, "Remove all POI data for Austria (AT)?");
  // The press has returned before the store was touched: the tab says what
  // runs, its bar moves and no download can start meanwhile.
  const std::string status = with_text(dlg, "Label", "Removing Austria (AT)...");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(tk().call(all(dlg, "TProgressbar").at(0), "cget", "-mode").str(), "indeterminate");
  for (const char* b : {"Download", "Remove selected", "Update selected"})
    EXPECT_EQ(tk().call(with_text(dlg, "Button", b), "cget", "-state").str(), "disabled") << b;
  win->screenshot("poi-tab-removing.png", true);

  ASSERT_TRUE(win->wait(
      [&] { return tk().call(status, "cget", "-text").str() == "Removed Austria (AT)"; }));
  EXPECT_EQ(tk().call(remove, "cget", "-state").str(), "normal");
  EXPECT_EQ(tk().call(all(dlg, "TProgressbar").at(0), "cget", "-mode").str(), "determinate");
  // The status text changes before the tree has been read again. Waiting until the tree is empty
  // and the reading notice is gone makes sure that second step has ended as well.
  EXPECT_TRUE(win->wait([&] {
    return top_labels(tree).empty() &&
           with_text_or_empty(dlg, "Label", "Reading the downloaded data...").empty();
  }));
  // A separate connection looks at the file itself. Both the country's row and Tirol's must be
  // gone, although a single row was selected.
  GeoCache cache(win->app->data_dir() / "geocache.db");
  EXPECT_TRUE(cache.get_geonames_downloads().empty());
  // Nothing left to fetch again (the rows are read beside the window too).
  box = answer(
      dlg, [&] { tk().call(with_text(dlg, "Button", "Re-download all"), "invoke"); }, "ok");
  EXPECT_EQ(box.title, "Nothing to download");
}

TEST_F(PoiTab, AStoreThatCannotBeReadSaysSoUnderTheTree) {
  {
    // Replaces the store with 4096 bytes that are no SQLite header. The inner block closes the
    // stream, so the bytes are on disk before the tab reads them.
    std::ofstream garbage(win->app->data_dir() / "geocache.db", std::ios::trunc);
    garbage << std::string(4096, 'x');
  }
  const std::string dlg = open_tab();
  std::string notice;
  ASSERT_TRUE(win->wait([&] {
    for (const auto& l : all(dlg, "Label")) {
      const std::string text = tk().call(l, "cget", "-text").str();
      if (text.rfind("\u26a0 The downloaded data could not be read: ", 0) == 0) notice = text;
    }
    return !notice.empty();
  }));
  // Part of SQLite's own message for such a file, which shows that the cause reaches the user.
  EXPECT_NE(notice.find("not a database"), std::string::npos) << notice;
  EXPECT_TRUE(top_labels(all(dlg, "Treeview").at(0)).empty());
  win->screenshot("poi-tab-unreadable.png", true);
}

TEST_F(PoiTab, OutdatedWarningAfterAYear) {
  GeoCache cache(win->app->data_dir() / "geocache.db");
  // Clears the rows from SetUp, whose fixed date would otherwise add to the warning as time
  // passes.
  cache.conn().exec("DELETE FROM geonames_downloads");
  cache.conn()
      .prepare(
          "INSERT INTO geonames_downloads VALUES ('AT','Austria','','',?,1,1),"
          "('DE','Germany','','',?,1,1)")
      .bind_all(days_ago(366), days_ago(365))
      .run();
  auto box =
      win->answer_box([&] { win->app->_check_expired_geonames(); }, "no", "outdated-poi-data.png");
  EXPECT_EQ(box.title, "Outdated POI Data");
  EXPECT_EQ(box.text,
            "The following offline POI data is over 1 year old:\n\nAustria (366d)\n\nWould you "
            "like to open Settings to update it?");
}

TEST_F(PoiTab, MidRunOfferSkipDeclinesForTheSessionAndDownloadImports) {
  // Runs one offer from start to end and returns 0 or 1 for the call's false or true. The call
  // blocks until the window is answered, so it runs on a worker thread while this thread keeps the
  // event loop going. An empty button means that no window is expected.
  auto offer = [&](const std::string& cc, const std::string& button, const std::string& shot) {
    std::atomic<int> result{-1};
    std::thread worker([&] { result = win->app->_auto_download_country(cc, "Germany", 48, 11); });
    std::string found;
    if (!button.empty()) {
      win->wait([&] {
        for (const auto& c : tk().call("winfo", "children", ".").to_string_list())
          if (tk().call("winfo", "class", c).str() == "Toplevel" &&
              tk().call("wm", "title", c).str() == "Download local POI data?")
            found = c;
        return !found.empty() && tk().call("winfo", "ismapped", found).str() == "1";
      });
      EXPECT_FALSE(found.empty());
      if (!shot.empty()) win->screenshot(shot, true);
      tk().call(with_text(found, "Button", button), "invoke");
    }
    if (button == "Download") {
      // The progress window stays while the (slowed) transfer runs.
      std::string progress;
      win->wait([&] {
        for (const auto& c : tk().call("winfo", "children", ".").to_string_list())
          if (tk().call("winfo", "class", c).str() == "Toplevel" &&
              tk().call("wm", "title", c).str() == "Downloading local POI data")
            progress = c;
        return !progress.empty() && tk().call("winfo", "ismapped", progress).str() == "1";
      });
      EXPECT_FALSE(progress.empty());
      win->screenshot("offer-downloading.png", true);
    }
    // The result is awaited through the event loop before the join. Joining first would stop the
    // loop that the worker depends on, and neither thread could go on.
    win->wait([&] { return result >= 0; });
    worker.join();
    return result.load();
  };
  EXPECT_EQ(offer("DE", "Skip", "offer.png"), 0);
  const auto hits = server_.hits();
  // The lower-case code must match the "DE" declined before, so the case of the code makes no
  // difference.
  EXPECT_EQ(offer("de", "", ""), 0);  // declined for the session: no request, no window
  EXPECT_EQ(server_.hits(), hits);
  // Forgets the earlier Skip; otherwise the next offer would return 0 at once, without a window.
  win->app->_autodownload_declined.clear();
  // The extract now arrives 1.5 seconds late, which leaves time to find and picture the progress
  // window.
  slow_ = true;
  EXPECT_EQ(offer("DE", "Download", ""), 1);
  GeoCache cache(win->app->data_dir() / "geocache.db");
  EXPECT_TRUE(cache.is_country_downloaded("DE"));
}

}  // namespace
}  // namespace tess::geotagger::ui::testing

namespace tess::geotagger::ui::testing {
namespace {

// Searches subfolders too and stops at the first regular file. Empty folders left behind do not
// count.
bool holds_files(const std::filesystem::path& dir) {
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) return true;
  return false;
}

// Closing the window while an extract transfer runs stops it, removes its
// temporary file and leaves the store as it was, from the tab and the offer.
TEST_F(PoiTab, ClosingTheWindowCancelsARunningDownload) {
  for (const bool from_offer : {false, true}) {
    SCOPED_TRACE(from_offer ? "offer" : "tab");
    // The first pass uses the window from SetUp and closes it at its end, so the second pass needs
    // a new one.
    if (!win) {
      win = std::make_unique<Window>(
          [this](AppOptions& o) { o.extract_server = server_.base_url(); });
    }
    tess::testing::TempDir tmp;
    // Sends temporary files to a folder of this pass alone, where a leftover can be noticed.
    tess::testing::ScopedEnv tmp_env("TMPDIR", tmp.path().string());
    trickle_ = true;
    pieces_sent_ = 0;
    MarrowickApp* app = win->app.get();
    // Taken now, because app no longer exists when the store is opened again below.
    const auto db = app->data_dir() / "geocache.db";
    std::atomic<int> offered{-1};
    std::thread worker;
    if (from_offer) {
      worker = std::thread([&] { offered = app->_auto_download_country("DE", "Germany", 48, 11); });
      std::string confirm;
      ASSERT_TRUE(win->wait([&] {
        for (const auto& c : tk().call("winfo", "children", ".").to_string_list())
          if (tk().call("winfo", "class", c).str() == "Toplevel" &&
              tk().call("wm", "title", c).str() == "Download local POI data?")
            confirm = c;
        return !confirm.empty();
      }));
      tk().call(with_text(confirm, "Button", "Download"), "invoke");
    } else {
      const std::string dlg = open_tab();
      const std::string combo = all(tab_, "TCombobox").at(0);
      tk().call("set", tk().call(combo, "cget", "-textvariable").str(), "Germany (DE)");
      tk().call(with_text(dlg, "Button", "Download"), "invoke");
    }
    // At least five pieces sent and a file on disk prove that the transfer is under way. Closing
    // any earlier could pass without having cancelled anything.
    ASSERT_TRUE(win->wait([&] { return pieces_sent_ > 4 && holds_files(tmp.path()); }));

    const auto t0 = std::chrono::steady_clock::now();
    win->app.reset();
    const auto closing = std::chrono::steady_clock::now() - t0;
    if (worker.joinable()) worker.join();
    // The whole transfer needs over 20 seconds, so closing in under 5 shows that it was cut off
    // and not waited for.
    EXPECT_LT(closing, std::chrono::seconds(5));
    EXPECT_FALSE(holds_files(tmp.path()));
    if (from_offer) {
      EXPECT_EQ(offered, 0);
    }
    // The transfer stopped: the server sends no more pieces.
    const int sent = pieces_sent_;
    // A transfer still running would send about 15 pieces in these 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(pieces_sent_ - sent, 2);  // one in flight, one into a socket being reset
    GeoCache cache(db);
    EXPECT_FALSE(cache.is_country_downloaded("DE"));
    win.reset();
  }
}

}  // namespace
}  // namespace tess::geotagger::ui::testing

namespace tess::geotagger::ui::testing {
namespace {

// Names from the index reach the chooser, the tab's texts and the tree only
// as text; a size whose Content-Length is not a number reads "size unknown";
// verifying with nothing downloaded says so.
TEST_F(PoiTab, HostileIndexNamesAndAnUnreadableSizeThroughTheWidgets) {
  // The names used here run "touch x" if Tcl or a shell ever evaluates them. The file must be
  // absent at the start for its absence at the end to mean anything.
  ASSERT_FALSE(std::filesystem::exists("x"));
  const std::vector<std::pair<std::string, std::string>> countries = {
      {"EV", "Evil [exec touch x]"}, {"XB", "$(id) {open"}, {"SC", "<script>alert(1)</script>"}};
  json features = json::array();
  for (const auto& [code, name] : countries)
    features.push_back({{"properties",
                         {{"id", code},
                          {"name", name},
                          {"iso3166-1:alpha2", {code}},
                          {"urls", {{"pbf", server_.base_url() + "/ev.osm.pbf"}}}}}});
  set_index({{"features", features}});
  {
    GeoCache cache(win->app->data_dir() / "geocache.db");
    cache.conn().exec("DELETE FROM geonames_downloads");
  }
  const std::string dlg = open_tab();
  const std::string combo = all(tab_, "TCombobox").at(0);
  ASSERT_TRUE(win->wait([&] { return !tk().call(combo, "cget", "-values").str().empty(); }));
  // The values are split as a Tcl list. The unbalanced brace in "$(id) {open" would break the
  // splitting if the names had been joined without quoting.
  const auto values = tk().call(combo, "cget", "-values").to_string_list();
  for (const auto& [code, name] : countries)
    EXPECT_NE(std::find(values.begin(), values.end(), name + " (" + code + ")"), values.end())
        << name;

  tk().call(with_text(dlg, "Button", "Verify & update all"), "invoke");
  // The status label is looked up by its first text, straight after the press; the same path then
  // serves for the download below.
  const std::string status = with_text(dlg, "Label", "Checking data integrity...");
  EXPECT_TRUE(win->wait([&] {
    return tk().call(status, "cget", "-text").str() ==
           "All 0 entries verified \u2014 data is complete.";
  })) << tk().call(status, "cget", "-text").str();

  tk().call("set", tk().call(combo, "cget", "-textvariable").str(), "Evil [exec touch x] (EV)");
  // Setting the variable is not a choice from the list, so the event that a real choice would send
  // is generated as well.
  tk().call("event", "generate", combo, "<<ComboboxSelected>>");
  EXPECT_TRUE(win->wait([&] {
    for (auto& l : all(dlg, "Label"))
      if (tk().call(l, "cget", "-text").str() == "size unknown") return true;
    return false;
  }));
  tk().call("event", "generate", combo, "<Escape>");

  tk().call(with_text(dlg, "Button", "Download"), "invoke");
  EXPECT_TRUE(win->wait([&] {
    // The import succeeds although the size was unreadable: the GET delivers the one-node extract,
    // hence one POI.
    return tk().call(status, "cget", "-text").str() == "Imported 1 POIs for Evil [exec touch x]";
  })) << tk().call(status, "cget", "-text").str();
  const std::string tree = all(dlg, "Treeview").at(0);
  EXPECT_TRUE(win->wait([&] {
    auto labels = top_labels(tree);
    return std::find(labels.begin(), labels.end(), "  Evil [exec touch x] (EV)") != labels.end();
  }));
  EXPECT_FALSE(std::filesystem::exists("x"));
}

// The offer's download fails: the run gets false, the progress window goes,
// nothing stays in the temporary folder and the country is not declined.
TEST_F(PoiTab, MidRunOfferWhoseDownloadFails) {
  tess::testing::TempDir tmp;
  tess::testing::ScopedEnv tmp_env("TMPDIR", tmp.path().string());
  missing_ = true;
  MarrowickApp* app = win->app.get();
  std::atomic<int> result{-1};
  std::thread worker([&] { result = app->_auto_download_country("DE", "Germany", 48, 11); });
  std::string confirm;
  // The checks up to the join do not return on failure, because leaving the test with a joinable
  // thread would end the whole process.
  EXPECT_TRUE(win->wait([&] { return !(confirm = toplevel("Download local POI data?")).empty(); }));
  if (!confirm.empty()) tk().call(with_text(confirm, "Button", "Download"), "invoke");
  EXPECT_TRUE(win->wait([&] { return result >= 0; }));
  worker.join();
  EXPECT_EQ(result, 0);
  // The call may return before the window thread has taken the progress window down, so its
  // disappearance is awaited.
  EXPECT_TRUE(win->wait([&] { return toplevel("Downloading local POI data").empty(); }));
  EXPECT_FALSE(holds_files(tmp.path()));
  // Unlike Skip, a failed download leaves the country open to another offer in this session.
  EXPECT_EQ(app->_autodownload_declined.count("DE"), 0u);
  EXPECT_FALSE(GeoCache(app->data_dir() / "geocache.db").is_country_downloaded("DE"));
}

}  // namespace
}  // namespace tess::geotagger::ui::testing
