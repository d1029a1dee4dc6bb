// The usage report and update check: one POST to the maker's endpoint with
// {id, version, app, images}; the answer's latest_version and download_url
// tell whether a newer suite exists. Never throws and logs nothing; a check
// that got no readable answer says so (check_for_update), or ends as "no
// update" for callers that only want the record (call_home).
// The notices that show the result are the window code's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "suite/program.h"

namespace tess {

// The endpoint of this build (path "/api/telemetry"), fixed when the suite
// is configured (-DTESSAVANE_TELEMETRY_URL=https://host/api/telemetry).
// Empty: no report is sent and every check fails.
extern const char* const TELEMETRY_URL;

// True when `remote` is strictly newer than `local`: dot-separated decimal
// numbers compared piece by piece as numbers; a longer list wins a tie.
// A piece that is not all digits (a letter, a "-rc1" suffix, nothing) gives
// false.
bool version_newer(std::string_view remote, std::string_view local);

// The suite-wide installation id (top-level "installation_id" of
// config.json), created as a random version 4 UUID and stored (UTF-8) when
// missing. Empty with `error` when a new id cannot be stored.
std::string get_install_id(std::string* error = nullptr);

// The images figure each program sends: Marrowick the photos it geotagged
// (sum of stats_location.count in geocache.db), Glimmerand the rows of
// image_meta in imagecache.db, the others 0. 0 when the file is missing
// (it is not created) or on any failure; waits at most 2 s for a lock.
std::int64_t get_images_processed(ProgramId program);

struct UpdateRecord {
  std::string version;  // latest_version of the answer
  std::string url;      // download_url when it is an absolute http(s) address, else empty
};

struct CallHomeOptions {
  std::optional<std::string> url;           // default TELEMETRY_URL
  std::chrono::milliseconds timeout{5000};  // connection and answer
  const std::atomic<bool>* cancel = nullptr;
};

enum class UpdateOutcome {
  Newer,     // the answer names a newer version (in `record`)
  UpToDate,  // the answer's version is not newer
  Failed,    // no endpoint, no answer, or an answer without a text latest_version
};

struct UpdateCheck {
  UpdateOutcome outcome = UpdateOutcome::Failed;
  UpdateRecord record;  // filled for Newer
};

// Sends the report and reads the answer (whatever its HTTP status, as long
// as the body is a JSON object holding latest_version as text).
UpdateCheck check_for_update(std::string_view app_name, std::string_view app_version,
                             std::int64_t images_processed = 0, const CallHomeOptions& opts = {});

// check_for_update's record when it is Newer; nullopt otherwise.
std::optional<UpdateRecord> call_home(std::string_view app_name, std::string_view app_version,
                                      std::int64_t images_processed = 0,
                                      const CallHomeOptions& opts = {});

}  // namespace tess
