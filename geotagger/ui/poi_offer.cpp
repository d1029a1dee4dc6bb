// Offline POI data asked for by the run (a country without local data while
// the online services fail) and the start-up warning about old data.
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "geotagger/osm_data.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/log.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/modal.h"
#include "suite/tk/theme.h"

namespace tess::geotagger::ui {
namespace {

using tk::Widget;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A modal window with the framed content area both offer windows share.
Widget framed_window(MarrowickApp& app, const char* title, int w, int h, Widget& frame) {
  tk::Tk& tk = app.tk();
  const Palette& pal = app.palette();
  Widget win = tk.create("toplevel", tk.root(), "-bg", pal.C_BG);
  tk.call("wm", "title", win, title);
  tk.call("wm", "resizable", win, 0, 0);
  tk.call("wm", "transient", win, tk.root());
  tk.call("wm", "protocol", win, "WM_DELETE_WINDOW", "");  // only the buttons close it
  frame = tk.create("frame", win, "-bg", pal.C_SURFACE, "-padx", 24, "-pady", 20,
                    "-highlightthickness", 1, "-highlightbackground", pal.C_BORDER);
  frame.pack("-fill", "both", "-expand", 1, "-padx", 16, "-pady", 16);
  tk::fit_to_content(win, w, h);
  tk::grab_when_mapped(win);
  return win;
}

Widget text_label(MarrowickApp& app, const Widget& parent, const std::string& text, tk::Obj font,
                  std::string_view fg, int wrap) {
  return app.tk().create("label", parent, "-text", text, "-font", font, "-fg", fg, "-bg",
                         app.palette().C_SURFACE, "-wraplength", wrap, "-justify", "left");
}

// The confirmation; calls `answer` exactly once with the user's choice.
void show_confirm(MarrowickApp& app, const std::string& dl_label,
                  std::shared_ptr<std::promise<bool>> answer) {
  tk::Tk& tk = app.tk();
  const Palette& pal = app.palette();
  Widget frame;
  Widget win = framed_window(app, "Download local POI data?", 520, 300, frame);
  text_label(app, frame, "Online POI services are unavailable or rate-limited.",
             tk::font("Segoe UI", 10, "bold"), pal.C_ERROR, 460)
      .pack("-anchor", "w");
  text_label(app, frame,
             "Without local Point of Interest data, POI fields will remain empty for images in "
             "this area. Downloading a local copy of OpenStreetMap POI data will fix this and "
             "make all future lookups in this region instant.",
             tk::font("Segoe UI", 9), pal.C_TEXT, 460)
      .pack("-anchor", "w", "-pady", tk::list(8, 0));
  text_label(app, frame, "Region to download:  " + dl_label, tk::font("Segoe UI", 9, "bold"),
             pal.C_TEXT, 460)
      .pack("-anchor", "w", "-pady", tk::list(12, 0));
  text_label(app, frame,
             "The download and import may take a minute or two depending on the region size and "
             "your internet connection.",
             tk::font("Segoe UI", 9), pal.C_TEXT_DIM, 460)
      .pack("-anchor", "w", "-pady", tk::list(4, 0));
  Widget row = tk.create("frame", frame, "-bg", pal.C_SURFACE);
  row.pack("-fill", "x", "-pady", tk::list(16, 0));
  auto decide = [win, answer](bool yes) {
    if (win.exists()) win.destroy();
    answer->set_value(yes);
  };
  Widget dl =
      tk.create("button", row, "-text", "Download", "-font", tk::font("Segoe UI", 10, "bold"),
                "-bg", "#3a7bd5", "-fg", "white", "-padx", 20, "-pady", 6);
  dl.configure("-command", tk.command([decide] { decide(true); }, dl));
  dl.pack("-side", "left");
  Widget skip = tk.create("button", row, "-text", "Skip", "-font", tk::font("Segoe UI", 10), "-bg",
                          pal.C_SURFACE, "-fg", pal.C_TEXT, "-padx", 20, "-pady", 6);
  skip.configure("-command", tk.command([decide] { decide(false); }, skip));
  skip.pack("-side", "left", "-padx", tk::list(12, 0));
  tk::fit_to_content(win, 520, 300);
}

struct Progress {
  Widget win, status, bar;
};

Progress open_progress_window(MarrowickApp& app, const std::string& dl_label) {
  const Palette& pal = app.palette();
  Progress p;
  Widget frame;
  p.win = framed_window(app, "Downloading local POI data", 480, 180, frame);
  p.status = text_label(app, frame, "Downloading " + dl_label + "...", tk::font("Segoe UI", 9),
                        pal.C_TEXT, 420);
  p.status.pack("-anchor", "w", "-pady", tk::list(0, 8));
  p.bar = app.tk().create("ttk::progressbar", frame, "-mode", "determinate", "-length", 420);
  p.bar.pack("-fill", "x");
  tk::fit_to_content(p.win, 480, 180);
  return p;
}

}  // namespace

bool MarrowickApp::_auto_download_country(const std::string& country_code,
                                          const std::string& country_name, double lat, double lon) {
  const std::string cc = upper(country_code);
  if (_autodownload_declined.count(cc)) return false;
  // Held until the offer returns, so closing the window waits for it (and
  // for its download to remove its file). Past this point the worker reads
  // only its own copies; window work is posted and runs while the window lives.
  auto ticket = DownloadScope::enter(poi_downloads_);
  if (!ticket) return false;
  const std::shared_ptr<DownloadScope> scope = poi_downloads_;
  const Alive alive = alive_;
  const std::filesystem::path db = data_dir() / "geocache.db";
  const std::string server = extract_server();
  RegionChoice choice;
  try {
    GeoCache cache(db);
    OSMDataManager m(&cache, server);
    choice = m.find_best_download(lat, lon, cc, country_name);
  } catch (const std::exception& e) {
    log::error(std::string("Auto-download find_best_download failed: ") + e.what());
    return false;
  }
  // The index fetch is not cancelled; a window that closed meanwhile may be gone.
  if (scope->closed()) return false;
  const std::string name = choice.region_name.empty() ? country_name : choice.region_name;
  const std::string cname = choice.is_subregion ? country_name : name;
  const std::string dl_label = choice.is_subregion ? cname + " / " + choice.region_name : cname;

  auto answer = std::make_shared<std::promise<bool>>();
  auto accepted = answer->get_future();
  auto refuse = [answer] {
    try {
      answer->set_value(false);
    } catch (const std::future_error&) {
      // Already answered before the failure; the answer stands.
    }
  };
  const bool posted = tk::post([alive, dl_label, answer, refuse] {
    MarrowickApp* app = alive->load();
    if (!app) return refuse();
    try {
      show_confirm(*app, dl_label, answer);
    } catch (const std::exception& e) {
      // A window that cannot be built must not leave the run waiting.
      log::error(std::string("Auto-download window failed: ") + e.what());
      refuse();
    }
  });
  if (!posted) return false;
  // The window closing takes the question with it: the wait ends then too.
  while (accepted.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (scope->closed()) return false;
  if (!accepted.get()) {
    if (!scope->closed()) _autodownload_declined.insert(cc);
    log::info("Auto-download " + dl_label + ": user declined (session)");
    return false;
  }

  // Building the window runs Tk's event loop for a moment (it fits the
  // window to its content), so the end of the download may be handled before
  // the window is known: `ended` tells the builder to take it down again.
  struct Shown {
    std::optional<Progress> p;
    bool ended = false;
  };
  auto shown = std::make_shared<Shown>();
  auto progress = std::shared_ptr<std::optional<Progress>>(shown, &shown->p);
  tk::post([alive, dl_label, shown] {
    MarrowickApp* app = alive->load();
    if (!app) return;
    try {
      shown->p = open_progress_window(*app, dl_label);
      if (shown->ended && shown->p->win.exists()) shown->p->win.destroy();
    } catch (const std::exception& e) {
      log::error(std::string("Auto-download window failed: ") + e.what());
    }
  });
  bool success = false;
  try {
    GeoCache cache(db);
    OSMDataManager m(&cache, server);
    DownloadRequest req{.country_code = country_code,
                        .country_name = cname,
                        .pbf_url = choice.pbf_url,
                        .region_id = choice.region_id,
                        .region_name = choice.region_name};
    req.cancel = scope->cancel_flag();
    req.progress = [progress](int cur, int total) {
      tk::post([progress, v = cur * 100.0 / total] {
        if (*progress && (*progress)->bar.exists()) (*progress)->bar.configure("-value", v);
      });
    };
    req.status = [progress](const std::string& s) {
      tk::post([progress, s] {
        if (*progress && (*progress)->status.exists()) (*progress)->status.configure("-text", s);
      });
    };
    auto r = m.download_and_import(req);
    success = r.success;
    if (r.success)
      log::info("Auto-download " + dl_label + ": " + std::to_string(r.count) + " POIs imported");
    else
      log::error("Auto-download " + dl_label + " failed: " + r.message);
  } catch (const std::exception& e) {
    log::error("Auto-download " + cname + " exception: " + e.what());
    success = false;
  }
  tk::post([shown] {
    shown->ended = true;
    if (shown->p && shown->p->win.exists()) shown->p->win.destroy();
  });
  return success;
}

void MarrowickApp::_check_expired_geonames() {
  std::vector<ExpiredDownload> expired;
  try {
    GeoCache cache(data_dir() / "geocache.db");
    expired = cache.get_expired_geonames(365);
  } catch (const std::exception& e) {
    log::warning(std::string("Outdated POI data check failed: ") + e.what());
    return;
  }
  if (expired.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < expired.size() && i < 5; ++i)
    list += (i ? ", " : "") + expired[i].name + " (" + std::to_string(expired[i].age_days) + "d)";
  const std::string q = "The following offline POI data is over 1 year old:\n\n" + list +
                        "\n\nWould you like to open Settings to update it?";
  if (tk::ask_yes_no(tk_, "Outdated POI Data", q, tk_.root())) _show_settings();
}

}  // namespace tess::geotagger::ui
