// Reference images: healthy photos of the damaged file's folder whose tables
// and frame header can stand in for lost ones. One primary (same camera maker
// preferred) and up to five alternates with other quantisation tables.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "repair/file_bytes.h"
#include "repair/jpeg_exif.h"
#include "repair/repairer.h"
#include "suite/image_scan.h"

namespace tess::repair {

namespace fs = std::filesystem;

std::optional<std::string> JpegRepairer::_dqt_fingerprint(ByteView jpeg_data) {
  const std::size_t n = std::min<std::size_t>(jpeg_data.size(), 30000);
  if (n < 3) return std::nullopt;
  const std::size_t limit = n - 3;
  Bytes joined;
  bool any = false;
  std::size_t i = 0;
  while (i < limit) {
    if (jpeg_data[i] != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t m = jpeg_data[i + 1];
    if (m == 0xD8) {
      i += 2;
      continue;
    }
    if (m == 0xDA) break;
    const std::size_t length = (static_cast<std::size_t>(jpeg_data[i + 2]) << 8) | jpeg_data[i + 3];
    if (length < 2) break;
    if (m == 0xDB) {
      if (any) joined.push_back(0x7C);
      any = true;
      const std::size_t from = std::min(i + 4, jpeg_data.size());
      const std::size_t to = std::min(i + 2 + length, jpeg_data.size());
      if (to > from) joined.insert(joined.end(), jpeg_data.begin() + from, jpeg_data.begin() + to);
    }
    i += 2 + length;
  }
  if (!any) return std::nullopt;
  return digest_hex(joined, DigestKind::Md5, 6);
}

namespace {

std::string first_word(const std::string& s) {
  std::istringstream in(s);
  std::string w;
  in >> w;
  return w;
}

bool read_prefix(const fs::path& p, std::size_t n, Bytes& out) {
  auto data = read_file_bytes(p, n);
  if (!data) return false;
  out = std::move(*data);
  return true;
}

// A candidate over 50 MB is no photo to learn from.
bool read_whole(const fs::path& p, Bytes& out) {
  constexpr std::size_t MAX_BYTES = 50'000'000;
  auto data = read_file_bytes(p, MAX_BYTES + 1);
  if (!data || data->size() > MAX_BYTES) return false;
  out = std::move(*data);
  return true;
}

// Every file of a batch searches the same folder, so the strict verdict on each
// candidate is kept for the process, keyed by the file's size and modification
// time: a file that changes is judged again.
struct CandidateVerdict {
  std::uintmax_t size = 0;
  fs::file_time_type mtime;
  bool usable = false;  // decodes strictly, at least 100 × 100 pixels
};

class VerdictCache {
 public:
  std::optional<bool> find(const fs::path& p, std::uintmax_t size, fs::file_time_type mtime) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(p.string());
    if (it == map_.end() || it->second.size != size || it->second.mtime != mtime)
      return std::nullopt;
    return it->second.usable;
  }
  void store(const fs::path& p, CandidateVerdict v) {
    std::lock_guard lock(mutex_);
    if (map_.size() >= 20000) map_.clear();
    map_[p.string()] = v;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, CandidateVerdict> map_;
};

VerdictCache& verdicts() {
  static VerdictCache cache;
  return cache;
}

}  // namespace

namespace {

// The other photos of the source's folder that may lend their headers, nearest
// in size first, at most 50; nullopt when the folder cannot be listed.
std::optional<std::vector<std::pair<std::uint64_t, fs::path>>> reference_candidates(
    const fs::path& source, std::uint64_t own) {
  const fs::path folder = source.parent_path();
  const auto& extensions = tess::image_extensions(tess::ProgramId::Ostrevel);
  std::vector<std::pair<std::uint64_t, fs::path>> candidates;
  try {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const fs::path& p = entry.path();
      if (p.filename() == source.filename()) continue;
      const std::string ext = ascii_lower(p.extension().string());
      if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
      std::error_code size_ec;
      const std::uint64_t size = fs::file_size(p, size_ec);
      if (size_ec || size < 10'000 || size > 50'000'000) continue;
      candidates.emplace_back(size > own ? size - own : own - size, p);
    }
  } catch (const fs::filesystem_error&) {
    return std::nullopt;  // an unreadable folder lends nothing: repair without a reference
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (candidates.size() > 50) candidates.resize(50);
  return candidates;
}

}  // namespace

void JpegRepairer::_auto_discover_reference() {
  std::error_code ec;
  const fs::path source = fs::absolute(fs::path(source_path), ec);
  if (ec) return;
  const fs::path folder = source.parent_path();
  if (!fs::is_directory(folder, ec)) return;
  _log("parse", "  Searching folder for reference images...");

  auto found = reference_candidates(source, result.file_size);
  if (!found) return;
  auto& candidates = *found;
  if (candidates.empty()) {
    _log("parse", "  No candidate reference images found in folder");
    return;
  }

  Bytes best_ref;
  int best_score = -1;
  std::string ref_name;
  std::set<std::string> seen_dqt;
  const std::string own_word =
      _camera_make ? ascii_lower(first_word(*_camera_make)) : std::string();

  for (const auto& [diff, path] : candidates) {
    if (cancelled()) break;
    try {
      // The maker comes from the first 32,768 bytes; the fingerprint needs the
      // DQT segments that start within 30,000 bytes, which end within these.
      Bytes head;
      bool read_ok = false;
      {
        ScopeTimer timer(file_time_ms);
        read_ok = read_prefix(path, 30000 + 65537, head);
      }
      if (!read_ok || head.size() < 100 || head[0] != 0xFF || head[1] != 0xD8) continue;
      const auto make =
          _read_exif_make_model(ByteView(head).first(std::min<std::size_t>(head.size(), 32768)))
              .make;
      const std::string cand_word = make ? ascii_lower(first_word(*make)) : std::string();
      const bool same_camera = !own_word.empty() && !cand_word.empty() && own_word == cand_word;
      std::error_code stat_ec;
      const auto mtime = fs::last_write_time(path, stat_ec);
      const std::uintmax_t file_size = stat_ec ? 0 : fs::file_size(path, stat_ec);
      if (stat_ec) continue;
      Bytes data;
      auto usable = verdicts().find(path, file_size, mtime);
      if (!usable) {
        {
          ScopeTimer timer(file_time_ms);
          read_ok = read_whole(path, data);
        }
        if (!read_ok) continue;
        // The verdict from an eighth-size decode, the size from the frame header.
        const DecodeResult r = decode(data, DecodeMode::Strict, 8);
        const auto size = r ? read_jpeg_header(data) : std::nullopt;
        usable = size && size->width >= 100 && size->height >= 100;
        std::error_code after_ec;
        if (data.size() == file_size && fs::last_write_time(path, after_ec) == mtime && !after_ec)
          verdicts().store(path, {file_size, mtime, *usable});
      }
      if (!*usable) continue;
      const auto fp = _dqt_fingerprint(head);
      // The whole file only for a candidate that is kept.
      auto whole = [&]() -> bool {
        ScopeTimer timer(file_time_ms);
        return !data.empty() || read_whole(path, data);
      };
      const int score = same_camera ? 10 : 1;
      const std::string name = path.filename().string();
      if (score > best_score) {
        if (!whole()) continue;
        if (!best_ref.empty()) {
          const auto old_fp = _dqt_fingerprint(best_ref);
          if (old_fp && !seen_dqt.count(*old_fp)) {
            seen_dqt.insert(*old_fp);
            _alt_references.push_back(std::move(best_ref));
          }
        }
        best_score = score;
        best_ref = std::move(data);
        ref_name = name;
        _log("parse", "    Found reference: " + name + " (" + group_thousands(best_ref.size()) +
                          "B" + (same_camera ? ", same camera" : "") + ")");
      } else if (fp && !seen_dqt.count(*fp)) {
        if (!whole()) continue;
        seen_dqt.insert(*fp);
        _alt_references.push_back(std::move(data));
        _log("parse", "    Alt reference (different DQT): " + name);
      }
      if (_alt_references.size() >= 5) break;
    } catch (const std::exception&) {
      continue;  // this candidate only
    }
  }

  if (!best_ref.empty()) {
    reference = std::move(best_ref);
    std::string line = "  ✓ Using reference: " + ref_name;
    if (!_alt_references.empty())
      line += " (+" + std::to_string(_alt_references.size()) + " alt DQT)";
    _log("parse", line);
  } else {
    _log("parse", "  No valid reference image found in folder");
  }
}

}  // namespace tess::repair
