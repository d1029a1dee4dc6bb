// The seam between the repair driver and the late stages (salvage decoding,
// thumbnails and embedded streams, advanced recovery), so the driver's order
// and verdicts can be tested with stand-in stages.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

class JpegRepairer;

// A JPEG stream found inside the damaged file: where its FF D8 is and its frame size.
struct JpegStreamLocation {
  std::size_t offset = 0;
  int width = 0;
  int height = 0;
};

class LateStages {
 public:
  virtual ~LateStages() = default;
  // Each works on the repairer's fields and reports through its _log and
  // _save_output and its result's stage records.
  virtual void early_thumbnail_extract(JpegRepairer& r) = 0;
  virtual void stage4_salvage(JpegRepairer& r, const std::optional<Bytes>& reassembled) = 0;
  virtual void stage5_forensic(JpegRepairer& r) = 0;
  virtual void stage6_advanced(JpegRepairer& r, const std::optional<Bytes>& reassembled) = 0;
  virtual std::optional<JpegStreamLocation> find_largest_jpeg_structure(JpegRepairer& r) = 0;
  virtual bool recover_alternate_stream(JpegRepairer& r, std::size_t offset) = 0;
};

// The real late stages (late_stage_runs.h), the repairer's default.
std::shared_ptr<LateStages> make_late_stages();

}  // namespace tess::repair
