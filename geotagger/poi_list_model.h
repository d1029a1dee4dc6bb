// The POI chooser's candidate list without any widget: the row texts, the
// value each row stands for, where the session rows start, and every change
// the dialog makes to them (background merge, wider-search rebuild, removal of
// a session name). The dialog mirrors these rows into its list widget.
//
// Row layout, always:
//   0                      "  (Save empty POI)"          -> no value (empty POI)
//   1 .. n                 "  name  (type)" per record   -> the record's name
//   n + 1                  "  + Add your own..."         -> CUSTOM_MARKER
//   session_start_idx ..   "  + name"                    -> the name
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "geotagger/overpass.h"
#include "geotagger/run_context.h"

namespace tess::geotagger {

inline constexpr std::string_view EMPTY_POI_ROW = "  (Save empty POI)";
inline constexpr std::string_view CUSTOM_ROW = "  + Add your own...";
inline constexpr std::string_view CUSTOM_MARKER = "__custom__";
inline constexpr std::size_t MAX_SUGGESTIONS = 6;

// "  name", with "  (type)" after it when the type is not empty.
std::string candidate_row_text(const PoiCandidate& poi);

// The session names shown for these candidates: every name that is no
// candidate's name, ordered by case-folded text (code points), ties in their
// given order.
std::vector<std::string> session_row_names(const std::vector<std::string>& session_names,
                                           const std::vector<PoiCandidate>& poi_list);

// Trimmed, lower-cased text as the suggestion filter compares it.
std::string suggestion_key(std::string_view typed);

// Every name of `names` (in order) whose lower-cased form contains the
// trimmed, lower-cased `typed`; empty when `typed` is blank.
std::vector<std::string> suggestions(const std::vector<std::string>& names, std::string_view typed);

class PoiListModel {
 public:
  // `session_names` and `session_pois` are the caller's lists, used in place
  // (removal changes them); null gives empty lists of the model's own.
  // `poi_list` is copied: the caller's list is never changed.
  PoiListModel(std::vector<PoiCandidate> poi_list, std::vector<std::string>* session_names,
               std::vector<SessionPoi>* session_pois);
  PoiListModel(const PoiListModel&) = delete;
  PoiListModel& operator=(const PoiListModel&) = delete;

  std::size_t size() const { return texts_.size(); }
  const std::vector<std::string>& texts() const { return texts_; }
  // Per row: nullopt for the empty-POI row, CUSTOM_MARKER, or a name.
  const std::vector<std::optional<std::string>>& poi_names() const { return names_; }
  std::size_t session_start_idx() const { return session_start_idx_; }
  const std::vector<PoiCandidate>& poi_list() const { return poi_list_; }
  std::vector<PoiCandidate>& poi_list() { return poi_list_; }
  const std::vector<std::string>& session_names() const { return *session_names_; }
  const std::vector<SessionPoi>& session_pois() const { return *session_pois_; }

  // Every value of the rows, as the background merge compares names.
  std::set<std::optional<std::string>> row_values() const;
  // Names of the candidate records (not the session names or special rows).
  std::set<std::string> candidate_names() const;

  // Rows added by merge_background(), for the list widget to insert.
  struct Insert {
    std::size_t at = 0;              // row index of the first new row
    std::vector<std::string> texts;  // in order
  };
  // Adds the background results whose names no row holds yet (each name once)
  // just before "  + Add your own...", appending them to the candidates; the
  // session rows move down.
  Insert merge_background(const std::vector<PoiCandidate>& results);

  // Applies a wider search: the results whose names are neither in
  // `existing_names` nor already candidates are appended (each name once),
  // then every row is rebuilt. Returns new_count plus the records added.
  int apply_wider(const std::vector<PoiCandidate>& wider_pois, std::set<std::string> existing_names,
                  int new_count);

  // Rebuilds every row from the candidates and the session names.
  void rebuild();

  // The session name a right click on `idx` may remove, if any.
  std::optional<std::string> removable_at(long idx) const;
  // Deletes row `idx` (holding `name`), the first `name` of the session names
  // and every record of `name` from the session POIs, in place.
  void remove_session(std::size_t idx, const std::string& name);

 private:
  void add_row(std::string text, std::optional<std::string> value);

  std::vector<PoiCandidate> poi_list_;
  std::vector<std::string> own_names_;
  std::vector<SessionPoi> own_pois_;
  std::vector<std::string>* session_names_;
  std::vector<SessionPoi>* session_pois_;
  std::vector<std::string> texts_;
  std::vector<std::optional<std::string>> names_;
  std::size_t session_start_idx_ = 0;
};

}  // namespace tess::geotagger
