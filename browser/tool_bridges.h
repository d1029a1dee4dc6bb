// Glimmerand's bridges to the geotagger for one photo (a place, an AI
// description) and the AI-skip marker, as actions of the loopback server.
// The geotagger runs as a child process in its single-photo modes; the photo
// is then read again so the catalogue, the cache and the gallery follow.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/gallery_api.h"
#include "browser/loopback_server.h"

namespace tess::browser {

struct ToolBridgeOptions {
  // The geotagger's command (its path); default: the suite's launcher search.
  std::function<std::optional<std::vector<std::string>>()> find_marrowick;
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  std::filesystem::path config_file;  // empty: the suite's config.json
  EtRunFn et_run;                     // empty: the browser's ExifTool runner
};

class ToolBridges {
 public:
  explicit ToolBridges(GalleryApi& api, ToolBridgeOptions opts = {});
  ~ToolBridges();

  // Adds run_geocode, start_ai, poll_ai, toggle_skip_ai and check_skip_ai.
  void install(ThumbnailServer& server);

  nlohmann::json run_geocode(int idx);
  nlohmann::json start_ai_analysis(int idx);
  nlohmann::json poll_ai_result(int idx);
  nlohmann::json run_ai_analysis_sync(int idx);
  // True only when ExifTool reports the file updated.
  bool toggle_skip_ai(int idx, bool skip);
  bool check_skip_ai(int idx);

  // Waits for the AI runs started so far (tests).
  void join();

 private:
  bool valid(int idx) const;
  void reread_and_push(int idx);

  GalleryApi& api_;
  ToolBridgeOptions opts_;
  std::mutex mutex_;
  // An AI run started from the page: still running, or ended with the answer
  // that the next poll hands over once.
  struct AiJob {
    bool running = true;
    nlohmann::json result;
  };
  std::map<int, AiJob> pending_;
  std::vector<std::thread> threads_;
};

}  // namespace tess::browser
