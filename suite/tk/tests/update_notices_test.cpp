/*
 * Runs the update toast and the update dialog against a local HTTP server and inspects the
 * resulting windows by walking the widget tree. A test sets the answer or delay before it starts a
 * check, then pumps the loop until a window, a text or the served count shows the outcome. The
 * request handler runs on a server thread, so the mutex guards the answer and the reports, while
 * the delay and the served count are atomic. The opened addresses and the errors are collected
 * through callbacks.
 */
#include "suite/tk/update_notices.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"

namespace tess::tk {
namespace {

// A fake update endpoint on 127.0.0.1 and a data folder of our own.
struct UpdateFixture : ::testing::Test {
  testing::TempDir root;
  // Declared after root because it needs the folder's path. Members are destroyed in reverse
  // order, so the variable is restored before the folder goes.
  testing::ScopedEnv local{"LOCALAPPDATA", root.path().string()};
  httplib::Server server;
  std::thread serving;
  int port = 0;
  std::mutex mutex;
  std::string answer =
      R"({"latest_version": "1.5.0", "download_url": "https://example.invalid/get"})";
  std::atomic<int> delay_ms{0};
  std::vector<nlohmann::json> reports;
  std::atomic<int> served{0};
  std::vector<std::string> opened;
  std::vector<std::string> errors;
  std::unique_ptr<Tk> tk;

  void SetUp() override {
    std::filesystem::create_directories(root / "prog");
    tess::init_paths(root / "prog");
    server.Post("/api/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
      // The delay comes before the lock, so a slow answer does not block a test that wants to read
      // the reports.
      if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(nlohmann::json::parse(req.body));
      res.set_content(answer, "application/json");
      // Counted last, so served == 1 means that the report is already stored. The reply may still
      // be on its way to the client.
      ++served;
    });
    // Binding before the serving thread starts makes the port known by the time options() builds
    // the address.
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    tk = std::make_unique<Tk>();
    tk->set_error_handler([this](const std::string& m) { errors.push_back(m); });
    tk->call("wm", "geometry", ".", "800x600+50+40");
    tk->update();
  }
  void TearDown() override {
    // The interpreter goes first, while the members its callbacks refer to still exist. stop()
    // then makes listen_after_bind return; without it the join would not end.
    tk.reset();
    server.stop();
    serving.join();
  }
  UpdateNoticeOptions options(bool reachable = true) {
    UpdateNoticeOptions o;
    // The unreachable variant points to port 9, where the tests count on nothing listening.
    o.call_home.url = "http://127.0.0.1:" + std::to_string(reachable ? port : 9) + "/api/telemetry";
    o.open_url = [this](const std::string& url) { opened.push_back(url); };
    // A short display time lets a test wait for the toast to disappear.
    o.toast_ms = 400;
    return o;
  }
  // Looks only at direct children of the root window, which is enough to tell whether a toast or
  // dialog is up.
  std::vector<Widget> toplevels() {
    std::vector<Widget> out;
    for (const auto& path : tk->call("winfo", "children", ".").to_string_list())
      if (tk->call("winfo", "class", path).str() == "Toplevel") out.emplace_back(*tk, path);
    return out;
  }
  // The label texts of a window, depth first.
  std::vector<Widget> find(const Widget& w, const std::string& cls) {
    // Collects the widgets of class cls at any depth below w, without w itself. A match comes
    // before its own descendants, and siblings keep the order Tk lists them in; indexes such as
    // labels[1] in the tests rely on this.
    std::vector<Widget> out;
    for (const auto& path : tk->call("winfo", "children", w).to_string_list()) {
      Widget c(*tk, path);
      if (tk->call("winfo", "class", c).str() == cls) out.push_back(c);
      auto more = find(c, cls);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
};

TEST_F(UpdateFixture, NewerVersionShowsTheToastBottomRightForItsTime) {
  Widget rootw = tk->root();
  start_update_check(rootw, "marrowick", "1.4.2", 7, options());
  ASSERT_TRUE(tk->pump_until([&] { return !toplevels().empty(); }));
  Widget toast = toplevels()[0];
  tk->update();
  EXPECT_EQ(tk->call("wm", "overrideredirect", toast).str(), "1");
  // The toast's corner lies 300 pixels left of the window's right edge and 70 above its bottom.
  // With the contents at 50,40 and a size of 800x600, that is 550,570.
  EXPECT_EQ(toast.winfo_int("rootx"), rootw.winfo_int("rootx") + rootw.winfo_int("width") - 300);
  EXPECT_EQ(toast.winfo_int("rooty"), rootw.winfo_int("rooty") + rootw.winfo_int("height") - 70);
  auto labels = find(toast, "Label");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].cget("-text"), "Tessavane 1.5.0 available");
  EXPECT_EQ(labels[1].cget("-text"), "Download update");
  EXPECT_EQ(labels[1].cget("-cursor"), "hand2");
  tk->call("event", "generate", labels[1], "<Button-1>");
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/get"});
  EXPECT_TRUE(toast.exists());  // the click leaves it up
  EXPECT_TRUE(tk->pump_until([&] { return !toast.exists(); }, std::chrono::seconds(3)));
  // The server thread writes the reports, so reading them takes the same lock.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(reports.at(0)["app"], "marrowick");
  EXPECT_EQ(reports.at(0)["images"], 7);
  EXPECT_TRUE(errors.empty());
}

TEST_F(UpdateFixture, NoNewerVersionOrNoNetworkShowsNothing) {
  answer = R"({"latest_version": "1.4.2"})";
  start_update_check(tk->root(), "judderby", "1.4.2", 0, options());
  start_update_check(tk->root(), "judderby", "1.4.2", 0, options(false));
  // Of the two checks only the first can reach the server, so the count stops at 1.
  ASSERT_TRUE(tk->pump_until([&] { return served == 1; }));
  // A condition that stays false turns pump_until into a timed wait, which gives both outcomes
  // time to reach the interface.
  tk->pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(toplevels().empty());
  EXPECT_TRUE(errors.empty());
}

TEST_F(UpdateFixture, DialogShowsNewVersionWithDownloadEvenWithoutAddress) {
  // The parts must be compared as numbers: 10 is greater than 4, while as text "1.10.0" sorts
  // before "1.4.2" and the update would be missed.
  answer = R"({"latest_version": "1.10.0"})";
  Widget dialog = check_for_updates_dialog(tk->root(), "ostrevel", "1.4.2", 0, options());
  EXPECT_EQ(tk->call("wm", "title", dialog).str(), "Check for Updates");
  EXPECT_EQ(tk->call("wm", "resizable", dialog).to_string_list(),
            (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(tk->call("wm", "transient", dialog).str(), ".");
  EXPECT_EQ(tk->call("grab", "current").str(), dialog.path());
  tk->update();
  EXPECT_EQ(dialog.winfo_int("width"), 360);
  EXPECT_EQ(dialog.winfo_int("height"), 160);
  auto status = find(dialog, "Label").at(0);
  EXPECT_EQ(status.cget("-text"), "Checking for updates...");
  ASSERT_TRUE(tk->pump_until([&] { return status.cget("-text") != "Checking for updates..."; }));
  EXPECT_EQ(status.cget("-text"), "New version available: 1.10.0");
  EXPECT_EQ(status.cget("-foreground"), "#1a8a52");
  auto buttons = find(dialog, "Button");
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].cget("-text"), "Close");
  EXPECT_EQ(buttons[1].cget("-text"), "Download");
  buttons[1]("invoke");
  // The answer carried no download_url, yet the button still calls open_url and leaves the dialog
  // open.
  EXPECT_EQ(opened, std::vector<std::string>{""});
  EXPECT_TRUE(dialog.exists());
  buttons[0]("invoke");
  EXPECT_FALSE(dialog.exists());
}

TEST_F(UpdateFixture, DialogSaysUpToDateOnlyWhenTheServiceSaidSo) {
  answer = R"({"latest_version": "1.4.2"})";
  UpdateNoticeOptions no_address = options();
  no_address.call_home.url = "";  // this build names no update service
  // Only a real answer may claim that the program is up to date. An unreachable service and a
  // missing address share the failure text.
  const std::pair<UpdateNoticeOptions, std::string> cases[] = {
      {options(), "You're up to date (v1.4.2)"},
      {options(false), "Could not check for updates."},
      {no_address, "Could not check for updates."},
  };
  for (const auto& [opts, want] : cases) {
    Widget dialog = check_for_updates_dialog(tk->root(), "marrowick", "1.4.2", 0, opts);
    auto status = find(dialog, "Label").at(0);
    ASSERT_TRUE(tk->pump_until([&] { return status.cget("-text") != "Checking for updates..."; }));
    EXPECT_EQ(status.cget("-text"), want);
    // The single button is Close; Download belongs to the newer-version result.
    EXPECT_EQ(find(dialog, "Button").size(), 1u);
    // Pictures are taken only on request. The case without an address is skipped because it would
    // write to the same file name as the unreachable one. The wait lets the window be drawn first.
    if (const char* dir = std::getenv("TESS_SCREENSHOT_DIR"); dir && !opts.call_home.url->empty()) {
      tk->pump_until([] { return false; }, std::chrono::milliseconds(300));
      tess::platform::run_process(
          {"import", "-window", "root",
           std::string(dir) + "/update_" + (want[0] == 'C' ? "failed" : "up_to_date") + ".png"});
    }
    dialog.destroy();
  }
}

TEST_F(UpdateFixture, ClosingWhileCheckingLeavesNothingBehind) {
  // The delay keeps the request in flight while the dialog is closed.
  delay_ms = 300;
  Widget dialog = check_for_updates_dialog(tk->root(), "concordell", "1.4.2", 0, options());
  find(dialog, "Button").at(0)("invoke");
  EXPECT_FALSE(dialog.exists());
  ASSERT_TRUE(tk->pump_until([&] { return served == 1; }));  // the report is still sent
  // The reply arrives after its dialog is gone. This wait gives it the chance to touch the
  // destroyed label, which would show up in errors.
  tk->pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(toplevels().empty());
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace tess::tk
