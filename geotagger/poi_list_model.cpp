#include "geotagger/poi_list_model.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "suite/text.h"

namespace tess::geotagger {

namespace {

bool is_utf8(std::string_view s) { return is_valid_utf8(s); }

// Case-folded form for ordering; text that is not UTF-8 is compared as its bytes.
std::string fold(const std::string& s) {
  if (!is_utf8(s)) return s;
  gchar* f = g_utf8_casefold(s.data(), static_cast<gssize>(s.size()));
  std::string out(f);
  g_free(f);
  return out;
}

}  // namespace

std::string candidate_row_text(const PoiCandidate& poi) {
  std::string text = "  " + poi.name;
  if (!poi.type.empty()) text += "  (" + poi.type + ")";
  return text;
}

std::vector<std::string> session_row_names(const std::vector<std::string>& session_names,
                                           const std::vector<PoiCandidate>& poi_list) {
  std::set<std::string> candidates;
  for (const auto& p : poi_list) candidates.insert(p.name);
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& n : session_names)
    if (!candidates.count(n)) keyed.emplace_back(fold(n), n);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

std::string suggestion_key(std::string_view typed) { return utf8_lower(trim_unicode(typed)); }

std::vector<std::string> suggestions(const std::vector<std::string>& names,
                                     std::string_view typed) {
  std::vector<std::string> out;
  std::string key = suggestion_key(typed);
  if (key.empty()) return out;
  for (const auto& n : names)
    if (utf8_lower(n).find(key) != std::string::npos) out.push_back(n);
  return out;
}

PoiListModel::PoiListModel(std::vector<PoiCandidate> poi_list,
                           std::vector<std::string>* session_names,
                           std::vector<SessionPoi>* session_pois)
    : poi_list_(std::move(poi_list)),
      session_names_(session_names ? session_names : &own_names_),
      session_pois_(session_pois ? session_pois : &own_pois_) {
  rebuild();
}

void PoiListModel::add_row(std::string text, std::optional<std::string> value) {
  texts_.push_back(std::move(text));
  names_.push_back(std::move(value));
}

void PoiListModel::rebuild() {
  texts_.clear();
  names_.clear();
  add_row(std::string(EMPTY_POI_ROW), std::nullopt);
  for (const auto& p : poi_list_) add_row(candidate_row_text(p), p.name);
  add_row(std::string(CUSTOM_ROW), std::string(CUSTOM_MARKER));
  session_start_idx_ = texts_.size();
  for (auto& n : session_row_names(*session_names_, poi_list_)) add_row("  + " + n, n);
}

std::set<std::optional<std::string>> PoiListModel::row_values() const {
  return {names_.begin(), names_.end()};
}

std::set<std::string> PoiListModel::candidate_names() const {
  std::set<std::string> out;
  for (const auto& p : poi_list_) out.insert(p.name);
  return out;
}

PoiListModel::Insert PoiListModel::merge_background(const std::vector<PoiCandidate>& results) {
  auto seen = row_values();
  Insert ins;
  auto custom = std::find(names_.begin(), names_.end(), std::optional<std::string>(CUSTOM_MARKER));
  ins.at = static_cast<std::size_t>(custom - names_.begin());
  std::size_t pos = ins.at;
  for (const auto& r : results) {
    if (!seen.insert(r.name).second) continue;
    std::string text = candidate_row_text(r);
    texts_.insert(texts_.begin() + static_cast<long>(pos), text);
    names_.insert(names_.begin() + static_cast<long>(pos), r.name);
    poi_list_.push_back(r);
    ins.texts.push_back(std::move(text));
    ++pos;
  }
  session_start_idx_ += ins.texts.size();
  return ins;
}

int PoiListModel::apply_wider(const std::vector<PoiCandidate>& wider_pois,
                              std::set<std::string> existing_names, int new_count) {
  // Background results merged while the search ran are candidates now, though
  // the names taken at the press lack them.
  for (const auto& p : poi_list_) existing_names.insert(p.name);
  for (const auto& r : wider_pois) {
    if (!existing_names.insert(r.name).second) continue;
    poi_list_.push_back(r);
    ++new_count;
  }
  rebuild();
  return new_count;
}

std::optional<std::string> PoiListModel::removable_at(long idx) const {
  if (idx < 0 || static_cast<std::size_t>(idx) < session_start_idx_ ||
      static_cast<std::size_t>(idx) >= names_.size())
    return std::nullopt;
  const auto& v = names_[static_cast<std::size_t>(idx)];
  if (!v || *v == CUSTOM_MARKER) return std::nullopt;
  return v;
}

void PoiListModel::remove_session(std::size_t idx, const std::string& name) {
  if (idx < texts_.size()) {
    texts_.erase(texts_.begin() + static_cast<long>(idx));
    names_.erase(names_.begin() + static_cast<long>(idx));
  }
  session_start_idx_ = std::min(session_start_idx_, texts_.size());
  auto& sn = *session_names_;
  if (auto it = std::find(sn.begin(), sn.end(), name); it != sn.end()) sn.erase(it);
  auto& sp = *session_pois_;
  sp.erase(
      std::remove_if(sp.begin(), sp.end(), [&](const SessionPoi& p) { return p.name == name; }),
      sp.end());
}

}  // namespace tess::geotagger
