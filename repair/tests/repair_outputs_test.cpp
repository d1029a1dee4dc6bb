/*
 * Checks what a repairer produces: the reassembled byte stream, the verdict of trial decodes, and
 * the output files with their folders. The tests set working segments and scan data by hand or
 * call single steps, except for one that runs repair() with a throwing callback. Saved files are
 * read back from a fresh folder, and folder permissions are read with POSIX stat.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

using testing::Harness;

TEST(RepairOutputs, ReassembleLayout) {
  Harness h;
  auto r = h.make(testing::make_jpeg());
  const Bytes app0(14, 0x11), sos(10, 0x22), scan(100, 0x33);
  r->working_segments = {make_segment(MARKER_SOI, {}, 0), make_segment(MARKER_APP0, app0, 0),
                         make_segment(MARKER_SOS, sos, 0), make_segment(MARKER_EOI, {}, 0)};
  r->working_scan_data_list = {{r->working_segments[2], scan}};
  auto out = r->_reassemble();
  ASSERT_TRUE(out);
  // SOI takes 2 bytes, APP0 4 + 14, SOS 4 + 10, the scan 100 and EOI 2, which makes 136. A length
  // field holds the payload size plus 2: 14 gives 0x10 and 10 gives 0x0C.
  ASSERT_EQ(out->size(), 136u);
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 6), (Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}));
  EXPECT_EQ(Bytes(out->begin() + 20, out->begin() + 24), (Bytes{0xFF, 0xDA, 0x00, 0x0C}));
  EXPECT_EQ((*out)[34], 0x33);
  EXPECT_EQ(Bytes(out->end() - 2, out->end()), (Bytes{0xFF, 0xD9}));

  // Two scan headers, one scan: the second header goes out bare. A restart
  // marker and TEM are written without a length.
  r->working_segments = {make_segment(MARKER_SOI, {}, 0),  make_segment(MARKER_SOS, sos, 0),
                         make_segment(0xFFD3, {}, 0),      make_segment(0xFF01, {}, 0),
                         make_segment(MARKER_SOS, sos, 0), make_segment(MARKER_EOI, {}, 0)};
  // The scan list still names the SOS object of the earlier layout, yet its bytes are expected
  // after the first header here, so scans are handed out by order and not by object.
  out = r->_reassemble();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2u + 14 + 100 + 2 + 2 + 14 + 2);
  EXPECT_EQ(Bytes(out->begin() + 116, out->begin() + 120), (Bytes{0xFF, 0xD3, 0xFF, 0x01}));

  r->working_segments = {make_segment(MARKER_SOI, {}, 0), make_segment(MARKER_EOI, {}, 0)};
  EXPECT_EQ(r->_reassemble(), std::nullopt);
}

TEST(RepairOutputs, TryDecodeIsStrictAndMeasures) {
  Harness h;
  const Bytes good = testing::make_jpeg({.width = 80, .height = 60});
  auto r = h.make(good);
  EXPECT_TRUE(r->_try_decode(good));
  EXPECT_EQ(r->_get_decoded_dims(good), std::make_pair(80, 60));
  const std::size_t s = testing::scan_start(good);
  // The cut falls halfway between the start of the scan and the end of the file, so the headers
  // are whole and only picture data is missing; a strict decode must still refuse it.
  EXPECT_FALSE(r->_try_decode(testing::cut(good, s + (good.size() - s) / 2)));
  // Under 10 bytes nothing is decoded at all; 10 bytes are tried.
  const int before = r->decode_count;
  // The calls with 9 and 10 bytes both return false; only the counter tells a stream turned away
  // for its length from one that was decoded and failed.
  EXPECT_FALSE(r->_try_decode(testing::cut(good, 9)));
  EXPECT_EQ(r->decode_count, before);
  EXPECT_FALSE(r->_try_decode(testing::cut(good, 10)));
  EXPECT_EQ(r->decode_count, before + 1);
  EXPECT_EQ(r->_get_decoded_dims(Bytes(50, 0x41)), std::nullopt);
}

TEST(RepairOutputs, SaveOutputNamesAndFolders) {
  Harness h;
  auto r = h.make(testing::make_jpeg(), "img.final.jpg");
  // Only the last extension is dropped, so the stem keeps its inner dot. The salvage suffix gets
  // .png, the other outputs here .jpg.
  r->_save_output(Bytes(1'234'567, 0x41), "_transplant");
  r->_save_output(Bytes(3, 0x42), "_png_salvage");
  r->_save_output(Bytes(2, 0x43));
  // Saving under the same suffix again replaces the file's content but adds another entry to
  // output_files, so four entries name three files.
  r->_save_output(Bytes(5, 0x44), "_transplant");
  ASSERT_EQ(r->result.output_files.size(), 4u);
  const std::filesystem::path dir = r->source_output_dir();
  EXPECT_EQ(dir.parent_path(), h.dir / "out");
  EXPECT_EQ(r->result.output_files[0], (dir / "img.final_transplant.jpg").string());
  EXPECT_EQ(r->result.output_files[1], (dir / "img.final_png_salvage.png").string());
  EXPECT_EQ(r->result.output_files[2], (dir / "img.final.jpg").string());
  EXPECT_EQ(r->result.output_files[3], r->result.output_files[0]);
  EXPECT_EQ(r->result.output_path, r->result.output_files[0]);
  EXPECT_EQ(testing::read_bytes(r->result.output_files[0]), Bytes(5, 0x44));
  EXPECT_EQ(h.lines[0],
            testing::Line("output", "  Saved: img.final_transplant.jpg (1,234,567 bytes)"));
  // The per-source folder is private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside the outputs.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 3u);

  // A name that starts with its only dot keeps it in the stem.
  auto dotted = h.make(testing::make_jpeg(), ".hidden");
  dotted->_save_output(Bytes(1, 1), "_thumbnail");
  EXPECT_EQ(std::filesystem::path(dotted->result.output_files[0]).filename(),
            ".hidden_thumbnail.jpg");
}

TEST(RepairOutputs, SourcesWithTheSameStemKeepTheirOwnOutputs) {
  Harness h;
  std::filesystem::create_directories(h.dir / "a");
  std::filesystem::create_directories(h.dir / "b");
  // All three sources have the stem photo, and the third shares its folder with the first, so the
  // output folder must depend on the whole source path, extension included.
  auto one = h.make(testing::make_jpeg(), "a/photo.jpg");
  auto two = h.make(testing::make_jpeg(), "b/photo.jpg");
  auto three = h.make(testing::make_jpeg(), "a/photo.jpeg");
  one->_save_output(Bytes(1, 1));
  two->_save_output(Bytes(1, 2));
  three->_save_output(Bytes(1, 3));
  EXPECT_NE(one->result.output_files[0], two->result.output_files[0]);
  EXPECT_NE(one->result.output_files[0], three->result.output_files[0]);
  EXPECT_EQ(testing::read_bytes(one->result.output_files[0]), Bytes(1, 1));
  EXPECT_EQ(testing::read_bytes(two->result.output_files[0]), Bytes(1, 2));
  // The same source named another way shares its folder.
  JpegRepairer again(Bytes{}, (h.dir / "a" / ".." / "a" / "photo.jpg").string(), h.dir / "out");
  // The a/../a in the path must be resolved before a folder name is derived from it; otherwise one
  // source would get two output folders.
  EXPECT_EQ(again.source_output_dir(), one->source_output_dir());
}

TEST(RepairOutputs, UnsafeOutputFolderFailsTheSave) {
  Harness h;
  auto r = h.make(testing::make_jpeg());
  // The link needs an existing parent, so out is made by hand. The link then takes the output
  // folder's place before the first save, which must throw, record no file and leave the link's
  // target empty.
  std::filesystem::create_directories(h.dir / "out");
  std::filesystem::create_directories(h.dir / "elsewhere");
  std::filesystem::create_directory_symlink(h.dir / "elsewhere", r->source_output_dir());
  EXPECT_ANY_THROW(r->_save_output(Bytes(1, 1)));
  EXPECT_TRUE(r->result.output_files.empty());
  EXPECT_TRUE(std::filesystem::is_empty(h.dir / "elsewhere"));
}

TEST(RepairOutputs, InsertBeforeMarker) {
  Harness h;
  auto r = h.make(testing::make_jpeg());
  using testing::markers;
  auto list = [] {
    return SegmentList{make_segment(MARKER_SOI, {}, 0), make_segment(MARKER_APP0, {}, 0),
                       make_segment(MARKER_DQT, {}, 0), make_segment(MARKER_SOF0, {}, 0),
                       make_segment(MARKER_SOS, {}, 0), make_segment(MARKER_EOI, {}, 0)};
  };
  r->working_segments = list();
  // 0xFFDB is the DQT marker. The one-byte payload tells the new segment from the empty one
  // already there, and it must land in front of that one, at index 2.
  r->_insert_before_marker(MARKER_DQT, make_segment(0xFFDB, {1}, 0));
  EXPECT_EQ(r->working_segments[2]->data, Bytes{1});
  r->working_segments = list();
  // With no DHT in the list, the segment goes ahead of SOS. The lists below lose SOS and then EOI
  // too, so the place falls back to EOI and at last to the end.
  r->_insert_before_marker(MARKER_DHT, make_segment(MARKER_DHT, {}, 0));
  EXPECT_EQ(markers(r->working_segments),
            (std::vector<std::uint16_t>{MARKER_SOI, MARKER_APP0, MARKER_DQT, MARKER_SOF0,
                                        MARKER_DHT, MARKER_SOS, MARKER_EOI}));
  r->working_segments = {make_segment(MARKER_SOI, {}, 0), make_segment(MARKER_APP0, {}, 0),
                         make_segment(MARKER_EOI, {}, 0)};
  r->_insert_before_marker(MARKER_DHT, make_segment(MARKER_DHT, {}, 0));
  EXPECT_EQ(r->working_segments[2]->marker, MARKER_DHT);
  r->working_segments = {make_segment(MARKER_SOI, {}, 0), make_segment(MARKER_APP0, {}, 0)};
  r->_insert_before_marker(MARKER_DHT, make_segment(MARKER_DHT, {}, 0));
  EXPECT_EQ(r->working_segments.back()->marker, MARKER_DHT);
}

TEST(RepairOutputs, ThrowingCallbackDoesNotStopTheRepair) {
  Harness h;
  const Bytes good = testing::make_jpeg();
  const auto p = h.write("ok.jpg", good);
  JpegRepairer r(good, p.string(), h.dir / "out");
  int calls = 0;
  // The repairer has to absorb the exception at its own call: a count of three or more proves that
  // it went on reporting after the first throw.
  auto& res = r.repair([&](const std::string&, const std::string&) {
    ++calls;
    throw std::runtime_error("listener broke");
  });
  EXPECT_EQ(res.final_status, FileStatus::Repaired);
  EXPECT_GE(calls, 3);
}

TEST(RepairOutputs, GroupingAndPrefixes) {
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1000), "1,000");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  // The limit counts characters, not bytes: the dash takes three bytes in UTF-8, so this
  // two-character prefix is four bytes long.
  EXPECT_EQ(utf8_prefix("a—b", 2), "a—");
  EXPECT_EQ(utf8_prefix("abc", 80), "abc");
}

}  // namespace
}  // namespace tess::repair

namespace tess::repair {
namespace {

TEST(RepairOutputs, TempRepairDirIsPrivatePerUser) {
  tess::testing::TempDir tmp;
  tess::testing::ScopedEnv env("TMPDIR", tmp.path().string());
  std::string error;
  const auto dir = temp_repair_dir(&error);
  ASSERT_TRUE(dir) << error;
  EXPECT_EQ(dir->parent_path(), tmp.path());
  EXPECT_EQ(dir->filename().string().rfind("ostrevel", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A symbolic link planted at that name is never followed: a folder of the
  // process's own serves instead.
  std::filesystem::remove(*dir);
  std::filesystem::create_directory(tmp / "elsewhere");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", *dir);
  const auto own = temp_repair_dir(&error);
  ASSERT_TRUE(own) << error;
  EXPECT_NE(*own, *dir);
  EXPECT_FALSE(std::filesystem::is_symlink(*own));
  // stat follows links, so this mode describes the folder itself only because the check above has
  // ruled out a link.
  ASSERT_EQ(::stat(own->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
}

}  // namespace
}  // namespace tess::repair
