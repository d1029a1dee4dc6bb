// Read-only questions the gallery asks of the catalogue: filter options,
// then filter, sort and group.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "suite/imagecache/catalogue_data.h"
#include "suite/imagecache/image_catalogue.h"
#include "suite/imagecache/text_utils.h"

namespace tess {

// Keyword ids index the counts and the texts alike, so one walk over the counts finds the names; a
// keyword whose count is zero is not offered as a filter.
std::vector<std::string> ImageStore::get_all_keywords() const {
  // The shared mode lets other queries read at the same time; names are copied into strings before
  // the lock goes.
  std::shared_lock lock(mutex_);
  const catalogue::Data& d = *data_;
  std::vector<std::string> out;
  const auto& counts = d.key_counts();
  for (std::uint32_t k = 0; k < counts.size(); ++k)
    if (counts[k] > 0) out.emplace_back(d.text(k));
  // The order is by bytes, so "Zebra" comes before "apple".
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ImageStore::get_all_locations() const {
  std::shared_lock lock(mutex_);
  const catalogue::Data& d = *data_;
  // Records share their places: each place is looked at once.
  std::vector<char> used(d.place_count(), 0);
  // Each record's place must be below place_count(), as it indexes the vector unchecked.
  for (std::size_t i = 0; i < d.size(); ++i) used[d.record(i).place] = 1;
  // The set sorts the labels and drops repeats: two places in one city that differ only in
  // sublocation give "Paris, France" once.
  std::set<std::string> labels;
  for (std::uint32_t id = 0; id < used.size(); ++id) {
    if (!used[id]) continue;
    const catalogue::Place& p = d.place(id);
    const std::string_view city = d.text(p.city), country = d.text(p.country);
    if (city.empty() && country.empty()) continue;
    if (city.empty())
      labels.emplace(country);
    else if (country.empty())
      labels.emplace(city);
    else
      labels.insert(std::string(city) + ", " + std::string(country));
  }
  return {labels.begin(), labels.end()};
}

// Each filter only clears flags in `keep`, so a photo must pass them all. The result holds
// catalogue indices in ascending order. Sorting and grouping take the lock anew, which is why they
// check indices against the current size.
std::vector<int> ImageStore::apply_filters(
    const std::string& location, int min_rating,
    const std::optional<std::vector<std::string>>& keywords) const {
  std::shared_lock lock(mutex_);
  const catalogue::Data& d = *data_;
  const int total = static_cast<int>(d.size());
  std::vector<char> keep(total, 1);

  if (!location.empty()) {
    // The location text depends on the place alone: matched once per place.
    const std::string query = utf8_lower(location);
    // -1 marks a place not yet matched, 0 a miss, 1 a hit. The type must be signed, as plain char
    // can be unsigned and the test below zero would then never hold.
    std::vector<signed char> place_match(d.place_count(), -1);
    for (int i = 0; i < total; ++i) {
      const std::uint32_t id = d.record(i).place;
      if (place_match[id] < 0) {
        const catalogue::Place& p = d.place(id);
        // City and country are joined as in get_all_locations, so a label picked there, such as
        // "Paris, France", is found as a substring. Part of a name matches too: "par" finds Paris.
        std::string text(d.text(p.city));
        text += ", ";
        text += d.text(p.country);
        text += ' ';
        text += d.text(p.sublocation);
        text += ' ';
        text += d.text(p.poi);
        place_match[id] = utf8_lower(text).find(query) != std::string::npos;
      }
      if (!place_match[id]) keep[i] = 0;
    }
  }

  // A minimum of 0 or less skips this step, so unrated photos stay in.
  if (min_rating > 0) {
    for (int i = 0; i < total; ++i) {
      const catalogue::Record& r = d.record(i);
      // With a minimum of 4, ratings 4 and 5 pass; 6 fails, and so does a record without the
      // RATING_KEYED flag.
      const bool rated =
          (r.flags & catalogue::RATING_KEYED) && r.ix_rating >= min_rating && r.ix_rating <= 5;
      keep[i] = keep[i] && rated;
    }
  }

  if (keywords && !keywords->empty()) {
    // Every term has to match, though each may do so through a different keyword.
    for (const auto& term : *keywords) {
      const std::string t = utf8_lower(term);
      // A keyword list matches when one of its keys holds the term.
      std::vector<signed char> list_match(d.list_count(), -1);
      for (int i = 0; i < total; ++i) {
        if (!keep[i]) continue;
        const catalogue::Record& r = d.record(i);
        // A record that is not indexed fails any term, even an empty one.
        if (!(r.flags & catalogue::INDEXED)) {
          keep[i] = 0;
          continue;
        }
        // A reference, so the result is stored for the other records that share this keyword list.
        signed char& m = list_match[r.ix_keywords];
        if (m < 0) {
          m = 0;
          for (auto k : d.indexed_lower_keys(r.ix_keywords))
            if (d.text(k).find(t) != std::string_view::npos) m = 1;
        }
        keep[i] = m;
      }
    }
  }

  std::vector<int> out;
  for (int i = 0; i < total; ++i)
    if (keep[i]) out.push_back(i);
  return out;
}

// Sorts a copy and returns as many indices as it was given: an index out of range gets a
// substitute key instead of being dropped. Descending order flips the comparison rather than the
// result, so ties keep their incoming order both ways.
std::vector<int> ImageStore::apply_sort(const std::vector<int>& indices, SortKey sort_key,
                                        bool ascending) const {
  std::shared_lock lock(mutex_);
  const catalogue::Data& d = *data_;
  const int total = static_cast<int>(d.size());
  auto valid = [&](int i) { return i >= 0 && i < total; };

  std::vector<int> out = indices;
  // Photos 7, 2, 9 rated 3, 5, 3 come out descending as 2, 7, 9.
  if (sort_key == SortKey::Rating) {
    std::vector<std::pair<int, int>> keyed;  // (rating, index)
    keyed.reserve(out.size());
    for (int i : out) keyed.emplace_back(valid(i) ? d.record(i).rating : 0, i);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      return ascending ? a.first < b.first : a.first > b.first;
    });
    for (std::size_t k = 0; k < keyed.size(); ++k) out[k] = keyed[k].second;
    return out;
  }

  // Keys are views of the catalogue's texts where they exist as such.
  std::vector<std::string> made;
  // The keys are views into these strings, so the vector must not reallocate. Each index adds at
  // most one string, and the room reserved here covers that.
  if (sort_key == SortKey::Location || sort_key == SortKey::Name) made.reserve(out.size());
  std::vector<std::pair<std::string_view, int>> keyed;
  keyed.reserve(out.size());
  for (int i : out) {
    std::string_view key;
    switch (sort_key) {
      case SortKey::Date:
        key = valid(i) ? d.date(i) : std::string_view();
        // Undated photos sort after real years when ascending, and first when descending.
        if (key.empty()) key = "9999";
        break;
      case SortKey::Location: {
        std::string k;
        if (valid(i)) {
          const catalogue::Place& p = d.place(d.record(i).place);
          k.append(d.text(p.country)).append("|").append(d.text(p.city)).append("|");
          k.append(d.text(p.sublocation));
        } else {
          k = "||";
        }
        key = made.emplace_back(std::move(k));
        break;
      }
      case SortKey::Folder:
        key = valid(i) ? std::string_view(d.folder(i).folder) : std::string_view();
        break;
      case SortKey::Name:
        key = made.emplace_back(valid(i) ? utf8_lower(d.name(i)) : std::string());
        break;
      // Rating has returned above; Unknown leaves every key empty, so the stable sort keeps the
      // given order.
      case SortKey::Rating:
      case SortKey::Unknown:
        break;
    }
    keyed.emplace_back(key, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : a.first > b.first;
  });
  for (std::size_t k = 0; k < keyed.size(); ++k) out[k] = keyed[k].second;
  return out;
}

// Groups come out in byte order of their labels, and photos inside a group keep the order of
// `indices`.
std::vector<Group> ImageStore::apply_grouping(const std::vector<int>& indices,
                                              GroupKey group_key) const {
  if (group_key == GroupKey::None) return {Group{"", indices}};
  std::shared_lock lock(mutex_);
  const catalogue::Data& d = *data_;
  const int total = static_cast<int>(d.size());
  std::map<std::string, std::vector<int>, std::less<>> groups;
  // Comparing with the last entry is enough because all labels of one photo are put in a row.
  auto put = [&](std::string_view label, int i) {
    auto it = groups.find(label);
    if (it == groups.end()) it = groups.emplace(std::string(label), std::vector<int>()).first;
    auto& list = it->second;
    // A photo whose keywords repeat after cleaning joins its group once.
    if (list.empty() || list.back() != i) list.push_back(i);
  };
  static const catalogue::Place blank_place;
  for (int i : indices) {
    const bool ok = i >= 0 && i < total;
    const catalogue::Place& p = ok ? d.place(d.record(i).place) : blank_place;
    switch (group_key) {
      case GroupKey::Year: {
        const std::string_view date = ok ? d.date(i) : std::string_view();
        // A date "2023:07:14 18:30:05" goes to group "2023".
        put(date.empty() ? std::string("Unknown") : utf8_prefix(date, 4), i);
        break;
      }
      case GroupKey::Country:
        put(p.country ? d.text(p.country) : "Unknown", i);
        break;
      case GroupKey::Poi:
        put(p.poi ? d.text(p.poi) : "No POI", i);
        break;
      case GroupKey::Folder:
        put(ok ? std::string_view(d.folder(i).last) : std::string_view(), i);
        break;
      case GroupKey::Keyword: {
        const auto& list = d.list(ok ? d.record(i).keywords : 0);
        if (list.empty()) put("No keywords", i);
        // A photo joins one group per keyword, so group sizes can add up to more than the number
        // of photos.
        for (auto k : list) put(d.text(k), i);
        break;
      }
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

// Names match exactly, case included; any other gives Unknown, which apply_sort answers with the
// order unchanged.
SortKey parse_sort_key(std::string_view name) {
  if (name == "date") return SortKey::Date;
  if (name == "location") return SortKey::Location;
  if (name == "folder") return SortKey::Folder;
  if (name == "name") return SortKey::Name;
  if (name == "rating") return SortKey::Rating;
  return SortKey::Unknown;
}

// An unrecognised name is not the same as none: apply_grouping then puts all photos in one group
// labelled "Unknown", where None gives an unlabelled one.
GroupKey parse_group_key(std::string_view name) {
  if (name.empty() || name == "none") return GroupKey::None;
  if (name == "year") return GroupKey::Year;
  if (name == "country") return GroupKey::Country;
  if (name == "poi") return GroupKey::Poi;
  if (name == "folder") return GroupKey::Folder;
  if (name == "keyword") return GroupKey::Keyword;
  return GroupKey::Unknown;
}

}  // namespace tess
