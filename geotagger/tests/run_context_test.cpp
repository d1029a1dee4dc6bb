/*
 * Checks the small pieces that pass answers and results between a run, its dialog and its
 * background threads: reading the dialog's text, handing over query results, and waiting on an
 * event.
 */
#include "geotagger/run_context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tess::geotagger {
namespace {

TEST(ChooserAnswerTest, ReadsTheDialogResultTexts) {
  using K = ChooserAnswer::Kind;
  struct Case {
    std::optional<std::string> result;
    K kind;
    std::string name;
  } cases[] = {
      {std::nullopt, K::None, ""},       {"", K::None, ""},
      {"__skip__", K::Skip, ""},         {"__skip_permanent__", K::SkipPermanent, ""},
      {"Old Mill", K::Name, "Old Mill"}, {"__skip__ ", K::Name, "__skip__ "},
  };
  // A null or empty text counts as no answer. The markers must match exactly: "__skip__ " with a
  // trailing space is taken as a name.
  for (const auto& c : cases) {
    ChooserAnswer a = ChooserAnswer::from_result(c.result);
    EXPECT_EQ(a.kind, c.kind) << c.result.value_or("<null>");
    EXPECT_EQ(a.name, c.name);
  }
}

TEST(OverpassHandoffTest, ResultsAppearOnlyWhenDoneAndNeverAfterCancel) {
  OverpassHandoff h;
  EXPECT_TRUE(h.results().empty());
  std::thread t([&] { h.finish({{"Cafe", "amenity"}}); });
  t.join();
  ASSERT_TRUE(h.done());
  EXPECT_EQ(h.results(), (std::vector<PoiCandidate>{{"Cafe", "amenity"}}));

  OverpassHandoff late;
  // Cancelling first means the later finish() still marks the handoff done, so waiters end, but
  // its results are dropped.
  late.cancel();
  late.finish({{"Too late", ""}});
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(late.results().empty());
  EXPECT_TRUE(late.cancel_flag()->load());
}

TEST(EventTest, WaitEndsWhenSetFromAnotherThread) {
  Event e;
  // Nothing has set the event yet, so the wait times out and returns false.
  EXPECT_FALSE(e.wait_for(std::chrono::milliseconds(1)));
  std::thread t([&] { e.set(); });
  EXPECT_TRUE(e.wait_for(std::chrono::seconds(5)));
  t.join();
  EXPECT_TRUE(e.is_set());
}

}  // namespace
}  // namespace tess::geotagger
