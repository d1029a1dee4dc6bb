/*
 * Compares the CSV summary with its exact expected bytes, covering quoting, missing rows and
 * rounded times, then writes it to disk and checks the error for a missing directory.
 */
#include "repair/summary_csv.h"

#include <gtest/gtest.h>

#include "suite/testing/testing.h"

namespace fs = std::filesystem;

namespace tess::repair {
namespace {

TEST(SummaryCsv, ByteForByte) {
  SummaryRow paris{"Paris, day 1.jpg",
                   "4000\u00d73000",
                   "160\u00d7120",
                   "\u2713 repaired",
                   "Partial image 2000\u00d71500, thumbnail recovered",
                   "12.3s"};
  SummaryRow plain{"x", "\u2014", "\u2014", "\u2717 failed", "No recoverable data", "5ms"};
  // Times round half to even, so 1234.5 gives 1234 and 1235.5 gives 1236. The Result column takes
  // the file status, not the row's own text, and a record without a row leaves its three text
  // columns empty.
  const std::vector<CsvRecord> records = {
      {"Paris, day 1.jpg", paris, FileStatus::Accepted, 1234.5},
      {"say \"hi\"\nnow.jpg", plain, FileStatus::Rejected, 1235.5},
      {"old.jpg", std::nullopt, FileStatus::Partial, 0.4},
  };
  // The literals are split after \x97 because a hex escape would swallow the digits that follow.
  const std::string want =
      "File,Original Resolution,Thumbnail,Result,Details,Time(ms)\n"
      "\"Paris, day 1.jpg\",4000\xc3\x97"
      "3000,160\xc3\x97"
      "120,accepted,\"Partial image 2000\xc3\x97"
      "1500, thumbnail recovered\",1234\n"
      "\"say \"\"hi\"\"\nnow.jpg\",\xe2\x80\x94,\xe2\x80\x94,rejected,No recoverable data,1236\n"
      "old.jpg,,,partial,,0\n";
  EXPECT_EQ(summary_csv(records), want);
  EXPECT_EQ(csv_field("a\rb"), "\"a\rb\"");

  tess::testing::TempDir d;
  std::string err;
  ASSERT_TRUE(write_text_file(d / "s.csv", want, &err)) << err;
  EXPECT_EQ(tess::testing::read_file(d / "s.csv"), want);
  EXPECT_FALSE(write_text_file(d / "no" / "s.csv", want, &err));
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

}  // namespace
}  // namespace tess::repair
