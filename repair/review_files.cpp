/*
 * Carries out what the user decided about a repair: it finds the output that fits a kind, names
 * copies, writes an output to its final place and deletes the leftovers. The central path is
 * write_output_to, which notes the output's times, reads it whole, passes PNG bytes through
 * png_to_jpeg and hands the result to the atomic writer. The functions share no state and report
 * problems through a return value and an optional error string. Deletion has to come last, because
 * every other step reads the outputs from disk.
 */
#include "repair/review_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vips/vips8>

#include "repair/file_bytes.h"
#include "repair/jpeg_quality.h"
#include "suite/file_write.h"
#include "suite/image_library.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess::repair {

namespace {

// Reads the whole file, with no size cap. On failure `out` keeps its old contents, and a null
// `error` merely drops the message.
bool read_all(const fs::path& p, Bytes& out, std::string* error) {
  int err = 0;
  auto data = read_file_bytes(p, SIZE_MAX, &err);
  if (!data) {
    if (error) *error = errno_text(err, p.string());
    return false;
  }
  out = std::move(*data);
  return true;
}

bool is_png(const Bytes& b) {
  static constexpr std::uint8_t SIG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return b.size() >= 8 && std::equal(SIG, SIG + 8, b.begin());
}

// The PNG's pixels as a baseline JPEG at the source's estimated quality.
bool png_to_jpeg(const Bytes& png, const fs::path& quality_source, Bytes& out, std::string* error) {
  int quality = DEFAULT_JPEG_QUALITY;
  Bytes src;
  // The quality source is optional in effect: if it can't be read or is empty, the default quality
  // stays and the conversion still goes ahead.
  if (read_all(quality_source, src, nullptr) && !src.empty()) quality = estimate_jpeg_quality(src);
  try {
    start_image_library();
    // libvips does not copy this buffer and may decode it lazily, so `png` must stay alive until
    // write_to_memory has pulled the pixels.
    vips::VImage img = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    // JPEG has no alpha channel. Flattening comes before the band count, so a grey image with
    // alpha drops from two bands to one and is still encoded as grey.
    if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", 255.0));
    const bool grey = img.bands() == 1;
    img = img.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB)
              .cast(VIPS_FORMAT_UCHAR);
    Image pic;
    pic.width = img.width();
    pic.height = img.height();
    pic.mode = grey ? PixelMode::Grey : PixelMode::Rgb;
    size_t len = 0;
    // The caller owns this GLib allocation, so it is copied into the picture and then released
    // with g_free.
    void* mem = img.write_to_memory(&len);
    pic.pixels.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + len);
    g_free(mem);
    if (pic.pixels.size() != pic.stride() * static_cast<std::size_t>(pic.height))
      throw vips::VError("unexpected pixel layout");
    EncodeResult enc = encode_jpeg(pic, quality);
    if (!enc) {
      if (error) *error = enc.error;
      return false;
    }
    out = std::move(enc.data);
    return true;
  } catch (const vips::VError& e) {
    if (error) *error = std::string("cannot convert the PNG output: ") + e.what();
    return false;
  }
}

}  // namespace

std::string kind_mark(const std::string& kind) {
  return kind == "thumbnail" ? "_thumb" : "_" + kind;
}

fs::path copy_path(const fs::path& original, const std::string& mark) {
  return original.parent_path() / (original.stem().string() + mark + original.extension().string());
}

bool output_matches_kind(const std::string& output, const std::string& kind) {
  if (kind == "thumbnail") return classify_output(output) == OutputClass::Thumbnail;
  // Only the file name is lowered, so `kind` must be passed in lower case.
  return ascii_lower(fs::path(output).filename().string()).find("_" + kind) != std::string::npos;
}

std::optional<std::string> first_existing_of_kind(const RepairResult& result,
                                                  const std::string& kind) {
  for (const std::string& out : result.output_files) {
    std::error_code ec;
    // The error_code overload doesn't throw; a path that can't be examined counts as missing.
    if (fs::exists(fs::path(out), ec) && output_matches_kind(out, kind)) return out;
  }
  return std::nullopt;
}

bool write_output_to(const fs::path& output, const fs::path& target, const fs::path& quality_source,
                     std::string* error) {
  struct stat out_st {};
  // The times are taken before the read below, which may itself update the access time.
  if (::stat(output.c_str(), &out_st) != 0) {
    if (error) *error = errno_text(errno, output.string());
    return false;
  }
  Bytes data;
  if (!read_all(output, data, error)) return false;
  // The format is judged by the leading bytes, whatever extension the output carries.
  if (is_png(data)) {
    Bytes jpeg;
    if (!png_to_jpeg(data, quality_source, jpeg, error)) return false;
    data = std::move(jpeg);
  }

  // Mode: the replaced file's bits, else what a plain new file would get;
  // the times of the chosen output.
  FileWriteOptions fo;
  fo.times = std::array<timespec, 2>{out_st.st_atim, out_st.st_mtim};
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto ec = write_file_atomic(target, bytes, fo)) {
    if (error) *error = errno_text(ec.value(), target.string());
    return false;
  }
  return true;
}

void delete_outputs(const RepairResult& result) {
  for (const std::string& out : result.output_files) {
    std::error_code ec;
    fs::remove(fs::path(out), ec);  // gone or undeletable: the next one is tried
  }
}

}  // namespace tess::repair
