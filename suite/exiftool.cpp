/*
 * Decides which ExifTool executable a program starts, by walking a per-program list of places and
 * returning the first candidate that meets that program's conditions. auto_find() does the walk
 * without changing the locator; init() stores its result, set_path() stores a path chosen by the
 * user, and command() answers from the stored path or, where the rule allows, from a new search.
 * The program should be selected before the first search, because the rule is looked up when the
 * search runs.
 */
#include "suite/exiftool.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <system_error>

#include "suite/config.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/platform/folders.h"
#include "suite/platform/process.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

using S = ExiftoolStep;

// A candidate that exists but does not run is passed over, so a broken configured path falls
// through to PATH and the later places.
ExiftoolSearchRule make_tested_rule() {
  ExiftoolSearchRule r;
  r.order = {S::Configured, S::SearchPath, S::ProgramFolder, S::FixedPlaces};
  r.test_run = true;
  r.save_found = true;
  return r;
}

// The last step accepts the bare name unconditionally, so a search by this rule ends with a
// result; without a test run no process is started to get it.
ExiftoolSearchRule make_browser_rule() {
  ExiftoolSearchRule r;
  r.order = {S::Configured, S::ProgramFolder, S::FixedPlaces, S::BareName};
  r.configured_must_be_file = true;
  return r;
}

ExiftoolSearchRule make_repair_rule() {
  ExiftoolSearchRule r;
  r.order = {S::Configured, S::SearchPath, S::ProgramFolder, S::FixedPlaces};
  r.search_on_run = true;
  r.remember_found = false;  // every repair searches again
  r.fall_back_to_bare_name = false;
  return r;
}

// Configured is not among the steps, so exiftool_path in the configuration has no say here, and a
// search that finds nothing leaves command() with no value.
ExiftoolSearchRule make_sync_rule() {
  ExiftoolSearchRule r;
  r.order = {S::ProgramFolder, S::SearchPath};
  r.keep_resolved_search_path = true;
  r.search_on_run = true;
  r.fall_back_to_bare_name = false;
  return r;
}

// Follows a symbolic link: a dangling one names nothing to run.
bool target_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A configured value is a bare command name or an absolute path; anything
// else would be looked up against whatever the working folder happens to be.
bool usable_configured_value(const std::string& v) {
  if (v.empty() || v.find('\0') != std::string::npos) return false;
  // "exiftool" and "/opt/exiftool/exiftool" pass; "tools/exiftool" has a slash but is not absolute
  // and is refused.
  if (v.find('/') == std::string::npos) return true;
  return fs::path(v).is_absolute();
}

std::string configured_exiftool_path() {
  Json doc = load_config();
  auto it = doc.find("exiftool_path");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

const ExiftoolSearchRule& exiftool_search_rule(ProgramId program) {
  static const ExiftoolSearchRule tested = make_tested_rule();
  static const ExiftoolSearchRule browser = make_browser_rule();
  static const ExiftoolSearchRule repair = make_repair_rule();
  static const ExiftoolSearchRule sync = make_sync_rule();
  switch (program) {
    case ProgramId::Marrowick:
    case ProgramId::Judderby:
      return tested;
    case ProgramId::Glimmerand:
      return browser;
    case ProgramId::Ostrevel:
      return repair;
    case ProgramId::Concordell:
      return sync;
  }
  return tested;
}

ExiftoolPlaces default_exiftool_places() {
  ExiftoolPlaces p;
  p.program_folder = paths().script_dir;
  p.fixed = {"/usr/local/bin/exiftool", "/opt/exiftool/exiftool"};
  if (auto home = platform::env("HOME"); home && fs::path(*home).is_absolute())
    p.fixed.push_back(fs::path(*home) / ".local" / "bin" / "exiftool");
  return p;
}

std::optional<std::string> lookup_on_search_path(const std::string& name) {
  auto path_var = platform::env("PATH");
  if (!path_var || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::stringstream ss(*path_var);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry conventionally means the working folder, so it is skipped along with
    // relative ones.
    if (dir.empty() || dir[0] != '/') continue;
    fs::path cand = fs::path(dir) / name;
    // Folders usually carry the execute bit too, hence the regular-file check beside access().
    if (is_regular(cand) && ::access(cand.c_str(), X_OK) == 0) return cand.string();
  }
  return std::nullopt;
}

bool test_exiftool(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::string exe = path;
  if (exe.find('/') == std::string::npos) {
    auto resolved = lookup_on_search_path(exe);
    if (!resolved) return false;
    exe = *resolved;
  }
  platform::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(10);
  return platform::run_process({exe, "-ver"}, opts).ok();
}

ExiftoolLocator::ExiftoolLocator(ProgramId program, std::optional<ExiftoolPlaces> places)
    : program_(program), places_(std::move(places)) {}

ProgramId ExiftoolLocator::program() const {
  std::lock_guard lock(mutex_);
  return program_;
}

void ExiftoolLocator::set_program(ProgramId program) {
  std::lock_guard lock(mutex_);
  program_ = program;
}

std::optional<std::string> ExiftoolLocator::auto_find() const {
  ProgramId program;
  std::optional<ExiftoolPlaces> fixed_places;
  {
    // Working copies let the search run unlocked; a single test run may take up to 10 s, and
    // path() or get() on another thread must not wait for it.
    std::lock_guard lock(mutex_);
    program = program_;
    fixed_places = places_;
  }
  const ExiftoolSearchRule& rule = exiftool_search_rule(program);
  const ExiftoolPlaces places = fixed_places ? *fixed_places : default_exiftool_places();

  auto passes = [&](const std::string& cand) { return !rule.test_run || test_exiftool(cand); };
  auto try_file = [&](const fs::path& p) -> std::optional<std::string> {
    if (p.empty() || !target_exists(p)) return std::nullopt;
    if (passes(p.string())) return p.string();
    return std::nullopt;
  };

  for (ExiftoolStep step : rule.order) {
    switch (step) {
      case S::Configured: {
        const std::string v = configured_exiftool_path();
        // break leaves only the switch, so a rejected value sends the loop on to the next step.
        if (!usable_configured_value(v)) break;
        const bool bare = v.find('/') == std::string::npos;
        if (!rule.test_run) {
          // Without a test run the value must at least name something on disk.
          fs::path p =
              bare ? fs::path(lookup_on_search_path(v).value_or(std::string())) : fs::path(v);
          // A bare value is checked through the file it resolves to, but what is returned below is
          // the value as configured.
          if (p.empty()) break;
          if (rule.configured_must_be_file ? !is_regular(p) : !target_exists(p)) break;
        }
        if (passes(v)) return v;
        break;
      }
      case S::SearchPath: {
        auto found = lookup_on_search_path("exiftool");
        if (!found) break;
        // The bare name is tested here, not the path just found; test_exiftool() resolves it by
        // the same lookup.
        if (!passes("exiftool")) break;
        return rule.keep_resolved_search_path ? *found : std::string("exiftool");
      }
      case S::ProgramFolder:
        if (places.program_folder.empty()) break;
        if (auto r = try_file(places.program_folder / "exiftool")) return r;
        break;
      case S::FixedPlaces:
        for (const auto& p : places.fixed)
          if (p.is_absolute())
            if (auto r = try_file(p)) return r;
        break;
      case S::BareName:
        return std::string("exiftool");
    }
  }
  return std::nullopt;
}

// A true result with error filled means the path is in use for this process but was not saved; a
// false result leaves any earlier path in place.
bool ExiftoolLocator::init(std::string* error) {
  auto found = auto_find();
  if (!found || found->empty()) return false;
  const ExiftoolSearchRule& rule = exiftool_search_rule(program());
  {
    std::lock_guard lock(mutex_);
    path_ = *found;
  }
  if (rule.save_found) {
    log::info("exiftool found: " + *found);
    std::string why;
    if (!set_config_member("exiftool_path", *found, true, &why)) {
      log::warning("could not save exiftool_path to config.json: " + why);
      if (error) *error = why;
    }
  }
  return true;
}

// The test comes first so that a refused path changes neither the stored one nor the
// configuration. The program's rule plays no part: the path is test-run and saved even for
// programs whose searches do neither.
bool ExiftoolLocator::set_path(const std::string& path, std::string* error) {
  if (!test_exiftool(path)) return false;
  {
    std::lock_guard lock(mutex_);
    path_ = path;
  }
  std::string why;
  if (!set_config_member("exiftool_path", path, true, &why)) {
    log::warning("could not save exiftool_path to config.json: " + why);
    if (error) *error = why;
  }
  return true;
}

std::string ExiftoolLocator::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::string ExiftoolLocator::get() const {
  std::lock_guard lock(mutex_);
  return path_.empty() ? std::string("exiftool") : path_;
}

// For example, with nothing stored, Marrowick gets "exiftool" without a search, Concordell
// searches and keeps what it finds, and Ostrevel searches on each call. If such a search finds
// nothing, the last two get no value.
std::optional<std::string> ExiftoolLocator::command() {
  const ExiftoolSearchRule& rule = exiftool_search_rule(program());
  {
    std::lock_guard lock(mutex_);
    if (!path_.empty()) return path_;
  }
  if (rule.search_on_run) {
    if (auto found = auto_find()) {
      if (rule.remember_found) {
        std::lock_guard lock(mutex_);
        path_ = *found;
      }
      return found;
    }
  }
  if (rule.fall_back_to_bare_name) return std::string("exiftool");
  return std::nullopt;
}

ExiftoolLocator& exiftool_locator() {
  static ExiftoolLocator locator(ProgramId::Marrowick);
  return locator;
}

void select_exiftool_program(ProgramId program) { exiftool_locator().set_program(program); }

}  // namespace tess
