/*
 * Turns plain values into the wording of the log and the status line, and maps actions to their
 * stored names and back. The functions keep no state and touch no widget; showing the text is left
 * to the caller.
 */
#include "rater/text.h"

namespace tess::rater {

std::string_view action_name(PoorAction action) {
  switch (action) {
    case PoorAction::Choose:
      return "choose";
    case PoorAction::Rate:
      return "rate";
    case PoorAction::Delete:
      return "delete";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "choose";
}

std::optional<PoorAction> parse_action(std::string_view name) {
  // Compares against action_name, so the words are spelled in one place. A new enumerator must
  // join this list too, or its name won't parse.
  for (PoorAction a : {PoorAction::Choose, PoorAction::Rate, PoorAction::Delete})
    if (action_name(a) == name) return a;
  return std::nullopt;
}

std::string file_name(const std::string& path) {
  // Trailing slashes go first, so "/a/b/" gives "b". The size check stops at a lone "/", which
  // then yields an empty name.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::vector<std::pair<Level, std::string>> summary_lines(const StatsSnapshot& s) {
  const std::string rule(44, '=');
  std::vector<std::pair<Level, std::string>> lines = {
      {Level::Info, ""},
      {Level::Info, rule},
      {Level::Success, "  COMPLETE"},
      {Level::Info, "  Total images:     " + std::to_string(s.total)},
      {Level::Info, "  Analysed:         " + std::to_string(s.analysed)},
      {Level::Warn, "  Poor quality:     " + std::to_string(s.poor)},
  };
  // From here to the errors, a counter gets a line only when it isn't zero.
  if (s.rated) lines.emplace_back(Level::Success, "  Rated as 1 star:  " + std::to_string(s.rated));
  if (s.deleted)
    lines.emplace_back(Level::Success, "  Deleted to trash: " + std::to_string(s.deleted));
  if (s.skipped)
    lines.emplace_back(Level::Skip, "  Skipped:          " + std::to_string(s.skipped));
  if (s.errors) lines.emplace_back(Level::Error, "  Errors:           " + std::to_string(s.errors));
  lines.emplace_back(Level::Info, rule);
  return lines;
}

std::string review_status(int reviewed, int pending, int analysed, int total) {
  std::string s = "Reviewing #" + std::to_string(reviewed);
  if (pending > 0) s += "  (+" + std::to_string(pending) + " waiting)";
  if (analysed < total)
    s += "  \u2014 analysing " + with_separators(analysed) + "/" + with_separators(total);
  return s;
}

}  // namespace tess::rater
