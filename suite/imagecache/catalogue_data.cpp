#include "suite/imagecache/catalogue_data.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "suite/imagecache/metadata_cache.h"
#include "suite/imagecache/text_utils.h"

namespace tess::catalogue {
namespace {

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The texts of a JSON list whose texts hold no escapes and no control
// characters and are valid UTF-8, as the browser itself writes them; false
// for anything else, which the full parser then reads.
bool plain_text_list(std::string_view j, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  auto skip = [&] {
    while (i < j.size() && json_blank(j[i])) ++i;
  };
  skip();
  if (i >= j.size() || j[i] != '[') return false;
  ++i;
  skip();
  if (i < j.size() && j[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i >= j.size() || j[i] != '"') return false;
      const std::size_t start = ++i;
      while (i < j.size() && j[i] != '"') {
        const auto c = static_cast<unsigned char>(j[i]);
        if (c == '\\' || c < 0x20) return false;
        ++i;
      }
      if (i >= j.size()) return false;
      const std::string_view item = j.substr(start, i - start);
      if (!is_valid_utf8(item)) return false;
      out.push_back(item);
      ++i;
      skip();
      if (i < j.size() && j[i] == ',') {
        ++i;
        skip();
        continue;
      }
      if (i < j.size() && j[i] == ']') {
        ++i;
        break;
      }
      return false;
    }
  }
  skip();
  return i == j.size();
}

std::string folder_of_prefix(std::string_view prefix) {
  if (prefix.empty()) return ".";
  if (prefix == "/") return "/";
  return std::string(prefix.substr(0, prefix.size() - 1));
}

void append_field(std::string& key, std::string_view field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(field);
}

}  // namespace

TextPool::Ref TextPool::add(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() >= (std::size_t{1} << 28)) throw std::length_error("text too long");
  Ref r;
  r.len = text.size();
  if (text.size() > CHUNK / 4) {
    // A long text gets a chunk of its own; the open one stays open.
    chunks_.emplace_back(new char[text.size()]);
    std::memcpy(chunks_.back().get(), text.data(), text.size());
    r.off = (chunks_.size() - 1) << CHUNK_BITS;
    return r;
  }
  if (open_ == SIZE_MAX || used_ + text.size() > CHUNK) {
    chunks_.emplace_back(new char[CHUNK]);
    open_ = chunks_.size() - 1;
    used_ = 0;
  }
  r.off = (open_ << CHUNK_BITS) | used_;
  std::memcpy(chunks_[open_].get() + used_, text.data(), text.size());
  used_ += text.size();
  return r;
}

Interner::Interner() {
  texts_.emplace_back();
  ids_.emplace(std::string_view(texts_.back()), 0);
}

std::uint32_t Interner::id(std::string_view text) {
  if (text.empty()) return 0;
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(text);
  ids_.emplace(std::string_view(texts_.back()), id);
  return id;
}

void Data::reserve(std::size_t n) {
  records_.reserve(n);
  hashes_.reserve(n);
}

std::uint32_t Data::folder_id(std::string_view prefix) {
  if (last_folder_ != UINT32_MAX && folders_[last_folder_].prefix == prefix) return last_folder_;
  auto it = folder_ids_.find(std::string(prefix));
  if (it == folder_ids_.end()) {
    Folder f{std::string(prefix), folder_of_prefix(prefix), {}};
    f.last = last_component(f.folder);
    folders_.push_back(std::move(f));
    it = folder_ids_.emplace(std::string(prefix), static_cast<std::uint32_t>(folders_.size() - 1))
             .first;
  }
  return last_folder_ = it->second;
}

void Data::add_listed(std::string_view prefix, std::string_view name) {
  Record r;
  r.folder = folder_id(prefix);
  r.file = r.name = pool_.add(name);
  records_.push_back(r);
  thread_local std::string path;
  path.assign(prefix).append(name);
  hashes_.push_back(std::hash<std::string_view>{}(path));
}

void Data::finish_listing() {
  records_.shrink_to_fit();
  const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, records_.size() * 2));
  slots_.assign(cap, Slot{});
  for (std::size_t i = 0; i < records_.size(); ++i) {
    std::size_t s = hashes_[i] & (cap - 1);
    while (slots_[s].key) s = (s + 1) & (cap - 1);
    slots_[s] = Slot{(hashes_[i] >> 32 << 32) | (i + 1), records_[i].file, records_[i].folder};
  }
  hashes_ = {};
}

std::optional<std::size_t> Data::find(std::string_view path) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  const std::size_t hash = std::hash<std::string_view>{}(path);
  const std::uint64_t tag = hash >> 32;
  for (std::size_t s = hash & mask; slots_[s].key; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.key >> 32 != tag) continue;
    const std::string& prefix = folders_[slot.folder].prefix;
    const std::string_view name = pool_.view(slot.file);
    if (path.size() == prefix.size() + name.size() && path.ends_with(name) &&
        path.starts_with(prefix))
      return (slot.key & 0xffffffffu) - 1;
  }
  return std::nullopt;
}

bool Data::has_path(std::size_t i, std::string_view path) const {
  const std::string& prefix = folders_[records_[i].folder].prefix;
  const std::string_view name = pool_.view(records_[i].file);
  return path.size() == prefix.size() + name.size() && path.starts_with(prefix) &&
         path.ends_with(name);
}

std::string Data::path(std::size_t i) const {
  std::string p = folders_[records_[i].folder].prefix;
  p += pool_.view(records_[i].file);
  return p;
}

std::uint32_t Data::place_id(std::string_view country, std::string_view state,
                             std::string_view city, std::string_view sublocation,
                             std::string_view poi) {
  if (country.empty() && state.empty() && city.empty() && sublocation.empty() && poi.empty())
    return 0;
  place_key_.clear();
  for (auto f : {country, state, city, sublocation, poi}) append_field(place_key_, f);
  if (auto it = place_ids_.find(place_key_); it != place_ids_.end()) return it->second;
  places_.push_back(Place{strings_.id(country), strings_.id(state), strings_.id(city),
                          strings_.id(sublocation), strings_.id(poi)});
  const auto id = static_cast<std::uint32_t>(places_.size() - 1);
  place_keys_.push_back(place_key_);
  place_ids_.emplace(std::string_view(place_keys_.back()), id);
  return id;
}

std::uint32_t Data::list_from_items(std::string key, const std::vector<std::string_view>& items) {
  std::vector<std::uint32_t> ids;
  ids.reserve(items.size());
  for (auto t : items) ids.push_back(strings_.id(t));
  lists_.push_back(std::move(ids));
  lower_keys_.resize(lists_.size());
  const auto id = static_cast<std::uint32_t>(lists_.size() - 1);
  list_keys_.push_back(std::move(key));
  list_ids_.emplace(std::string_view(list_keys_.back()), id);
  return id;
}

std::optional<std::uint32_t> Data::list_id(std::string_view json) {
  if (json.empty() || json == "[]") return 0;
  if (auto it = list_ids_.find(json); it != list_ids_.end()) return it->second;
  std::vector<std::string_view> items;
  if (plain_text_list(json, items)) return list_from_items(std::string(json), items);
  std::vector<std::string> parsed;
  try {
    parsed = parse_json_text_list(std::string(json));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  items.assign(parsed.begin(), parsed.end());
  return list_from_items(std::string(json), items);
}

std::uint32_t Data::list_id(const std::vector<std::string>& items) {
  if (items.empty()) return 0;
  std::string key = json_text_list(items);
  if (auto it = list_ids_.find(key); it != list_ids_.end()) {
    // A text that is not UTF-8 has the same key as its repaired form.
    const auto& ids = lists_[it->second];
    bool same = ids.size() == items.size();
    for (std::size_t k = 0; same && k < ids.size(); ++k) same = strings_.text(ids[k]) == items[k];
    if (same) return it->second;
  }
  std::vector<std::string_view> views(items.begin(), items.end());
  std::vector<std::uint32_t> ids;
  for (auto t : views) ids.push_back(strings_.id(t));
  lists_.push_back(std::move(ids));
  lower_keys_.resize(lists_.size());
  const auto id = static_cast<std::uint32_t>(lists_.size() - 1);
  if (!list_ids_.count(key)) {
    list_keys_.push_back(std::move(key));
    list_ids_.emplace(std::string_view(list_keys_.back()), id);
  }
  return id;
}

bool Data::fill_from_row(const CachedRowView& row) {
  // The browser stores a folder's rows in its listing order, so the rows
  // mostly come in that order: the record after the last one found is tried
  // before the path table.
  // Rows in another order would pay a wasted record visit each: after a run
  // of misses the guess is tried only now and then.
  std::optional<std::size_t> i;
  const bool guess = next_row_misses_ < 16 || next_row_misses_ % 64 == 0;
  if (guess && next_row_ < records_.size() && has_path(next_row_, row.path)) {
    i = next_row_;
    next_row_misses_ = 0;
  } else {
    ++next_row_misses_;
    i = find(row.path);
  }
  if (!i) return false;
  next_row_ = *i + 1;
  const auto keywords = list_id(row.keywords);
  const auto persons = list_id(row.persons);
  // A damaged list column: the photo is read again through ExifTool.
  if (!keywords || !persons) return false;
  Record& r = records_[*i];
  r.w = row.w;
  r.h = row.h;
  r.aspect = row.aspect == 0.0 ? 1.333 : row.aspect;
  r.place = place_id(row.country, row.state, row.city, row.sublocation, row.poi);
  r.description = pool_.add(row.description);
  r.keywords = *keywords;
  r.rating = row.rating;
  r.date = pool_.add(row.date);
  r.gps_lat = row.gps_lat;
  r.gps_lon = row.gps_lon;
  r.personal = row.personal;
  r.persons = *persons;
  r.flags |= META_LOADED;
  return true;
}

ImageEntry Data::entry(std::size_t i) const {
  const Record& r = records_[i];
  const Folder& f = folders_[r.folder];
  const Place& p = places_[r.place];
  ImageEntry e;
  e.name = pool_.view(r.name);
  e.path = f.prefix;
  e.path += pool_.view(r.file);
  e.folder = f.folder;
  e.w = r.w;
  e.h = r.h;
  e.aspect = r.aspect;
  e.country = strings_.text(p.country);
  e.state = strings_.text(p.state);
  e.city = strings_.text(p.city);
  e.sublocation = strings_.text(p.sublocation);
  e.poi = strings_.text(p.poi);
  e.description = pool_.view(r.description);
  for (auto k : lists_[r.keywords]) e.keywords.emplace_back(strings_.text(k));
  e.rating = r.rating;
  e.date = pool_.view(r.date);
  e.gps_lat = r.gps_lat;
  e.gps_lon = r.gps_lon;
  e.personal = r.personal;
  for (auto k : lists_[r.persons]) e.persons.emplace_back(strings_.text(k));
  e.meta_loaded = r.flags & META_LOADED;
  e.deleted = r.flags & DELETED;
  return e;
}

void Data::set_text(TextPool::Ref& ref, std::string_view text) {
  if (pool_.view(ref) != text) ref = pool_.add(text);
}

void Data::set_meta(std::size_t i, const CachedMeta& m) {
  Record& r = records_[i];
  r.w = m.w;
  r.h = m.h;
  r.aspect = m.aspect;
  r.place = place_id(m.country, m.state, m.city, m.sublocation, m.poi);
  set_text(r.description, m.description);
  r.keywords = list_id(m.keywords);
  r.rating = m.rating;
  set_text(r.date, m.date);
  r.gps_lat = m.gps_lat;
  r.gps_lon = m.gps_lon;
  r.personal = m.personal;
  r.persons = list_id(m.persons);
}

void Data::set_entry(std::size_t i, const ImageEntry& e) {
  set_meta(i, e);
  set_text(records_[i].name, e.name);
  set_flag(i, META_LOADED, e.meta_loaded);
  set_flag(i, DELETED, e.deleted);
}

void Data::set_flag(std::size_t i, RecordFlag f, bool on) {
  if (on)
    records_[i].flags |= f;
  else
    records_[i].flags &= static_cast<std::uint8_t>(~f);
}

const std::vector<std::uint32_t>& Data::lower_keys(std::uint32_t list) {
  auto& keys = lower_keys_[list];
  if (keys) return *keys;
  keys.emplace();
  for (auto k : lists_[list]) {
    if (lower_of_.size() <= k) lower_of_.resize(strings_.size(), UINT32_MAX);
    if (lower_of_[k] == UINT32_MAX) {
      // Interned first: the lower-case text may itself be new.
      const std::uint32_t low = strings_.id(utf8_lower(strings_.text(k)));
      if (lower_of_.size() <= k) lower_of_.resize(strings_.size(), UINT32_MAX);
      lower_of_[k] = low;
    }
    const std::uint32_t low = lower_of_[k];
    if (std::find(keys->begin(), keys->end(), low) == keys->end()) keys->push_back(low);
  }
  return *keys;
}

void Data::unindex(std::size_t i) {
  Record& r = records_[i];
  if (r.flags & INDEXED)
    for (auto k : lower_keys(r.ix_keywords)) --key_counts_[k];
  r.flags &= static_cast<std::uint8_t>(~(INDEXED | RATING_KEYED | HAS_YEAR));
}

void Data::index(std::size_t i) {
  // A record indexed again leaves its earlier keys, so filters follow edits.
  unindex(i);
  Record& r = records_[i];
  const auto& keys = lower_keys(r.keywords);
  if (key_counts_.size() < strings_.size()) key_counts_.resize(strings_.size(), 0);
  for (auto k : keys) ++key_counts_[k];
  r.ix_keywords = r.keywords;
  r.ix_place = r.place;
  r.ix_rating = r.rating;
  r.flags |= INDEXED | RATING_KEYED;
  add_rating_key(r.rating);
  if (r.date.len) {
    if (const auto year = date_year(pool_.view(r.date))) {
      r.ix_year = *year;
      r.flags |= HAS_YEAR;
    }
  }
}

void Data::set_rating(std::size_t i, int rating) {
  records_[i].rating = rating;
  records_[i].ix_rating = rating;
  records_[i].flags |= RATING_KEYED;
  add_rating_key(rating);
}

void Data::add_rating_key(int rating) {
  if (std::find(rating_keys_.begin(), rating_keys_.end(), rating) == rating_keys_.end())
    rating_keys_.push_back(rating);
}

void Data::forget_meta() {
  for (Record& r : records_) {
    Record blank;
    blank.file = r.file;
    blank.name = r.name;
    blank.folder = r.folder;
    r = blank;
  }
  key_counts_.assign(key_counts_.size(), 0);
  rating_keys_.clear();
}

}  // namespace tess::catalogue
