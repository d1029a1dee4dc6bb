// Rules of the POI Database tab that need no window.
#include "geotagger/poi_database_model.h"

#include "suite/number_text.h"
#include "suite/text.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace tess::geotagger {
namespace {

std::string lower_unicode(const std::string& s) {
  gchar* low = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = low ? low : s;
  g_free(low);
  return out;
}

std::string sep(std::int64_t n) { return with_separators(static_cast<long long>(n)); }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::vector<Suggestion> suggest_countries(
    const std::vector<CountryEntry>& list,
    const std::vector<std::pair<std::string, std::int64_t>>& top_countries,
    const std::vector<std::string>& downloaded_codes) {
  std::map<std::string, std::string> code_of;
  for (auto& e : list) code_of[e.name] = e.code;  // the last code of a name wins
  std::set<std::string> downloaded(downloaded_codes.begin(), downloaded_codes.end());
  std::vector<Suggestion> out;
  for (auto& [name, images] : top_countries) {
    auto it = code_of.find(name);
    if (it != code_of.end() && !downloaded.count(it->second))
      out.push_back({it->second, name, images});
    if (out.size() >= 5) break;
  }
  return out;
}

std::vector<std::string> chooser_lines(const std::vector<CountryEntry>& list,
                                       const std::vector<Suggestion>& suggestions) {
  std::vector<std::string> out;
  for (auto& s : suggestions)
    out.push_back("\u2605 " + s.name + " (" + s.code + ") \u2014 " + std::to_string(s.images) +
                  " images");
  if (!suggestions.empty()) out.push_back(CHOOSER_SEPARATOR);
  for (auto& e : list) out.push_back(e.name + " (" + e.code + ")");
  return out;
}

std::optional<FilterResult> filter_lines(const std::vector<std::string>& all,
                                         const std::string& typed_in) {
  if (all.empty()) return std::nullopt;
  const std::string typed = lower_unicode(trim_unicode(typed_in));
  if (typed.empty()) return FilterResult{all, false};
  FilterResult r;
  for (auto& line : all)
    if (lower_unicode(line).find(typed) != std::string::npos) r.lines.push_back(line);
  if (r.lines.empty()) return FilterResult{all, false};
  r.open = r.lines.size() < all.size();
  return r;
}

std::optional<std::string> parse_country_code(const std::string& text) {
  if (text.find('(') == std::string::npos || text.find("\u2500") != std::string::npos)
    return std::nullopt;
  auto cap = [](char c) { return c >= 'A' && c <= 'Z'; };
  for (std::size_t i = 0; i + 3 < text.size(); ++i)
    if (text[i] == '(' && cap(text[i + 1]) && cap(text[i + 2]) && text[i + 3] == ')')
      return text.substr(i + 1, 2);
  return std::nullopt;
}

std::string bare_country_name(const std::string& text) {
  static const std::string STAR = "\u2605";
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ')
      ++i;
    else if (text.compare(i, STAR.size(), STAR) == 0)
      i += STAR.size();
    else
      break;
  }
  std::string rest = text.substr(i);
  auto cut = rest.find(" (");
  if (cut != std::string::npos) rest.resize(cut);
  return trim_unicode(rest);
}

std::string fmt_size(std::optional<std::int64_t> size) {
  if (!size || *size == 0) return "?";
  if (*size < 1000000) return fixed(*size / 1024.0, 0) + " KB";
  return fixed(*size / 1048576.0, 1) + " MB";
}

std::string poi_display(std::optional<std::int64_t> claimed, std::int64_t actual) {
  const bool has_claim = claimed && *claimed != 0;
  if (actual == 0) return has_claim ? "\u2717 0 / " + sep(*claimed) : "\u2717 0";
  if (has_claim && static_cast<double>(actual) < static_cast<double>(*claimed) * 0.9)
    return "\u26a0 " + sep(actual) + " / " + sep(*claimed);
  return "\u2713 " + sep(actual);
}

std::int64_t actual_count(GeoCache& cache, const std::string& cc, const std::string& region_id) {
  auto& db = cache.conn();
  auto st =
      region_id.empty()
          ? db.prepare("SELECT COUNT(*) FROM geonames_poi WHERE country_code=?")
          : db.prepare("SELECT COUNT(*) FROM geonames_poi WHERE country_code=? AND region_id=?");
  if (region_id.empty())
    st.bind_all(cc);
  else
    st.bind_all(cc, region_id);
  return st.step() ? st.column_int64(0) : 0;
}

DownloadTree build_download_tree(GeoCache& cache) {
  struct Country {
    std::string name;
    std::vector<GeonamesDownload> entries;
  };
  std::vector<std::string> order;
  std::map<std::string, Country> countries;
  for (auto& d : cache.get_geonames_downloads()) {
    auto [it, fresh] = countries.try_emplace(d.country_code, Country{d.country_name, {}});
    if (fresh) order.push_back(d.country_code);
    it->second.entries.push_back(d);
  }
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> cities;
  auto st = cache.conn().prepare(
      "SELECT country_code, city, COUNT(*) as cnt FROM geonames_poi WHERE city != '' GROUP BY "
      "country_code, city ORDER BY country_code, city");
  while (st.step()) cities[st.column_text(0)].emplace_back(st.column_text(1), st.column_int64(2));
  std::map<std::string, std::int64_t> no_city;
  auto nc = cache.conn().prepare(
      "SELECT country_code, COUNT(*) FROM geonames_poi WHERE city = '' GROUP BY country_code");
  while (nc.step()) no_city[nc.column_text(0)] = nc.column_int64(1);

  bool needs_redownload = false;
  for (auto& cc : order)
    if (cities[cc].empty()) needs_redownload = true;
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return countries[a].name < countries[b].name;
  });

  DownloadTree tree;
  for (auto& cc : order) {
    const Country& c = countries[cc];
    std::int64_t claimed = 0, size = 0;
    std::string latest;
    for (auto& e : c.entries) {
      claimed += e.poi_count.value_or(0);
      size += e.file_size.value_or(0);
      if (e.downloaded_at && *e.downloaded_at > latest) latest = *e.downloaded_at;
    }
    const int parent = static_cast<int>(tree.rows.size());
    tree.rows.push_back({-1,
                         "  " + c.name + " (" + cc + ")",
                         poi_display(claimed, actual_count(cache, cc, "")),
                         latest.empty() ? "?" : latest.substr(0, 10),
                         fmt_size(size),
                         {"country", cc, ""}});
    if (c.entries.size() > 1 || !c.entries.front().region_id.empty()) {
      for (auto& e : c.entries) {
        std::string label = !e.region_name.empty() ? e.region_name
                            : !e.region_id.empty() ? e.region_id
                                                   : "(full country)";
        std::string date =
            e.downloaded_at && !e.downloaded_at->empty() ? e.downloaded_at->substr(0, 10) : "?";
        tree.rows.push_back({parent,
                             "  \u25a3 " + label,
                             poi_display(e.poi_count, actual_count(cache, cc, e.region_id)),
                             date,
                             fmt_size(e.file_size),
                             {"region", cc, e.region_id}});
      }
    }
    for (auto& [city, n] : cities[cc])
      tree.rows.push_back({parent, "  " + city, sep(n) + " POIs", "", "", {"geo_city"}});
    if (no_city[cc] > 0 && !cities[cc].empty())
      tree.rows.push_back(
          {parent, "  (unknown city)", sep(no_city[cc]) + " POIs", "", "", {"geo_city"}});
  }
  if (needs_redownload && !order.empty()) tree.notice = REDOWNLOAD_NOTICE;
  return tree;
}

std::optional<SelectedInfo> selected_info(const std::vector<std::string>& tags,
                                          const std::string& label) {
  if (tags.size() < 3) return std::nullopt;
  SelectedInfo s{tags[1], std::nullopt, trim(label)};
  if (!tags[2].empty()) s.region_id = tags[2];
  return s;
}

std::vector<GeonamesDownload> verify_work_list(GeoCache& cache) {
  std::vector<GeonamesDownload> out;
  for (auto& d : cache.get_geonames_downloads()) {
    const std::int64_t actual = actual_count(cache, d.country_code, d.region_id);
    const std::int64_t claimed = d.poi_count.value_or(0);
    if (actual == 0 || (claimed > 0 && static_cast<double>(actual) < claimed * 0.9))
      out.push_back(d);
  }
  return out;
}

std::string entry_label(const GeonamesDownload& d) {
  return d.region_name.empty() ? d.country_name : d.country_name + "/" + d.region_name;
}

namespace {
std::string end_text(const char* verb, const WorkTally& t) {
  if (t.skipped == 0 && t.failed == 0)
    return std::string("Done. ") + verb + " " + std::to_string(t.total) + " entries.";
  return std::string("Done. ") + verb + " " + std::to_string(t.updated) + " of " +
         std::to_string(t.total) + " entries (" + std::to_string(t.skipped) + " skipped, " +
         std::to_string(t.failed) + " failed).";
}
}  // namespace

std::string verify_end_text(const WorkTally& t) { return end_text("Updated", t); }
std::string redownload_end_text(const WorkTally& t) { return end_text("Re-downloaded", t); }

double share_progress(std::size_t index, std::size_t total, int current, int steps) {
  if (total == 0) return 100.0;
  const double share = 100.0 / static_cast<double>(total);
  return share * static_cast<double>(index) + share * current / std::max(steps, 1);
}

}  // namespace tess::geotagger
