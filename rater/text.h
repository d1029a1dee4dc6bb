// Judderby's run-log levels and the texts its runs and window share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "suite/number_text.h"
#include "suite/run_log.h"
#include "suite/text.h"

namespace tess::rater {

// Run-log levels; the name doubles as the log pane's text tag.
using Level = RunLogLevel;

// What a run does with poor photos. The names ("choose", "rate", "delete")
// are the stored settings' and the log's words.
enum class PoorAction { Choose, Rate, Delete };
std::string_view action_name(PoorAction action);
// nullopt for any other text.
std::optional<PoorAction> parse_action(std::string_view name);

// The user's answer about one poor photo in choose mode.
struct ReviewAnswer {
  enum class Kind { Skip, Rate, Delete };
  Kind kind = Kind::Skip;
  int stars = 0;  // 1 to 5 when rating

  static ReviewAnswer skip() { return {}; }
  static ReviewAnswer rate(int stars) { return {Kind::Rate, stars}; }
  static ReviewAnswer remove() { return {Kind::Delete, 0}; }
  bool operator==(const ReviewAnswer&) const = default;
};

using tess::with_separators;

// Last component of a photo path, as the log names it.
std::string file_name(const std::string& path);

// The seven counters of one run, as read at its end.
struct StatsSnapshot {
  int total = 0, analysed = 0, poor = 0, rated = 0, deleted = 0, skipped = 0, errors = 0;
};

// The summary block written to the log at the end of every run.
std::vector<std::pair<Level, std::string>> summary_lines(const StatsSnapshot& s);

// Status while a poor photo is under review in choose mode.
std::string review_status(int reviewed, int pending, int analysed, int total);

}  // namespace tess::rater
