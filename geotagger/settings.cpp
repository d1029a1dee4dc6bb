/*
 * Keeps the settings in one mutex-guarded JSON map, loads and saves them through the config file,
 * and mirrors three radii and a degree offset into atomics. DEFAULT_SETTINGS decides which keys
 * exist: set() drops others and load_settings does not look at them. Secrets are plain text in the
 * map and protected in the file. A change made with set() reaches the radius functions only after
 * _apply_settings, which a successful load or save runs at its end.
 */
#include "geotagger/settings.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>

#include "suite/paths.h"
#include "suite/platform/secret.h"

namespace tess {
namespace {

// Returns a reference into the static defaults, or to a static null for an unknown key, so the
// reference stays valid.
const Json& default_of(const std::string& key) {
  static const Json null;
  for (auto& [k, v] : DEFAULT_SETTINGS())
    if (k == key) return v;
  return null;
}

// A default must not be null, or its key would count as unknown and set() would ignore it.
bool known(const std::string& key) { return !default_of(key).is_null(); }

// Start values equal the defaults, so the radius functions give usable results before any settings
// are loaded.
std::atomic<double> g_cache_radius{100}, g_degree_offset{100.0 / 111000.0}, g_custom_poi_radius{50},
    g_cluster_radius{30};

}  // namespace

const std::vector<std::pair<std::string, Json>>& DEFAULT_SETTINGS() {
  static const std::vector<std::pair<std::string, Json>> defaults = {
      {"custom_poi_radius_m", 50},
      {"cluster_radius_m", 30},
      {"overpass_query_radius_m", 25},
      {"auto_match_radius_m", 50},
      {"cache_radius_m", 100},
      {"session_poi_filter_radius_m", 100},
      {"overpass_fallback_radius_m", 100},
      {"overpass_search10x_radius_m", 250},
      {"geonames_search_radius_m", 40},
      {"geonames_wide_radius_m", 100},
      {"overpass_max_search_radius_m", 2000},
      {"overpass_cooldown_sec", 60},
      {"overpass_recheck_interval", 20},
      {"ai_api_key", ""},
      {"ai_endpoint", "https://api.moonshot.ai/v1"},
      {"ai_model", "kimi-k2.5"},
      {"ai_max_image_px", 1024},
      {"ai_max_tokens", 4096},
      {"ai_language", "English"},
      {"ai_agents", 3},
      {"date_format", "D.M.YYYY"},
      {"private_password", ""},
  };
  return defaults;
}

bool is_secret_setting(const std::string& key) {
  return key == "ai_api_key" || key == "private_password";
}

struct SettingsMap::Impl {
  mutable std::mutex mutex;
  Json values = Json::object();
};

SettingsMap::SettingsMap() : impl_(std::make_shared<Impl>()) { reset(); }

void SettingsMap::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->values = Json::object();
  for (auto& [k, v] : DEFAULT_SETTINGS()) impl_->values[k] = v;
}

// Returns a copy, so the caller holds nothing inside the map once the lock is released.
Json SettingsMap::get(const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->values.find(key);
  return it == impl_->values.end() ? Json() : *it;
}

// A value of the wrong type falls back to the default: "80" stored as a string for cache_radius_m
// gives 100. An unknown key gives 0.
double SettingsMap::number(const std::string& key) const {
  Json v = get(key);
  if (v.is_number() && std::isfinite(v.get<double>())) return v.get<double>();
  const Json& d = default_of(key);
  return d.is_number() ? d.get<double>() : 0.0;
}

std::string SettingsMap::text(const std::string& key) const {
  Json v = get(key);
  if (v.is_string()) return v.get<std::string>();
  const Json& d = default_of(key);
  return d.is_string() ? d.get<std::string>() : std::string();
}

void SettingsMap::set(const std::string& key, Json value) {
  if (!known(key)) return;
  std::lock_guard lock(impl_->mutex);
  impl_->values[key] = std::move(value);
}

Json SettingsMap::snapshot() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->values;
}

SettingsMap& S() {
  static SettingsMap s;
  return s;
}

void _apply_settings() {
  // A radius must be a finite number of at least zero; anything else in the
  // file falls back to the default rather than feeding nonsense downstream.
  auto radius = [](const char* key) {
    // number() already replaces values that are not finite numbers, so only negative ones are left
    // to catch here.
    double v = S().number(key);
    if (v < 0) v = default_of(key).get<double>();
    return v;
  };
  g_cache_radius = radius("cache_radius_m");
  // Metres to degrees: a radius of 100 gives about 0.0009.
  g_degree_offset = g_cache_radius.load() / 111000.0;
  g_custom_poi_radius = radius("custom_poi_radius_m");
  g_cluster_radius = radius("cluster_radius_m");
}

double CACHE_RADIUS_METERS() { return g_cache_radius; }
double DEGREE_OFFSET() { return g_degree_offset; }
double CUSTOM_POI_RADIUS_M() { return g_custom_poi_radius; }
double CLUSTER_RADIUS_M() { return g_cluster_radius; }

// Returns false, leaving the map and radii as they were, when the file has no filled settings
// object. A key absent from the file keeps its current value and is not reset to the default.
bool load_settings(const std::filesystem::path& file) {
  Json doc = load_config(file);
  auto it = doc.find("settings");
  if (it == doc.end() || !it->is_object() || it->empty()) return false;
  const Json& stored = *it;
  for (auto& [key, def] : DEFAULT_SETTINGS()) {
    auto v = stored.find(key);
    if (v == stored.end()) continue;
    if (is_secret_setting(key) && v->is_string()) {
      // A value another account or machine protected cannot be turned back:
      // keep what S holds and let the user enter it again.
      if (auto plain = platform::unprotect_secret(v->get<std::string>())) S().set(key, *plain);
      continue;
    }
    S().set(key, *v);
  }
  _apply_settings();
  return true;
}

bool save_settings(std::string* error, const std::filesystem::path& file_arg) {
  const std::filesystem::path file = file_arg.empty() ? paths().config_file : file_arg;
  Json doc = load_config(file);
  // Works on a snapshot, so protecting the secrets below changes only the copy and the running
  // program keeps the plain values.
  Json settings = S().snapshot();
  for (auto& [key, value] : settings.items()) {
    if (!is_secret_setting(key) || !value.is_string()) continue;
    auto protected_value = platform::protect_secret(value.get<std::string>());
    if (!protected_value) {
      if (error)
        *error = "cannot protect the setting " + key + " (key file " +
                 platform::secret_key_file().string() + " unusable)";
      // Leaves before anything is written, so a secret that cannot be protected never reaches the
      // file as plain text.
      return false;
    }
    value = *protected_value;
  }
  // Replaces just this entry; the other top-level entries read from the file are written back with
  // it.
  doc["settings"] = std::move(settings);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    if (error) *error = file.parent_path().string() + ": " + ec.message();
    return false;
  }
  if (!save_config(doc, true, error, file)) return false;
  _apply_settings();
  return true;
}

}  // namespace tess
