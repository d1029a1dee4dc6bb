// Read and delete side of the offline POI tables filled by the extract importer.
#include "geotagger/distance.h"
#include "geotagger/geocache.h"
#include "geotagger/geocache_tx.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

namespace tess::geotagger {
namespace {

// Answers questions about the offline POI tables over the store's connection and removes downloads
// from them. Each GeoCache method here holds lock_ while it uses conn_; the nearby lookup and the
// expiry check copy their rows out and compute after releasing it. The date helpers put stored
// timestamps and the present local time on one zoneless scale of seconds, so the expiry check can
// subtract one from the other.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so a leap day falls at its end and January and February belong to
  // the year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080: 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n digits at pos. The length is tested before any indexing; after false, out may be
// untouched or hold part of a number and must not be used.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Seconds since 1970-01-01 of a naive ISO 8601 date or date and time
// ("YYYY-MM-DD", then "T" or a blank, "HH:MM", optional ":SS" and a fraction).
// Texts with a zone, or anything else, give nullopt.
std::optional<double> parse_naive_iso(std::string_view s) {
  int y, mo, d;
  // The size test must stand before s[4] and s[7] are read: the first digits call proves only four
  // characters.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes DAYS. 2024-02-29 passes as 29 <= 28 + 1; 2023-02-29 is
  // refused.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DAYS[mo - 1] + (mo == 2 && leap(y) ? 1 : 0))
    return std::nullopt;
  double secs =
      static_cast<double>(days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) *
      86400.0;
  if (s.size() == 10) return secs;
  if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
  int h, mi, sec = 0;
  if (!digits(s, 11, 2, h) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, mi))
    return std::nullopt;
  std::size_t pos = 16;
  double frac = 0;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      std::size_t start = ++pos;
      double scale = 0.1;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;  // a zone offset or trailing text
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return secs + h * 3600.0 + mi * 60.0 + sec + frac;
}

// Builds the local wall clock reading with the same day count parse_naive_iso uses, without
// converting to UTC. Stamps from local_iso_timestamp are local and carry no zone, so the two can
// be subtracted.
double local_now_naive_seconds() {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return static_cast<double>(days_from_civil(tm.tm_year + 1900,
                                             static_cast<unsigned>(tm.tm_mon + 1),
                                             static_cast<unsigned>(tm.tm_mday))) *
             86400.0 +
         tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + ts.tv_nsec / 1e9;
}

}  // namespace

// The square of degrees in SQL is a cheap preselection; haversine then measures each row and drops
// those beyond radius_m, such as rows in the square's corners. The nearest come first, and limit 0
// gives an empty list.
std::vector<GeonamesPoi> GeoCache::lookup_geonames(double lat, double lon, double radius_m,
                                                   std::size_t limit) {
  struct Row {
    std::string name, feature_class, feature_code;
    double lat, lon;
  };
  std::vector<Row> rows;
  {
    std::lock_guard guard(lock_);
    const double offset = radius_m / METERS_PER_DEGREE;
    auto st = conn_.prepare(
        "SELECT name, feature_class, feature_code, lat, lon FROM geonames_poi "
        "WHERE lat BETWEEN ? AND ? AND lon BETWEEN ? AND ?");
    st.bind_all(lat - offset, lat + offset, lon - offset, lon + offset);
    while (st.step())
      rows.push_back(Row{st.column_text(0), st.column_text(1), st.column_text(2),
                         st.column_double(3), st.column_double(4)});
  }
  std::vector<GeonamesPoi> out;
  for (auto& r : rows) {
    const double d = haversine(lat, lon, r.lat, r.lon);
    if (!(d <= radius_m)) continue;
    GeonamesPoi p;
    p.name = std::move(r.name);
    // Must read feature_code before it is moved from below, or the type would lose its code.
    p.type = "GN:" + (r.feature_code.empty() ? r.feature_class : r.feature_code);
    p.distance_m = static_cast<std::int64_t>(std::nearbyint(d));  // halves to even
    p.feature_code = std::move(r.feature_code);
    out.push_back(std::move(p));
  }
  // Compares rounded metres: 11.8 and 12.2 tie at 12 and keep the order in which the query gave
  // them.
  std::stable_sort(out.begin(), out.end(), [](const GeonamesPoi& a, const GeonamesPoi& b) {
    return a.distance_m < b.distance_m;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

// One row is enough, be it for the whole country or a single region; is_location_covered tells the
// two apart.
bool GeoCache::is_country_downloaded(const std::string& country_code) {
  if (country_code.empty()) return false;
  std::lock_guard guard(lock_);
  auto st = conn_.prepare("SELECT COUNT(*) FROM geonames_downloads WHERE country_code = ?");
  st.bind_all(upper(country_code));
  return st.step() && st.column_int64(0) > 0;
}

// A whole-country download covers any point, and no download covers none. With regions only, the
// point counts as covered when some POI of the country lies within COVERAGE_WINDOW_DEG of it in
// both latitude and longitude, so stored POIs stand in for region borders.
bool GeoCache::is_location_covered(const std::string& country_code, double lat, double lon) {
  if (country_code.empty()) return false;
  const std::string cc = upper(country_code);
  std::lock_guard guard(lock_);
  {
    auto st = conn_.prepare(
        "SELECT COUNT(*) FROM geonames_downloads WHERE country_code = ? AND region_id = ''");
    st.bind_all(cc);
    if (st.step() && st.column_int64(0) > 0) return true;
  }
  {
    auto st = conn_.prepare("SELECT COUNT(*) FROM geonames_downloads WHERE country_code = ?");
    st.bind_all(cc);
    if (!st.step() || st.column_int64(0) == 0) return false;
  }
  const double w = COVERAGE_WINDOW_DEG;
  auto st = conn_.prepare(
      "SELECT EXISTS(SELECT 1 FROM geonames_poi WHERE country_code = ? AND lat BETWEEN ? AND ? "
      "AND lon BETWEEN ? AND ?)");
  st.bind_all(cc, lat - w, lat + w, lon - w, lon + w);
  return st.step() && st.column_int64(0) != 0;
}

std::vector<GeonamesDownload> GeoCache::get_geonames_downloads() {
  std::lock_guard guard(lock_);
  std::vector<GeonamesDownload> out;
  auto st = conn_.prepare(
      "SELECT country_code, country_name, region_id, region_name, downloaded_at, file_size, "
      "poi_count "
      "FROM geonames_downloads ORDER BY country_name, region_name");
  while (st.step()) {
    GeonamesDownload d;
    d.country_code = st.column_text(0);
    d.country_name = st.column_text(1);
    d.region_id = st.column_text(2);
    d.region_name = st.column_text(3);
    d.downloaded_at = st.column_optional_text(4);
    if (!st.is_null(5)) d.file_size = st.column_int64(5);
    if (!st.is_null(6)) d.poi_count = st.column_int64(6);
    out.push_back(std::move(d));
  }
  return out;
}

// Lists downloads older than max_age_days whole days: with 30, an age of 30.9 days rounds down to
// 30 and stays out, while 31 is listed. Rows without a timestamp have no age to judge and are
// skipped.
std::vector<ExpiredDownload> GeoCache::get_expired_geonames(std::int64_t max_age_days) {
  struct Row {
    std::string code, name;
    std::optional<std::string> downloaded_at;
  };
  std::vector<Row> rows;
  {
    std::lock_guard guard(lock_);
    auto st =
        conn_.prepare("SELECT country_code, country_name, downloaded_at FROM geonames_downloads");
    while (st.step())
      rows.push_back(Row{st.column_text(0), st.column_text(1), st.column_optional_text(2)});
  }
  const double now = local_now_naive_seconds();
  std::vector<ExpiredDownload> out;
  for (auto& r : rows) {
    if (!r.downloaded_at || r.downloaded_at->empty()) continue;
    const auto then = parse_naive_iso(*r.downloaded_at);
    if (!then) {
      // A stamp that cannot be read is listed whatever max_age_days is, with 9999 in place of an
      // age.
      out.push_back(ExpiredDownload{r.code, r.name, *r.downloaded_at, 9999});
      continue;
    }
    // Whole days, rounded down, so a date in the future gives a negative age.
    const auto age = static_cast<std::int64_t>(std::floor((now - *then) / 86400.0));
    if (age > max_age_days) out.push_back(ExpiredDownload{r.code, r.name, *r.downloaded_at, age});
  }
  return out;
}

// With a region_id only that region goes; with nullopt every row of the country goes, regions
// included. One transaction holds both deletes, so a failure between them cannot leave a download
// listed without its POIs.
void GeoCache::delete_geonames_country(const std::string& country_code,
                                       const std::optional<std::string>& region_id) {
  std::lock_guard guard(lock_);
  WriteScope tx(conn_);
  if (region_id) {
    conn_.prepare("DELETE FROM geonames_poi WHERE country_code = ? AND region_id = ?")
        .bind_all(country_code, *region_id)
        .run();
    conn_.prepare("DELETE FROM geonames_downloads WHERE country_code = ? AND region_id = ?")
        .bind_all(country_code, *region_id)
        .run();
  } else {
    conn_.prepare("DELETE FROM geonames_poi WHERE country_code = ?").bind_all(country_code).run();
    conn_.prepare("DELETE FROM geonames_downloads WHERE country_code = ?")
        .bind_all(country_code)
        .run();
  }
  tx.commit();
}

}  // namespace tess::geotagger
