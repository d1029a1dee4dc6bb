// The repairer's shared operations: progress lines, reassembly of the working
// lists, the strict decode test, header reads, and the saving of outputs.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "repair/repairer.h"
#include "suite/file_write.h"
#include "suite/log.h"
#include "suite/platform/folders.h"

namespace tess::repair {

namespace fs = std::filesystem;

// A comma goes before a digit when the number of digits left is a multiple of three: 1234567 has
// seven digits, so commas fall at i = 1 (six left) and i = 4 (three left), giving 1,234,567.
std::string group_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  const std::size_t len = digits.size();
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::optional<fs::path> temp_repair_dir(std::string* error) {
  return tess::platform::private_temp_dir("ostrevel", error);
}

void JpegRepairer::_log(const std::string& stage, const std::string& message) {
  tess::log::info("[" + stage + "] " + message);
  if (!_callback) return;
  try {
    _callback(stage, message);
  } catch (...) {
    // A failing listener must not stop the repair.
  }
}

// Scans are matched to SOS segments by position: the first SOS is followed by the first scan, and
// so on. An SOS without a scan is written alone, and scans beyond the last SOS are left out, so
// both lists must be kept in step.
std::optional<Bytes> JpegRepairer::_reassemble() const {
  std::size_t total = 0;
  for (const auto& seg : working_segments) total += 4 + seg->data.size();
  for (const auto& scan : working_scan_data_list) total += scan.data.size();
  Bytes out;
  out.reserve(total);
  std::size_t scan_index = 0;
  for (const auto& seg : working_segments) {
    out.push_back(static_cast<std::uint8_t>(seg->marker >> 8));
    out.push_back(static_cast<std::uint8_t>(seg->marker & 0xFF));
    // Standalone markers are two bytes with no length field; a length written here would be read
    // as stray data.
    if (STANDALONE_MARKERS.contains(seg->marker)) continue;
    // The two-byte length counts itself, so 65535 - 2 = 65533 is the largest payload it can
    // describe. A longer one throws rather than writing a wrapped length.
    if (seg->data.size() > 65533)
      throw std::length_error(seg->marker_name() + " payload of " +
                              std::to_string(seg->data.size()) + " bytes has no length field");
    const std::size_t len = seg->data.size() + 2;
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len & 0xFF));
    out.insert(out.end(), seg->data.begin(), seg->data.end());
    if (seg->marker == MARKER_SOS && scan_index < working_scan_data_list.size()) {
      const Bytes& scan = working_scan_data_list[scan_index++].data;
      out.insert(out.end(), scan.begin(), scan.end());
    }
  }
  // Four bytes are no more than two bare markers, such as SOI and EOI, so there is no picture to
  // test.
  if (out.size() <= 4) return std::nullopt;
  return out;
}

// Stages that decode through here add to the shared time and count in one place.
DecodeResult JpegRepairer::decode(ByteView data, DecodeMode mode, int scale_denom) {
  ScopeTimer timer(decode_time_ms);
  ++decode_count;
  return decode_jpeg(data, mode, scale_denom);
}

bool JpegRepairer::_try_decode(ByteView data, DecodeResult* keep) {
  if (data.size() < 10) return false;
  // Where only the verdict is wanted, an eighth-size decode reads the whole
  // stream just the same and skips most of the pixel work; one kept is made
  // at the quarter size the verdict on a whole picture judges.
  DecodeResult r = decode(data, DecodeMode::Strict, keep ? 4 : 8);
  // A decode that fails still goes to keep, so its holder must test it before using the image.
  const bool ok = r && r.image->width > 0 && r.image->height > 0;
  if (keep) *keep = std::move(r);
  return ok;
}

std::optional<std::pair<int, int>> JpegRepairer::_get_decoded_dims(ByteView data) const {
  auto h = read_jpeg_header(data);
  if (!h) return std::nullopt;
  return std::make_pair(h->width, h->height);
}

// Goes before the first segment with the target marker, else before the first SOS, else before the
// EOI, else at the end. A table added this way still precedes the scan when its preferred
// neighbour is gone.
void JpegRepairer::_insert_before_marker(std::uint16_t target_marker, SegmentPtr new_seg) {
  auto find = [&](std::uint16_t m) {
    for (auto it = working_segments.begin(); it != working_segments.end(); ++it)
      if ((*it)->marker == m) return it;
    return working_segments.end();
  };
  for (std::uint16_t m : {target_marker, MARKER_SOS, MARKER_EOI}) {
    auto it = find(m);
    if (it != working_segments.end()) {
      working_segments.insert(it, std::move(new_seg));
      return;
    }
  }
  working_segments.push_back(std::move(new_seg));
}

// bytes counts digest bytes, not characters: 8 gives 16 hex digits, and a value above the digest's
// length gives the whole digest. A failed hash returns nullopt, so callers must not assume a
// string.
std::optional<std::string> digest_hex(ByteView data, DigestKind kind, std::size_t bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* type = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha256();
  if (EVP_Digest(data.data(), data.size(), md, &len, type, nullptr) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes && i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0xF]);
  }
  return out;
}

namespace {

std::string short_path_digest(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto hex = digest_hex(ByteView(bytes, text.size()), DigestKind::Sha256, 8);
  if (!hex) throw std::runtime_error("cannot hash the source path");
  return *hex;
}

// Writes the whole file under a temporary name beside `target`, then renames it
// over `target`, so a listed output is always complete.
void write_file_whole(const fs::path& target, ByteView data) {
  FileWriteOptions fo;
  fo.durable = false;  // candidates of one run, made again by the next
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto ec = write_file_atomic(target, bytes, fo))
    throw std::runtime_error("cannot write " + target.string() + ": " + ec.message());
}

}  // namespace

// The folder is named by a hash of the resolved path, so files of the same name from different
// folders do not overwrite each other's outputs. A failed absolute() yields an empty path while ec
// is reused by the second call, which is why emptiness is tested too.
fs::path JpegRepairer::source_output_dir() const {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(source_path), ec), ec);
  if (ec || resolved.empty()) resolved = fs::path(source_path);
  return output_dir / short_path_digest(resolved.string());
}

void JpegRepairer::record(StageResult& sr, std::string action, const std::string& line) {
  sr.actions.push_back(std::move(action));
  _log(sr.name, line);
}

// The suffix ends up in the file name, and classify_output() later reads it back: IMG_1.jpg with
// "_thumbnail" becomes IMG_1_thumbnail.jpg. The result is updated only after the write succeeds,
// so a failed save lists nothing.
void JpegRepairer::_save_output(ByteView data, const std::string& suffix,
                                const std::string& stage) {
  const std::string stem = fs::path(source_path).filename().stem().string();
  const std::string ext = suffix == "_png_salvage" ? ".png" : ".jpg";
  const std::string name = stem + suffix + ext;
  try {
    fs::create_directories(output_dir);
    const fs::path dir = source_output_dir();
    std::string error;
    if (!tess::platform::ensure_private_dir(dir, &error))
      throw std::runtime_error("unsafe output folder " + dir.string() + ": " + error);
    ScopeTimer timer(file_time_ms);
    write_file_whole(dir / name, data);
  } catch (const std::exception& e) {
    _log(stage, "  \u2717 Not saved: " + name + " \u2014 " + e.what());
    // Thrown on after logging, so a caller that sets final_status before saving must not treat
    // that status as proof of a file.
    throw;
  }
  const fs::path target = source_output_dir() / name;
  result.output_files.push_back(target.string());
  // Set by the first save alone; later saves only extend the list, unless a step replaces
  // output_path itself.
  if (!result.output_path) result.output_path = target.string();
  _log("output", "  Saved: " + name + " (" + group_thousands(data.size()) + " bytes)");
}

}  // namespace tess::repair
