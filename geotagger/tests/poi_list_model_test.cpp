/*
 * Checks the list behind the POI chooser, whose rows run in a fixed order: save empty, the
 * candidates, the row for adding a name, and then the names used earlier in the session. Texts and
 * values are parallel lists, and session_start_idx marks where the session part begins. Background
 * and wider search results add candidates and move that index, while removing a session name also
 * changes the lists owned by the caller.
 */
#include "geotagger/poi_list_model.h"

#include <gtest/gtest.h>

namespace tess::geotagger {
namespace {

using Names = std::vector<std::optional<std::string>>;
using Texts = std::vector<std::string>;
using std::nullopt;

PoiCandidate poi(std::string name, std::string type = "") {
  return {std::move(name), std::move(type)};
}

TEST(PoiListModel, RowsForCandidatesAndSessionNames) {
  // `session_start` is the index just after the "Add your own" row, which equals the list size
  // when there are no session rows. Session names are sorted by their folded form and equal forms
  // keep their given order, so "abbey" stays before "ABBEY". Names that are already candidates are
  // left out.
  struct Case {
    const char* what;
    std::vector<PoiCandidate> pois;
    std::vector<std::string> session;
    Texts texts;
    std::size_t session_start;
  };
  const Case cases[] = {
      {"empty list", {}, {}, {"  (Save empty POI)", "  + Add your own..."}, 2},
      {"types shown only when present; duplicates kept",
       {poi("Tower", "tourism"), poi("Cafe"), poi("Tower", "nominatim")},
       {},
       {"  (Save empty POI)", "  Tower  (tourism)", "  Cafe", "  Tower  (nominatim)",
        "  + Add your own..."},
       5},
      {"session names folded, candidates not repeated",
       {poi("Bridge Inn", "amenity")},
       {"Bridge", "Bridge Inn", "abbey", "Zoo", "ABBEY"},
       {"  (Save empty POI)", "  Bridge Inn  (amenity)", "  + Add your own...", "  + abbey",
        "  + ABBEY", "  + Bridge", "  + Zoo"},
       3},
      {"every session name a candidate",
       {poi("A"), poi("B")},
       {"B", "A"},
       {"  (Save empty POI)", "  A", "  B", "  + Add your own..."},
       4},
      {"non-ASCII folding: Ärm sorts by its folded form",
       {},
       {"zeta", "Ärm", "Straße"},
       {"  (Save empty POI)", "  + Add your own...", "  + Straße", "  + zeta", "  + Ärm"},
       2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> session = c.session;
    // The model takes the session list by pointer and may change it, so each case hands over a
    // copy.
    PoiListModel m(c.pois, &session, nullptr);
    EXPECT_EQ(m.texts(), c.texts) << c.what;
    EXPECT_EQ(m.session_start_idx(), c.session_start) << c.what;
    ASSERT_EQ(m.poi_names().size(), m.texts().size()) << c.what;
    // An empty value stands for saving without a POI and "__custom__" for typing a new name; both
    // need a row of their own, since real names fill the others.
    EXPECT_EQ(m.poi_names().front(), nullopt) << c.what;
    EXPECT_EQ(m.poi_names()[c.session_start - 1], "__custom__") << c.what;
  }
}

TEST(PoiListModel, ValuesAreNamesWithoutTypes) {
  std::vector<std::string> session{"Old Mill"};
  PoiListModel m({poi("Tower", "tourism")}, &session, nullptr);
  EXPECT_EQ(m.poi_names(), (Names{nullopt, "Tower", "__custom__", "Old Mill"}));
}

TEST(PoiListModel, BackgroundMergeSkipsKnownNamesAndShiftsSessionRows) {
  std::vector<std::string> session{"Pier", "Harbour"};
  std::vector<PoiCandidate> callers{poi("Lighthouse", "tourism")};
  PoiListModel m(callers, &session, nullptr);
  ASSERT_EQ(m.session_start_idx(), 3u);

  auto ins = m.merge_background({poi("Lighthouse", "man_made"), poi("Pier"), poi("Cafe", "amenity"),
                                 poi("Cafe"), poi("Kiosk")});
  // Lighthouse is already a candidate, Pier is a session name and the second Cafe repeats the
  // first, so two rows remain. They go in front of the "Add your own" row, and the session start
  // moves from 3 to 5.
  EXPECT_EQ(ins.at, 2u);
  EXPECT_EQ(ins.texts, (Texts{"  Cafe  (amenity)", "  Kiosk"}));
  EXPECT_EQ(m.texts(), (Texts{"  (Save empty POI)", "  Lighthouse  (tourism)", "  Cafe  (amenity)",
                              "  Kiosk", "  + Add your own...", "  + Harbour", "  + Pier"}));
  EXPECT_EQ(m.session_start_idx(), 5u);
  EXPECT_EQ(m.poi_list().size(), 3u);
  EXPECT_EQ(callers.size(), 1u) << "the caller's list is never changed";

  EXPECT_TRUE(m.merge_background({}).texts.empty());
  EXPECT_EQ(m.session_start_idx(), 5u);
}

TEST(PoiListModel, WiderResultsAreCheckedAgainstCandidatesMergedMeanwhile) {
  std::vector<std::string> session{"Kiosk"};
  PoiListModel m({poi("Tower")}, &session, nullptr);
  // This copy is outdated once Cafe arrives in the background, so apply_wider must also compare
  // with the current candidates or Cafe would be listed twice.
  auto existing = m.candidate_names();                    // taken at the press
  m.poi_list().push_back(poi("Fountain", "OSM (120m)"));  // the offline step
  existing.insert("Fountain");
  m.merge_background({poi("Cafe", "amenity")});  // arrives while the search runs

  int added =
      m.apply_wider({poi("Cafe", "amenity"), poi("Kiosk", "shop"), poi("Tower")}, existing, 1);
  // The last argument, 1, stands for the fountain that is already in the list. Kiosk is the only
  // new name, and as a candidate it loses its session row.
  EXPECT_EQ(added, 2);  // the offline fountain and the kiosk
  EXPECT_EQ(m.texts(), (Texts{"  (Save empty POI)", "  Tower", "  Fountain  (OSM (120m))",
                              "  Cafe  (amenity)", "  Kiosk  (shop)", "  + Add your own..."}));
  EXPECT_EQ(m.session_start_idx(), 6u);
}

TEST(PoiListModel, RemovingASessionNamePrunesTheRunsListInPlace) {
  std::vector<std::string> session{"Pier", "Bay"};
  std::vector<SessionPoi> run{{1, 1, "Pier"}, {2, 2, "Bay"}, {3, 3, "Pier"}, {4, 4, "Pier"}};
  const SessionPoi* storage = run.data();
  PoiListModel m({poi("Tower")}, &session, &run);
  ASSERT_EQ(m.texts(),
            (Texts{"  (Save empty POI)", "  Tower", "  + Add your own...", "  + Bay", "  + Pier"}));

  // Only rows 3 and 4 are session names. The fixed rows, the candidate and indexes outside the
  // list give no name to remove.
  for (long idx : {-1L, 0L, 1L, 2L, 5L}) EXPECT_EQ(m.removable_at(idx), nullopt) << idx;
  ASSERT_EQ(m.removable_at(4), "Pier");
  m.remove_session(4, "Pier");
  EXPECT_EQ(m.texts().back(), "  + Bay");
  EXPECT_EQ(session, (std::vector<std::string>{"Bay"}));
  // Three of the four entries were named Pier, and removing the one row takes all of them out,
  // whatever their position.
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].name, "Bay");
  EXPECT_EQ(run.data(), storage) << "the run's own list object keeps its storage";

  // A rebuild takes the session rows from the pruned names: Pier stays away.
  m.apply_wider({}, m.candidate_names(), 0);
  EXPECT_EQ(m.texts().back(), "  + Bay");

  m.remove_session(3, "Bay");
  // With the last session name gone the start index equals the size, and the final row is "Add
  // your own", which cannot be removed.
  EXPECT_EQ(m.session_start_idx(), m.size());
  EXPECT_EQ(m.removable_at(static_cast<long>(m.size()) - 1), nullopt);
}

TEST(PoiListModel, SuggestionsMatchTrimmedLowerCaseAnywhere) {
  const std::vector<std::string> stored{"",       "Ark Royal", "Lark Hill Lookout",
                                        "Market", "Pond",      "ÄRKA"};
  struct Case {
    const char* typed;
    std::vector<std::string> want;
  };
  // The match may lie inside a word, as in "Market", and results keep the stored order. Blank
  // input gives nothing, although an empty text would be contained in every name.
  const Case cases[] = {
      {"ark", {"Ark Royal", "Lark Hill Lookout", "Market"}},
      {" ARK ", {"Ark Royal", "Lark Hill Lookout", "Market"}},
      {"   ", {}},
      {"", {}},
      {"zz", {}},
      {"ärk", {"ÄRKA"}},
  };
  for (const auto& c : cases) EXPECT_EQ(suggestions(stored, c.typed), c.want) << c.typed;
}

TEST(PoiListModel, HostileNamesStayAsGiven) {
  const std::string bad_utf8 = "Caf\xe9 \xff";
  std::vector<std::string> session{"$(touch x)", bad_utf8, "-rf"};
  PoiListModel m({poi("[exec touch x]", "{x}"), poi("a\nb \"q\"")}, &session, nullptr);
  EXPECT_EQ(m.texts()[1], "  [exec touch x]  ({x})");
  EXPECT_EQ(m.texts()[2], "  a\nb \"q\"");
  // Two fixed rows, two candidates and three session names.
  EXPECT_EQ(m.poi_names().size(), 7u);
  // Bytes that are not valid UTF-8 neither stop the comparison nor change the name that is
  // returned.
  EXPECT_EQ(suggestions({bad_utf8}, "CAF"), (std::vector<std::string>{bad_utf8}));
}

}  // namespace
}  // namespace tess::geotagger
