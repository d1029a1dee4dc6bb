/*
 * Opens real windows on small inline pages and checks what comes back through the bridge, in GTK's
 * widgets, in screen pixels and under /proc. The usual path is that a page calls
 * tessavane.api.report, a bridge worker stores the value in Reports, and the test's main thread
 * turns the event loop with pump_until() until enough values have arrived. Pages, dialogs and
 * timers move only while that loop turns, so a call that waits for the user is made from another
 * thread. A display is needed.
 */
#include "suite/webview/webview.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "suite/log.h"
#include "suite/platform/process.h"
#include "suite/testing/processes.h"
#include "suite/testing/testing.h"
#include "suite/tk/tk.h"

namespace tess::webview {
namespace {

// Collects what the page reports through the bridge's "report" method.
struct Reports {
  // Guards items: bridge workers add to it while the main thread polls its size.
  std::mutex mutex;
  std::vector<Json> items;
  void add(Json v) {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(std::move(v));
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }
  // Returns a copy made under the lock, because a later add() may move the vector's storage. An
  // index not yet filled throws, so the tests wait for size() first.
  Json at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return items.at(i);
  }
};

// Only the first argument of a report is kept. The method holds a reference, so reports must
// outlive every call that can still reach the bridge.
std::shared_ptr<Bridge> reporting_bridge(Reports& reports) {
  auto bridge = std::make_shared<Bridge>();
  bridge->add("report", [&reports](const Json& args) {
    reports.add(args.at(0));
    return Json();
  });
  return bridge;
}

// A closed bridge has waited for the call still running and takes no more,
// so the objects its methods use may go.
TEST(WebViewBridge, CloseWaitsForRunningCallsAndRefusesLaterOnes) {
  Bridge b;
  std::atomic<bool> entered{false}, finished{false};
  // The flag entered lets the test close the bridge only once the call is inside the method;
  // closing sooner could refuse the call instead of waiting for it. The sleep keeps the call
  // running while close() is entered.
  b.add("slow", [&](const Json&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
    return Json(1);
  });
  std::thread call([&] { EXPECT_EQ(b.invoke("slow", Json::array()), 1); });
  while (!entered) std::this_thread::yield();
  EXPECT_TRUE(b.close(std::chrono::seconds(10)));
  // Checked before call.join(), so it is close() that must have waited, not the join.
  EXPECT_TRUE(finished);
  EXPECT_THROW(b.invoke("slow", Json::array()), std::runtime_error);
  call.join();
}

TEST(WebView, PageCallsNativeMethodsAndGetsResultsOrFailures) {
  Host host;
  Reports reports;
  auto bridge = reporting_bridge(reports);
  std::thread::id main = std::this_thread::get_id();
  // Set by a worker and read by the main thread, hence atomic.
  std::atomic<bool> ran_off_main{false};
  bridge->add("combine", [&](const Json& args) {
    ran_off_main = std::this_thread::get_id() != main;
    return Json{{"sum", args.at(0).get<int>() + args.at(1).get<int>()}, {"name", args.at(2)}};
  });
  bridge->add("fail", [](const Json&) -> Json { throw std::runtime_error("disk full"); });
  // The page starts at once if the bridge is ready and otherwise waits for its event, so either
  // order of loading works. The calls are chained: combine gives sum 42, that result is reported,
  // and only then is fail called. The first report is therefore always the result and the second
  // the rejection.
  auto win = host.create_window({.title = "Bridge",
                                 .html = R"(<!doctype html><script>
    function start() {
      tessavane.api.combine(2, 40, "Zürich {a} [b]")
        .then(function (r) { return tessavane.api.report(r); })
        .then(function () { return tessavane.api.fail(); })
        .catch(function (e) { tessavane.api.report("rejected: " + (e.message || e)); });
    }
    if (window.tessavane && tessavane.ready) start(); else addEventListener('tessavaneready', start);
  </script>)",
                                 .bridge = bridge});
  ASSERT_TRUE(host.pump_until([&] { return reports.size() >= 2; }));
  EXPECT_EQ(reports.at(0), (Json{{"sum", 42}, {"name", "Zürich {a} [b]"}}));
  // Looks for the message within the text, so words placed around it do not matter.
  EXPECT_NE(reports.at(1).get<std::string>().find("disk full"), std::string::npos);
  EXPECT_TRUE(ran_off_main);
}

TEST(WebView, NativeCallsIntoThePageArriveIntactAndInOrderFromAnyThread) {
  Host host;
  Reports reports;
  // show() reports what the document holds after the text was set, so the check covers the way
  // into the page and back. done() sends everything gathered by the calls before it in a single
  // report, which makes their order visible.
  auto win = host.create_window({.title = "Calls",
                                 .html = R"(<!doctype html><body><p id="t"></p><script>
    var got = [];
    function show(v) { document.getElementById('t').textContent = v;
                       tessavane.api.report({show: document.getElementById('t').textContent}); }
    function push(i) { got.push(i); }
    // A method keeps its object; several arguments and none arrive as sent.
    var box = {sum: 0, add: function (a, b) { this.sum += a + b.k; }};
    function mark() { got.push(arguments.length); }
    function done() { tessavane.api.report({done: got, sum: box.sum}); }
  </script></body>)",
                                 .bridge = reporting_bridge(reports)});
  // Holds what would break a call pasted carelessly into script source: an end of script tag, both
  // quotes, a backslash, a template placeholder, a Unicode line separator, a newline and a
  // character outside the 16-bit range.
  const std::string hostile = "</script><b>x</b> ' \" \\ ${x} \u2028 line\nbreak ☃ 𝄞";
  std::thread worker([&] {
    win->call("show", hostile);  // may be sent before the page has loaded
    for (int i = 0; i < 200; ++i) win->call("push", i);
    // Reaches 42 only if "this" is box inside the method and the second argument arrives as an
    // object: 0 + 2 + 40.
    win->call("box.add", 2, Json{{"k", 40}});
    win->call("mark");
    win->eval("done()");
  });
  ASSERT_TRUE(host.pump_until([&] { return reports.size() >= 2; }));
  worker.join();
  // Bridge calls run on threads of their own, so the two reports may arrive
  // in either order; the page's calls themselves ran in the order sent.
  Json all = {reports.at(0), reports.at(1)};
  // The numbers 0 to 199 in order, then the 0 that mark() adds as its count of arguments: 201
  // entries in all.
  Json expected = Json::array();
  for (int i = 0; i < 200; ++i) expected.push_back(i);
  expected.push_back(0);
  const Json shown = {{"show", hostile}}, done = {{"done", expected}, {"sum", 42}};
  EXPECT_TRUE(all[0] == shown || all[1] == shown) << all.dump();
  EXPECT_TRUE(all[0] == done || all[1] == done) << all.dump();
}

TEST(WebView, WindowEventsListAndCloseFromBackgroundThreads) {
  Host host;
  std::vector<std::string> events;
  auto main_win =
      host.create_window({.title = "Main", .html = "<p>main</p>", .width = 400, .height = 300});
  main_win->on_loaded([&] { events.push_back("loaded"); });
  main_win->on_shown([&] { events.push_back("shown"); });
  main_win->on_closed([&] { events.push_back("main closed"); });
  std::atomic<int> viewer_closed{0};
  std::atomic<bool> viewer_ready{false};
  std::thread([&] {
    // A viewer made from a background thread while the loop runs.
    auto viewer =
        host.create_window({.title = "Viewer", .html = "<p>viewer</p>", .frameless = true});
    viewer->on_closed([&] { ++viewer_closed; });
    // Either handler adds to the same counter, and the wait below is for a count of exactly one.
    viewer->on_closing([&] { ++viewer_closed; });
    viewer_ready = true;
  }).detach();
  ASSERT_TRUE(host.pump_until([&] { return viewer_ready && host.windows().size() == 2; }));
  EXPECT_EQ(host.windows()[1]->title(), "Viewer");
  // The main thread stands in join() here and turns no loop, so destroy() has to return without
  // waiting for the window to close. The closing itself happens in the pump_until() that follows.
  std::thread([&] { host.windows()[1]->destroy(); }).join();
  ASSERT_TRUE(host.pump_until([&] { return viewer_closed == 1; }));
  EXPECT_EQ(host.windows().size(), 1u);
  std::thread([&] {
    for (auto& w : host.windows()) w->destroy();
  }).join();
  host.run();  // returns once the last window has closed
  EXPECT_TRUE(main_win->closed());
  main_win->eval("nothing()");  // harmless after closing
  // The test does not wait for loading or showing, so those events may be absent; only the closing
  // of the main window is certain, and it must come last.
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events.back(), "main closed");
}

// A warning from any thread comes up over its window with its own title and
// text, and goes with its OK.
TEST(WebView, WarningShowsOverTheWindow) {
  Host host;
  auto win = host.create_window({.title = "Main", .html = "<p>main</p>"});
  // Joined before the loop turns again, so show_warning() must hand over its text and return
  // without waiting for the OK.
  std::thread([&] { win->show_warning("Glimmerand", "No private folder: /tmp/x"); }).join();
  GtkMessageDialog* shown = nullptr;
  auto message_dialog = [] {
    GtkMessageDialog* found = nullptr;
    // The caller owns the list but not the windows in it, so freeing the list leaves them alone.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_MESSAGE_DIALOG(l->data);
    g_list_free(all);
    return found;
  };
  ASSERT_TRUE(host.pump_until([&] { return (shown = message_dialog()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(shown)), "Glimmerand");
  gchar* text = nullptr;
  // g_object_get hands out a copy of the text, which is freed below.
  g_object_get(shown, "text", &text, nullptr);
  EXPECT_STREQ(text, "No private folder: /tmp/x");
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_OK);
  EXPECT_TRUE(host.pump_until([&] { return message_dialog() == nullptr; }));
}

TEST(WebView, FolderDialogAnswersAWorker) {
  testing::TempDir dir;
  Host host;
  auto win = host.create_window({.title = "Pick", .html = "<p>pick</p>"});
  std::optional<std::filesystem::path> picked;
  std::atomic<bool> answered{false};
  // choose_folder() blocks this worker until the dialog is answered. The main thread reads picked
  // only after the join, so the plain optional is not shared while it is written.
  std::thread worker([&] {
    picked = win->choose_folder("Select folder");
    answered = true;
  });
  // Answer the dialog as a user would once it is on screen; the dialog runs
  // its own loop, so the answer comes from a timer source.
  struct Answer {
    std::string folder;
    bool folder_set = false;
  } answer{dir.path().string()};
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Answer*>(data);
        for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            auto* chooser = GTK_FILE_CHOOSER(l->data);
            // The first tick that finds the dialog sets the folder and leaves the answer to later
            // ticks. The chooser takes up a folder asynchronously, so accepting at once could
            // return something else; each later tick compares the chooser's current name with the
            // wanted folder and accepts when they match.
            if (!a->folder_set) {
              gtk_file_chooser_set_current_folder(chooser, a->folder.c_str());
              a->folder_set = true;
              return G_SOURCE_CONTINUE;
            }
            char* current = gtk_file_chooser_get_filename(chooser);
            bool ready = current && a->folder == current;
            g_free(current);
            if (!ready) return G_SOURCE_CONTINUE;
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
            return G_SOURCE_REMOVE;
          }
        }
        return G_SOURCE_CONTINUE;
      },
      &answer);
  ASSERT_TRUE(host.pump_until([&] { return answered.load(); }));
  worker.join();
  ASSERT_TRUE(picked);
  // Compared in canonical form, as the two paths may differ in symbolic links and still name the
  // same folder.
  EXPECT_EQ(std::filesystem::canonical(*picked), std::filesystem::canonical(dir.path()));
}

TEST(WebView, RunsBesideTkAndAfterIt) {
  {
    // The inner scope destroys this interpreter before the second one and the Host are created,
    // which is the "after it" half of the test.
    tk::Tk tk;  // a Tk program that closed its windows first
    tk.create("label", tk.root(), "-text", "before").pack();
    tk.update();
  }
  tk::Tk tk;
  Host host;
  auto label = tk.create("label", tk.root(), "-text", "waiting");
  label.pack();
  auto bridge = std::make_shared<Bridge>();
  // The label is captured by value; the worker only passes it on, and the closure that changes it
  // runs on the GUI thread.
  bridge->add("hello", [label](const Json& args) {
    std::string text = args.at(0).get<std::string>();
    // A bridge worker hands the result to the Tk GUI thread.
    tk::post([label, text] { label.configure("-text", text); });
    return Json(true);
  });
  auto win = host.create_window({.title = "Beside",
                                 .html = R"(<script>
    addEventListener('tessavaneready', function () { tessavane.api.hello("from the page [x]"); });
  </script>)",
                                 .bridge = bridge});
  // Tk's loop drives the web windows.
  std::function<void()> pump = [&] {
    // Works through whatever the web side has pending, then asks Tk to call again in 5 ms. Without
    // the repeated timer the page would stand still, because the wait below turns only Tk's loop.
    while (host.pump()) {
    }
    tk.after(5, pump);
  };
  tk.after(0, pump);
  EXPECT_TRUE(tk.pump_until([&] { return label.cget("-text") == "from the page [x]"; },
                            std::chrono::seconds(20)));
}

TEST(WebView, PagesOfABridgeWindowCannotNavigateAway) {
  httplib::Server server;
  std::atomic<int> served{0};
  server.Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("<script>tessavane.api.report('navigated')</script>", "text/html");
  });
  // The port is chosen here, before the page's text is put together with it.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string target = "http://127.0.0.1:" + std::to_string(port) + "/elsewhere";

  std::vector<std::string> opened;
  // Collects the addresses in place of opening them, so the test can compare them and no browser
  // starts.
  Host host({.open_external = [&](const std::string& url) { opened.push_back(url); }});
  Reports reports;
  // The address is written as a JSON string, which is also a valid script string. The page tries
  // to leave and reports "stayed" 300 ms later; a page that had been replaced would report
  // "navigated" instead, so the first report tells which one is alive.
  auto win = host.create_window({.title = "Stay",
                                 .html = R"(<script>
    addEventListener('tessavaneready', function () {
      location.href = )" + Json(target).dump() +
                                         R"(;
      setTimeout(function () { tessavane.api.report('stayed'); }, 300);
    });
  </script>)",
                                 .bridge = reporting_bridge(reports)});
  EXPECT_TRUE(host.pump_until([&] { return reports.size() >= 1; }));
  server.stop();
  serving.join();
  EXPECT_EQ(reports.at(0), "stayed");
  // The address went to the opener exactly once, and the count below shows that no request for it
  // reached the server.
  EXPECT_EQ(opened, std::vector<std::string>{target});
  EXPECT_EQ(served, 0);
}

// The colour the screen shows at (x, y) of the window titled `title`, read
// back from the display server: what the user sees, not what the page holds.
std::optional<std::array<int, 3>> screen_pixel(const char* title, int x, int y) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::string_view(t) == title) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  GdkWindow* w = found ? gtk_widget_get_window(found) : nullptr;
  // A window that is not yet realized or mapped has no pixels to read, so callers get nullopt and
  // can try again.
  if (!w || !gtk_widget_get_mapped(found)) return std::nullopt;
  // Reads a single pixel; its first three bytes are red, green and blue. They are copied into the
  // array before the picture is released.
  GdkPixbuf* px = gdk_pixbuf_get_from_window(w, x, y, 1, 1);
  if (!px) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(px);
  std::array<int, 3> rgb{p[0], p[1], p[2]};
  g_object_unref(px);
  return rgb;
}

// Frames are drawn again only where the page changed. Small changes here
// and there, a fade and a scroll each reach the screen, and nothing of the
// frame before is left behind.
TEST(WebView, EveryChangeOfThePageReachesTheScreen) {
  Host host;
  Reports reports;
  // Each step makes its change, waits 300 ms so that the 0.2 s fade is over, and reports points as
  // x, y, red, green, blue. Block 4 stands in column 1, row 1, so its left and top are 120 and its
  // centre is (160, 160). A block with opacity 0 must show the white body. The scrolled box is
  // sampled at (475, 50), where scrollTop 100 selects the second band, green 192.
  auto win = host.create_window({.title = "Damage",
                                 .html = R"(<!doctype html><style>
    body { margin: 0; background: #fff; }
    .b { position: absolute; width: 80px; height: 80px; transition: opacity 0.2s; }
    #sc { position: absolute; left: 400px; top: 0; width: 150px; height: 100px; overflow: hidden; }
    #sc div { height: 100px; }
    #t { position: absolute; left: 0; top: 300px; font: 20px sans-serif; }
  </style><body><div id="sc"><div style="background:#c00000"></div><div style="background:#00c000"></div>
  <div style="background:#0000c0"></div></div><span id="t">status</span><script>
    var colours = ['#102030', '#405060', '#708090', '#a0b0c0', '#d0e0f0', '#302010'];
    colours.forEach(function (c, i) {
      var d = document.createElement('div');
      d.className = 'b'; d.id = 'b' + i; d.style.background = c;
      d.style.left = (i % 3) * 120 + 'px'; d.style.top = Math.floor(i / 3) * 120 + 'px';
      document.body.appendChild(d);
    });
    function hex(c) { return [1, 3, 5].map(function (k) { return parseInt(c.substr(k, 2), 16); }); }
    // Each step changes a little and reports the colours the screen must show.
    function step(n) {
      var sc = document.getElementById('sc'), b = function (i) { return document.getElementById('b' + i); };
      if (n === 1) { b(4).style.background = '#ff8000'; document.getElementById('t').textContent = 'one'; }
      if (n === 2) { b(0).style.background = '#00ff80'; }
      if (n === 3) { b(2).style.opacity = '0'; }
      if (n === 4) { sc.scrollTop = 100; }
      if (n === 5) { sc.scrollTop = 200; b(2).style.opacity = '1'; b(4).style.background = '#102030'; }
      setTimeout(function () {
        var want = colours.map(function (c, i) {
          var s = getComputedStyle(b(i));
          var rgb = s.opacity === '0' ? [255, 255, 255] : s.backgroundColor.match(/\d+/g).map(Number);
          return [(i % 3) * 120 + 40, Math.floor(i / 3) * 120 + 40].concat(rgb);
        });
        var band = [[192, 0, 0], [0, 192, 0], [0, 0, 192]][Math.round(sc.scrollTop / 100)];
        want.push([475, 50].concat(band));
        tessavane.api.report({step: n, want: want});
      }, 300);
    }
  </script></body>)",
                                 .width = 600,
                                 .height = 400,
                                 .bridge = reporting_bridge(reports)});
  // Step 0 changes nothing and checks the first drawing. Each step sends one report, so the report
  // of step n is at index n.
  for (int n = 0; n <= 5; ++n) {
    win->eval("step(" + std::to_string(n) + ")");
    ASSERT_TRUE(host.pump_until([&] { return reports.size() > static_cast<size_t>(n); }));
    const Json want = reports.at(n).at("want");
    std::string last;
    // The screen may lag behind the page, so all points are read again until one pass finds every
    // colour right or 10 s have gone by. The last mismatch is kept for the failure message.
    const bool shown = host.pump_until(
        [&] {
          for (const auto& w : want) {
            auto got = screen_pixel("Damage", w[0], w[1]);
            std::array<int, 3> expected{w[2].get<int>(), w[3].get<int>(), w[4].get<int>()};
            if (!got || *got != expected) {
              last = w.dump() + (got ? " shows " + Json(*got).dump() : " not on screen");
              return false;
            }
          }
          return true;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(shown) << "step " << n << ": " << last;
  }
}

// A web process that rarely measures its own memory still learns of low
// memory on the system: this process watches the system's memory (its
// monitor thread reads /proc/meminfo and the cgroup's limits) whatever the
// poll, and tells its web processes.
TEST(WebView, ARarePollLeavesTheSystemMemoryWatchRunning) {
  // An hour between polls means that no poll comes due during the test, so a watching thread
  // cannot be owed to one.
  Host host({.memory_poll_seconds = 3600});
  Reports reports;
  auto win = host.create_window({.title = "Memory",
                                 .html = "<script>tessavane.api.report(1)</script>",
                                 .bridge = reporting_bridge(reports)});
  ASSERT_TRUE(host.pump_until([&] { return reports.size() > 0; }));
  bool watching = false;
  host.pump_until(
      [&] {
        // Linux lists one directory per thread here. A thread that ends between the listing and
        // the reading only yields an empty name, which matches nothing.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream comm(task.path() / "comm");
          std::string name;
          std::getline(comm, name);
          // "MemoryPressureMonitor", its name cut to the last 15 characters.
          if (name.find("PressureMonitor") != std::string::npos) watching = true;
        }
        return watching;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(watching) << "no thread watches the system's memory";
}

// Without a GPU the web process paints on the processor and keeps few
// software-rasteriser threads: it takes both from this process's
// environment when it starts.
TEST(WebView, WithoutAGpuTheWebProcessPaintsOnTheProcessor) {
  if (!software_rendering()) GTEST_SKIP() << "this session has a GPU";
  Host host;
  Reports reports;
  auto win = host.create_window({.title = "Renderer",
                                 .html = "<script>tessavane.api.report(1)</script>",
                                 .bridge = reporting_bridge(reports)});
  ASSERT_TRUE(host.pump_until([&] { return reports.size() > 0; }));
  std::map<std::string, std::string> env;
  for (const auto& [pid, p] : tess::testing::live_descendants()) {
    // Linux cuts the name to 15 characters, so "WebKitWebProcess" never appears whole and only its
    // beginning is compared.
    if (p.comm.rfind("WebKitWebProc", 0) != 0) continue;
    // This file holds the environment the process was started with, as name=value entries
    // separated by zero bytes. Each is split at its first "=", so a value may contain more of
    // them.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    for (std::string kv; std::getline(in, kv, '\0');)
      if (auto eq = kv.find('='); eq != std::string::npos)
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  ASSERT_FALSE(env.empty()) << "no web process of this test found";
  EXPECT_EQ(env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"], "1");
  ASSERT_TRUE(env.count("LP_NUM_THREADS"));
  const int threads = std::atoi(env["LP_NUM_THREADS"].c_str());
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 4);

  // Only the web process: the program's other children (ExifTool, the
  // desktop's opener) get the environment the program started with.
  const auto child = tess::platform::run_process({"env"}, {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(child.ok()) << child.error;
  EXPECT_EQ(child.out.find("WEBKIT_SKIA_ENABLE_CPU_RENDERING="), std::string::npos);
  EXPECT_EQ(child.out.find("LP_NUM_THREADS="), std::string::npos);
}

// A picture of the screen for the closing notes, when asked for.
void screenshot(Host& host, const std::string& name) {
  const char* dir = std::getenv("TESS_SCREENSHOT_DIR");
  if (!dir) return;
  // The condition is never true, so this simply turns the loop for 600 ms and gives the windows
  // time to paint.
  host.pump_until([] { return false; }, std::chrono::milliseconds(600));
  const auto r = tess::platform::run_process(
      {"import", "-window", "root", std::string(dir) + "/" + name + ".png"});
  EXPECT_TRUE(r.ok()) << r.err;
}

// The notice bar over a window's page: its text ("" while hidden) and
// whether it offers Reload.
struct Notice {
  // Set even while the bar is hidden; text and reload are filled only when it is visible. The
  // pointer is borrowed from the window, so it must not be used after the window has gone.
  GtkInfoBar* bar = nullptr;
  std::string text;
  bool reload = false;
};

// Searches depth first and stops at the first bar found, so *out must be null at the start. An
// info bar is a container itself, which is why its type is tested before its children are visited.
void find_info_bar(GtkWidget* w, GtkInfoBar** out) {
  if (*out) return;
  if (GTK_IS_INFO_BAR(w)) {
    *out = GTK_INFO_BAR(w);
    return;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next) find_info_bar(GTK_WIDGET(k->data), out);
    g_list_free(kids);
  }
}

void collect_labels(GtkWidget* w, Notice& n) {
  if (GTK_IS_LABEL(w) && gtk_widget_get_visible(w)) {
    if (!n.text.empty()) n.text += " ";
    n.text += gtk_label_get_text(GTK_LABEL(w));
  }
  if (GTK_IS_BUTTON(w) && gtk_widget_get_visible(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
      std::string(gtk_button_get_label(GTK_BUTTON(w))) == "Reload")
    n.reload = true;
  // Buttons are not entered, because the label inside a button would otherwise become part of the
  // notice's text.
  if (GTK_IS_CONTAINER(w) && !GTK_IS_BUTTON(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next) collect_labels(GTK_WIDGET(k->data), n);
    g_list_free(kids);
  }
}

Notice notice_of(const std::string& title) {
  Notice n;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    const char* tt = gtk_window_get_title(GTK_WINDOW(t->data));
    if (tt && title == tt) find_info_bar(GTK_WIDGET(t->data), &n.bar);
  }
  g_list_free(tops);
  if (n.bar && gtk_widget_get_visible(GTK_WIDGET(n.bar))) collect_labels(GTK_WIDGET(n.bar), n);
  return n;
}

// Signals the web processes among this process's descendants and counts the signals that were
// delivered. A process that has already ended is not counted, so callers require more than zero to
// know that a page was really hit.
int kill_web_processes(int sig) {
  int n = 0;
  for (const auto& [pid, p] : tess::testing::live_descendants())
    if (p.comm.rfind("WebKitWebProc", 0) == 0 && ::kill(pid, sig) == 0) ++n;
  return n;
}

// A page whose web process dies (killed here; a graphics library's SIGBUS
// on a full disk ends it the same way) is said so over the page, logged
// with the cause and loaded again once; the next time the window offers
// Reload instead.
TEST(WebView, APageWhoseProcessDiesIsSaidLoggedAndLoadedAgain) {
  tess::testing::TempDir dir;
  // Sends warnings to a file in the temporary folder so that the test can read them back; the last
  // line of the test sets the default options again.
  ASSERT_TRUE(tess::log::configure({.style = tess::log::Style::File,
                                    .min_level = tess::log::Level::Warning,
                                    .file = dir / "log.txt"}));
  Host host;
  Reports reports;
  // The page reports 1 on each load, so the number of reports is the number of loads as long as
  // nothing else calls report.
  auto win = host.create_window({.title = "Crashing page",
                                 .html = "<script>tessavane.api.report(1)</script>",
                                 .bridge = reporting_bridge(reports)});
  std::vector<std::string> ended;
  win->on_page_ended([&](const std::string& why) { ended.push_back(why); });
  ASSERT_TRUE(host.pump_until([&] { return reports.size() == 1; }));
  EXPECT_EQ(notice_of("Crashing page").text, "");

  ASSERT_GT(kill_web_processes(SIGKILL), 0);
  ASSERT_TRUE(host.pump_until([&] { return reports.size() == 2; }));  // loaded, bridge live
  EXPECT_EQ(ended, std::vector<std::string>{"its web process crashed"});
  Notice n = notice_of("Crashing page");
  EXPECT_EQ(n.text, "The page stopped (its web process crashed) and was loaded again.");
  EXPECT_FALSE(n.reload);
  std::ifstream log_in(dir / "log.txt");
  std::string log_text((std::istreambuf_iterator<char>(log_in)), {});
  EXPECT_NE(log_text.find("Crashing page\" stopped (its web process crashed)"), std::string::npos)
      << log_text;

  ASSERT_GT(kill_web_processes(SIGKILL), 0);
  ASSERT_TRUE(host.pump_until([&] { return ended.size() == 2; }));
  // Would add a report of 9 if a page were still running or had been loaded again.
  win->eval("tessavane.api.report(9)");  // no page to run it
  // Time in which an unwanted second reload would show itself as a third report.
  host.pump_until([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(reports.size(), 2u);  // not loaded by itself a second time
  n = notice_of("Crashing page");
  EXPECT_EQ(n.text, "The page stopped again (its web process crashed).");
  EXPECT_TRUE(n.reload);
  screenshot(host, "page_stopped_again_offers_reload");
  // Sends the bar's response directly in place of a click on Reload.
  gtk_info_bar_response(n.bar, 1);
  ASSERT_TRUE(host.pump_until([&] { return reports.size() == 3; }));
  // The third report is the 1 of a fresh load; a 9 here would mean that the script sent to the
  // dead page had been kept and run later.
  EXPECT_EQ(reports.at(2), 1);
  EXPECT_EQ(notice_of("Crashing page").text, "");
  tess::log::configure({});
}

// The page's boxes are titled as the program says, never with the page's
// address (which carries the server's token), and answer the page.
TEST(WebView, PageDialogsCarryTheProgramsTitle) {
  Host host;
  Reports reports;
  auto win = host.create_window({.title = "photo.jpg",
                                 .html = "<script>tessavane.api.report(0)</script>",
                                 .base_uri = "http://127.0.0.1:9/secret-token/1/",
                                 .bridge = reporting_bridge(reports),
                                 .dialog_title = "Program"});
  ASSERT_TRUE(host.pump_until([&] { return reports.size() == 1; }));
  // Runs one script that opens a box, answers the box and returns the title it carried. The value
  // the script gave the page is left as the newest report for the caller to check.
  auto answer = [&](const std::string& script, gint response, const char* typed) {
    const size_t before = reports.size();
    // The timer lets eval() finish before the box opens, since the script stands still until the
    // box is answered.
    win->eval("setTimeout(function(){ tessavane.api.report(" + script + "); }, 0)");
    GtkWidget* box = nullptr;
    EXPECT_TRUE(host.pump_until([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* t = tops; t; t = t->next)
        if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
          box = GTK_WIDGET(t->data);
      g_list_free(tops);
      return box != nullptr;
    }));
    // The fatal assertions of GoogleTest return without a value and cannot be used in a lambda
    // that returns text, so a missing box is left by hand with an empty title.
    if (!box) return std::string();
    // Copied before the response, which may destroy the box and its title with it.
    const std::string title = gtk_window_get_title(GTK_WINDOW(box));
    // The name is the script up to its first bracket: "confirm", "prompt", and "String" for the
    // alert.
    screenshot(host, "page_dialog_" + script.substr(0, script.find('(')));
    if (typed) {
      // The box keeps its input field under the key "entry", which spares the test a search
      // through its children.
      GtkWidget* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "entry"));
      EXPECT_NE(entry, nullptr);
      if (entry) gtk_entry_set_text(GTK_ENTRY(entry), typed);
    }
    gtk_dialog_response(GTK_DIALOG(box), response);
    EXPECT_TRUE(host.pump_until([&] { return reports.size() > before; }));
    return title;
  };
  EXPECT_EQ(answer("confirm('Close anyway?')", GTK_RESPONSE_OK, nullptr), "Program");
  EXPECT_EQ(reports.at(reports.size() - 1), true);
  EXPECT_EQ(answer("confirm('Close anyway?')", GTK_RESPONSE_CANCEL, nullptr), "Program");
  EXPECT_EQ(reports.at(reports.size() - 1), false);
  EXPECT_EQ(answer("prompt('Name?', 'a')", GTK_RESPONSE_OK, "b"), "Program");
  EXPECT_EQ(reports.at(reports.size() - 1), "b");
  // alert() returns undefined; String() turns that into a text that can be reported and compared.
  EXPECT_EQ(answer("String(alert('Done'))", GTK_RESPONSE_OK, nullptr), "Program");
  EXPECT_EQ(reports.at(reports.size() - 1), "undefined");
}

}  // namespace
}  // namespace tess::webview
