// The geotagger's reads and writes of the location fields through ExifTool.
//
//   field        IPTC tag                           XMP tag
//   country      IPTC:Country-PrimaryLocationName   XMP-photoshop:Country
//   state        IPTC:Province-State                XMP-photoshop:State
//   city         IPTC:City                          XMP-photoshop:City
//   sublocation  IPTC:Sub-location                  XMP-iptcCore:Location
//   poi          (none)                             XMP-iptcExt:LocationShownLocationName
//
// An empty field is never written (it leaves the photo's tag as it is). IPTC text beyond
// Latin switches the photo's IPTC block to UTF-8, its other values carried over and never
// shortened; a block that holds UTF-8 without the marker (phone photos) gets its new
// values in UTF-8 too, so that it stays readable as one. A value longer than IPTC holds is cut for
// IPTC only, at a character boundary, written whole to XMP, logged and told at the end of a
// successful result's message. A path that no argument line can carry fails on its own in a batch.
// None of these functions throws; ExifTool failures come back in the result.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "suite/exiftool_run.h"
#include "suite/exiftool_session.h"
#include "suite/iptc_charset.h"

namespace tess::geotagger {

struct LocationFields {
  std::string country;
  std::string state;
  std::string city;
  std::string sublocation;
  std::string poi;
  friend bool operator==(const LocationFields&, const LocationFields&) = default;
};

struct WriteResult {
  bool ok = false;
  std::string message;
};

struct BatchWriteResult {
  int num_ok = 0;
  int num_fail = 0;
  std::string message;
};

// iptc_block_texts through the command, each read with the given time-out.
std::map<std::string, IptcBlockText> et_iptc_block_texts(
    const std::vector<std::string>& file_args, const std::vector<IptcWrite>& writes,
    const EtCommand& command, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// `run` picks the ExifTool to start (tests); its time-out is set per call. The EtCommand
// overloads send the same command (arguments, time-out, write lock, result texts) through
// the given command instead.

// The four place fields and the POI every photo holds, in one ExifTool run, keyed by each
// path's text: a field's IPTC text, the whole XMP text where IPTC holds a cut of it, or the
// XMP copy where IPTC holds none (a HEIC holds no IPTC at all). Every path gets a record (empty
// fields when ExifTool gave none for it); failures are logged as "et_read_iptc_batch failed: ...".
std::map<std::string, LocationFields> et_read_iptc_batch(
    const std::vector<std::filesystem::path>& filepaths, const EtRunOptions& run = {});
std::map<std::string, LocationFields> et_read_iptc_batch(
    const std::vector<std::filesystem::path>& filepaths, const EtCommand& command);

// IPTC and XMP location tags of one photo, under the ExifTool write lock.
WriteResult et_write_iptc(const std::filesystem::path& filepath, const LocationFields& fields,
                          const EtRunOptions& run = {});
WriteResult et_write_iptc(const std::filesystem::path& filepath, const LocationFields& fields,
                          const EtCommand& command);

// The same fields into many photos in one run, under the write lock. num_ok is the count
// ExifTool reports as updated.
BatchWriteResult et_write_iptc_batch(const std::vector<std::filesystem::path>& filepaths,
                                     const LocationFields& fields, const EtRunOptions& run = {});
BatchWriteResult et_write_iptc_batch(const std::vector<std::filesystem::path>& filepaths,
                                     const LocationFields& fields, const EtCommand& command);

// The single-photo mode's writer: IPTC country, state, city and sublocation plus the XMP
// POI, under the write lock; success is exit code 0.
WriteResult write_iptc_location(const std::filesystem::path& filepath, const LocationFields& fields,
                                const EtRunOptions& run = {});

}  // namespace tess::geotagger
