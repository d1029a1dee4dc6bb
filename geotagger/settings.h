// The geotagger's settings: the defaults, the live map `S` (never replaced,
// always holding every key, safe to read and write from any thread), and the
// values derived from it. Stored as the `settings` member of config.json with
// the two secrets in protected form.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "suite/config.h"

namespace tess {

// The 22 settings in their stored order.
const std::vector<std::pair<std::string, Json>>& DEFAULT_SETTINGS();

// Keys whose values are secrets: kept plain only in memory.
bool is_secret_setting(const std::string& key);

class SettingsMap {
 public:
  SettingsMap();
  // The stored value (a copy); null for an unknown key.
  Json get(const std::string& key) const;
  // The value as a number; the default when it is not a finite number.
  double number(const std::string& key) const;
  // The value as text; the default when it is not text.
  std::string text(const std::string& key) const;
  // Changes one entry; unknown keys are ignored.
  void set(const std::string& key, Json value);
  // All entries in order (plain secrets included: never log it).
  Json snapshot() const;
  // Back to the defaults (tests and "Restore defaults").
  void reset();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The live settings map of the running program.
SettingsMap& S();

// Copies the stored settings into S and recomputes the derived values; false
// (S untouched) when the file holds no settings.
bool load_settings(const std::filesystem::path& file = {});
// Stores S as the `settings` member, keeping every other member in place.
bool save_settings(std::string* error = nullptr, const std::filesystem::path& file = {});
// Recomputes the derived values from S.
void _apply_settings();

double CACHE_RADIUS_METERS();
double DEGREE_OFFSET();
double CUSTOM_POI_RADIUS_M();
double CLUSTER_RADIUS_M();

}  // namespace tess
