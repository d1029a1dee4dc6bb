// Checks a segment list for the structure every decodable file needs and for
// plausible DQT, DHT and SOF payloads. Findings become issues; broken segments
// get `valid` cleared. No byte is changed and nothing is read out of bounds.
#pragma once

#include <string>
#include <vector>

#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

enum class Severity { Error, Warn };
// "error" or "warn", as the log shows it.
const char* severity_word(Severity severity);

struct ValidationIssue {
  Severity severity;
  std::string description;
  bool operator==(const ValidationIssue&) const = default;
};

class JpegValidator {
 public:
  // Refers to the caller's list, which must outlive the validator.
  explicit JpegValidator(SegmentList& segments) : segments(&segments) {}

  // Starts a new issue list, runs every check and returns the validator's own list.
  std::vector<ValidationIssue>& validate_all();
  void _check_structure();
  // Each returns whether the segment passed; the caller picks the check.
  bool validate_dqt(JpegSegment& seg);
  bool validate_dht(JpegSegment& seg);
  bool validate_sof(JpegSegment& seg);

  SegmentList* segments;
  std::vector<ValidationIssue> issues;
};

}  // namespace tess::repair
