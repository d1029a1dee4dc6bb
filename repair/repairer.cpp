// The repair driver: one fixed order of checks and stages for one file.
#include "repair/repairer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>

#include "repair/alternate_streams.h"
#include "repair/content_tests.h"
#include "repair/file_bytes.h"
#include "repair/jpeg_exif.h"
#include "repair/jpeg_validator.h"

namespace tess::repair {

namespace fs = std::filesystem;

JpegRepairer::JpegRepairer(Bytes raw_data, std::string source_path, fs::path output_dir,
                           Bytes reference_data, int quality)
    : JpegRepairer(std::make_shared<const Bytes>(std::move(raw_data)), std::move(source_path),
                   std::move(output_dir), std::move(reference_data), quality) {}

// raw is set from *raw_data, so it has to be initialised before raw_owner_ takes the pointer and
// leaves raw_data null. Members are initialised in the order the class declares them, not the
// order written here. source_path is copied, not moved, because result is built from the same
// parameter.
JpegRepairer::JpegRepairer(std::shared_ptr<const Bytes> raw_data, std::string source_path,
                           fs::path output_dir, Bytes reference_data, int quality)
    : raw(*raw_data),
      source_path(source_path),
      output_dir(std::move(output_dir)),
      reference(std::move(reference_data)),
      quality(quality),
      result(source_path),
      raw_owner_(std::move(raw_data)),
      late_(make_late_stages()) {
  result.file_size = raw.size();
}

// A cancel ends the run as Failed even when an earlier step had reached Partial. Outputs saved by
// then stay listed in the result.
bool JpegRepairer::cancel_check() {
  if (!cancelled()) return false;
  result.final_status = FileStatus::Failed;
  return true;
}

// The later stages sit behind late_. When it is null, these forwarders do nothing, find no stream
// and recover none, so the callers carry on to their next fallback.
void JpegRepairer::_early_thumbnail_extract() {
  if (late_) late_->early_thumbnail_extract(*this);
}
void JpegRepairer::_stage4_salvage(const std::optional<Bytes>& reassembled) {
  if (late_) late_->stage4_salvage(*this, reassembled);
}
void JpegRepairer::_stage5_forensic() {
  if (late_) late_->stage5_forensic(*this);
}
void JpegRepairer::_stage6_advanced(const std::optional<Bytes>& reassembled) {
  if (late_) late_->stage6_advanced(*this, reassembled);
}
std::optional<JpegStreamLocation> JpegRepairer::_find_largest_jpeg_structure() {
  return late_ ? late_->find_largest_jpeg_structure(*this) : std::nullopt;
}
bool JpegRepairer::_recover_alternate_stream(std::size_t offset) {
  return late_ && late_->recover_alternate_stream(*this, offset);
}

RepairResult& JpegRepairer::repair(ProgressCallback callback) {
  ScopeTimer whole(result.total_ms);
  _callback = std::move(callback);
  run_steps();
  // The steps set Repaired once something decodes; short_of_whole() then tests the saved file
  // against the photo and can lower it to Partial. Partial and Failed are not judged again.
  if (result.final_status == FileStatus::Repaired) {
    std::optional<std::string> why;
    {
      ScopeTimer timer(verdict_time_ms);
      why = short_of_whole();
    }
    if (why) {
      _log("output", "  Not the whole picture: " + *why + " \u2014 partial");
      result.final_status = FileStatus::Partial;
    }
  }
  return result;
}

// Sources are tried from the surest down: the main picture's own frame header, then a reference
// with the same quantisation tables, then the largest frame among the parsed segments and the
// streams found in the bytes. It may return nullopt, which short_of_whole() treats as a reason
// against the output.
std::optional<std::pair<int, int>> JpegRepairer::main_frame_size() const {
  if (main_picture && main_picture->width > 0)
    return std::make_pair(main_picture->width, main_picture->height);
  if (!reference.empty())
    if (const auto ref = read_jpeg_header(reference)) {
      const auto own_tables = _dqt_fingerprint(raw);
      // own_tables is tested first because two missing fingerprints would compare equal and let an
      // unrelated reference supply the size.
      if (own_tables && own_tables == _dqt_fingerprint(reference))
        return std::make_pair(ref->width, ref->height);
    }
  std::optional<std::pair<int, int>> best;
  auto consider = [&](int w, int h) {
    if (w <= 0 || h <= 0) return;
    if (!best ||
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) >
            static_cast<std::uint64_t>(best->first) * static_cast<std::uint64_t>(best->second))
      best = std::make_pair(w, h);
  };
  // A frame payload starts with a precision byte, then height and width, two bytes each, high byte
  // first: 08 0B B8 0F A0 gives a height of 3000 and a width of 4000.
  if (parser)
    for (const auto& seg : parser->segments)
      if (SOF_MARKERS.contains(seg->marker) && seg->data.size() >= 5)
        consider((seg->data[3] << 8) | seg->data[4], (seg->data[1] << 8) | seg->data[2]);
  // Noted before the byte search below can fill best, so it tells whether a parsed segment
  // supplied a size.
  const bool own_frame = best.has_value();
  if (auto stream = tess::repair::_find_largest_jpeg_structure(raw))
    consider(stream->width, stream->height);
  // Without the photo's own frame header the largest stream left may be its
  // thumbnail, so EXIF's size counts as well.
  if (own_frame) return best;
  if (auto exif = _read_exif_dimensions(raw))
    consider(static_cast<int>(exif->width), static_cast<int>(exif->height));
  return best;
}

// Returns the first reason why the best output is not the whole photo, or nullopt when it passes
// every test. Identity and size come before the decode and the block tests, which also rely on a
// readable header and matching dimensions. The texts are shown in the log after "Not the whole
// picture".
std::optional<std::string> JpegRepairer::short_of_whole() {
  const auto best = result.best_output();
  if (!best) return "nothing was saved";
  Bytes data;
  {
    ScopeTimer timer(file_time_ms);
    data = read_file_bytes(*best).value_or(Bytes());
  }
  const auto header = read_jpeg_header(data);
  if (!header) return "the output has no readable frame";
  // The picture is accepted as the photo's own if it carries the sample of the main scan or is
  // listed in main_stream_outputs. The size test allows four scan bytes per pixel: a 160x120
  // output has 19,200 pixels, so more than 76,800 bytes of main scan data rules it out.
  if (main_picture) {
    const ByteView sample = scan_sample(raw, *main_picture);
    const bool own = contains_bytes(data, sample) ||
                     std::find(main_stream_outputs.begin(), main_stream_outputs.end(), *best) !=
                         main_stream_outputs.end();
    if (!sample.empty() && !own)
      return "it is another picture in the file (a thumbnail, a preview or a picture after "
             "the photo), not the photo's own";
    // Scan data far beyond what the picture's pixels could hold is not its own.
    if (static_cast<std::uint64_t>(header->width) * static_cast<std::uint64_t>(header->height) * 4 <
        main_picture->scan_bytes)
      return "the output is " + std::to_string(header->width) + "x" +
             std::to_string(header->height) + ", too small for the photo's " +
             group_thousands(main_picture->scan_bytes) + " bytes of scan data";
  }
  const auto main = main_frame_size();
  if (!main) return "the photo's own size is not known";
  if (header->width != main->first || header->height != main->second)
    return "the output is " + std::to_string(header->width) + "x" + std::to_string(header->height) +
           ", the photo " + std::to_string(main->first) + "x" + std::to_string(main->second);
  // When the output is the input byte for byte, the quarter-size decode kept by run_steps() serves
  // again and a second decode is saved.
  const bool own = std::ranges::equal(data, raw);
  DecodeResult fresh;
  if (!own || !raw_quarter) fresh = decode(data, DecodeMode::Strict, 4);
  const DecodeResult& d = own && raw_quarter ? raw_quarter : fresh;
  if (!d) return "the output does not decode cleanly";
  // A decoder passes an interval that came back in step by chance; its pixels
  // are still the damage's.
  const ScanLayout layout = scan_layout(data);
  int foreign = -1;
  const BlockVisitor find_foreign = foreign_block_finder(foreign);
  // When a box cannot cost anything, the walk gets no visitor: foreign then stays -1 and only the
  // walk's own list of flawed intervals is judged.
  const bool boxes_count = interval_box_can_cost(layout, header->width, header->height);
  LiftedBoxFinder lifted_box(layout, header->width, header->height);
  // One walk over the scan feeds both finders, so the entropy data is not decoded once for each.
  const BlockVisitor find_both = [&](const WalkedBlock& blk) {
    find_foreign(blk);
    if (lifted_box.visitor()) (*lifted_box.visitor())(blk);
  };
  const IntervalWalk walk = walk_restart_intervals(data, boxes_count ? &find_both : nullptr);
  if (!walk.flawed.empty())
    return "restart interval " + std::to_string(walk.flawed.front() + 1) +
           " of the scan holds codes no encoder writes (its data was damaged)";
  // Back in step before its marker, the decoder leaves the rest of the
  // interval offset, a box; the blocks it made up on the way give it away.
  if (foreign >= 0)
    return "restart interval " + std::to_string(foreign + 1) +
           " of the scan holds a block no encoder writes from real pixels (its data was damaged)";
  ScanReads scan(data);
  if (const auto box = boxes_count ? lifted_box.first_box(scan) : std::nullopt)
    return "restart interval " + std::to_string(*box + 1) +
           " of the scan ends in a box of one flat colour the picture holds nowhere else (its "
           "data was damaged)";
  // The file's own scan, coded as an encoder writes it (every interval ending
  // exactly on its marker), is the picture: flat fields and block-aligned
  // edges make a mosaic of the quarter decode too.
  if (!tess::repair::_image_has_structure(*d.image, 2) &&
      !(own && (walk.intervals >= 4 || scan.as_encoded())))
    return "the output shows no picture content";
  if (_has_level_seam(*d.image, 2, layout, scan))
    return "the picture changes level along a seam of blocks (the scan data slipped)";
  // An encoder codes every block from samples of 0 to 255: a DC past what
  // such a block can have is the scan's damage, even where it decodes.
  if (const auto& dc = scan.dc_levels(); dc && !dc_levels_codable(*dc))
    return "the scan holds blocks of levels no picture has (its data was damaged)";
  // Asked last, of the output's own bytes: a picture that passes the other tests can still have
  // the wrong colours or levels if its tables were guessed.
  if (tables_guessed(data)) return "it decodes only with standard tables guessed for lost ones";
  return std::nullopt;
}

// The bounds leave out the marker's first byte and take in the rest of the segment. An APP1 at
// offset 2 with 100 payload bytes covers offsets 3 to 105: marker, two length bytes, then payload.
bool JpegRepairer::inside_app_segment(std::size_t offset) const {
  if (!parser) return false;
  for (const SegmentPtr& seg : parser->segments)
    if (seg->marker >= 0xFFE0 && seg->marker <= 0xFFEF && offset > seg->offset &&
        offset < seg->offset + 4 + seg->data.size())
      return true;
  return false;
}

// Works in two passes: it first gathers which tables the output's frame and scans refer to and
// what those tables hold, then goes through the "tables" stage's actions and asks whether an
// inserted table is both used and foreign to the file.
bool JpegRepairer::tables_guessed(ByteView output) const {
  // The tables the output's frame and scans use: (0, id) quantisation,
  // (1, id) DC and (2, id) AC Huffman tables; and each table's bytes.
  std::set<std::pair<int, int>> used;
  // The views point into segment data that p keeps, so they must not outlive this function. A
  // table defined again under the same number replaces the earlier entry.
  std::map<std::pair<int, int>, ByteView> content;
  JpegParser p(output);
  for (const SegmentPtr& seg : p.parse()) {
    const Bytes& d = seg->data;
    if (seg->marker == MARKER_DQT) {
      for (std::size_t at = 0; at < d.size();) {
        // One DQT segment can hold several tables in a row. The high half of the first byte gives
        // the precision: zero means 64 one-byte values, 65 bytes in all, otherwise 64 two-byte
        // values, 129 in all.
        const std::size_t len = 1 + ((d[at] >> 4) ? 128 : 64);
        if (at + len > d.size()) break;
        content[{0, d[at] & 0x0F}] = ByteView(d).subspan(at, len);
        at += len;
      }
    } else if (seg->marker == MARKER_DHT) {
      for (std::size_t at = 0; at + 17 <= d.size();) {
        // A Huffman table is one class and number byte, 16 counts, and as many symbols as the
        // counts add up to. With 12 symbols it takes 17 + 12 = 29 bytes.
        std::size_t len = 17;
        for (std::size_t k = 1; k <= 16; ++k) len += d[at + k];
        if (at + len > d.size()) break;
        content[{(d[at] >> 4) ? 2 : 1, d[at] & 0x0F}] = ByteView(d).subspan(at, len);
        at += len;
      }
    }
    if (SOF_MARKERS.contains(seg->marker) && d.size() >= 6) {
      // d[5] is the component count; each component takes three bytes from index 6, the last being
      // its quantisation table. For three components the table numbers are at 8, 11 and 14.
      for (std::size_t k = 0; k < d[5] && 8 + 3 * k < d.size(); ++k) used.insert({0, d[8 + 3 * k]});
    } else if (seg->marker == MARKER_SOS && !d.empty()) {
      // For three components the table selectors are at 2, 4 and 6, and the first and last
      // coefficient at 7 and 8, so nine bytes are needed. A scan starting at coefficient 0 uses DC
      // tables, and one reaching past 0 uses AC tables; a progressive scan may need just one kind.
      const std::size_t ns = d[0];
      if (d.size() < 3 + 2 * ns) continue;
      for (std::size_t k = 0; k < ns; ++k) {
        if (d[1 + 2 * ns] == 0) used.insert({1, d[2 + 2 * k] >> 4});
        if (d[2 + 2 * ns] > 0) used.insert({2, d[2 + 2 * k] & 0x0F});
      }
    }
  }
  const StageResult* tables = result.stage("tables");
  if (!tables) return false;
  // A table the output holds that is the file's own, byte for byte, was not
  // guessed, whatever a stage inserted under its number.
  auto guessed = [&](int kind, int id) {
    // A table no frame or scan refers to cannot have shaped the picture. One that is used but
    // absent from the output counts as guessed.
    if (!used.count({kind, id})) return false;
    const auto it = content.find({kind, id});
    return it == content.end() || !contains_bytes(raw, it->second);
  };
  // The wording is a contract with the code that records these actions: if the text changes there,
  // the number is no longer read and the table goes unnoticed.
  for (const auto& a : tables->actions) {
    int id = -1;
    if (std::sscanf(a.c_str(), "Inserted standard DQT table %d", &id) == 1 && guessed(0, id))
      return true;
    if (std::sscanf(a.c_str(), "Inserted standard DHT DC table %d", &id) == 1 && guessed(1, id))
      return true;
    if (std::sscanf(a.c_str(), "Inserted standard DHT AC table %d", &id) == 1 && guessed(2, id))
      return true;
  }
  return false;
}

// A coarser test than the one above: it reads the stage's actions and not the output, so a true
// answer means a table was inserted, not that the picture depends on it. finish_reassembled() uses
// it to decide whether the reference is worth trying.
bool JpegRepairer::tables_guessed() const {
  if (const StageResult* tables = result.stage("tables"))
    for (const auto& a : tables->actions)
      if (a.starts_with("Inserted standard")) return true;
  return false;
}

// The guessed picture must already be saved, since it is taken from the end of output_files. A
// successful transplant is expected to add its own file there, which becomes the second candidate.
void JpegRepairer::transplant_beside_guess() {
  const std::string guessed = result.output_files.back();
  StageResult sr("transplant");
  const auto t0 = std::chrono::steady_clock::now();
  _log("transplant", "Tables were guessed; trying the reference's tables too...");
  const bool ok = _transplant_headers(sr);
  sr.time_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  sr.status = ok ? StageStatus::Success : StageStatus::Skipped;
  if (ok) {
    // Both pictures pass as photos; the tables the scan was coded with are
    // the ones under which its blocks join up best.
    auto seams = [&](const std::string& path) {
      const Bytes data = read_file_bytes(path).value_or(Bytes());
      // The lower ratio wins. A picture that does not decode gets infinity and cannot win, and on
      // a tie the guessed one stays first.
      const DecodeResult d = decode(data, DecodeMode::Tolerant);
      return d ? _block_edge_ratio(*d.image) : std::numeric_limits<double>::infinity();
    };
    const std::string transplanted = result.output_files.back();
    if (seams(transplanted) < seams(guessed)) {
      // The better picture is the one the user sees first.
      result.output_files.pop_back();
      // best_output() returns the first real picture, so the list goes from guessed, transplanted
      // to transplanted, guessed.
      result.output_files.insert(result.output_files.begin(), transplanted);
      result.output_path = transplanted;
      record(sr, "Reference tables gave the better picture",
             "  \u2713 The reference's tables give the better picture");
    } else {
      record(sr, "Guessed tables gave the better picture",
             "  The guessed tables give the better picture");
    }
  }
  result.register_stage(std::move(sr));
}

// Fills the state the stages work on; false means the input was judged hopeless and the run is
// already marked Failed. The camera maker is read before the reference search, which prefers
// photos by the same maker.
bool JpegRepairer::begin_parse() {
  _log("parse", "Parsing " + fs::path(source_path).filename().string() + " (" +
                    group_thousands(result.file_size) + " bytes)");

  if (auto reason = _detect_hopeless()) {
    _log("parse", "  " + *reason);
    result.final_status = FileStatus::Failed;
    StageResult sr("parse");
    sr.status = StageStatus::Failed;
    sr.actions.push_back(*reason);
    result.register_stage(std::move(sr));
    return false;
  }

  const ExifMakeModel mm = _read_exif_make_model(raw);
  _camera_make = mm.make;
  _camera_model = mm.model;
  if (_camera_make && !_camera_make->empty()) {
    _camera_profile = _match_camera_profile(_camera_make);
    std::string line = "  Camera: " + *_camera_make + " " + _camera_model.value_or("");
    if (_camera_profile) line += " (profile: " + camera_profile_key(_camera_profile) + ")";
    _log("parse", line);
  }

  if (reference.empty()) _auto_discover_reference();

  parser = std::make_unique<JpegParser>(raw_owner_);
  parser->parse();
  // These are copies of the lists, so inserting into them leaves the parser's lists as read, and
  // main_frame_size() can still consult those. The pointers are shared, though: changing a
  // segment's contents shows in both.
  working_segments = parser->segments;
  working_scan_data_list = parser->scan_data_list;
  // Found from the raw bytes, independently of the parser, so it can name a photo the parsed
  // segments do not lead to.
  main_picture = tess::repair::main_picture(pictures_in_file(raw));
  for (const auto& e : parser->parse_errors) _log("parse", "  Parse issue: " + e);
  {
    JpegValidator validator(working_segments);
    for (const auto& issue : validator.validate_all())
      _log("parse", "  Validation [" + std::string(severity_word(issue.severity)) +
                        "]: " + issue.description);
  }

  return true;
}

// Returns false when the reassembled file holds the main scan's sample, or when there is no main
// picture or sample to compare. Past that point it settles the outcome and returns true, so the
// caller must stop. It tries the main picture's own bytes, strictly and then tolerantly, then
// another stream, and finally keeps the other picture as a fallback.
bool JpegRepairer::recover_main_instead(const Bytes& reassembled) {
  if (!main_picture) return false;
  const ByteView sample = scan_sample(raw, *main_picture);
  if (sample.empty() || contains_bytes(reassembled, sample)) return false;
  const auto dims = _get_decoded_dims(reassembled);
  const std::string found =
      dims ? std::to_string(dims->first) + "x" + std::to_string(dims->second) : "a picture";
  _log("reassemble", "Decoded " + found + ", but the file's main scan data (" +
                         group_thousands(main_picture->scan_bytes) + "B at offset " +
                         std::to_string(main_picture->scan_start) +
                         ") is not in it — a thumbnail or another picture; "
                         "searching for the main image");
  if (main_picture->has_header) {
    // The main picture's own tables and scans, behind an SOI of their own.
    const std::size_t from = main_picture->start + (main_picture->has_soi ? 2 : 0);
    const std::size_t to = std::min(main_picture->end, raw.size());
    Bytes rebuilt{0xFF, 0xD8};
    rebuilt.insert(rebuilt.end(), raw.begin() + static_cast<std::ptrdiff_t>(from),
                   raw.begin() + static_cast<std::ptrdiff_t>(to));
    // Data that stops without an EOI, as in a truncated photo, gets one; an existing EOI is not
    // doubled.
    if (rebuilt.size() < 4 || rebuilt[rebuilt.size() - 2] != 0xFF || rebuilt.back() != 0xD9)
      rebuilt.insert(rebuilt.end(), {0xFF, 0xD9});
    if (_try_decode(rebuilt)) {
      _log("reassemble",
           "  ✓ The main image's own tables and scans decode cleanly (from "
           "offset " +
               std::to_string(main_picture->start) + ")");
      result.final_status = FileStatus::Repaired;
      _save_output(rebuilt);
      return true;
    }
    const DecodeResult partial = decode(rebuilt, DecodeMode::Tolerant);
    if (partial) {
      _log("reassemble", "  The main image's own tables and scans decode in part");
      result.final_status = FileStatus::Partial;
      _save_output(rebuilt);
      return true;
    }
  }
  const auto main = _find_largest_jpeg_structure();
  const std::uint64_t found_pixels =
      dims ? static_cast<std::uint64_t>(dims->first) * static_cast<std::uint64_t>(dims->second) : 0;
  // The stream must have over four times the pixels of the picture already decoded: against
  // 160x120 (19,200 pixels) it needs more than 76,800. With no readable size the bar is zero.
  if (main && static_cast<std::uint64_t>(main->width) * static_cast<std::uint64_t>(main->height) >
                  found_pixels * 4) {
    _log("reassemble", "Found main image at offset " + std::to_string(main->offset) + ": " +
                           std::to_string(main->width) + "x" + std::to_string(main->height));
    if (_recover_alternate_stream(main->offset)) {
      // The suffix makes best_output() rank this file below a real picture. final_status is left
      // as the recovery set it.
      _save_output(reassembled, "_thumbnail");
      _log("reassemble", "The other picture saved as a fallback (" + found + ")");
      return true;
    }
  }
  _log("reassemble", "  The main image could not be recovered; the other picture (" + found +
                         ") is kept as a fallback, not as the photo");
  result.final_status = FileStatus::Partial;
  _save_output(reassembled, "_thumbnail");
  return true;
}

// Expects bytes that have already passed a strict decode. It settles which picture they hold
// before calling them the repaired photo.
void JpegRepairer::finish_reassembled(const Bytes& reassembled) {
  if (recover_main_instead(reassembled)) return;
  if (auto dims = _get_decoded_dims(reassembled)) {
    const auto [dw, dh] = *dims;
    const std::uint64_t dpixels = static_cast<std::uint64_t>(dw) * static_cast<std::uint64_t>(dh);
    // A picture under 250,000 pixels in a file over 100,000 bytes suggests a thumbnail: 160x120 in
    // a 3 MB file starts the search, while 640x480, with 307,200 pixels, does not.
    if (dpixels < 250'000 && result.file_size > 100'000) {
      _log("reassemble", "Decoded " + std::to_string(dw) + "x" + std::to_string(dh) +
                             " but file is " + group_thousands(result.file_size) +
                             "B — likely a thumbnail, searching for main image");
      const auto main = _find_largest_jpeg_structure();
      if (main &&
          static_cast<std::uint64_t>(main->width) * static_cast<std::uint64_t>(main->height) >
              dpixels * 4) {
        _log("reassemble", "Found main image at offset " + std::to_string(main->offset) + ": " +
                               std::to_string(main->width) + "x" + std::to_string(main->height));
        if (_recover_alternate_stream(main->offset)) {
          _save_output(reassembled, "_thumbnail");
          _log("reassemble", "Thumbnail saved as fallback (" + std::to_string(dw) + "x" +
                                 std::to_string(dh) + ")");
          return;
        }
        // Control falls through to the normal save as Repaired; the check in repair() can still
        // lower it.
        _log("reassemble", "Main image recovery failed, using thumbnail");
      }
    }
  }
  _log("reassemble", "Structural repair successful — file decodes cleanly");
  result.final_status = FileStatus::Repaired;
  _save_output(reassembled);
  if (tables_guessed() && !reference.empty()) {
    // Only a reference of the photo's own size can be from its camera.
    const auto ref = read_jpeg_header(reference);
    // An unknown photo size is nullopt, which is unequal to a size, so the transplant is then not
    // tried.
    if (ref && std::make_pair(ref->width, ref->height) == main_frame_size())
      transplant_beside_guess();
  }
}

// Success is recorded as Partial, because the headers come from another photo. That outcome makes
// run_steps() pass over stage 4, and repair() does not judge it again.
void JpegRepairer::early_transplant() {
  if (reference.empty() || result.final_status == FileStatus::Repaired) return;
  StageResult sr("transplant");
  const auto t0 = std::chrono::steady_clock::now();
  _log("transplant", "Trying early header transplant from reference...");
  const bool ok = _transplant_headers(sr);
  sr.time_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (ok) {
    record(sr, "Early header transplant successful",
           "  ✓ Header transplant produced decodable image");
    sr.status = StageStatus::Success;
    result.final_status = FileStatus::Partial;
  } else {
    sr.status = StageStatus::Skipped;
  }
  result.register_stage(std::move(sr));
}

// The stream is compared with the first frame among the working segments. Without a frame the
// current size is zero, so a stream of any size is tried. The return value is dropped: the
// recovery reports through the result.
void JpegRepairer::larger_stream_search() {
  if (cancelled()) return;
  if (const auto main = _find_largest_jpeg_structure()) {
    std::uint64_t current_pixels = 0;
    for (const auto& seg : working_segments)
      if (SOF_MARKERS.contains(seg->marker)) {
        const Bytes& d = seg->data;
        if (d.size() >= 5)
          current_pixels = static_cast<std::uint64_t>((d[3] << 8) | d[4]) *
                           static_cast<std::uint64_t>((d[1] << 8) | d[2]);
        break;
      }
    if (static_cast<std::uint64_t>(main->width) * static_cast<std::uint64_t>(main->height) >
        current_pixels) {
      _log("recovery", "Found larger JPEG stream at offset " + std::to_string(main->offset) + ": " +
                           std::to_string(main->width) + "x" + std::to_string(main->height));
      _recover_alternate_stream(main->offset);
    }
  }
}

// Each step runs on what the ones before it left, and the first clean decode ends the run.
// Cancellation is checked between stages, not within them.
RepairResult& JpegRepairer::run_steps() {
  if (!begin_parse()) return result;

  // Tried before a stage touches anything, so a healthy file is saved unchanged. The decode is
  // kept in raw_quarter for the final check.
  if (_try_decode(raw, &raw_quarter)) {
    result.final_status = FileStatus::Repaired;
    if (auto with_tables = with_default_huffman_tables(raw, parser->segments)) {
      // Accepted as it is, the file would still lack them.
      StageResult sr("tables");
      record(sr, "Wrote in the standard Huffman tables the decode used",
             "Original file decodes only with the standard Huffman tables its own lack — "
             "they are written into the output");
      sr.status = StageStatus::Success;
      result.register_stage(std::move(sr));
      _save_output(*with_tables);
      return result;
    }
    _log("parse", "Original file decodes successfully — no repair needed");
    _save_output(raw);
    return result;
  }

  _early_thumbnail_extract();

  _stage1_structural();
  if (cancel_check()) return result;
  _stage2_tables();
  if (cancel_check()) return result;
  _stage3_frame_scan();
  if (cancel_check()) return result;

  // Built once, after stages 1 to 3; stages 4 and 6 receive this same copy, so later changes to
  // the working lists do not reach it. An oversized segment makes it throw, which is not caught
  // here.
  const std::optional<Bytes> reassembled = _reassemble();
  if (reassembled && _try_decode(*reassembled)) {
    finish_reassembled(*reassembled);
    return result;
  }

  if (working_scan_data_list.empty())
    _log("parse",
         "  No valid scan data found — file header is corrupt and no usable JPEG entropy data "
         "could be extracted. Only thumbnails or embedded JPEGs may be recoverable");

  early_transplant();
  larger_stream_search();

  // Stage 4 is passed over once there is an outcome, while stage 5 runs either way. Stage 6 is the
  // last resort, reached only when nothing before it gave Repaired or Partial.
  if (!has_outcome(result.final_status)) _stage4_salvage(reassembled);
  if (cancel_check()) return result;
  _stage5_forensic();
  if (cancel_check()) return result;
  if (has_outcome(result.final_status)) return result;
  _stage6_advanced(reassembled);
  // No stage claimed a result, so the file must not be left looking as if it were still waiting.
  if (result.final_status == FileStatus::Pending) result.final_status = FileStatus::Failed;
  return result;
}

}  // namespace tess::repair
