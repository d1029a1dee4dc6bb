/*
 * Turns the texts typed in the settings windows into storable values, and gathers what those
 * windows show, such as sizes on disk, an AI test reply and the ExifTool version. Distance texts
 * are read strictly, and one bad entry refuses the whole set, while an unreadable number among the
 * AI texts is replaced by a default. Nothing here stores a setting: the caller has to save the
 * returned pairs itself. No state is kept between calls apart from constant tables built on first
 * use.
 */
#include "geotagger/settings_rules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "geotagger/ai_request.h"
#include "suite/date_format.h"
#include "suite/number_text.h"
#include "suite/platform/process.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess::geotagger {

namespace {

// Compares against the ASCII range, so the locale has no influence. Empty text gives false, which
// is how read_whole_number rejects "" and a lone sign.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty key has to leave first, since find would match it everywhere and the loop would insert
// stars without end. For the same reason the search resumes behind the inserted "***": a key of
// "*" would otherwise keep matching the stars.
std::string masked(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
    text.replace(at, key.size(), "***");
  return text;
}

// The error_code overloads turn a missing or unreadable file into 0 instead of an exception. The
// second check of ec matters because the file can vanish between the two calls, and file_size then
// returns the largest possible value.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || ec) return 0;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

// The exact byte count picks the unit and only the quotient is rounded: 1048575 is below 1048576,
// so it is divided by 1024 and its 1023.999 prints as "1024.0 KB".
std::string cache_size_text(std::uint64_t n) {
  const double v = static_cast<double>(n);
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1048576) return fixed_text(v / 1024.0, 1) + " KB";
  if (n < 1073741824) return fixed_text(v / 1048576.0, 1) + " MB";
  return fixed_text(v / 1073741824.0, 2) + " GB";
}

std::string cache_label_text(std::uint64_t nbytes) {
  return nbytes > 0 ? cache_size_text(nbytes) : "not found";
}

std::uint64_t dir_size(const fs::path& folder) {
  // One stat() per entry gives both the kind (a link counts as its target)
  // and the size; the listing comes from readdir without further look-ups.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  const int dfd = ::dirfd(d);
  std::uint64_t total = 0;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Skips subfolders without a stat where the file system reports the kind. Links and entries of
    // unknown kind go on to fstatat, and S_ISREG decides.
    if (e->d_type == DT_DIR) continue;
    struct stat sb;
    // Flag 0 makes the call follow links. dfd belongs to d and is closed by closedir, so it must
    // not be closed separately.
    if (::fstatat(dfd, e->d_name, &sb, 0) != 0) {
      if (errno == ENOENT) {
        errno = 0;  // a link to nothing, or a file removed meanwhile: not a file
        continue;
      }
      break;  // an error ends the sum with what was read so far
    }
    if (S_ISREG(sb.st_mode)) total += static_cast<std::uint64_t>(sb.st_size);
  }
  ::closedir(d);
  return total;
}

CacheSizes calc_cache_sizes(const fs::path& data_dir) {
  CacheSizes s;
  s.geocache = file_size_or_zero(data_dir / "geocache.db");
  s.imagecache = file_size_or_zero(data_dir / "imagecache.db");
  std::error_code ec;
  if (fs::is_directory(data_dir / "thumbcache", ec))
    s.thumbcache = dir_size(data_dir / "thumbcache");
  return s;
}

const std::vector<std::string>& date_format_options() {
  static const std::vector<std::string> options{"D.M.YYYY", "DD.MM.YYYY", "YYYY-MM-DD",
                                                "MM/DD/YYYY", "DD/MM/YYYY"};
  return options;
}

// The sample date has a one-digit day and month that differ, so no two layouts give the same text.
std::optional<std::string> date_preview(std::string_view layout) {
  const auto& options = date_format_options();
  if (std::find(options.begin(), options.end(), layout) == options.end()) return std::nullopt;
  return "e.g. " + format_date("2024:07:05 12:00:00", layout);
}

// The keys must match the settings map exactly, because SettingsMap::set ignores an unknown key
// and the typed value would be lost silently. The hints are fixed text, not derived from
// DEFAULT_SETTINGS, so a changed default has to be changed here too.
const std::vector<DistanceSection>& distance_sections() {
  static const std::vector<DistanceSection> sections{
      {"Clustering & matching — by distance, smallest first",
       {{"custom_poi_radius_m", "Custom POI match (m)", "(default 20m)",
         "Your saved custom POIs are auto-selected for images\nwithin this radius. Also used for "
         "'Save empty POI'."},
        {"cluster_radius_m", "Image cluster radius (m)", "(default 25m)",
         "Images within this radius are grouped into one cluster.\nAll images in a cluster share "
         "the same location metadata."},
        {"auto_match_radius_m", "Auto-match POI (m)", "(default 50m)",
         "When you choose a POI for one cluster, nearby clusters\nwithin this radius "
         "automatically get the same POI."},
        {"cache_radius_m", "Geocode cache match (m)", "(default 100m)",
         "Reuse a cached Nominatim result if the new image is\nwithin this distance. Saves API "
         "calls."},
        {"session_poi_filter_radius_m", "Session POI filter (m)", "(default 100m)",
         "Session '+' POIs are shown in the dialog only if\nthe current image is within this "
         "radius."}}},
      {"POI search — offline database, then online",
       {{"overpass_query_radius_m", "Online search radius (m)", "(default 25m)",
         "Default Overpass API query radius. Used when no local\nPOI database is loaded for this "
         "country."},
        {"overpass_fallback_radius_m", "Online fallback radius (m)", "(default 100m)",
         "When local DB is loaded but found nothing nearby,\nthe online Overpass query uses this "
         "wider radius."},
        {"geonames_search_radius_m", "Offline DB search (m)", "(default 250m)",
         "First search radius in your locally downloaded POI\ndatabase (Geofabrik/OpenStreetMap "
         "data)."},
        {"geonames_wide_radius_m", "Offline DB wide search (m)", "(default 500m)",
         "If the first offline search found nothing, retry with\nthis wider radius before going "
         "online."},
        {"overpass_search10x_radius_m", "\"Update with 250m\" button (m)", "(default 250m)",
         "Radius used when you click 'Update with 250m'\nin the POI dialog. Searches both "
         "offline DB and Overpass."},
        {"overpass_max_search_radius_m", "Max search radius (m)", "(default 2000m)",
         "Absolute maximum for expanded Overpass searches.\nPrevents accidentally querying too "
         "large an area."}}},
      {"API behavior",
       {{"overpass_cooldown_sec", "Cooldown duration (sec)", "(default 120s)",
         "When an Overpass endpoint returns a rate-limit error,\nit is paused for this many "
         "seconds before retrying."},
        {"overpass_recheck_interval", "Recheck interval (queries)", "(default 20)",
         "Every N queries, we re-test a cooled-down endpoint\nto see if it has recovered."}}},
  };
  return sections;
}

// Text is returned directly because dump would put it in quotes, and null becomes an empty entry
// instead of the word null.
std::string setting_entry_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  // nlohmann writes a float in its shortest round-trip form with ".0" kept.
  return value.dump();
}

// The sign is removed by hand, as from_chars takes no plus and, for an unsigned type, no minus.
// Only digits remain after that, so overflow is the one error it can report.
std::optional<std::int64_t> read_whole_number(std::string_view text) {
  const std::string t = trim_unicode(text);
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A negative number may reach a magnitude of 2^63, a positive one only 2^63 - 1. On overflow
  // from_chars leaves v at 0, hence the test of ec beside the comparison: "99999999999999999999"
  // becomes 9223372036854775807.
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (r.ec == std::errc::result_out_of_range || v > limit) v = limit;
  // 2^63 does not fit in int64_t, so the minimum is returned directly and not by negation.
  if (negative) return v == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(v);
  return static_cast<std::int64_t>(v);
}

// Whole numbers are tried first, so "30" is stored as an integer while "30.0" takes the decimal
// path and stays a float.
std::optional<Json> read_distance_value(std::string_view text) {
  const std::string t = trim_unicode(text);
  std::string_view s = t;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (all_digits(body)) {
    std::int64_t v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    // The digits were read without their sign, so v is never negative and -v cannot overflow.
    if (r.ec == std::errc()) return Json(s[0] == '-' ? -v : v);
    // Too long for an integer: read as a decimal number below.
  }
  // Decimal notation only: digits, one point, an exponent (no hex, no words).
  bool digit = false;
  // from_chars would accept "inf" and "nan", so letters other than the exponent are refused first.
  // The digit flag also rejects empty text, which makes reading s[0] below valid.
  for (char c : body) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
      return std::nullopt;
  }
  if (!digit) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
  // from_chars can stop early: "1.2.3" yields 1.2 and leaves ".3", so the pointer has to reach the
  // end of the text. "1e400" fails as out of range.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return Json(v);
}

// The first bad entry drops the values read before it, so a caller never receives half a form. The
// message quotes the text as typed, untrimmed.
DistanceParse read_distance_entries(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<std::string, Json>> values;
  for (const auto& [key, text] : entries) {
    auto v = read_distance_value(text);
    if (!v) return "'" + text + "' is not a valid number for " + key;
    values.emplace_back(key, *v);
  }
  return values;
}

std::vector<std::pair<std::string, Json>> ai_save_values(const AiForm& f) {
  std::vector<std::pair<std::string, Json>> out;
  out.emplace_back("ai_api_key", trim_unicode(f.key));
  out.emplace_back("ai_endpoint", trim_unicode(f.endpoint));
  out.emplace_back("ai_model", trim_unicode(f.model));
  out.emplace_back("ai_max_image_px", read_whole_number(f.max_image_px).value_or(1024));
  const auto tokens = read_whole_number(f.max_tokens);
  // The default is only for unreadable text: "abc" stores 4096, while "500" is readable and is
  // raised to 1024.
  out.emplace_back("ai_max_tokens", tokens ? std::max<std::int64_t>(1024, *tokens) : 4096);
  const std::string language = trim_unicode(f.language);
  out.emplace_back("ai_language", language.empty() ? std::string("English") : language);
  const auto agents = read_whole_number(f.agents);
  // Because read_whole_number saturates, a number too long for 64 bits ends at 10 here, not at the
  // default 3; "0" becomes 1.
  out.emplace_back("ai_agents", agents ? std::clamp<std::int64_t>(*agents, 1, 10) : 3);
  return out;
}

Json ai_test_body(const std::string& model) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", "Reply with just: OK"}}});
  body["max_tokens"] = 10;
  body["temperature"] = 0.1;
  return body;
}

// Works on the values passed in, not on S(), so they can be tried before they are saved. An
// exception is turned into reply.error, which lets one check handle both kinds of failure. Any
// reply that is not blank passes; it is not compared with "OK".
AiTestResult ai_connection_test(const std::string& key, const std::string& endpoint,
                                const std::string& model, std::chrono::milliseconds connect_timeout,
                                std::chrono::milliseconds timeout) {
  ChatClient client{endpoint, key, nullptr};
  ChatReply reply;
  try {
    reply = chat_completion(client, ai_test_body(model), connect_timeout, timeout);
  } catch (const std::exception& e) {
    reply.error = masked(utf8_text(e.what(), false), key);
  }
  if (reply.error) return {false, "Connection failed:\n" + *reply.error};
  const std::string text = trim_unicode(reply.content);
  // A null, missing or blank content is no answer, whatever the status said.
  if (text.empty()) return {false, "Connection failed:\nThe reply held no message text."};
  return {true, "AI responded: " + text};
}

std::string coordinate_text(double lat, double lon) {
  return fixed_text(lat, 5) + ", " + fixed_text(lon, 5);
}

std::string place_text(const std::optional<Location>& place) {
  if (!place) return "";
  std::string out;
  // The separator is added only once out holds something, so an empty state gives "Munich,
  // Germany" without a doubled comma.
  for (const std::string* part : {&place->city, &place->state, &place->country}) {
    if (part->empty()) continue;
    if (!out.empty()) out += ", ";
    out += *part;
  }
  return out;
}

std::string poi_detail_text(double lat, double lon, const std::optional<Location>& place) {
  std::string out = coordinate_text(lat, lon);
  const std::string p = place_text(place);
  if (!p.empty()) out += "  |  " + p;
  return out;
}

std::string delete_question(const std::string& name) { return "Delete \"" + name + "\"?"; }

// C++ division truncates towards zero, so a negative remainder needs one more step: -180 gives -1,
// then -2, and returns 2, while 60 gives 0. The sign flips at the end because a positive delta
// means up and positive units mean down.
int wheel_units(int delta) {
  // Floor division: -60 / 120 is -1, one unit down.
  int q = delta / 120;
  if (delta % 120 != 0 && delta < 0) --q;
  return -q;
}

std::string exiftool_version(const std::string& command, std::chrono::milliseconds timeout) {
  try {
    platform::ProcessOptions opts;
    opts.timeout = timeout;
    const auto r = platform::run_process({command, "-ver"}, opts);
    if (r.ok()) return trim_unicode(r.out);
  } catch (const std::exception&) {
    // Any failure to run it reads as an unknown version, as a missing program does.
  }
  return "unknown";
}

// Only builds the paths and does not look at the disk. data_dir must not end in a slash:
// parent_path would strip just that slash, and the first path would lie inside the data folder.
std::vector<fs::path> manual_candidates(const fs::path& data_dir, const fs::path& script_dir) {
  return {data_dir.parent_path() / "Programs" / "Tessavane" / "manual" / "manual.html",
          script_dir / "manual" / "manual.html"};
}

}  // namespace tess::geotagger
