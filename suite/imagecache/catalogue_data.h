// The catalogue's records in compact form, so that a folder of a million
// photos opens in little more than its listing and one read of its cache
// rows, in well under 1 KB a photo: texts are kept once (names, dates and
// captions in an append-only pool; places, keyword and person lists in
// tables shared by every record that has the same), each photo is one
// fixed-size record, and an open-addressing table finds a record by path.
// Not thread-safe: ImageStore guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "suite/imagecache/image_catalogue.h"
#include "suite/imagecache/metadata_cache.h"

namespace tess::catalogue {

// Append-only bytes: a Ref names a piece that never moves.
class TextPool {
 public:
  struct Ref {
    std::uint64_t off : 36 = 0;
    std::uint64_t len : 28 = 0;
  };
  Ref add(std::string_view text);
  std::string_view view(Ref r) const {
    if (r.len == 0) return {};
    return {chunks_[r.off >> CHUNK_BITS].get() + (r.off & (CHUNK - 1)), r.len};
  }

 private:
  static constexpr int CHUNK_BITS = 20;
  static constexpr std::size_t CHUNK = std::size_t{1} << CHUNK_BITS;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t open_ = SIZE_MAX;  // the chunk short texts go to
  std::size_t used_ = 0;         // bytes taken of it
};

// An open-addressing table from keys to ids, for tables of a million keys:
// a slot holds 32 bits of the key's hash and the id + 1, so a probe mostly
// reads no key and a key costs 8 to 32 bytes here; the owner keeps the keys
// and tells whether an id's key is the one sought.
class IdTable {
 public:
  template <class Same>
  std::optional<std::uint32_t> find(std::uint64_t hash, Same&& same) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t h = bits(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask; slots_[s]; s = (s + 1) & mask) {
      const auto id = static_cast<std::uint32_t>(slots_[s]) - 1;
      if (slots_[s] >> 32 == h && same(id)) return id;
    }
    return std::nullopt;
  }
  // `id`'s key must not be in the table yet.
  void insert(std::uint64_t hash, std::uint32_t id);

 private:
  static std::uint32_t bits(std::uint64_t h) {
    return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h);
  }
  void place(std::uint64_t slot);
  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
};

// Distinct texts as small numbers; 0 is the empty text.
class Interner {
 public:
  Interner();
  std::uint32_t id(std::string_view text);
  std::string_view text(std::uint32_t id) const { return pool_.view(texts_[id]); }
  std::size_t size() const { return texts_.size(); }

 private:
  TextPool pool_;
  std::vector<TextPool::Ref> texts_;
  IdTable ids_;
};

// The place fields of a record, as text ids.
struct Place {
  std::uint32_t country = 0, state = 0, city = 0, sublocation = 0, poi = 0;
};

// One folder that directly holds photos.
struct Folder {
  std::string prefix;  // what precedes a file name in its paths ("/a/b/")
  std::string folder;  // the folder's path ("/a/b")
  std::string last;    // its last component ("b")
};

struct Record {
  TextPool::Ref file;  // the listed file name, part of the path
  TextPool::Ref name, description, date;
  std::uint32_t folder = 0, place = 0, keywords = 0, persons = 0;
  std::int32_t w = 0, h = 0, rating = 0, personal = 0;
  double aspect = 1.333, gps_lat = 0, gps_lon = 0;
  // The keys the filter indexes hold for the record (see Data::index).
  std::uint32_t ix_keywords = 0, ix_place = 0;
  std::int32_t ix_rating = 0, ix_year = 0;
  std::uint8_t flags = 0;
};

enum RecordFlag : std::uint8_t {
  META_LOADED = 1,
  DELETED = 2,
  INDEXED = 4,       // keywords, place, year and folder are indexed
  RATING_KEYED = 8,  // ix_rating is indexed
  HAS_YEAR = 16,
};

class Data {
 public:
  // Listing: records in listing order; `prefix` is what precedes `name` in
  // the photo's path.
  void reserve(std::size_t n);
  void add_listed(std::string_view prefix, std::string_view name);
  // Builds the path table once the listing is complete.
  void finish_listing();

  std::size_t size() const { return records_.size(); }
  const Record& record(std::size_t i) const { return records_[i]; }
  std::optional<std::size_t> find(std::string_view path) const;
  bool has_path(std::size_t i, std::string_view path) const;

  // Fills and indexes the record of a cached row when the listing holds its
  // path. False when it does not, or when a list column is not a JSON list
  // of texts.
  bool fill_from_row(const CachedRowView& row);
  // Back to the listing: every record unread and unindexed.
  void forget_meta();

  // Whole records as the rest of the browser sees them.
  ImageEntry entry(std::size_t i) const;
  void set_meta(std::size_t i, const CachedMeta& m);
  void set_entry(std::size_t i, const ImageEntry& e);  // path and folder stay

  // Text of a record's fields.
  std::string path(std::size_t i) const;
  std::string_view name(std::size_t i) const { return pool_.view(records_[i].name); }
  std::string_view date(std::size_t i) const { return pool_.view(records_[i].date); }
  const Folder& folder(std::size_t i) const { return folders_[records_[i].folder]; }
  const Place& place(std::uint32_t id) const { return places_[id]; }
  std::size_t place_count() const { return places_.size(); }
  std::string_view text(std::uint32_t id) const { return strings_.text(id); }
  std::span<const std::uint32_t> list(std::uint32_t id) const {
    return {list_items_.data() + list_at_[id], list_at_[id + 1] - list_at_[id]};
  }
  std::size_t list_count() const { return list_at_.size() - 1; }
  bool loaded(std::size_t i) const { return records_[i].flags & META_LOADED; }
  void set_flag(std::size_t i, RecordFlag f, bool on);

  // The filter indexes: a record's keys are taken from its fields when it
  // is indexed and stay until it is indexed again; each keyword key (lower
  // case) counts the records that hold it.
  void index(std::size_t i);
  void unindex(std::size_t i);
  // The rating write: the record moves to its new rating's key.
  void set_rating(std::size_t i, int rating);
  // Lower-case keyword keys of a keyword list, each once.
  std::span<const std::uint32_t> lower_keys(std::uint32_t list);
  // Those of a list a record was indexed with (made by its indexing).
  std::span<const std::uint32_t> indexed_lower_keys(std::uint32_t list) const {
    const Span s = lower_spans_[list];
    return {lower_items_.data() + s.start, s.count};
  }
  const std::vector<std::uint32_t>& key_counts() const { return key_counts_; }
  // Every rating that was a key since the scan: a key stays when its last
  // record leaves it.
  const std::vector<int>& rating_keys() const { return rating_keys_; }

 private:
  std::uint32_t folder_id(std::string_view prefix);
  std::uint32_t place_id(std::string_view country, std::string_view state, std::string_view city,
                         std::string_view sublocation, std::string_view poi);
  std::optional<std::uint32_t> find_list(std::string_view key, std::uint64_t hash) const;
  // The list of a JSON column; `last`: the one this column named before.
  std::optional<std::uint32_t> list_id(std::string_view json, std::uint32_t& last);
  std::uint32_t list_id(const std::vector<std::string>& items);
  std::uint32_t list_from_items(std::string_view key, const std::vector<std::string_view>& items);
  // A new list of these texts; its key is kept when it has one.
  template <class Texts>
  std::uint32_t add_list(const Texts& items);
  void set_text(TextPool::Ref& ref, std::string_view text);
  void add_rating_key(int rating);

  TextPool pool_;
  Interner strings_;
  std::vector<Folder> folders_;
  std::unordered_map<std::string, std::uint32_t> folder_ids_;
  std::uint32_t last_folder_ = UINT32_MAX;
  std::vector<Place> places_{Place{}};
  IdTable place_ids_;
  std::uint32_t last_place_ = 0;  // the place a row's fields most likely name
  // The lists the last row's columns named, most likely named again.
  std::uint32_t last_keywords_ = 0, last_persons_ = 0;
  // The lists' text ids end to end, list k from list_at_[k] to list_at_[k + 1]
  // (list 0 is the empty one): no allocation of its own per list.
  std::vector<std::uint32_t> list_items_;
  std::vector<std::uint32_t> list_at_{0, 0};
  std::vector<TextPool::Ref> list_keys_{TextPool::Ref{}};  // by list: its JSON text, if kept
  IdTable list_ids_;
  // By list: where its lower-case keys are in lower_items_, once made.
  struct Span {
    std::uint32_t start = UINT32_MAX, count = 0;
  };
  std::vector<Span> lower_spans_ = std::vector<Span>(1);
  std::vector<std::uint32_t> lower_items_;
  std::vector<std::uint32_t> lower_of_;    // by text id
  std::vector<std::uint32_t> key_counts_;  // by text id
  std::vector<int> rating_keys_;
  std::vector<Record> records_;
  // Path table: per slot the path's hash in the high half of `key`, record
  // index + 1 in the low half (0 empty), and the record's file name and
  // folder, so a probe visits neither a record nor, mostly, another name.
  struct Slot {
    std::uint64_t key = 0;
    TextPool::Ref file;
    std::uint32_t folder = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::size_t> hashes_;    // of the listed paths, until the table is built
  std::size_t next_row_ = 0;           // the record a cache row most likely names next
  std::uint32_t next_row_misses_ = 0;  // in a row: rows in another order stop the guessing
};

}  // namespace tess::catalogue
