// The IPTC and XMP copies of six descriptive fields: reading both copies in
// batches, deciding which copy wins, and writing the loser.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/batch_read.h"

namespace tess {
class ExiftoolSession;
}

namespace tess::sync {

struct FieldRow {
  const char* name;
  const char* iptc_tag;
  const char* xmp_tag;
};

inline constexpr std::array<FieldRow, 6> FIELD_MAP{{
    {"Country", "IPTC:Country-PrimaryLocationName", "XMP-photoshop:Country"},
    {"State", "IPTC:Province-State", "XMP-photoshop:State"},
    {"City", "IPTC:City", "XMP-photoshop:City"},
    {"Sublocation", "IPTC:Sub-location", "XMP-iptcCore:Location"},
    {"Description", "IPTC:Caption-Abstract", "XMP-dc:Description"},
    {"Keywords", "IPTC:Keywords", "XMP-dc:Subject"},
}};

inline constexpr const char* KEYWORDS_FIELD = "Keywords";

// One copy of a field: no item when empty, one text for the single-valued
// fields, one item per keyword for "Keywords" (a keyword holding ", " stays
// one keyword). Texts are exactly as read: not trimmed, numbers as printed.
using FieldValues = std::vector<std::string>;

struct FieldPair {
  FieldValues iptc;
  FieldValues xmp;
  // The photo's IPTC block holds UTF-8 without the character-set marker: the
  // IPTC copy was read as UTF-8, and writes keep the block so.
  bool iptc_unmarked_utf8 = false;
  // "Keywords" only: the names the photo's face regions carry. The face run
  // adds them to both copies; in either they are no keyword difference, and
  // the copy written gets those of both.
  FieldValues face_names;
  bool operator==(const FieldPair&) const = default;
};

// Field name -> pair, for the six names of FIELD_MAP.
using FieldMap = std::unordered_map<std::string, FieldPair>;

// Display text of a copy: the items joined with ", ".
std::string field_text(const FieldValues& v);

// A field map with all six pairs empty.
FieldMap empty_field_map();

// Reads both copies of the six fields, one ExifTool command per batch, through
// `et_batch` when given, else one ExifTool run per batch. IPTC text of a block
// without the character-set marker is read as UTF-8 when all the block's texts
// (not only these fields) are valid UTF-8 with multi-byte sequences
// (iptc_unmarked_utf8), else as Latin. Keys are the
// normalised path texts. A failed batch is logged ("read_fields_batch error at
// offset N: why") and gives its files six empty pairs; `failed` (optional)
// receives the keys of those files so a caller can count them as failures.
std::unordered_map<std::string, FieldMap> read_fields_batch(
    const std::vector<std::filesystem::path>& filepaths, std::size_t batch_size = 50,
    const ProgressCallback& progress_callback = {}, ExiftoolSession* et_batch = nullptr,
    std::vector<std::string>* failed = nullptr, const OneShotOptions& one_shot = {});

// (field, old text of the overwritten copy, new text, direction); a failure
// record holds the failure text first and three empty texts.
struct ChangeRecord {
  std::string field;
  std::string old_value;
  std::string new_value;
  std::string direction;  // "XMP←IPTC" or "IPTC←XMP"
  // Set when IPTC could not hold the whole text: what was cut (the log says it
  // too); new_value is then what IPTC got.
  std::string note;
  bool operator==(const ChangeRecord&) const = default;
};

// True when both copies agree: equal, or IPTC holds a cut of the XMP text
// (iptc_cut_of), which must not be taken back into XMP; in "Keywords", the
// names a face region carries do not count.
bool copies_in_step(const std::string& field, const FieldPair& pair);

// The write arguments that make both copies agree, or none when they already
// do. The master side wins where it has a value; an empty master is filled
// from the other side, never cleared. Text beyond Latin written into IPTC
// switches the photo's IPTC block to UTF-8 (its other values carried over,
// never shortened); text longer than IPTC holds is cut for IPTC only, at a
// character boundary, and its record says so.
std::pair<std::optional<std::vector<std::string>>, std::vector<ChangeRecord>> _build_sync_args(
    const std::string& filepath, const FieldMap& fields, bool iptc_master = true);

// What shows that a photo's file was written: its identity (a write renames a
// new file into place), size and change time.
struct PhotoStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const PhotoStamp&) const = default;
};

// The photo's stamp; nullopt when it cannot be had.
std::optional<PhotoStamp> photo_stamp(const std::string& path);

// Writes one photo through the session, deciding under the write lock. The
// decision is made from `fields` when `read_stamp` (taken before they were
// read) still matches the photo; otherwise, since another program may have
// edited it meanwhile, from its fields read again then (`fields` only when
// ExifTool gives no answer for the photo, as for one that is gone). (true,
// changes) on success; (false, one failure record) when that read failed or
// ExifTool did not confirm the write; (false, none) when there was nothing to
// write. Never throws.
std::pair<bool, std::vector<ChangeRecord>> sync_file_batch(
    ExiftoolSession& et_batch, const std::string& filepath, const FieldMap& fields,
    bool iptc_master = true, const std::optional<PhotoStamp>& read_stamp = std::nullopt);

// The judgement of a write command's output: true when ExifTool reported at
// least one updated file and no error.
bool write_confirmed(const std::string& output);

}  // namespace tess::sync
