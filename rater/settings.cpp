/*
 * Moves the options between the config file's section and a RaterSettings value. Loading runs
 * load_judderby_settings and then apply_section over a struct that already holds usable values;
 * saving runs to_section and then save_judderby_settings. Thresholds and switches are read one by
 * one, so a bad value costs that option alone and the rest still load.
 */
#include "rater/settings.h"

#include <cmath>
#include <stdexcept>

#include "rater/analysis.h"

namespace tess::rater {

Json load_judderby_settings(const std::filesystem::path& config_file) {
  Json doc = load_config(config_file);
  auto it = doc.find(SETTINGS_SECTION);
  if (it == doc.end() || !it->is_object()) return Json::object();
  return *it;
}

bool save_judderby_settings(const Json& section, std::string* error,
                            const std::filesystem::path& config_file) {
  return set_config_member(SETTINGS_SECTION, section, /*ascii_escape=*/true, error, config_file);
}

namespace {

// JSON 0, 1 or "true" is not a boolean here and leaves `out` as it was; the same holds for an
// absent key.
void take_bool(const Json& s, const char* key, bool& out) {
  auto it = s.find(key);
  if (it != s.end() && it->is_boolean()) out = it->get<bool>();
}

void take_number(const Json& s, const char* key, double& out) {
  auto it = s.find(key);
  if (it == s.end() || !(it->is_number() || it->is_string())) return;
  try {
    // setting_number takes a map and a key, so the single value is wrapped in a one-member object
    // under its own key.
    Json one = Json::object();
    one[key] = *it;
    double v = setting_number(one, key, out);
    // A NaN would compare false with any measurement and so switch its test off unnoticed;
    // non-finite values are dropped and `out` stays.
    if (std::isfinite(v)) out = v;
  } catch (const std::exception&) {
    // an unreadable threshold keeps the window's value
  }
}

}  // namespace

void apply_section(const Json& section, RaterSettings& s) {
  if (!section.is_object() || section.empty()) return;
  take_bool(section, "blur_enabled", s.blur_enabled);
  take_bool(section, "dark_enabled", s.dark_enabled);
  take_bool(section, "bright_enabled", s.bright_enabled);
  take_bool(section, "contrast_enabled", s.contrast_enabled);
  take_bool(section, "entropy_enabled", s.entropy_enabled);
  take_number(section, "blur_threshold", s.blur_threshold);
  take_number(section, "dark_threshold", s.dark_threshold);
  take_number(section, "bright_threshold", s.bright_threshold);
  take_number(section, "contrast_threshold", s.contrast_threshold);
  take_number(section, "entropy_threshold", s.entropy_threshold);
  auto a = section.find("action");
  if (a != section.end()) {
    const std::string v = a->is_string() ? a->get<std::string>() : "";
    // Unlike the other keys, a present action that parse_action rejects does not keep the caller's
    // value but resets it. An absent key leaves s.action alone.
    s.action = parse_action(v).value_or(PoorAction::Choose);
  }
  take_bool(section, "skip_rated", s.skip_rated);
}

Json to_section(const RaterSettings& s) {
  // Builds on the analysis map, so a key added there is stored as well: ten analysis keys plus the
  // two below.
  Json j = analysis_settings(s);
  j["action"] = std::string(action_name(s.action));
  j["skip_rated"] = s.skip_rated;
  return j;
}

Json analysis_settings(const RaterSettings& s) {
  Json j = Json::object();
  j["blur_enabled"] = s.blur_enabled;
  j["blur_threshold"] = static_cast<double>(s.blur_threshold);
  j["dark_enabled"] = s.dark_enabled;
  j["dark_threshold"] = static_cast<double>(s.dark_threshold);
  j["bright_enabled"] = s.bright_enabled;
  j["bright_threshold"] = static_cast<double>(s.bright_threshold);
  j["contrast_enabled"] = s.contrast_enabled;
  j["contrast_threshold"] = static_cast<double>(s.contrast_threshold);
  j["entropy_enabled"] = s.entropy_enabled;
  j["entropy_threshold"] = static_cast<double>(s.entropy_threshold);
  return j;
}

}  // namespace tess::rater
