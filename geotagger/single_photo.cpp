/*
 * Runs one photo through geocoding or AI analysis and turns the outcome into text and an exit
 * status. Control passes from _process_single_file to run_mode, which loads the settings, finds
 * ExifTool and checks what the mode needs, and then to geocode_photo or analyse_photo. Either one
 * returns a Report, which report sends to a stream or a message box. A failed precondition leaves
 * early through Context::fail, and standard exceptions from these steps end in the one handler at
 * the bottom.
 */
#include "geotagger/single_photo.h"

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "geotagger/ai_fields.h"
#include "geotagger/gps.h"
#include "geotagger/location_io.h"
#include "geotagger/settings.h"
#include "suite/ai_skip.h"
#include "suite/exiftool.h"
#include "suite/log.h"
#include "suite/paths.h"

namespace tess::geotagger {

namespace {

namespace fs = std::filesystem;

// What one photo gave: the lines to show, and whether anything was written.
struct Report {
  std::vector<std::string> lines;
  bool wrote = false;
};

// Holds references to the caller's objects, so it is valid only during the _process_single_file
// call that builds it. boxes may be null when headless is true, which is why fail returns before
// using it in that case.
struct Context {
  const fs::path& filepath;
  bool headless;
  SinglePhotoBoxes* boxes;
  std::ostream& out;
  std::ostream& err;
  const SinglePhotoSeams& seams;

  std::string file_name() const { return filepath.filename().string(); }

  // A headless failure line on standard error, status 1; windowed, the box.
  int fail(std::string_view line, void (SinglePhotoBoxes::*box)(std::string_view, std::string_view),
           std::string_view title, std::string_view text) const {
    if (headless) {
      err << line << '\n';
      err.flush();
      return 1;
    }
    (boxes->*box)(title, text);
    return 0;
  }
};

Report geocode_photo(const Context& c, const Position& pos) {
  Report r;
  GeoCache cache(paths().geocache_db);
  ReverseGeocoder geocoder(cache, c.seams.nominatim);
  const auto place = geocoder.geocode(pos.lat, pos.lon).first;
  if (!place) {
    r.lines.push_back("Geocoding failed — no result from Nominatim");
  } else {
    // The single-photo mode writes the four place fields; the POI stays as it is.
    LocationFields fields{place->country, place->state, place->city, place->sublocation, ""};
    // wrote stays false when the write fails, just as when no place is found, and report turns
    // that into status 1 in a headless run.
    const WriteResult w = write_iptc_location(c.filepath, fields);
    if (w.ok) {
      r.wrote = true;
      r.lines = {"Country: " + place->country, "State: " + place->state, "City: " + place->city,
                 "Sublocation: " + place->sublocation};
    } else {
      r.lines.push_back("Write failed: " + w.message);
    }
  }
  cache.close();
  return r;
}

bool ai_skipped(const fs::path& filepath) {
  const auto states = batch_check_ai_processed({filepath});
  for (const auto& [path, state] : states)
    if (state == AiState::Skipped) return true;
  return false;
}

Report analyse_photo(const Context& c) {
  Report r;
  // A photo labelled private or marked to skip AI never leaves the machine.
  if (ai_skipped(c.filepath)) {
    r.lines.push_back("Skipped: " + c.file_name() +
                      " is labelled private or marked to skip AI analysis");
    return r;
  }
  // Only a place already in the cache is passed to the analysis; no geocoding request is made for
  // it. Without GPS data geo_info stays empty and the analysis still runs.
  std::optional<Location> geo_info;
  if (auto pos = extract_gps(c.filepath)) {
    GeoCache cache(paths().geocache_db);
    geo_info = cache.lookup(pos->lat, pos->lon);
    cache.close();
  }
  const AiResult result = c.seams.analyze ? c.seams.analyze(c.filepath, geo_info)
                                          : ai_analyze_image(c.filepath, geo_info);
  // Returns before the write, so a failed analysis leaves the photo's fields as they were.
  if (result.error) {
    r.lines.push_back("AI error: " + *result.error);
    return r;
  }
  const bool poor = result.quality == AiQuality::Poor;
  const WriteResult w =
      et_write_ai_fields(c.filepath, result.description, result.keywords, result.quality);
  if (!w.ok) {
    r.lines.push_back("Write failed: " + w.message);
    return r;
  }
  r.wrote = true;
  std::string keywords;
  for (const auto& k : result.keywords) keywords += (keywords.empty() ? "" : ", ") + k;
  r.lines = {"Keywords: " + keywords, "Description: " + result.description};
  if (poor) r.lines.push_back("Quality: poor (Rating set to 1)");
  return r;
}

int report(const Context& c, SingleMode mode, const Report& r) {
  if (c.headless) {
    // wrote alone picks both the stream and the status, so a run that wrote nothing prints nothing
    // on out.
    std::ostream& to = r.wrote ? c.out : c.err;
    for (const auto& line : r.lines) to << line << '\n';
    to.flush();
    return r.wrote ? 0 : 1;
  }
  // The name ends with a line break and each line begins with another, which leaves a blank line
  // under the name.
  std::string text = c.file_name() + "\n";
  for (const auto& line : r.lines) text += "\n" + line;
  c.boxes->info(single_photo_box_title(mode), text);
  return 0;
}

int run_mode(const Context& c, SingleMode mode) {
  // Settings come first because the API key check below reads S(). The result of load_settings is
  // not examined: when the file holds no settings, S keeps what it had and the run goes on.
  if (c.seams.load_settings)
    c.seams.load_settings();
  else
    load_settings();
  const bool found = c.seams.find_exiftool ? c.seams.find_exiftool() : init_exiftool();
  if (!found)
    return c.fail("ERROR: exiftool not found", &SinglePhotoBoxes::error, "Error",
                  "exiftool not found. Install via Settings.");

  if (mode == SingleMode::Geocode) {
    const auto pos = extract_gps(c.filepath);
    if (!pos)
      return c.fail(c.file_name() + " has no GPS data.", &SinglePhotoBoxes::info, "No GPS",
                    c.file_name() + " has no GPS data.");
    return report(c, mode, geocode_photo(c, *pos));
  }
  // Applies even when seams.analyze replaces the real request, so a caller with its own analyzer
  // still needs a key in S().
  if (S().text("ai_api_key").empty())
    return c.fail("ERROR: No AI API key configured", &SinglePhotoBoxes::warning, "No API Key",
                  "AI API key not configured.\nGo to Settings > AI to add one.");
  return report(c, mode, analyse_photo(c));
}

}  // namespace

std::optional<SingleMode> single_mode_from_word(std::string_view word) {
  if (word == "geocode") return SingleMode::Geocode;
  if (word == "ai") return SingleMode::Ai;
  return std::nullopt;
}

std::string single_photo_box_title(SingleMode mode) {
  return mode == SingleMode::Geocode ? "Marrowick — Geocode" : "Marrowick — Ai";
}

int _process_single_file(const fs::path& filepath, SingleMode mode, bool headless,
                         SinglePhotoBoxes* boxes, std::ostream& out, std::ostream& err,
                         const SinglePhotoSeams& seams) {
  // Stands outside the try block, so this misuse reaches the caller as an exception. The handler
  // below relies on the check, as it uses boxes itself in a windowed run.
  if (!headless && !boxes) throw std::invalid_argument("a windowed run needs its message boxes");
  const Context c{filepath, headless, boxes, out, err, seams};
  try {
    return run_mode(c, mode);
  } catch (const std::exception& e) {
    // The store cannot be opened, a write outran its time, ...: said, never silent.
    log::error(std::string("single-photo mode failed: ") + e.what());
    if (headless) {
      err << "ERROR: " << e.what() << '\n';
      err.flush();
    } else {
      boxes->error("Error", e.what());
    }
    // Status 1 in both modes, unlike Context::fail, which gives 0 once a box has been shown.
    return 1;
  }
}

}  // namespace tess::geotagger
