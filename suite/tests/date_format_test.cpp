/*
 * Checks how photo dates are laid out, how the chosen layout is read from the configuration file,
 * and how styles and scripts are placed inside a page. The first two tests run tables of inputs
 * with their expected texts and print the failing input. Bad dates and bad settings must give a
 * fallback result, while a missing page asset must throw.
 */
#include "suite/date_format.h"

#include <gtest/gtest.h>

#include "suite/page_assets.h"
#include "suite/testing/testing.h"

namespace tess {
namespace {

TEST(DateFormat, LaysOutValidDatesAndReturnsOtherTextsAsRead) {
  // The date is checked against the calendar: 29 February is laid out for 2024, but for 2023 it
  // comes back as "2023-02-29". Rejected texts keep their first ten characters with colons turned
  // into hyphens. An unknown layout acts like D.M.YYYY.
  struct Case {
    const char* raw;
    const char* layout;
    const char* want;
  } cases[] = {
      {"2024:07:05 14:30:22", "D.M.YYYY", "5.7.2024"},
      {"2024:07:05 14:30:22", "DD.MM.YYYY", "05.07.2024"},
      {"2024:07:05 14:30:22", "YYYY-MM-DD", "2024-07-05"},
      {"2024:07:05 14:30:22", "MM/DD/YYYY", "07/05/2024"},
      {"2024:07:05 14:30:22", "DD/MM/YYYY", "05/07/2024"},
      {"2024:07:05 14:30:22", "Y/M/D", "5.7.2024"},  // unknown layout
      {"2024-07-05T09:00:00", "DD.MM.YYYY", "05.07.2024"},
      {"2024:2:9", "YYYY-MM-DD", "2024-02-09"},  // one-digit month and day
      {"2024:02:29 10:00:00", "D.M.YYYY", "29.2.2024"},
      {"", "DD.MM.YYYY", ""},
      {"0000:00:00 00:00:00", "D.M.YYYY", "0000-00-00"},
      {"2023:02:30 10:00:00", "D.M.YYYY", "2023-02-30"},
      {"2023:02:29 10:00:00", "D.M.YYYY", "2023-02-29"},
      {"2024:13:01", "D.M.YYYY", "2024-13-01"},
      {"24:07:05", "D.M.YYYY", "24-07-05"},
      {"März:07:05 x", "D.M.YYYY", "März-07-05"},  // ten characters, not bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_date(c.raw, c.layout), c.want) << c.raw << " " << c.layout;
  EXPECT_EQ(date_raw("2024:07:15 14:30:22"), "2024-07-15");
}

TEST(DateFormat, ReadsTheSettingAndFallsBackOnAnyTrouble) {
  testing::TempDir dir;
  auto cfg = dir / "config.json";
  EXPECT_EQ(load_date_format(cfg), "D.M.YYYY");  // no file
  // A setting of the wrong type, a missing one or broken JSON gives D.M.YYYY. "Y/M/D" is returned
  // unchecked, because the fallback for unknown layouts happens in format_date.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"settings": {"date_format": "DD.MM.YYYY"}})", "DD.MM.YYYY"},
      {R"({"settings": {"date_format": "Y/M/D"}})", "Y/M/D"},
      {R"({"settings": {"date_format": 5}})", "D.M.YYYY"},
      {R"({"settings": {}})", "D.M.YYYY"},
      {R"({"settings": []})", "D.M.YYYY"},
      {R"([1, 2])", "D.M.YYYY"},
      {R"({"settings": {"date_format": )", "D.M.YYYY"},
  };
  for (const auto& c : cases) {
    testing::write_file(cfg, c.text);
    EXPECT_EQ(load_date_format(cfg), c.want) << c.text;
  }
}

TEST(PageAssets, InlinesStylesAndScriptsAndRefusesMissingFiles) {
  // An empty view stands for a missing asset. The views point at string literals, so they stay
  // valid after the call.
  auto lookup = [](std::string_view name) -> std::string_view {
    if (name == "a.css") return "body{color:red}</style>";
    if (name == "a.js") return "var s = '</script>';";
    return {};
  };
  std::string page = inline_page_assets(
      R"(<head><link rel="stylesheet" href="a.css"></head><body><script src="a.js"></script></body>)",
      lookup);
  // Each "</" inside an asset becomes "<\/", or the browser would end the style or script element
  // at that point.
  EXPECT_EQ(page,
            "<head><style>\nbody{color:red}<\\/style>\n</style></head><body><script>\nvar s = "
            "'<\\/script>';\n</script></body>");
  EXPECT_THROW(inline_page_assets(R"(<script src="gone.js"></script>)", lookup),
               std::runtime_error);
}

}  // namespace
}  // namespace tess
