/*
 * Runs the geotagger as a child process on one photo, and sets or looks for a marker in the
 * photo's Instructions field through ExifTool. A run appends its mode and the path to the command,
 * waits up to the time-out, has the photo's metadata read again and pushed to the page, and
 * answers with the photo's info or an "error" object. AI runs started from the page get a thread
 * each; pending_ holds their state by index until a poll takes the answer, and mutex_ guards it
 * together with threads_. The server actions and the threads use this object, so it must outlive
 * both.
 */
#include "browser/tool_bridges.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "suite/ai_skip.h"
#include "suite/imagecache/browser_exiftool.h"
#include "suite/json_read.h"
#include "suite/launcher.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/text.h"

namespace tess::browser {

using Json = nlohmann::json;

namespace {

const std::string NOT_FOUND = "marrowick not found";

std::optional<std::vector<std::string>> launcher_marrowick() {
  const ToolEntry* tool = find_tool(ProgramId::Glimmerand, "marrowick");
  if (!tool) return std::nullopt;
  return find_tool_command(ProgramId::Glimmerand, *tool,
                           default_launch_places(ProgramId::Glimmerand));
}

// The geotagger ends with 0 also when the AI or the write failed; it then
// prints one of these lines.
bool ai_output_failed(const std::string& out) {
  // Looked for anywhere in the output, not just at the start of a line.
  for (const char* mark : {"AI error: ", "Write failed: ", "AI analysis returned no result"})
    if (out.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace

// Options left empty are filled in here, so the other methods call them without checking. paths()
// is asked only when no configuration file was given.
ToolBridges::ToolBridges(GalleryApi& api, ToolBridgeOptions opts)
    : api_(api), opts_(std::move(opts)) {
  if (!opts_.find_marrowick) opts_.find_marrowick = launcher_marrowick;
  if (opts_.config_file.empty()) opts_.config_file = paths().config_file;
  if (!opts_.et_run) opts_.et_run = browser_et_run;
}

// The threads hold this pointer, so none may outlive the object. This can take as long as the
// time-out of a running analysis.
ToolBridges::~ToolBridges() { join(); }

void ToolBridges::join() {
  std::vector<std::thread> threads;
  {
    // The threads are taken out under the lock but joined outside it. A run that ends needs mutex_
    // to store its answer, so joining with the lock held would deadlock.
    std::lock_guard g(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

bool ToolBridges::valid(int idx) const { return idx >= 0 && idx < api_.store().total(); }

void ToolBridges::reread_and_push(int idx) {
  // The generation is noted before the read. If another scan replaces the catalogue meanwhile, the
  // index may mean another photo; the lookup by generation then finds nothing and no record is
  // pushed.
  std::uint64_t gen = api_.store().generation();
  api_.store().read_metadata_batch(idx, 1);
  if (auto img = api_.store().get_in_generation(idx, gen))
    api_.push_to_js(Json::array({api_.img_to_js(idx, *img)}), -1, gen);
}

Json ToolBridges::run_geocode(int idx) {
  if (!valid(idx)) return {{"error", "Invalid image index"}};
  std::string path = api_.store().get(idx)->path;
  auto cmd = opts_.find_marrowick();
  if (!cmd) return {{"error", NOT_FOUND}};
  // Each part is an argument of its own, so the path needs no quoting.
  cmd->insert(cmd->end(), {"--mode", "geocode", path});
  auto r = platform::run_process(*cmd, {.timeout = opts_.timeout});
  // If the child never started, the photo cannot have changed, and it is not read again.
  if (!r.started) return {{"error", r.error}};
  // Also after a time-out: the geotagger may have written before it was ended.
  reread_and_push(idx);
  if (r.timed_out) return {{"error", "Geocoding timed out (120s)"}};
  Json info = api_.get_image_info(idx);
  return info.is_null() ? Json{{"error", "Could not read updated metadata"}} : info;
}

Json ToolBridges::run_ai_analysis_sync(int idx) {
  if (!valid(idx)) return {{"error", "Invalid image index"}};
  try {
    // With an error code exists() does not throw; a failed check counts as no file.
    std::error_code ec;
    if (!std::filesystem::exists(opts_.config_file, ec))
      return {{"error", "No config.json found.\n\nRun Marrowick first and configure AI settings."}};
    std::ifstream in(opts_.config_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json cfg = read_json<Json>(text.str());
    // value() throws if the document is not an object, and a parse error throws as well. Both end
    // in the "Could not read" answer below.
    Json settings = cfg.value("settings", Json::object());
    Json key = settings.is_object() ? settings.value("ai_api_key", Json("")) : Json();
    if (!settings.is_object()) throw std::runtime_error("settings");
    // Null, an empty string and false count as no key. Other values pass and are left for the
    // geotagger to judge.
    if (key.is_null() || (key.is_string() && key.get<std::string>().empty()) || key == false)
      return {{"error",
               "No AI API key configured.\n\nOpen Marrowick > Settings > AI tab to add your API "
               "key."}};
  } catch (const std::exception&) {
    return {{"error", "Could not read config.json"}};
  }
  std::string path = api_.store().get(idx)->path;
  // Paired with worker_end() below. The steps between throw for their failures instead of
  // returning, so that the end is reached after an error too.
  api_.worker_start("AI analysis");
  Json answer;
  try {
    auto cmd = opts_.find_marrowick();
    if (!cmd) throw std::runtime_error(NOT_FOUND);
    cmd->insert(cmd->end(), {"--headless", "--mode", "ai", path});
    auto r = platform::run_process(*cmd, {.timeout = opts_.timeout});
    if (!r.started) throw std::runtime_error(r.error);
    if (r.timed_out) throw std::runtime_error("AI analysis timed out (120s)");
    // An exit code of 0 is not enough: the end by a signal and the printed failure lines are
    // checked as well.
    bool failed = r.exit_code != 0 || r.signal != 0 || ai_output_failed(r.out);
    if (failed) {
      // stderr is preferred and stdout is the fallback. The text is cut to 200 by a helper that
      // takes UTF-8, as the answer goes out as JSON.
      std::string detail = trim(r.err);
      if (detail.empty()) detail = trim(r.out);
      if (detail.empty()) detail = "unknown error";
      answer = {{"error", "AI analysis failed: " + utf8_prefix(detail, 200)}};
    } else {
      reread_and_push(idx);
      answer = api_.get_image_info(idx);
      if (answer.is_null()) answer = {{"error", "Could not read updated metadata"}};
    }
  } catch (const std::exception& e) {
    answer = {{"error", e.what()}};
  }
  api_.worker_end();
  return answer;
}

Json ToolBridges::start_ai_analysis(int idx) {
  if (!valid(idx)) return {{"error", "Invalid image index"}};
  std::lock_guard g(mutex_);
  auto it = pending_.find(idx);
  // A second start during a run answers the same without launching another. Once a run has ended,
  // a new start drops its answer if no poll has taken it.
  if (it != pending_.end() && it->second.running) return {{"started", true}};
  // Entered as running before the thread exists. The lock is held until this method returns, so
  // even a very quick run stores its answer after this entry.
  pending_[idx] = AiJob{};
  threads_.emplace_back([this, idx] {
    Json result;
    try {
      result = run_ai_analysis_sync(idx);
      if (result.empty()) result = {{"error", "No result"}};
    } catch (const std::exception& e) {
      result = {{"error", e.what()}};
    }
    // Locked only to store the answer, so polls and other starts are not held up during the run.
    std::lock_guard g2(mutex_);
    pending_[idx] = AiJob{false, std::move(result)};
  });
  return {{"started", true}};
}

Json ToolBridges::poll_ai_result(int idx) {
  std::lock_guard g(mutex_);
  auto it = pending_.find(idx);
  if (it == pending_.end()) return {{"status", "none"}};
  if (it->second.running) return {{"status", "running"}};
  // Moved out before the erase, which destroys the job. The next poll for this index then answers
  // "none".
  Json result = std::move(it->second.result);
  pending_.erase(it);
  return result;
}

bool ToolBridges::toggle_skip_ai(int idx, bool skip) {
  if (!valid(idx)) return false;
  std::string path = api_.store().get(idx)->path;
  // ExifTool deletes a tag that is given an empty value.
  std::string value = skip ? std::string(tess::AI_SKIP_MARKER) : std::string();
  // The "--" ends the options, so a path with a leading dash is still taken as a file.
  EtAnswer r = opts_.et_run({"-overwrite_original", "-charset", "utf8",
                             "-XMP-photoshop:Instructions=" + value, "--", path},
                            std::chrono::seconds(30));
  // Only a file ExifTool reports written counts (a read-only file does not).
  return r.ran && r.out.find("1 image files updated") != std::string::npos;
}

bool ToolBridges::check_skip_ai(int idx) {
  if (!valid(idx)) return false;
  std::string path = api_.store().get(idx)->path;
  try {
    EtAnswer r =
        opts_.et_run({"-json", "-charset", "utf8", "-XMP-photoshop:Instructions", "--", path},
                     std::chrono::seconds(30));
    if (!r.ran || r.out.empty()) return false;
    Json doc = read_json<Json>(r.out);
    if (!doc.is_array() || doc.empty()) return false;
    // No group option is given, so the key is the bare tag name. A missing tag reads as an empty
    // string, and a value that ExifTool prints as a number, such as 5, is searched as the text
    // "5".
    Json v = doc[0].value("Instructions", Json(""));
    std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    // A match inside longer text is enough, and each marker in the compatibility list counts, not
    // just the one that toggle_skip_ai() writes.
    for (auto marker : tess::AI_SKIP_MARKERS_COMPAT)
      if (text.find(marker) != std::string::npos) return true;
  } catch (const std::exception& e) {
    // Output that cannot be parsed is logged and answered as not marked.
    log::warning(std::string("check_skip_ai: ") + e.what());
  }
  return false;
}

void ToolBridges::install(ThumbnailServer& server) {
  // The default of -1 fails valid(), so a request without an index gets the normal answer for an
  // invalid one.
  auto idx_of = [](const ApiRequest& r) { return api_index_param(r.params, "idx", -1); };
  server.add_get_action("run_geocode", [this, idx_of](const ApiRequest& r) {
    // Failures keep status 200 too; the page finds them in the body.
    return ApiReply{200, run_geocode(idx_of(r))};
  });
  server.add_get_action("start_ai", [this, idx_of](const ApiRequest& r) {
    return ApiReply{200, start_ai_analysis(idx_of(r))};
  });
  server.add_get_action("poll_ai", [this, idx_of](const ApiRequest& r) {
    return ApiReply{200, poll_ai_result(idx_of(r))};
  });
  server.add_get_action("toggle_skip_ai", [this, idx_of](const ApiRequest& r) {
    // Leaving the parameter out means mark; a value other than "1" clears the marker.
    bool skip = api_param(r.params, "skip", "1") == "1";
    return ApiReply{200, {{"ok", toggle_skip_ai(idx_of(r), skip)}}};
  });
  server.add_get_action("check_skip_ai", [this, idx_of](const ApiRequest& r) {
    return ApiReply{200, {{"skipped", check_skip_ai(idx_of(r))}}};
  });
}

}  // namespace tess::browser
