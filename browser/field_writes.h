// Writes of a photo's place fields, GPS position, caption and keywords
// through ExifTool, then into the catalogue record and imagecache.db.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "suite/exiftool_session.h"
#include "suite/imagecache/image_catalogue.h"
#include "suite/iptc_charset.h"

namespace tess::browser {

// The editable place fields and the tags they are written to; the IPTC tag is
// empty for "poi" (XMP only).
struct LocationTag {
  const char* field;
  const char* iptc;
  const char* xmp;
};
const std::vector<LocationTag>& location_tag_map();

// "-<tag>=<value>" for the IPTC tag (when the field has one), then the XMP one.
std::vector<std::string> location_field_args(const std::string& field, const std::string& value);

// Clears both keyword lists, then writes each trimmed, non-empty keyword to
// both, in order.
std::vector<std::string> keyword_list_args(const std::vector<std::string>& keywords);

// The shortest decimal text that reads back as the same number.
std::string degrees_text(double v);

// The six GPS arguments of the field save (magnitudes with hemisphere
// references, then the signed XMP values).
std::vector<std::string> field_save_gps_args(double lat, double lon);

// The IPTC block reads of a write (iptc_block_texts) through a resident session.
IptcReadFn iptc_read_fn(ExiftoolSession& session);

// True when ExifTool's standard output reports at least one file updated.
bool et_reports_updated(const std::string& out);

// Reads the records of `indices` whose metadata is not read yet, neighbours
// together (at most 50 a run); a run that fails is logged and its photos stay
// unread.
void read_unread_records(ImageStore& store, const std::vector<int>& indices);

// Outcome of a keyword paint: photos written, and {"idx", "error"} per photo
// that was not.
struct KeywordPaint {
  int updated = 0;
  nlohmann::json errors = nlohmann::json::array();
};

// Adds the keywords (trimmed, blanks dropped) to each photo's list, exact
// duplicates kept once, one command per photo through resident sessions
// holding the process-wide ExifTool lock for the run; the photos are shared
// out among the sessions, each photo once. A photo whose metadata is not read
// yet is read first (before the lock), so its own keywords are kept. A photo
// counts only when ExifTool reports it updated; only those change in memory
// and in the cache. Errors come in the order of `indices`.
KeywordPaint append_keywords(ImageStore& store, const std::vector<ExiftoolSession*>& sessions,
                             const std::vector<int>& indices,
                             const std::vector<std::string>& keywords);

class FieldWriter {
 public:
  // Without `run_exiftool` the browser's runner (holding the process-wide
  // ExifTool lock for the run).
  explicit FieldWriter(ImageStore& store, EtRunFn run_exiftool = {});

  // Writes the fields of `data` (a missing place key clears that field, a
  // null leaves it; GPS only with both values; description and keywords only
  // when given). True only when ExifTool reports the photo updated; the
  // record and the cache change only then. Throws std::invalid_argument for
  // malformed values, before anything is written.
  bool save_all_fields(int idx, const nlohmann::json& data);

  // Caption and keyword list; a null leaves that field, in the file and in
  // the record.
  bool save_image_edits(int idx, const nlohmann::json& description, const nlohmann::json& keywords);

 private:
  bool write(int idx, std::vector<std::string> args, const std::function<void(ImageEntry&)>& apply);

  ImageStore& store_;
  EtRunFn run_;
};

}  // namespace tess::browser
