// The run's reader of existing fields, working ahead of the clusters being written.
#include <gtest/gtest.h>

#include "geotagger/pipeline.h"
#include "geotagger/tests/run_fixture.h"

namespace tess::geotagger {
namespace {

namespace fs = std::filesystem;
using testing::address_json;
using testing::read_fields;

constexpr double LAT = 48.8584;
constexpr double LON = 2.2945;
// Steps of 0.003 degrees are roughly 330 m, which keeps the clusters apart.
double lat_of(int cluster) { return LAT + 0.003 * cluster; }

class ReadAhead : public testing::RunTest {
 protected:
  // Four clusters of City0..City3; in each a photo lacking everything, one lacking
  // only the city and, in clusters 1 and 3, a complete one.
  void make_clusters() {
    for (int i = 0; i < 4; ++i) {
      places_.push_back(
          {lat_of(i), address_json("France", "fr", "Ile-de-France", "City" + std::to_string(i))});
      const std::string n = std::to_string(i);
      empty_.push_back(gps_photo("e" + n + ".jpg", lat_of(i), LON));
      // At this latitude 2/73000 of a degree of longitude is about 2 m, so the photo falls into
      // the same cluster as the empty one.
      lacks_city_.push_back(gps_photo("c" + n + ".jpg", lat_of(i), LON + 2 / 73000.0));
      testing::exiftool_commands(
          {{"-overwrite_original", "-IPTC:Country-PrimaryLocationName=Own" + n,
            "-IPTC:Province-State=S", "-IPTC:Sub-location=Sub",
            "-XMP-iptcExt:LocationShownLocationName=P", lacks_city_.back().string()}});
      // Makes the clusters uneven, with 2, 3, 2 and 3 photos, ten in all.
      if (i % 2 == 1) {
        complete_.push_back(gps_photo("f" + n + ".jpg", lat_of(i), LON + 4 / 73000.0));
        testing::exiftool_commands(
            {{"-overwrite_original", "-IPTC:Country-PrimaryLocationName=A",
              "-IPTC:Province-State=B", "-IPTC:City=C" + n, "-IPTC:Sub-location=D",
              "-XMP-iptcExt:LocationShownLocationName=E", complete_.back().string()}});
      }
    }
  }
  std::vector<fs::path> empty_, lacks_city_, complete_;
};

TEST_F(ReadAhead, EachClusterWritesByItsOwnPhotosFieldsWhateverTheReadGroups) {
  // Groups of one split every cluster, and a group of five must span more than one, as none holds
  // more than three photos. The result has to be the same each time.
  for (const std::size_t group : {std::size_t{1}, std::size_t{5}, READ_AHEAD_PHOTOS}) {
    SCOPED_TRACE(group);
    // Each pass starts from new photos. Those of the pass before already have their fields
    // written, and make_clusters() only appends to the lists.
    empty_.clear();
    lacks_city_.clear();
    complete_.clear();
    places_.clear();
    fs::remove_all(photos());
    fs::create_directories(photos());
    make_clusters();
    rec_.reset();
    flags_ = std::make_shared<RunFlags>();
    RunSeams s = seams();
    s.read_ahead_photos = group;
    process_images(options(), rec_.callbacks(), flags_, s);

    EXPECT_EQ(rec_.done_calls, 1);
    // Two photos in each of the four clusters lack something, and the two complete ones are
    // skipped.
    EXPECT_EQ(rec_.stats.updated, 8);
    EXPECT_EQ(rec_.stats.skipped_complete, 2);
    EXPECT_EQ(rec_.stats.errors, 0);
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(read_fields(empty_[i]),
                (LocationFields{"France", "Ile-de-France", "City" + n, "", ""}));
      // Only the missing city is filled in. The country carries the cluster's number, so fields
      // read for a photo of another cluster would show up here.
      EXPECT_EQ(read_fields(lacks_city_[i]),
                (LocationFields{"Own" + n, "S", "City" + n, "Sub", "P"}));
      EXPECT_TRUE(rec_.has_line("success|  c" + n + ".jpg - Updated: city=City" + n));
    }
    for (const auto& p : complete_) EXPECT_EQ(read_fields(p).country, "A");
  }
}

TEST_F(ReadAhead, ACancelWhileTheReaderIsAheadEndsTheRunAndWritesNoLaterCluster) {
  make_clusters();
  auto cb = rec_.callbacks();
  // A copy, because the member is replaced next and the wrapper still has to pass each line on to
  // the recorder.
  auto log = cb->log;
  cb->log = [this, log](LogLevel lv, const std::string& m) {
    log(lv, m);
    // The cancel is raised from inside the run, as the second cluster is announced and before it
    // is written.
    if (m.rfind("Cluster 2/4", 0) == 0) flags_->cancel = true;
  };
  RunSeams s = seams();
  s.read_ahead_photos = 1;
  process_images(options(), cb, flags_, s);

  EXPECT_EQ(rec_.done_calls, 1);
  EXPECT_EQ(rec_.stats.updated, 2);  // the first cluster only, whichever that is
  int written = 0;
  // Each cluster has exactly one photo that began with no fields, so the sum is the number of
  // clusters written.
  for (const auto& p : empty_) written += read_fields(p) != LocationFields{};
  EXPECT_EQ(written, 1);
  // A cancelled run still goes through its normal ending.
  EXPECT_NE(log_text().find("process_images DONE"), std::string::npos);
}

}  // namespace
}  // namespace tess::geotagger
