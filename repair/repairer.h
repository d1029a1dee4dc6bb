// The repair engine for one damaged JPEG file. repair() is the driver: it runs
// the hopeless-file test, reference discovery, the parse, the decode test of the
// unchanged file, stages 1 to 3, the reassembly and its decode test, the early
// header transplant and then the late stages, and returns the result record.
//
// One repairer per file, used once, on one thread; only cancel() may come from
// another thread. Outputs go into a folder of their own per source inside
// `output_dir`, so two sources with the same file name never overwrite each
// other's outputs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "repair/jpeg_parser.h"
#include "repair/jpeg_quality.h"
#include "repair/late_stages.h"
#include "repair/pictures_in_file.h"
#include "repair/repair_result.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/jpeg/jpeg_segment.h"
#include "suite/text.h"

namespace tess::repair {

// (stage key, message); called on the repairing thread, in order.
using ProgressCallback = std::function<void(const std::string&, const std::string&)>;

// The format a file is in when its content plainly is not JPEG ("PNG image",
// "HEIC image", ...), by its signature; nullopt for anything else.
std::optional<std::string> _other_format(ByteView data);

// A restart marker out of its place in the RST0..RST7 cycle.
struct RestartIssue {
  std::size_t pos = 0;  // offset of the marker's FF in the scan data
  int expected = 0;
  int found = 0;
  bool operator==(const RestartIssue&) const = default;
};

class JpegRepairer {
 public:
  JpegRepairer(Bytes raw_data, std::string source_path, std::filesystem::path output_dir,
               Bytes reference_data = {}, int quality = DEFAULT_JPEG_QUALITY);
  JpegRepairer(std::shared_ptr<const Bytes> raw_data, std::string source_path,
               std::filesystem::path output_dir, Bytes reference_data = {},
               int quality = DEFAULT_JPEG_QUALITY);
  JpegRepairer(const JpegRepairer&) = delete;
  JpegRepairer& operator=(const JpegRepairer&) = delete;

  // Runs the repair. "repaired" is the verdict only when the best output is
  // the whole picture: the main frame's size, a strict decode, real content,
  // and no table guessed for a lost one; anything less ends "partial".
  RepairResult& repair(ProgressCallback callback = nullptr);
  void cancel() { cancel_flag_.store(true); }
  bool cancelled() const { return cancel_flag_.load(); }

  // Replaces the late stages the driver calls (tests; nullptr: none are run).
  void set_late_stages(std::shared_ptr<LateStages> late) { late_ = std::move(late); }

  // Working segments and outputs.
  void _log(const std::string& stage, const std::string& message);
  std::optional<Bytes> _reassemble() const;
  // `keep`: the decode, made at a quarter of the size, for the verdict to judge.
  bool _try_decode(ByteView data, DecodeResult* keep = nullptr);
  std::optional<std::pair<int, int>> _get_decoded_dims(ByteView data) const;
  // Writes an output and lists it. A write that fails (full disk, refused
  // folder) is logged under `stage` with the file and why, is not listed, and
  // throws, so the attempt that made it goes no further.
  void _save_output(ByteView data, const std::string& suffix = "",
                    const std::string& stage = "output");
  // Records a user-facing action in `sr` and logs `line` under its stage.
  void record(StageResult& sr, std::string action, const std::string& line);
  void _insert_before_marker(std::uint16_t target_marker, SegmentPtr new_seg);
  // The folder that receives this source's outputs: one per resolved source path.
  std::filesystem::path source_output_dir() const;

  // Hopeless files, references, transplant.
  std::optional<std::string> _detect_hopeless() const;
  static std::optional<std::string> _dqt_fingerprint(ByteView jpeg_data);
  void _auto_discover_reference();
  bool _transplant_headers(StageResult& sr);
  static bool _image_has_structure(const Image& img);

  // Stages 1 to 3 and the scan analysis of stage 3.
  void _stage1_structural();
  void _stage2_tables();
  void _stage3_frame_scan();
  static double _shannon_entropy(ByteView data);
  static std::vector<RestartIssue> _validate_restart_sequence(ByteView scan_data);
  static std::optional<std::size_t> _find_scan_corruption(ByteView scan_data);
  std::optional<Bytes> _recover_rst_segments(ByteView scan_data);

  // Late stages, through the seam.
  void _early_thumbnail_extract();
  void _stage4_salvage(const std::optional<Bytes>& reassembled);
  void _stage5_forensic();
  void _stage6_advanced(const std::optional<Bytes>& reassembled);
  std::optional<JpegStreamLocation> _find_largest_jpeg_structure();
  bool _recover_alternate_stream(std::size_t offset);

  // Decodes through the codec, counting the decodes and the time they took.
  DecodeResult decode(ByteView data, DecodeMode mode, int scale_denom = 1);

  ByteView raw;  // the damaged file's content, never changed
  std::string source_path;
  std::filesystem::path output_dir;
  Bytes reference;  // empty: none
  int quality;
  RepairResult result;
  std::unique_ptr<JpegParser> parser;
  SegmentList working_segments;
  std::vector<ScanData> working_scan_data_list;
  ProgressCallback _callback;
  std::optional<std::string> _camera_make;
  std::optional<std::string> _camera_model;
  const CameraProfile* _camera_profile = nullptr;
  std::vector<Bytes> _alt_references;
  // The picture whose scans are the file's main image (found at the parse),
  // and the re-encoded outputs made from its own stream, which carry none of
  // its bytes.
  std::optional<PictureInFile> main_picture;
  std::vector<std::string> main_stream_outputs;
  // Whether the stream whose FF D8 is at `soi_offset` is the main picture's.
  bool is_main_stream(std::size_t soi_offset) const {
    return main_picture && main_picture->has_soi && main_picture->start == soi_offset;
  }
  // Whether `offset` lies inside one of the file's APPn segments (as parsed):
  // a picture there is an EXIF thumbnail or a preview, never the photo.
  bool inside_app_segment(std::size_t offset) const;
  // Whether the working lists as they stood before stage 3 cut any scan decoded
  // strictly: sound scans are never cut.
  std::optional<bool> scans_decode_cleanly;
  // The file's own quarter-size decode, kept from the first look at it: the
  // verdict on the file as it is judges the same decode.
  DecodeResult raw_quarter;

  // Where the time of a repair went, for the benchmark: decodes, encodes, and
  // reading and writing files.
  double decode_time_ms = 0.0;
  int decode_count = 0;
  double encode_time_ms = 0.0;
  double file_time_ms = 0.0;
  // The check of a "repaired" verdict, all of it (its decode and file read
  // are counted above as well); 0 when no file was found repaired.
  double verdict_time_ms = 0.0;

 private:
  bool cancel_check();
  RepairResult& run_steps();
  // The driver's phases: the parse with its checks (false: hopeless file), a
  // reassembly that decodes, the early transplant, the larger-stream search.
  bool begin_parse();
  void finish_reassembled(const Bytes& reassembled);
  void early_transplant();
  void larger_stream_search();
  // Whether stage 2 stood standard tables in for lost ones; with `output`,
  // only tables its frame or scans use count.
  bool tables_guessed() const;
  bool tables_guessed(ByteView output) const;
  // With guessed tables and a reference: the transplant is tried as well, and
  // the output with the better content score is listed first.
  void transplant_beside_guess();
  // Why the "repaired" verdict does not hold, or nullopt when it does.
  std::optional<std::string> short_of_whole();
  // The main picture's frame size: its own frame header's; without one, a
  // same-size reference with the same quantisation tables (the same camera at
  // the same setting), else the largest of the frame headers that survive
  // (the parse's and the largest stream's; a thumbnail is never larger than
  // its photo), else the size EXIF gives; nullopt when none of these.
  std::optional<std::pair<int, int>> main_frame_size() const;
  // When the reassembled picture is not the main one (an EXIF thumbnail or a
  // preview whose container's header was lost, a picture after the photo):
  // the main picture's own tables and scans behind a new SOI, else the
  // largest stream, else the picture found kept as a fallback, never as the
  // photo. False when the reassembled picture is the main one.
  bool recover_main_instead(const Bytes& reassembled);
  bool working_lists_decode();
  // Stage 3's phases: the frame header's fields, a frame header where none is
  // left, and the scans' restart markers and corruption points.
  void stage3_fix_frame(StageResult& sr, const SegmentPtr& sof);
  void stage3_add_frame(StageResult& sr);
  void stage3_mend_scans(StageResult& sr);

  std::shared_ptr<const Bytes> raw_owner_;
  std::atomic<bool> cancel_flag_{false};
  std::shared_ptr<LateStages> late_;
};

// Adds the time its scope took to a counter.
class ScopeTimer {
 public:
  explicit ScopeTimer(double& ms) : ms_(ms), t0_(std::chrono::steady_clock::now()) {}
  ~ScopeTimer() {
    ms_ +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
  }
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  double& ms_;
  std::chrono::steady_clock::time_point t0_;
};

// The repair program's output folder: private to this user (0700, owned, no
// symlink) under the system temporary folder; nullopt with `error` when unsafe.
std::optional<std::filesystem::path> temp_repair_dir(std::string* error = nullptr);

// The first `bytes` bytes of the digest of `data` in lower-case hex; nullopt
// when the hash cannot be made.
enum class DigestKind { Md5, Sha256 };
std::optional<std::string> digest_hex(ByteView data, DigestKind kind, std::size_t bytes);

// A file that decodes although Huffman tables its scans use are missing: the
// decoder stood the standard ones in. The file with those tables written in
// before its first scan; nullopt when none are missing (or none could stand in).
std::optional<Bytes> with_default_huffman_tables(ByteView raw, const SegmentList& segments);

// 1234567 -> "1,234,567".
std::string group_thousands(std::uint64_t n);

}  // namespace tess::repair
