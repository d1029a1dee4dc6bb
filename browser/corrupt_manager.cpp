/*
 * Finds, examines and repairs photos that may be damaged, and answers in JSON. manager_record
 * gives every listed photo the same shape with its analysis fields null; the listing methods fill
 * in what they know, and analyse_corrupt_image works out the details from the file's end bytes,
 * ExifTool and a full decode. Lists pass through shown_only and several single-photo methods ask
 * hidden first, so private photos are held back while they are locked. The register, the trash and
 * the desktop are reached through callbacks in the options, and ExifTool writes take a shared
 * lock.
 */
#include "browser/corrupt_manager.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vips/vips8>

#include "browser/field_writes.h"
#include "browser/private_images.h"
#include "suite/exiftool_run.h"
#include "suite/file_read.h"
#include "suite/image_library.h"
#include "suite/imagecache/text_utils.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/platform/desktop.h"
#include "suite/platform/folders.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess::browser {

using Json = nlohmann::json;
using vips::VImage;

namespace {

constexpr const char* REGEN_FAILED = "Thumbnail regeneration failed or image too damaged";
constexpr int PREVIEW_SIZE = 160;

std::string cut200(std::string_view text) { return utf8_prefix(text, 200); }

// An unreadable or missing file gives nullopt, which keeps it apart from an empty file of size 0.
std::optional<std::int64_t> size_of(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(fs::path(path), ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

// An error during the check, such as a folder that may not be searched, counts as not existing
// instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

Json size_json(std::optional<std::int64_t> n) { return n ? Json(*n) : Json(); }

std::string local_minute_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads do not share a result as they would with
  // localtime. The text is 16 characters long and fits the buffer with its NUL.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Opens and decodes the whole picture; the decoder keeps what a truncated
// file holds, as the catalogue's does. Throws vips::VError on failure.
VImage decode_fully(const std::string& path) {
  // Opening reads little more than the header; avg() then asks for every pixel, which is what
  // brings decode errors out. Sequential access allows one pass and avg() has used it, so callers
  // should take only the dimensions from the returned image.
  VImage img = VImage::new_from_file(
      path.c_str(),
      VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_NONE));
  if (img.width() <= 0 || img.height() <= 0) throw vips::VError("image has no size");
  (void)img.avg();
  return img;
}

// A JPEG of at most `size` px on the long side, quality 80; nullopt for a
// picture that cannot be decoded or stored as JPEG.
std::optional<std::string> small_jpeg(const std::string& path, int size, bool flatten) {
  ensure_vips();
  // Both sides are bounded by size and VIPS_SIZE_DOWN never enlarges: at 160, a 4000x3000 picture
  // becomes 160x120 and a 100x80 one stays as it is. With no_rotate the pixels keep their stored
  // orientation.
  try {
    // The thumbnail decodes the whole picture (a JPEG at a reduced size),
    // so a file that does not decode fails here.
    VImage img = VImage::thumbnail(path.c_str(), size,
                                   VImage::option()
                                       ->set("height", size)
                                       ->set("size", VIPS_SIZE_DOWN)
                                       ->set("no_rotate", true)
                                       ->set("fail_on", VIPS_FAIL_ON_NONE));
    if (img.has_alpha()) {
      if (!flatten) return std::nullopt;  // alpha has no JPEG form
      img = img.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}));
    }
    // JPEG could store the four ink channels as they are, so they are converted to sRGB
    // explicitly.
    if (img.interpretation() == VIPS_INTERPRETATION_CMYK)
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    // The colour conversion scales deeper samples to the 8-bit range before the cast. A cast alone
    // would clip every 16-bit value above 255 to 255.
    if (img.format() != VIPS_FORMAT_UCHAR)
      img = img.colourspace(img.bands() == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB)
                .cast(VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t len = 0;
    // vips allocates the buffer, so it is copied into the string and released with g_free. The
    // strip option leaves the photo's metadata out of the small picture.
    img.write_to_buffer(".jpg", &buf, &len, VImage::option()->set("Q", 80)->set("strip", true));
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
  } catch (const vips::VError&) {
    // The library collects its error text in a shared buffer; clearing it keeps this failure out
    // of a later message.
    vips_error_clear();
    return std::nullopt;
  }
}

// Step 6 of the analysis: the decoder's verdict, its warnings in order.
void decoder_verdict(const std::string& path, Json& d) {
  // d must already hold width and height, either null or as ExifTool gave them.
  const auto bytes = read_whole_file(path);
  if (!bytes) {
    d["decoder_ok"] = 0;
    d["decoder_warnings"] = "cannot read the file";
    return;
  }
  // The first two bytes decide the decoder, not the file's suffix, so a JPEG named .png still goes
  // to the JPEG decoder.
  const bool jpeg = bytes->size() >= 2 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
                    static_cast<unsigned char>((*bytes)[1]) == 0xD8;
  int w = 0, h = 0;
  std::vector<std::string> warnings;
  if (jpeg) {
    const auto r = tess::decode_jpeg(
        tess::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
        tess::DecodeMode::Tolerant);
    if (!r) {
      d["decoder_ok"] = 0;
      d["decoder_warnings"] = cut200(r.error);
      return;
    }
    w = r.image->width;
    h = r.image->height;
    warnings = r.warnings;
  } else {
    ensure_vips();
    try {
      VImage img = decode_fully(path);
      w = img.width();
      h = img.height();
    } catch (const vips::VError& e) {
      // The library's text for this file alone, never another photo's.
      d["decoder_ok"] = 0;
      d["decoder_warnings"] = cut200(take_image_library_error(path, e.what()));
      return;
    }
  }
  // The decoder's size only fills a gap; a value from ExifTool stays.
  if (d["width"].is_null()) d["width"] = w;
  if (d["height"].is_null()) d["height"] = h;
  // A JPEG that decodes with warnings still counts as not ok. The vips branch adds no warnings, so
  // a picture it decodes is always ok here.
  d["decoder_ok"] = warnings.empty() ? 1 : 0;
  if (warnings.empty()) {
    d["decoder_warnings"] = nullptr;
  } else {
    std::string joined;
    for (const auto& w8 : warnings) joined += (joined.empty() ? "" : "; ") + w8;
    d["decoder_warnings"] = joined;
  }
}

void markers(const std::string& path, Json& d) {
  // Both flags start at 0 and stay there when the file cannot be opened or has fewer than two
  // bytes.
  d["has_soi"] = 0;
  d["has_eoi"] = 0;
  std::ifstream in(fs::path(path), std::ios::binary);
  if (!in) return;
  unsigned char head[2], tail[2];
  if (!in.read(reinterpret_cast<char*>(head), 2)) return;
  in.seekg(-2, std::ios::end);
  if (!in.read(reinterpret_cast<char*>(tail), 2)) return;
  // A JPEG starts with FF D8 and ends with FF D9. Only the very last two bytes are looked at, so
  // extra data after the end marker gives has_eoi 0 even if the picture is whole.
  d["has_soi"] = head[0] == 0xFF && head[1] == 0xD8 ? 1 : 0;
  d["has_eoi"] = tail[0] == 0xFF && tail[1] == 0xD9 ? 1 : 0;
}

// A file of a scanned folder fails when it cannot be opened, has no size or
// does not decode. A JPEG is decoded at an eighth of its size: its whole
// stream is still read, so the verdict is the same for far less work.
bool decodes(const std::string& path) {
  ensure_vips();
  try {
    // The loader is null when vips recognises no format. That case goes to decode_fully, which
    // throws, so the file is reported as not decoding.
    const char* loader = vips_foreign_find_load(path.c_str());
    if (loader && std::string_view(loader) == "VipsForeignLoadJpegFile") {
      VImage img = VImage::jpegload(
          path.c_str(), VImage::option()->set("shrink", 8)->set("fail_on", VIPS_FAIL_ON_NONE));
      (void)img.avg();
    } else {
      decode_fully(path);
    }
    return true;
  } catch (const vips::VError&) {
    vips_error_clear();
    return false;
  }
}

}  // namespace

std::string base64_text(const std::string& bytes) {
  // GLib returns a NUL-terminated buffer that the caller owns, hence the copy and the g_free.
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b);
  g_free(b);
  return out;
}

// A null analysis field means not examined, as distinct from 0, which means examined and failed.
// Callers overwrite the fields they know.
Json manager_record(const std::string& filepath, const std::string& detection_date,
                    std::optional<std::int64_t> file_size, int acknowledged) {
  const fs::path p(filepath);
  return {{"filepath", filepath},
          {"name", p.filename().string()},
          {"folder", p.parent_path().string()},
          {"detection_date", detection_date},
          {"file_size", size_json(file_size)},
          {"acknowledged", acknowledged},
          {"width", nullptr},
          {"height", nullptr},
          {"exiftool_ok", nullptr},
          {"exiftool_error", nullptr},
          {"has_soi", nullptr},
          {"has_eoi", nullptr},
          {"decoder_ok", nullptr},
          {"decoder_warnings", nullptr},
          {"analysed_date", nullptr}};
}

CorruptManager::CorruptManager(ImageStore& store, CorruptManagerOptions opts)
    : store_(store), opts_(std::move(opts)) {
  // A callback given in the options wins over the default. The default register throws when the
  // database is unavailable, and db() turns that into a null pointer with a message.
  if (!opts_.register_db)
    opts_.register_db = [] {
      std::string err;
      auto db = CorruptImageDB::get(&err);
      if (!db) throw std::runtime_error(err);
      return db;
    };
  if (!opts_.reveal) opts_.reveal = platform::reveal_in_file_manager;
  if (!opts_.open_path) opts_.open_path = platform::open_path;
  if (!opts_.trash) opts_.trash = platform::move_to_trash;
}

bool CorruptManager::hidden(const std::string& filepath) const {
  // The lock state is asked first, so the lookup of private paths runs only while private photos
  // are hidden. Without a private_hidden callback nothing is hidden.
  return opts_.private_hidden && opts_.private_hidden() &&
         !private_paths(store_, {filepath}, opts_.exiftool).empty();
}

Json CorruptManager::shown_only(Json list) const {
  if (!opts_.private_hidden || !opts_.private_hidden() || list.empty()) return list;
  // All paths go to private_paths in one call instead of one call per record. Each record must
  // have a string filepath, or get() throws.
  std::vector<std::string> paths;
  for (const auto& r : list) paths.push_back(r["filepath"].get<std::string>());
  const auto hide = private_paths(store_, paths, opts_.exiftool);
  if (hide.empty()) return list;
  Json out = Json::array();
  for (auto& r : list)
    if (!hide.count(r["filepath"].get<std::string>())) out.push_back(std::move(r));
  return out;
}

std::shared_ptr<CorruptImageDB> CorruptManager::db(std::string* error) {
  // Callers get null and a message instead of an exception, so each can decide whether it can go
  // on without the register: the folder scan does, deletion does not.
  try {
    return opts_.register_db();
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

Json CorruptManager::get_corrupt_images() {
  Json out = Json::array();
  std::string err;
  auto reg = db(&err);
  std::vector<CorruptImageRow> rows;
  if (reg) rows = reg->list(&err);
  // err collects the text of either step, opening the register or listing it, and any text gives
  // an empty list.
  if (!err.empty()) {
    log::error("get_corrupt_images: " + err);
    return Json::array();
  }
  for (const auto& r : rows)
    out.push_back(manager_record(r.filepath, r.detection_date, r.file_size, r.acknowledged));
  return shown_only(std::move(out));
}

Json CorruptManager::get_1star_images() {
  Json out = Json::array();
  MetadataCache* cache = store_.meta_cache();
  if (!cache) return out;
  try {
    // Rows are copied out under the cache lock, and the file sizes are read after it is released,
    // so a slow disk does not hold up other users of the cache.
    std::vector<std::tuple<std::string, Json, Json>> rows;
    {
      std::lock_guard g(cache->lock());
      auto st =
          cache->conn().prepare("SELECT filepath, width, height FROM image_meta WHERE rating = 1");
      while (st.step())
        rows.emplace_back(st.column_text(0), st.is_null(1) ? Json() : Json(st.column_int64(1)),
                          st.is_null(2) ? Json() : Json(st.column_int64(2)));
    }
    for (auto& [path, w, h] : rows) {
      // The size is read from disk now, so a file that has gone since it was catalogued shows a
      // null size.
      Json rec = manager_record(path, "", size_of(path), 0);
      rec["width"] = w;
      rec["height"] = h;
      out.push_back(std::move(rec));
    }
  } catch (const std::exception& e) {
    log::error(std::string("get_1star_images: ") + e.what());
  }
  return shown_only(std::move(out));
}

std::optional<std::string> CorruptManager::read_embedded_thumbnail(const std::string& filepath) {
  const auto arg = et_sendable_file_arg(filepath);
  if (!arg) return std::nullopt;
  EtRunOptions o;
  o.timeout = std::chrono::seconds(10);
  o.binary_output = true;
  o.executable = opts_.exiftool;
  const EtRunResult r = et_run({"-b", "-ThumbnailImage", *arg}, o);
  // ExifTool can succeed without printing anything when the tag is absent. Output of 100 bytes or
  // less is treated as no thumbnail.
  if (!r.ok() || r.exit_code != 0 || r.out.size() <= 100) return std::nullopt;
  return r.out;
}

Json CorruptManager::get_corrupt_preview(const std::string& filepath) {
  Json out = {{"thumb_b64", nullptr}, {"quick_b64", nullptr}};
  // A hidden photo gets the same two nulls as one without any preview.
  if (hidden(filepath)) return out;
  try {
    ensure_vips();
    // ExifTool is asked for the embedded thumbnail only if vips can open the file. The quick
    // preview is tried either way and stays null for a picture with alpha, as flatten is false.
    bool opens = true;
    try {
      (void)VImage::new_from_file(filepath.c_str());
    } catch (const vips::VError&) {
      vips_error_clear();
      opens = false;
    }
    if (opens)
      if (auto t = read_embedded_thumbnail(filepath)) out["thumb_b64"] = base64_text(*t);
    if (auto q = small_jpeg(filepath, PREVIEW_SIZE, false)) out["quick_b64"] = base64_text(*q);
  } catch (const std::exception& e) {
    log::error(std::string("get_corrupt_preview: ") + e.what());
  }
  return out;
}

Json CorruptManager::analyse_corrupt_image(const std::string& filepath) {
  try {
    if (!exists(filepath)) return {{"ok", false}, {"error", "File not found"}};
    if (hidden(filepath)) return {{"ok", false}, {"error", PRIVATE_LOCKED_ERROR}};
    Json d = {{"width", nullptr},       {"height", nullptr},
              {"has_soi", nullptr},     {"has_eoi", nullptr},
              {"exiftool_ok", nullptr}, {"exiftool_error", nullptr},
              {"decoder_ok", nullptr},  {"decoder_warnings", nullptr},
              {"file_size", nullptr},   {"analysed_date", local_minute_now()}};
    d["file_size"] = size_json(size_of(filepath));
    // The order of the steps matters at the end: decoder_verdict fills only a size that is still
    // null, so ExifTool has to run before it.
    markers(filepath, d);
    std::string why;
    if (const auto arg = et_sendable_file_arg(filepath, &why)) {
      EtRunOptions o;
      o.timeout = std::chrono::seconds(15);
      o.executable = opts_.exiftool;
      const EtRunResult r = et_run(
          {"-json", "-Warning", "-Error", "-ImageWidth", "-ImageHeight", "-charset", "utf8", *arg},
          o);
      // Three kinds of failure set exiftool_ok to 0 here: the run itself failed, it ended with a
      // non-zero code, or its output was not valid JSON.
      if (!r.ok()) {
        d["exiftool_ok"] = 0;
        d["exiftool_error"] = cut200(r.error);
      } else if (r.exit_code != 0) {
        d["exiftool_ok"] = 0;
        d["exiftool_error"] = r.err.empty() ? std::string("Unknown error") : cut200(trim(r.err));
      } else {
        try {
          const Json list = read_json<Json>(r.out);
          // Valid JSON of another shape leaves exiftool_ok null, meaning no verdict.
          if (list.is_array() && !list.empty() && list[0].is_object()) {
            const Json& o0 = list[0];
            // ExifTool writes number-like text as a bare JSON number, so a value that is not a
            // string is dumped to text. A missing tag gives an empty string.
            const std::string e = o0.value("Error", Json("")).is_string()
                                      ? o0.value("Error", std::string())
                                      : o0["Error"].dump();
            const std::string w = o0.value("Warning", Json("")).is_string()
                                      ? o0.value("Warning", std::string())
                                      : o0["Warning"].dump();
            // Only an error makes the check fail. With a warning alone exiftool_ok is 1 and
            // exiftool_error carries the warning's text.
            d["exiftool_ok"] = e.empty() ? 1 : 0;
            d["exiftool_error"] = !e.empty() ? Json(e) : !w.empty() ? Json(w) : Json();
            // A size ExifTool does not give is left to the decoder.
            const Json iw = o0.value("ImageWidth", Json());
            const Json ih = o0.value("ImageHeight", Json());
            // The two are taken together or not at all, so a width from ExifTool is never paired
            // with a height from the decoder.
            if (iw.is_number_integer() && ih.is_number_integer()) {
              d["width"] = iw;
              d["height"] = ih;
            }
          }
        } catch (const Json::exception& e) {
          d["exiftool_ok"] = 0;
          d["exiftool_error"] = cut200(e.what());
        }
      }
    } else {
      d["exiftool_ok"] = 0;
      d["exiftool_error"] = cut200(why);
    }
    decoder_verdict(filepath, d);
    // ok says that the analysis ran to its end, not that the photo is sound; the findings are in
    // data.
    return {{"ok", true}, {"data", d}};
  } catch (const std::exception& e) {
    log::error(std::string("analyse_corrupt_image: ") + e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

Json CorruptManager::check_corrupt_in_path(const std::string& filepath) {
  static const std::vector<std::string> kinds = {".jpg", ".jpeg", ".png", ".tif", ".tiff",
                                                 ".dng", ".cr2",  ".nef", ".arw"};
  Json out = Json::array();
  // The argument names a file, and the folder around it is scanned: "/photos/a.jpg" checks the
  // files directly in "/photos", without its subfolders.
  const fs::path folder = fs::path(filepath).parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  std::string err;
  auto reg = db(&err);
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code fe;
    if (!entry.is_regular_file(fe)) continue;
    const std::string path = entry.path().string();
    if (std::find(kinds.begin(), kinds.end(), lower_suffix(path)) == kinds.end()) continue;
    if (decodes(path)) continue;
    const auto size = size_of(path);
    // The register is a side record here. If it is missing or refuses an entry, the scan goes on
    // and still reports the file.
    if (reg && !reg->add(path, size, &err)) log::warning("corrupt register: " + err);
    Json rec = manager_record(path, "", size, 0);
    rec["folder"] = folder.string();
    rec["decoder_ok"] = 0;
    rec["decoder_warnings"] = "Failed to decode";
    out.push_back(std::move(rec));
  }
  // Private photos are filtered only from the answer; by this point their failures have been
  // entered in the register too.
  return shown_only(std::move(out));
}

Json CorruptManager::open_file_location(const std::string& filepath) {
  std::string err;
  const fs::path p(filepath);
  std::error_code ec;
  // An existing file is shown in its folder. If it has gone but the folder remains, the folder is
  // opened instead, and only when both are missing is the path reported as not found.
  if (fs::exists(p, ec)) {
    if (!opts_.reveal(p, &err)) return {{"error", err}};
  } else if (!p.parent_path().empty() && fs::is_directory(p.parent_path(), ec)) {
    if (!opts_.open_path(p.parent_path(), &err)) return {{"error", err}};
  } else {
    return {{"error", "Path not found"}};
  }
  return {{"ok", true}};
}

Json CorruptManager::delete_corrupt_image(const std::string& filepath) {
  std::string err;
  auto fail = [&](const std::string& why) {
    log::error("delete_corrupt_image: " + why);
    return Json{{"ok", false}, {"error", why}};
  };
  // The file goes to the trash before its register entry is removed, so a failed move leaves the
  // photo listed. A file that no longer exists skips the trash, which lets a stale entry be
  // cleared.
  if (exists(filepath) && !opts_.trash(fs::path(filepath), &err)) return fail(err);
  auto reg = db(&err);
  if (!reg || !reg->remove(filepath, &err)) return fail(err);
  return {{"ok", true}};
}

Json CorruptManager::open_viewer_by_path(const std::string& filepath) {
  if (hidden(filepath)) return {{"error", PRIVATE_LOCKED_ERROR}};
  // A catalogued photo opens in the program's own viewer and the reply is null. Any other existing
  // file goes to the desktop's default program, marked by fallback.
  if (const auto idx = store_.index_of(filepath)) {
    if (opts_.open_viewer) opts_.open_viewer(*idx);
    return nullptr;
  }
  if (!exists(filepath)) return {{"error", "File not found"}};
  std::string err;
  // A failure here is thrown, not returned as an error object, so the caller must be ready to
  // catch it.
  if (!opts_.open_path(fs::path(filepath), &err)) throw std::runtime_error(err);
  return {{"ok", true}, {"fallback", true}};
}

Json CorruptManager::regenerate_exif_thumbnail(const std::string& filepath) {
  if (!exists(filepath)) return {{"ok", false}, {"error", "File not found"}};
  if (hidden(filepath)) return {{"ok", false}, {"error", PRIVATE_LOCKED_ERROR}};
  std::string why;
  const auto arg = et_sendable_file_arg(filepath, &why);
  if (!arg) return {{"ok", false}, {"error", why}};
  // A thumbnail made from the photo itself; a picture that cannot be
  // decoded gets none.
  const auto jpeg = small_jpeg(filepath, PREVIEW_SIZE, true);
  if (!jpeg) return {{"ok", false}, {"error", REGEN_FAILED}};
  const auto dir = platform::private_temp_dir("tessavane", &why);
  if (!dir) return {{"ok", false}, {"error", why}};
  // mkstemp replaces the six X's in place, so the string must be writable and afterwards holds the
  // real file name.
  std::string tmpl = (*dir / "thumb_XXXXXX").string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return {{"ok", false}, {"error", "cannot make a temporary file"}};
  // The result is kept rather than acted on at once, so the descriptor is closed and the cleanup
  // below is set up before a failed write returns.
  const bool written = platform::write_all(fd, *jpeg);
  ::close(fd);
  // Deletes the temporary file on every return from here on. It has to outlive et_run, which reads
  // the thumbnail from that file.
  struct Remove {
    std::string p;
    ~Remove() { std::remove(p.c_str()); }
  } remove_tmp{tmpl};
  if (!written) return {{"ok", false}, {"error", "cannot write a temporary file"}};
  EtRunOptions o;
  o.timeout = std::chrono::seconds(30);
  o.executable = opts_.exiftool;
  EtRunResult r;
  {
    // The lock covers only the run that rewrites the photo; reading the thumbnail back happens
    // after it is released.
    std::lock_guard g(et_write_lock());
    r = et_run({"-overwrite_original", "-charset", "utf8", "-ThumbnailImage<=" + tmpl, *arg}, o);
  }
  if (!r.ok()) return {{"ok", false}, {"error", r.error}};
  // Success is judged by what ExifTool prints, not by its exit code. Its error text is passed on
  // when there is any.
  if (!et_reports_updated(r.out)) {
    const std::string err = trim(r.err);
    return {{"ok", false}, {"error", err.empty() ? std::string(REGEN_FAILED) : cut200(err)}};
  }
  // The thumbnail is read back from the photo, so ok is true only if the file now yields one that
  // read_embedded_thumbnail accepts.
  if (auto t = read_embedded_thumbnail(filepath))
    return {{"ok", true}, {"thumb_b64", base64_text(*t)}};
  return {{"ok", false}, {"error", REGEN_FAILED}};
}

}  // namespace tess::browser
