// What the gallery back end needs of the program's main window. The program
// adapts its web-view window; tests record the calls.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tess::browser {

class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Evaluates fn(args[0], args[1], ...) in the page with every argument as
  // JSON (any thread, in order); failures are ignored.
  virtual void call(const std::string& fn, const nlohmann::json& args) = 0;
  // The host's folder dialog over the window; nullopt when cancelled.
  virtual std::optional<std::string> choose_folder() = 0;
  // Closes every window of the program (this one last).
  virtual void close_all() = 0;
  // Closes every window of the program except this one.
  virtual void close_others() = 0;
};

}  // namespace tess::browser
