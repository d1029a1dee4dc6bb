// Read-only questions the gallery asks of the catalogue: filter options,
// then filter, sort and group.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "browser/image_catalogue.h"
#include "browser/text_utils.h"

namespace tess::browser {

std::vector<std::string> ImageStore::get_all_keywords() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(idx_.keyword.size());
  // A keyword can stay in the index with no photos left under it; such a key is not offered as a
  // filter.
  for (const auto& [k, set] : idx_.keyword)
    if (!set.empty()) out.push_back(k);
  return out;
}

std::vector<std::string> ImageStore::get_all_locations() const {
  std::shared_lock lock(mutex_);
  // The set removes duplicates and sorts the labels. With both parts known a label reads "Paris,
  // France", with one part just that part.
  std::set<std::string> labels;
  for (const auto& e : images_) {
    if (e.city.empty() && e.country.empty()) continue;
    if (e.city.empty())
      labels.insert(e.country);
    else if (e.country.empty())
      labels.insert(e.city);
    else
      labels.insert(e.city + ", " + e.country);
  }
  return {labels.begin(), labels.end()};
}

std::vector<int> ImageStore::apply_filters(
    const std::string& location, int min_rating,
    const std::optional<std::vector<std::string>>& keywords) const {
  std::shared_lock lock(mutex_);
  const int total = static_cast<int>(images_.size());
  // Every photo starts as kept and each active filter can only clear its flag, so a photo must
  // pass all of them. The result comes out in ascending index order.
  std::vector<char> keep(total, 1);

  if (!location.empty()) {
    const std::string query = utf8_lower(location);
    for (int i = 0; i < total; ++i) {
      const ImageEntry& e = images_[i];
      // The fields are joined before the search, so a query may span two of them: "paris, fr"
      // finds city "Paris" with country "France".
      const std::string text = e.city + ", " + e.country + " " + e.sublocation + " " + e.poi;
      if (utf8_lower(text).find(query) == std::string::npos) keep[i] = 0;
    }
  }

  if (min_rating > 0) {
    std::vector<char> rated(total, 0);
    // Unites the index sets from min_rating up to 5, so 3 accepts 3, 4 and 5. A minimum above 5
    // runs no round and keeps nothing.
    for (int r = min_rating; r <= 5; ++r) {
      auto it = idx_.rating.find(r);
      if (it == idx_.rating.end()) continue;
      for (int i : it->second)
        if (i >= 0 && i < total) rated[i] = 1;
    }
    for (int i = 0; i < total; ++i) keep[i] = keep[i] && rated[i];
  }

  if (keywords && !keywords->empty()) {
    // A photo must match every term, but may do so with different keywords. A term matches
    // anywhere inside a key, so "sun" finds "sunset"; an empty term matches any key. Only the term
    // is lowered here, so the index keys must already be in lower case.
    for (const auto& term : *keywords) {
      const std::string t = utf8_lower(term);
      std::vector<char> match(total, 0);
      for (const auto& [key, set] : idx_.keyword) {
        if (key.find(t) == std::string::npos) continue;
        for (int i : set)
          if (i >= 0 && i < total) match[i] = 1;
      }
      for (int i = 0; i < total; ++i) keep[i] = keep[i] && match[i];
    }
  }

  std::vector<int> out;
  for (int i = 0; i < total; ++i)
    if (keep[i]) out.push_back(i);
  return out;
}

std::vector<int> ImageStore::apply_sort(const std::vector<int>& indices, SortKey sort_key,
                                        bool ascending) const {
  std::shared_lock lock(mutex_);
  const int total = static_cast<int>(images_.size());
  static const ImageEntry blank;
  // An index outside the catalogue is sorted as a blank record, not dropped, so the result is as
  // long as the input.
  auto rec = [&](int i) -> const ImageEntry& { return i >= 0 && i < total ? images_[i] : blank; };

  std::vector<int> out = indices;
  if (sort_key == SortKey::Rating) {
    std::vector<std::pair<int, int>> keyed;  // (rating, index)
    keyed.reserve(out.size());
    for (int i : out) keyed.emplace_back(rec(i).rating, i);
    // Descending order flips the comparison instead of reversing the result, so photos with equal
    // ratings keep their input order both ways.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      return ascending ? a.first < b.first : a.first > b.first;
    });
    for (std::size_t k = 0; k < keyed.size(); ++k) out[k] = keyed[k].second;
    return out;
  }

  std::vector<std::pair<std::string, int>> keyed;
  keyed.reserve(out.size());
  for (int i : out) {
    const ImageEntry& e = rec(i);
    std::string key;
    switch (sort_key) {
      case SortKey::Date:
        // Dates compare as text, so "9999" puts undated photos last when ascending and first when
        // descending.
        key = e.date.empty() ? "9999" : e.date;
        break;
      case SortKey::Location:
        key = e.country + "|" + e.city + "|" + e.sublocation;
        break;
      case SortKey::Folder:
        key = e.folder;
        break;
      case SortKey::Name:
        key = utf8_lower(e.name);
        break;
      // Rating has returned above. An unknown key leaves every key empty, and the stable sort then
      // keeps the input order.
      case SortKey::Rating:
      case SortKey::Unknown:
        break;
    }
    keyed.emplace_back(std::move(key), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : a.first > b.first;
  });
  for (std::size_t k = 0; k < keyed.size(); ++k) out[k] = keyed[k].second;
  return out;
}

std::vector<Group> ImageStore::apply_grouping(const std::vector<int>& indices,
                                              GroupKey group_key) const {
  if (group_key == GroupKey::None) return {Group{"", indices}};
  std::shared_lock lock(mutex_);
  const int total = static_cast<int>(images_.size());
  static const ImageEntry blank;
  // The map orders the groups by label; within a group, photos keep the order of indices.
  std::map<std::string, std::vector<int>> groups;
  auto put = [&](const std::string& label, int i) {
    // Looking at the last entry is enough, because all put calls for one photo come before those
    // for the next.
    auto& list = groups[label];
    // A photo whose keywords repeat after cleaning joins its group once.
    if (list.empty() || list.back() != i) list.push_back(i);
  };
  for (int i : indices) {
    const ImageEntry& e = i >= 0 && i < total ? images_[i] : blank;
    switch (group_key) {
      case GroupKey::Year:
        put(e.date.empty() ? "Unknown" : utf8_prefix(e.date, 4), i);
        break;
      case GroupKey::Country:
        put(e.country.empty() ? "Unknown" : e.country, i);
        break;
      case GroupKey::Poi:
        put(e.poi.empty() ? "No POI" : e.poi, i);
        break;
      case GroupKey::Folder:
        put(last_component(e.folder), i);
        break;
      case GroupKey::Keyword:
        if (e.keywords.empty()) put("No keywords", i);
        // A photo is listed once under each of its keywords, so the groups together can hold more
        // entries than indices.
        for (const auto& k : e.keywords) put(k, i);
        break;
      case GroupKey::None:
      case GroupKey::Unknown:
        put("Unknown", i);
        break;
    }
  }
  std::vector<Group> out;
  out.reserve(groups.size());
  for (auto& [label, list] : groups) out.push_back(Group{label, std::move(list)});
  return out;
}

// Names match exactly, including case. Anything else becomes Unknown, which apply_sort answers
// with the input order.
SortKey parse_sort_key(std::string_view name) {
  if (name == "date") return SortKey::Date;
  if (name == "location") return SortKey::Location;
  if (name == "folder") return SortKey::Folder;
  if (name == "name") return SortKey::Name;
  if (name == "rating") return SortKey::Rating;
  return SortKey::Unknown;
}

// An empty name means no grouping, while an unrecognised one makes apply_grouping put all photos
// in a single "Unknown" group.
GroupKey parse_group_key(std::string_view name) {
  if (name.empty() || name == "none") return GroupKey::None;
  if (name == "year") return GroupKey::Year;
  if (name == "country") return GroupKey::Country;
  if (name == "poi") return GroupKey::Poi;
  if (name == "folder") return GroupKey::Folder;
  if (name == "keyword") return GroupKey::Keyword;
  return GroupKey::Unknown;
}

}  // namespace tess::browser
