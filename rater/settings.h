// Judderby's options: the "judderby" section of config.json, the slider
// table, and the analysis settings map handed to a run.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "rater/text.h"
#include "suite/config.h"

namespace tess::rater {

// Range, default and number kind of one threshold slider.
struct SliderDef {
  std::string_view key;  // "blur", "dark", "bright", "contrast", "entropy"
  double min, max, def;
  bool is_float;
};
inline constexpr std::array<SliderDef, 5> SLIDER_DEFS = {{
    {"blur", 0, 300, 50, false},
    {"dark", 0, 100, 20, false},
    {"bright", 150, 255, 240, false},
    {"contrast", 0, 60, 15, false},
    {"entropy", 0, 8, 3.0, true},
}};

inline constexpr const char* SETTINGS_SECTION = "judderby";

// The twelve stored options; the defaults are the window's initial values.
struct RaterSettings {
  bool blur_enabled = true;
  double blur_threshold = 50;
  bool dark_enabled = true;
  double dark_threshold = 20;
  bool bright_enabled = true;
  double bright_threshold = 240;
  bool contrast_enabled = true;
  double contrast_threshold = 15;
  bool entropy_enabled = true;
  double entropy_threshold = 3.0;
  PoorAction action = PoorAction::Choose;
  bool skip_rated = true;

  bool any_test_enabled() const {
    return blur_enabled || dark_enabled || bright_enabled || contrast_enabled || entropy_enabled;
  }
};

// The stored section; an empty object when absent, not an object, or the
// file is missing or unreadable. Reads the file anew at every call.
Json load_judderby_settings(const std::filesystem::path& config_file = {});

// Replaces the whole section, keeping every other member of the file.
bool save_judderby_settings(const Json& section, std::string* error = nullptr,
                            const std::filesystem::path& config_file = {});

// Applies the keys present in `section` over `s`. A value of the wrong type is
// skipped; an action other than the three known ones loads as "choose".
void apply_section(const Json& section, RaterSettings& s);

// Exactly the twelve keys in stored order, thresholds as floating point.
Json to_section(const RaterSettings& s);

// The ten keys of the analysis settings map.
Json analysis_settings(const RaterSettings& s);

}  // namespace tess::rater
