/*
 * Stores a folder's photos as fixed-size records that refer to shared texts, places and lists by
 * number. The order of calls matters: add_listed() for each photo, then finish_listing() to build
 * the path table, and only then find() and fill_from_row(). A cached row is matched to its record
 * by path, its texts are interned, and index() then takes the filter keys. Edits through
 * set_meta() or set_entry() change the fields alone; the filter keys follow when index() is called
 * again.
 */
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
  // The views put in `out` point into `j` and live no longer than it. After a false return `out`
  // may hold the first few items, so the caller has to replace them.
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
        // An escape would have to be decoded, which a view into `j` cannot express.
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
        // A text must follow the comma: in ["a",] the next round meets the bracket instead of a
        // quote and refuses the list.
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
  // Anything but blanks after the closing bracket refuses the list.
  return i == j.size();
}

// Expects a prefix that is empty or ends in its separator, as the last character is cut unseen:
// "/a/b/" gives "/a/b". The root keeps its slash, and an empty prefix means the current folder.
std::string folder_of_prefix(std::string_view prefix) {
  if (prefix.empty()) return ".";
  if (prefix == "/") return "/";
  return std::string(prefix.substr(0, prefix.size() - 1));
}

// A well-mixed 64-bit hash of a number (the finaliser of splitmix64).
std::uint64_t mix_hash(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// Growing chunks_ moves the pointers and not the bytes they own, so views handed out earlier stay
// valid. Empty text takes no storage.
TextPool::Ref TextPool::add(std::string_view text) {
  if (text.empty()) return {};
  // Ref::len has 28 bits; a length of 2^28 would wrap to 0 and read back as empty.
  if (text.size() >= (std::size_t{1} << 28)) throw std::length_error("text too long");
  Ref r;
  r.len = text.size();
  // A chunk is 1,048,576 bytes, so texts above 262,144 go alone. A text that no longer fits the
  // open chunk therefore wastes less than a quarter of it.
  if (text.size() > CHUNK / 4) {
    // A long text gets a chunk of its own; the open one stays open.
    chunks_.emplace_back(new char[text.size()]);
    std::memcpy(chunks_.back().get(), text.data(), text.size());
    // The text begins at byte 0 of its chunk and may be longer than CHUNK, since view() uses `off`
    // only to find the start.
    r.off = (chunks_.size() - 1) << CHUNK_BITS;
    return r;
  }
  if (open_ == SIZE_MAX || used_ + text.size() > CHUNK) {
    chunks_.emplace_back(new char[CHUNK]);
    open_ = chunks_.size() - 1;
    used_ = 0;
  }
  // The low 20 bits are the position and the bits above them the chunk: chunk 2 with 100 bytes
  // taken gives 2 * 1048576 + 100 = 2097252. With 36 bits in all, 16 are left for chunk numbers.
  r.off = (open_ << CHUNK_BITS) | used_;
  std::memcpy(chunks_[open_].get() + used_, text.data(), text.size());
  used_ += text.size();
  return r;
}

// Starts from the hash bits in the slot's upper half, the same start that find() computes. It
// looks for no duplicate and ends only because insert() keeps empty slots.
void IdTable::place(std::uint64_t slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = (slot >> 32) & mask;
  while (slots_[s]) s = (s + 1) & mask;
  slots_[s] = slot;
}

void IdTable::insert(std::uint64_t hash, std::uint32_t id) {
  // The table stays at most half full and its size a power of two, which the masks need. The ninth
  // insert into 16 slots finds 9 * 2 > 16 and doubles to 32. Slots carry their own hash bits, so
  // they are placed again without the keys.
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<std::uint64_t> old(std::max<std::size_t>(16, slots_.size() * 2), 0);
    old.swap(slots_);
    for (auto slot : old)
      if (slot) place(slot);
  }
  // The + 1 keeps id 0 apart from an empty slot, even when the hash bits are all zero.
  place(std::uint64_t{bits(hash)} << 32 | (std::uint64_t{id} + 1));
  ++used_;
}

// Takes number 0 for the empty text, which id() returns without a lookup.
Interner::Interner() { texts_.emplace_back(); }

std::uint32_t Interner::id(std::string_view text) {
  if (text.empty()) return 0;
  const std::uint64_t hash = std::hash<std::string_view>{}(text);
  if (auto id = ids_.find(hash, [&](std::uint32_t id) { return pool_.view(texts_[id]) == text; }))
    return *id;
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.push_back(pool_.add(text));
  ids_.insert(hash, id);
  return id;
}

void Data::reserve(std::size_t n) {
  records_.reserve(n);
  hashes_.reserve(n);
}

std::uint32_t Data::folder_id(std::string_view prefix) {
  // Photos of one folder tend to arrive together, so the last prefix is compared before a key
  // string is built for the map.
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
  // `name` starts out sharing the bytes of `file`. set_entry() may later point `name` at another
  // text, while `file` stays because the path is built from it.
  r.file = r.name = pool_.add(name);
  records_.push_back(r);
  // find() hashes a whole path, so the two parts are joined before hashing. The buffer is kept
  // between calls to reuse its capacity.
  thread_local std::string path;
  path.assign(prefix).append(name);
  hashes_.push_back(std::hash<std::string_view>{}(path));
}

void Data::finish_listing() {
  records_.shrink_to_fit();
  // At least twice as many slots as records, rounded up to a power of two: 1000 records get 2048.
  // The empty slots are what ends a probe for an unknown path.
  const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, records_.size() * 2));
  slots_.assign(cap, Slot{});
  for (std::size_t i = 0; i < records_.size(); ++i) {
    std::size_t s = hashes_[i] & (cap - 1);
    while (slots_[s].key) s = (s + 1) & (cap - 1);
    // The low hash bits choose the slot and the high half is kept as a tag. Hash
    // 0xAAAABBBBCCCCDDDD of record 4 gives the key 0xAAAABBBB00000005.
    slots_[s] = Slot{(hashes_[i] >> 32 << 32) | (i + 1), records_[i].file, records_[i].folder};
  }
  // No add_listed() may follow, as the hashes would no longer line up with the records.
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
    // The length is checked as well as both ends, so prefix and name meet exactly, with no overlap
    // or gap: "/a/b/" and "c.jpg" match only a path of 10 characters.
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
  // Place 0 is the blank one. last_place_ is left alone, so a photo without a place does not spoil
  // the guess for the next one.
  if (country.empty() && state.empty() && city.empty() && sublocation.empty() && poi.empty())
    return 0;
  // A place is its five texts' ids: their texts are kept once, in strings_.
  // Neighbouring photos mostly share their country, region and city, often
  // their whole place: each field's text of the last place is tried first.
  const Place& last = places_[last_place_];
  auto field = [&](std::string_view text, std::uint32_t last_id) {
    return text == strings_.text(last_id) ? last_id : strings_.id(text);
  };
  const Place p{field(country, last.country), field(state, last.state), field(city, last.city),
                field(sublocation, last.sublocation), field(poi, last.poi)};
  if (p.country == last.country && p.state == last.state && p.city == last.city &&
      p.sublocation == last.sublocation && p.poi == last.poi)
    return last_place_;
  // Mixing after each id makes the field count, so one id used as state and then as city leads to
  // different hashes. same() still decides on the ids themselves.
  std::uint64_t hash = 0;
  for (std::uint32_t f : {p.country, p.state, p.city, p.sublocation, p.poi})
    hash = mix_hash(hash ^ f);
  auto same = [&](std::uint32_t id) {
    const Place& q = places_[id];
    return q.country == p.country && q.state == p.state && q.city == p.city &&
           q.sublocation == p.sublocation && q.poi == p.poi;
  };
  if (auto id = place_ids_.find(hash, same)) return last_place_ = *id;
  // This may move the places, so `last`, a reference into them, must not be read from here on.
  places_.push_back(p);
  const auto id = static_cast<std::uint32_t>(places_.size() - 1);
  place_ids_.insert(hash, id);
  return last_place_ = id;
}

std::optional<std::uint32_t> Data::find_list(std::string_view key, std::uint64_t hash) const {
  return list_ids_.find(hash, [&](std::uint32_t id) { return pool_.view(list_keys_[id]) == key; });
}

template <class Texts>
std::uint32_t Data::add_list(const Texts& items) {
  // list_at_ begins as {0, 0}. A first list of three texts makes it {0, 0, 3} and gets id 1,
  // spanning items 0 to 3. lower_spans_ and list_keys_ must grow with it, one entry per list.
  for (const auto& t : items) list_items_.push_back(strings_.id(t));
  list_at_.push_back(static_cast<std::uint32_t>(list_items_.size()));
  lower_spans_.emplace_back();
  list_keys_.emplace_back();
  return static_cast<std::uint32_t>(list_at_.size() - 2);
}

std::uint32_t Data::list_from_items(std::string_view key,
                                    const std::vector<std::string_view>& items) {
  const std::uint32_t id = add_list(items);
  // The key is the exact JSON text, so ["a","b"] and ["a", "b"] become two lists with the same
  // texts. Equal list ids mean equal texts, but different ids do not mean different ones.
  list_keys_.back() = pool_.add(key);
  list_ids_.insert(std::hash<std::string_view>{}(key), id);
  return id;
}

std::optional<std::uint32_t> Data::list_id(std::string_view json, std::uint32_t& last) {
  // Only these two spellings give list 0; "[ ]" is parsed and gets an empty list of its own.
  if (json.empty() || json == "[]") return 0;
  // Photos of one occasion often share their whole list.
  if (json == pool_.view(list_keys_[last])) return last;
  if (auto id = find_list(json, std::hash<std::string_view>{}(json))) return last = *id;
  std::vector<std::string_view> items;
  if (plain_text_list(json, items)) return last = list_from_items(json, items);
  std::vector<std::string> parsed;
  try {
    parsed = parse_json_text_list(std::string(json));
  } catch (const std::runtime_error&) {
    // Passed on by fill_from_row() as false, before it has touched the record.
    return std::nullopt;
  }
  items.assign(parsed.begin(), parsed.end());
  return list_from_items(json, items);
}

std::uint32_t Data::list_id(const std::vector<std::string>& items) {
  if (items.empty()) return 0;
  const std::string key = json_text_list(items);
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  const auto known = find_list(key, hash);
  if (known) {
    // A text that is not UTF-8 has the same key as its repaired form.
    const auto ids = list(*known);
    bool same = ids.size() == items.size();
    for (std::size_t k = 0; same && k < ids.size(); ++k) same = strings_.text(ids[k]) == items[k];
    if (same) return *known;
  }
  const std::uint32_t id = add_list(items);
  // A key belongs to one list only, as the table takes no key twice. A list whose texts differ
  // from the keyed one stays without a key and is made anew at each call.
  if (!known) {
    list_keys_.back() = pool_.add(key);
    list_ids_.insert(hash, id);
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
  // The first 16 misses in a row each try the guess; after that it is tried at 64, 128 and so on,
  // until a hit sets the count back to 0.
  const bool guess = next_row_misses_ < 16 || next_row_misses_ % 64 == 0;
  if (guess && next_row_ < records_.size() && has_path(next_row_, row.path)) {
    i = next_row_;
    next_row_misses_ = 0;
  } else {
    ++next_row_misses_;
    i = find(row.path);
  }
  if (!i) return false;
  // Set even if the row is refused below, so one damaged row does not break the run.
  next_row_ = *i + 1;
  // Both lists are resolved before any field is written, so a refused row leaves its record as it
  // was.
  const auto keywords = list_id(row.keywords, last_keywords_);
  const auto persons = list_id(row.persons, last_persons_);
  // A damaged list column: the photo is read again through ExifTool.
  if (!keywords || !persons) return false;
  Record& r = records_[*i];
  r.w = row.w;
  r.h = row.h;
  // A stored aspect of 0 is replaced by the default that a new record has.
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
  // Indexed while its texts are at hand: rows in another order than the
  // listing's would make a later pass over the records touch them at random.
  index(*i);
  return true;
}

ImageEntry Data::entry(std::size_t i) const {
  const Record& r = records_[i];
  const Folder& f = folders_[r.folder];
  const Place& p = places_[r.place];
  ImageEntry e;
  // The shown name and the path come from different texts, so they can differ once set_entry() has
  // changed the name.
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
  for (auto k : list(r.keywords)) e.keywords.emplace_back(strings_.text(k));
  e.rating = r.rating;
  e.date = pool_.view(r.date);
  e.gps_lat = r.gps_lat;
  e.gps_lon = r.gps_lon;
  e.personal = r.personal;
  for (auto k : list(r.persons)) e.persons.emplace_back(strings_.text(k));
  e.meta_loaded = r.flags & META_LOADED;
  e.deleted = r.flags & DELETED;
  return e;
}

// The pool never gives bytes back, so an unchanged text must not be added again. A replaced one
// stays in the pool unused.
void Data::set_text(TextPool::Ref& ref, std::string_view text) {
  if (pool_.view(ref) != text) ref = pool_.add(text);
}

// Neither marks the record as loaded nor indexes it: the ix_ keys keep their old values until
// index() runs.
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
  // Only these two flags come from the entry; those of the filter indexes still describe the keys
  // taken earlier.
  set_flag(i, META_LOADED, e.meta_loaded);
  set_flag(i, DELETED, e.deleted);
}

void Data::set_flag(std::size_t i, RecordFlag f, bool on) {
  if (on)
    records_[i].flags |= f;
  else
    records_[i].flags &= static_cast<std::uint8_t>(~f);
}

std::span<const std::uint32_t> Data::lower_keys(std::uint32_t id) {
  // Keys are made once per list. The span points into lower_items_ and is good until the keys of
  // another list are added.
  if (lower_spans_[id].start != UINT32_MAX) return indexed_lower_keys(id);
  const auto start = static_cast<std::uint32_t>(lower_items_.size());
  // Interning inside the loop grows strings_ but not list_items_, so this span stays valid.
  for (auto k : list(id)) {
    if (lower_of_.size() <= k) lower_of_.resize(strings_.size(), UINT32_MAX);
    // lower_of_ remembers each text's lower-case id, so a keyword found in many lists is converted
    // once.
    if (lower_of_[k] == UINT32_MAX) {
      // Interned first: the lower-case text may itself be new.
      const std::uint32_t low = strings_.id(utf8_lower(strings_.text(k)));
      if (lower_of_.size() <= k) lower_of_.resize(strings_.size(), UINT32_MAX);
      lower_of_[k] = low;
    }
    const std::uint32_t low = lower_of_[k];
    // Searches only this list's part, from `start` on: "Beach", "beach", "Sea" leave two keys, and
    // a photo counts once for each.
    if (std::find(lower_items_.begin() + start, lower_items_.end(), low) == lower_items_.end())
      lower_items_.push_back(low);
  }
  // Written even for a list without texts, whose real start then marks it as made.
  lower_spans_[id] = {start, static_cast<std::uint32_t>(lower_items_.size() - start)};
  return indexed_lower_keys(id);
}

void Data::unindex(std::size_t i) {
  Record& r = records_[i];
  // Counts come off the keywords the record was indexed with, not its present ones; after an edit
  // the latter would lower the wrong counters.
  if (r.flags & INDEXED)
    for (auto k : lower_keys(r.ix_keywords)) --key_counts_[k];
  r.flags &= static_cast<std::uint8_t>(~(INDEXED | RATING_KEYED | HAS_YEAR));
}

void Data::index(std::size_t i) {
  // A record indexed again leaves its earlier keys, so filters follow edits.
  unindex(i);
  Record& r = records_[i];
  const auto& keys = lower_keys(r.keywords);
  // Has to follow lower_keys(), which may intern new lower-case texts whose ids lie past the end
  // of the counters.
  if (key_counts_.size() < strings_.size()) key_counts_.resize(strings_.size(), 0);
  for (auto k : keys) ++key_counts_[k];
  // These copies are what unindex() relies on later, when the fields may have changed.
  r.ix_keywords = r.keywords;
  r.ix_place = r.place;
  r.ix_rating = r.rating;
  r.flags |= INDEXED | RATING_KEYED;
  add_rating_key(r.rating);
  // Without a readable year HAS_YEAR stays clear, as unindex() left it, and ix_year may hold an
  // old value; check the flag before reading it.
  if (r.date.len) {
    if (const auto year = date_year(pool_.view(r.date))) {
      r.ix_year = *year;
      r.flags |= HAS_YEAR;
    }
  }
}

// Updates field and key together without a full index(), and marks the rating as keyed even for a
// record that was never indexed.
void Data::set_rating(std::size_t i, int rating) {
  records_[i].rating = rating;
  records_[i].ix_rating = rating;
  records_[i].flags |= RATING_KEYED;
  add_rating_key(rating);
}

// Keys stand in the order first met, not sorted.
void Data::add_rating_key(int rating) {
  if (std::find(rating_keys_.begin(), rating_keys_.end(), rating) == rating_keys_.end())
    rating_keys_.push_back(rating);
}

// File, name and folder survive and the records keep their positions, so the path table still
// holds. All flags go, DELETED included. Texts, places and lists stay for the next fill to reuse.
void Data::forget_meta() {
  for (Record& r : records_) {
    Record blank;
    blank.file = r.file;
    blank.name = r.name;
    blank.folder = r.folder;
    r = blank;
  }
  // Every record has just lost its INDEXED flag, so the counts are zeroed at once rather than
  // taken off record by record.
  key_counts_.assign(key_counts_.size(), 0);
  rating_keys_.clear();
}

}  // namespace tess::catalogue
