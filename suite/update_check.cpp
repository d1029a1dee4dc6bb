/*
 * Reports the program's use in one JSON request and decides from the answer whether a newer
 * version exists. check_for_update() starts from the outcome Failed and returns it unchanged at
 * each obstacle; only a version text that was read and compared moves it to UpToDate or Newer. The
 * request carries the installation id, which is read from the configuration or created and stored
 * on first need. The counts come from the programs' own databases, opened read-only, and are
 * passed in by the caller.
 */
#include "suite/update_check.h"

#include <openssl/rand.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "suite/config.h"
#include "suite/json_read.h"
#include "suite/net/http.h"
#include "suite/paths.h"
#include "suite/sqlite.h"

#ifndef TESSAVANE_TELEMETRY_URL
#define TESSAVANE_TELEMETRY_URL ""
#endif

namespace fs = std::filesystem;

namespace tess {

const char* const TELEMETRY_URL = TESSAVANE_TELEMETRY_URL;

namespace {

// Pieces as digit strings without leading zeros; nullopt when one is not a
// whole number.
std::optional<std::vector<std::string_view>> version_pieces(std::string_view v) {
  // The pieces are views into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view piece =
        v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // "1.04.2" gives 1, 4 and 2, while "1..2", "1." and an empty text fail here on an empty piece.
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    while (piece.size() > 1 && piece[0] == '0') piece.remove_prefix(1);
    out.push_back(piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// -1, 0, 1 for two numbers written without leading zeros (any length).
int compare_numbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9"; at equal length the
  // order of the text is the numeric order. Nothing is converted, so nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string new_uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  // The upper half of this byte becomes the version digit 4: 0xA7 turns into 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the UUID variant: 0xE5 turns into 0xA5.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the closing zero.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::int64_t query_count(const fs::path& db, const char* sql) {
  std::error_code ec;
  // The error_code form does not throw on an unreadable path; it ends as "not a file" and so as 0.
  if (!fs::is_regular_file(db, ec)) return 0;
  try {
    sqlite::OpenOptions opts;
    opts.read_only = true;
    opts.busy_timeout = std::chrono::seconds(2);
    sqlite::Database conn(db, opts);
    auto st = conn.prepare(sql);
    if (!st.step()) return 0;
    const std::int64_t n = st.column_int64(0);  // a NULL sum reads as 0
    return n < 0 ? 0 : n;
  } catch (const sqlite::Error&) {
    return 0;
  }
}

}  // namespace

bool version_newer(std::string_view remote, std::string_view local) {
  auto r = version_pieces(remote);
  auto l = version_pieces(local);
  if (!r || !l) return false;
  // The first differing piece decides: "1.10" is newer than "1.9" because 10 exceeds 9. When all
  // shared pieces agree, "1.2.0" counts as newer than "1.2".
  for (size_t i = 0; i < r->size() && i < l->size(); ++i) {
    int c = compare_numbers((*r)[i], (*l)[i]);
    if (c != 0) return c > 0;
  }
  return r->size() > l->size();
}

std::string get_install_id(std::string* error) {
  Json doc = load_config();
  auto it = doc.find("installation_id");
  // A member that is not text or is empty counts as missing and is replaced.
  if (it != doc.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  std::string id = new_uuid4();
  if (id.empty()) {
    if (error) *error = "no random source";
    return {};
  }
  // An id that could not be stored is not returned, as the next call would make up a different
  // one.
  if (!set_config_member("installation_id", id, false, error)) return {};
  return id;
}

std::int64_t get_images_processed(ProgramId program) {
  switch (program) {
    case ProgramId::Marrowick:
      return query_count(paths().geocache_db, "SELECT SUM(count) FROM stats_location");
    case ProgramId::Glimmerand:
      return query_count(paths().imagecache_db, "SELECT COUNT(*) FROM image_meta");
    default:
      return 0;
  }
}

UpdateCheck check_for_update(std::string_view app_name, std::string_view app_version,
                             std::int64_t images_processed, const CallHomeOptions& opts) {
  UpdateCheck out;
  try {
    const std::string url = opts.url.value_or(TELEMETRY_URL);
    // Tested before the id is asked for, so a check that cannot be sent does not create one.
    if (url.empty() || !net::is_http_url(url)) return out;
    const std::string id = get_install_id();
    if (id.empty()) return out;

    Json report = Json::object();
    report["id"] = id;
    report["version"] = std::string(app_version);
    report["app"] = std::string(app_name);
    report["images"] = images_processed;

    net::Request req;
    req.method = "POST";
    req.url = url;
    req.body = report.dump();
    req.headers.emplace_back("Content-Type", "application/json");
    req.timeout = opts.timeout;
    req.connect_timeout = opts.timeout;
    req.cancel = opts.cancel;
    net::Response res = net::fetch(req);
    if (!res.transport_ok) return out;

    Json answer = read_json<Json>(res.body, false);
    if (!answer.is_object()) return out;
    auto latest = answer.find("latest_version");
    if (latest == answer.end() || !latest->is_string()) return out;
    const std::string version = latest->get<std::string>();
    if (version.empty()) return out;
    // A version that cannot be parsed, such as "2.0-rc1", is not newer and ends here as UpToDate.
    if (!version_newer(version, app_version)) {
      out.outcome = UpdateOutcome::UpToDate;
      return out;
    }

    out.record.version = version;
    // A missing or unsuitable address does not undo the finding: the outcome is still Newer, with
    // an empty url.
    auto dl = answer.find("download_url");
    // Only a web address is ever handed to the browser.
    if (dl != answer.end() && dl->is_string() && net::is_http_url(dl->get<std::string>()))
      out.record.url = dl->get<std::string>();
    out.outcome = UpdateOutcome::Newer;
    return out;
  } catch (...) {
    // A fresh result, since out may already hold part of a record.
    return UpdateCheck{};
  }
}

std::optional<UpdateRecord> call_home(std::string_view app_name, std::string_view app_version,
                                      std::int64_t images_processed, const CallHomeOptions& opts) {
  UpdateCheck c = check_for_update(app_name, app_version, images_processed, opts);
  // UpToDate and Failed become the same nullopt here; callers that must tell them apart use
  // check_for_update().
  if (c.outcome != UpdateOutcome::Newer) return std::nullopt;
  return c.record;
}

}  // namespace tess
