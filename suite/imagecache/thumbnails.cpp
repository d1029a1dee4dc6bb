#include "suite/imagecache/thumbnails.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "suite/file_read.h"
#include "suite/file_write.h"
#include "suite/image_library.h"
#include "suite/imagecache/browser_exiftool.h"
#include "suite/imagecache/text_utils.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/platform/folders.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace tess {
namespace {

constexpr std::size_t EMBEDDED_SCAN = 65536;
constexpr std::size_t MIN_EMBEDDED = 100;
constexpr int EMBEDDED_MAX_WIDTH = 400;
constexpr int QUALITY_EMBEDDED = 78;
constexpr int QUALITY = 80;
// Photo bytes plus decoded pixels one thumbnail may hold in memory at once;
// larger photos are decoded by libvips in strips.
constexpr std::size_t IN_MEMORY_LIMIT = 48u << 20;

bool jpeg_by_name(const std::string& path) {
  const std::string s = lower_suffix(path);
  return s == ".jpg" || s == ".jpeg";
}

int fail_on(ThumbMaker maker) {
  return maker == ThumbMaker::Browser ? VIPS_FAIL_ON_NONE : VIPS_FAIL_ON_TRUNCATED;
}

// A picture JPEG can carry: alpha dropped (not blended), 8 bits, grey or
// RGB; CMYK becomes RGB.
VImage jpeg_ready(VImage img) {
  if (img.interpretation() == VIPS_INTERPRETATION_CMYK && img.bands() >= 4) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (img.has_alpha()) img = img.extract_band(0, VImage::option()->set("n", img.bands() - 1));
  if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
  if (img.bands() == 2) img = img.extract_band(0);
  if (img.format() != VIPS_FORMAT_UCHAR) {
    const bool grey = img.bands() == 1;
    const auto interp = img.interpretation();
    if (interp == VIPS_INTERPRETATION_RGB16 || interp == VIPS_INTERPRETATION_GREY16 ||
        interp == VIPS_INTERPRETATION_sRGB || interp == VIPS_INTERPRETATION_B_W ||
        interp == VIPS_INTERPRETATION_scRGB) {
      img = img.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    }
    if (img.format() == VIPS_FORMAT_USHORT) img = img >> 8;
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  }
  img = img.copy(VImage::option()->set(
      "interpretation", img.bands() == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
  return img;
}

// Whether an ICC profile is one of RGB colours other than sRGB's, judged by
// its header's colour space and its description text ("sRGB IEC61966-2.1",
// "AdobeRGB (1998)", "ROMM-RGB", ...). A profile too short to read is left
// alone, as a photo without one is.
bool wide_rgb_profile(const unsigned char* p, std::size_t len) {
  auto u32 = [&](std::size_t at) {
    return at + 4 <= len ? (std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
                            std::uint32_t{p[at + 2]} << 8 | std::uint32_t{p[at + 3]})
                         : 0u;
  };
  if (len < 132 || std::string_view(reinterpret_cast<const char*>(p) + 16, 4) != "RGB ")
    return false;
  const std::uint32_t tags = u32(128);
  std::string desc;
  for (std::uint32_t t = 0; t < tags && 132 + 12 * (t + 1) <= len; ++t) {
    const std::size_t entry = 132 + 12 * static_cast<std::size_t>(t);
    if (u32(entry) != 0x64657363 /* desc */) continue;
    const std::size_t at = u32(entry + 4), size = u32(entry + 8);
    if (at >= len || size > len - at || size < 12) break;
    const std::string_view type(reinterpret_cast<const char*>(p) + at, 4);
    if (type == "desc") {  // version 2: ASCII
      const std::size_t n = std::min<std::size_t>(u32(at + 8), size - 12);
      desc.assign(reinterpret_cast<const char*>(p) + at + 12, n);
    } else if (type == "mluc" && size >= 28) {  // version 4: the first record, UTF-16
      const std::size_t n = u32(at + 20), off = u32(at + 24);
      for (std::size_t i = 0; off + i + 1 < size && i < n; i += 2)
        desc += static_cast<char>(p[at + off + i + 1]);
    }
    break;
  }
  return desc.find("sRGB") == std::string::npos;
}

// The picture's colours made sRGB's when it carries a wide-gamut RGB profile
// (or, without one of its own, the photo's `header` does): the thumbnail is
// saved without the profile, so unconverted colours would look washed out.
// The conversion runs on the reduced picture, where it costs little.
VImage in_srgb(VImage img, const VImage* header) {
  const VImage* source = img.get_typeof(VIPS_META_ICC_NAME) != 0 ? &img : header;
  if (img.bands() < 3 || img.interpretation() == VIPS_INTERPRETATION_CMYK || !source ||
      source->get_typeof(VIPS_META_ICC_NAME) == 0)
    return img;
  std::size_t len = 0;
  const void* data = source->get_blob(VIPS_META_ICC_NAME, &len);
  if (!wide_rgb_profile(static_cast<const unsigned char*>(data), len)) return img;
  try {
    VImage tagged = img.copy();
    vips_image_set_blob_copy(tagged.get_image(), VIPS_META_ICC_NAME, data, len);
    return tagged.icc_transform("srgb", VImage::option()->set("embedded", true)->set("depth", 8));
  } catch (const std::exception& e) {
    // A profile the colour engine refuses: the colours as they are, which
    // is what every photo got before, rather than no thumbnail.
    log::warning(std::string("thumbnail colours left unconverted: ") + e.what());
    vips_error_clear();
    return img;
  }
}

// Turns upright and reduces to `width` (never enlarging): the reduction is
// done on the unturned picture and the small result is turned.
VImage upright_and_reduce(VImage img, int orient, int width) {
  const bool quarter = orient == 6 || orient == 8;
  const int tw = quarter ? img.height() : img.width();  // turned size
  const int th = quarter ? img.width() : img.height();
  if (tw > width) {
    const int nh =
        static_cast<int>(std::max<long long>(1, static_cast<long long>(th) * width / tw));
    const int out_w = quarter ? nh : width;  // unturned target
    const int out_h = quarter ? width : nh;
    // Bilinear: a triangle widened over the reduction, so every pixel counts.
    img = img.resize(static_cast<double>(out_w) / img.width(),
                     VImage::option()
                         ->set("vscale", static_cast<double>(out_h) / img.height())
                         ->set("kernel", VIPS_KERNEL_LINEAR));
    if (img.width() != out_w || img.height() != out_h) {
      img = img.embed(0, 0, out_w, out_h, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
  }
  if (orient == 3 || quarter) img = apply_orientation(img.copy_memory(), orient);
  return img;
}

// A thumbnail runs its whole pipeline on the calling thread: the parallel
// requests already fill the processors, and the decode is serial anyway, so
// libvips' own worker threads per thumbnail only add contention (about 1.5x
// slower with 14 thumbnails at once).
std::string encode(const VImage& in, int quality) {
  VImage img = in.copy();
  img.set(VIPS_META_CONCURRENCY, 1);
  VipsBlob* blob = img.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true));
  std::size_t len = 0;
  const void* data = vips_blob_get(blob, &len);
  std::string out(static_cast<const char*>(data), len);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// Orientation from an opened header, by the loader that opened it.
int orientation_of(const VImage& header) {
  if (header.get_typeof("vips-loader") == 0) return 1;
  const std::string loader = header.get_string("vips-loader");
  if (!loader.starts_with("jpegload") && !loader.starts_with("pngload") &&
      !loader.starts_with("webpload"))
    return 1;
  if (header.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  return header.get_int(VIPS_META_ORIENTATION);
}

// A preview without a profile of its own is in the colours of the photo's,
// read from its `header` (if it could be opened).
std::optional<std::string> from_embedded(const std::string& filepath, int width, int orient,
                                         ThumbMaker maker, const VImage* header) {
  std::string head(EMBEDDED_SCAN, '\0');
  {
    std::ifstream in(filepath, std::ios::binary);
    if (!in) return std::nullopt;
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  std::size_t soi = std::string::npos;
  for (std::size_t i = 2; i + 1 < head.size(); ++i)
    if (static_cast<unsigned char>(head[i]) == 0xFF &&
        static_cast<unsigned char>(head[i + 1]) == 0xD8) {
      soi = i;
      break;
    }
  if (soi == std::string::npos) return std::nullopt;
  std::size_t eoi = std::string::npos;
  for (std::size_t i = soi; i + 1 < head.size(); ++i)
    if (static_cast<unsigned char>(head[i]) == 0xFF &&
        static_cast<unsigned char>(head[i + 1]) == 0xD9) {
      eoi = i;
      break;
    }
  if (eoi == std::string::npos) return std::nullopt;
  const std::string piece = head.substr(soi, eoi + 2 - soi);
  if (piece.size() <= MIN_EMBEDDED) return std::nullopt;
  VImage img = VImage::new_from_buffer(piece.data(), piece.size(), "",
                                       VImage::option()->set("fail_on", fail_on(maker)));
  return encode(jpeg_ready(in_srgb(upright_and_reduce(img, orient, width), header)),
                QUALITY_EMBEDDED);
}

// An intact grey or colour JPEG of ordinary size, read whole and decoded by
// libjpeg at 1/`factor` from memory: the same pixels as libvips' loader for
// about 14 % less processor time, and the decode is most of a thumbnail.
// Anything else (damage, CMYK, a very large photo) returns nullopt and goes
// to libvips, with its tolerance of truncated data.
std::optional<VImage> decode_whole(const std::string& filepath, const VImage& header, int factor,
                                   Image& pixels) {
  const int bands = header.bands();
  if (header.format() != VIPS_FORMAT_UCHAR || (bands != 1 && bands != 3)) return std::nullopt;
  const std::size_t decoded = static_cast<std::size_t>((header.width() + factor - 1) / factor) *
                              static_cast<std::size_t>((header.height() + factor - 1) / factor) *
                              static_cast<std::size_t>(bands);
  if (decoded >= IN_MEMORY_LIMIT) return std::nullopt;
  const std::size_t room = IN_MEMORY_LIMIT - decoded;
  // A photo over the limit is not read in part only to be read again.
  std::error_code ec;
  const auto size = fs::file_size(filepath, ec);
  if (ec || size > room) return std::nullopt;
  auto bytes = read_file_start(filepath, room + 1);  // it may have grown since
  if (!bytes || bytes->size() > room) return std::nullopt;
  DecodeOptions options;
  options.scale_denom = factor;
  auto r = decode_jpeg(*bytes, DecodeMode::Strict, options);
  if (!r || r.data_lost || r.image->channels() != bands) return std::nullopt;
  pixels = std::move(*r.image);
  return VImage::new_from_memory(pixels.pixels.data(), pixels.pixels.size(), pixels.width,
                                 pixels.height, bands, VIPS_FORMAT_UCHAR);
}

std::optional<std::string> from_reduced_jpeg(const std::string& filepath, const VImage& header,
                                             int width, int orient, ThumbMaker maker) {
  const int ow = header.width();
  const int oh = header.height();
  int factor = 1;
  if (ow > 2LL * width) {
    const long long bw = 2LL * width;
    const long long bh = 2LL * width * oh / std::max(ow, 1);
    if (bh == 0) return std::nullopt;
    const long long fit = std::min(ow / bw, oh / bh);
    for (int f : {8, 4, 2, 1})
      if (f <= fit) {
        factor = f;
        break;
      }
  }
  Image pixels;  // outlives `img`, which may point into it
  VImage img;
  if (auto in_memory = decode_whole(filepath, header, factor, pixels)) {
    img = *in_memory;
  } else {
    img = VImage::new_from_file(filepath.c_str(), VImage::option()
                                                      ->set("shrink", factor)
                                                      ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                      ->set("fail_on", fail_on(maker)));
  }
  return encode(jpeg_ready(in_srgb(upright_and_reduce(img, orient, width), &header)), QUALITY);
}

std::optional<std::string> from_full_decode(const std::string& filepath, int width, int orient,
                                            ThumbMaker maker) {
  VImage img = VImage::new_from_file(
      filepath.c_str(),
      VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", fail_on(maker)));
  return encode(jpeg_ready(in_srgb(upright_and_reduce(img, orient, width), nullptr)), QUALITY);
}

template <class F>
std::optional<std::string> attempt(F&& f) {
  try {
    auto r = f();
    vips_error_clear();
    return r;
  } catch (const std::exception&) {
    vips_error_clear();
    return std::nullopt;
  }
}

}  // namespace

std::string thumb_cache_key(const std::string& filepath, int width) {
  const std::string text = filepath + "|" + std::to_string(width);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len + 4);
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out + ".jpg";
}

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    start_image_library();
    // Thumbnails of many different photos gain nothing from the operation
    // cache; it would only hold memory and file handles.
    vips_cache_set_max(0);
  });
}

VImage apply_orientation(const VImage& img, int orient) {
  switch (orient) {
    case 3:
      return img.rot(VIPS_ANGLE_D180);
    case 6:
      return img.rot(VIPS_ANGLE_D90);
    case 8:
      return img.rot(VIPS_ANGLE_D270);
    default:
      return img;
  }
}

int get_orientation(const std::string& filepath) {
  try {
    ensure_vips();
    const VImage header = VImage::new_from_file(filepath.c_str());
    return orientation_of(header);
  } catch (const std::exception&) {
    vips_error_clear();
    return 1;
  }
}

std::optional<std::string> do_generate_thumbnail(const std::string& filepath, int width,
                                                 const ThumbOptions& opts) {
  try {
    ensure_vips();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // One header read serves the orientation and the reduced decode's size.
  std::optional<VImage> header;
  try {
    header = VImage::new_from_file(filepath.c_str(),
                                   VImage::option()->set("fail_on", fail_on(opts.maker)));
  } catch (const std::exception&) {
    vips_error_clear();
  }
  const int orient = header ? orientation_of(*header) : 1;
  const bool jpeg = jpeg_by_name(filepath);

  if (width <= EMBEDDED_MAX_WIDTH && jpeg) {
    if (auto r = attempt([&] {
          return from_embedded(filepath, width, orient, opts.maker, header ? &*header : nullptr);
        }))
      return r;
  }
  if (jpeg && header) {
    if (auto r = attempt(
            [&] { return from_reduced_jpeg(filepath, *header, width, orient, opts.maker); }))
      return r;
  }
  if (auto r = attempt([&] { return from_full_decode(filepath, width, orient, opts.maker); }))
    return r;

  if (opts.maker == ThumbMaker::Browser) {
    if (opts.flag_corrupt)
      opts.flag_corrupt(filepath);
    else
      browser_flag_corrupt(filepath);
  }
  return std::nullopt;
}

int thumb_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  const int procs = n == 0 ? 4 : static_cast<int>(n);
  return std::max(2, procs - 2);
}

namespace {
std::counting_semaphore<4096>& thumb_semaphore() {
  static std::counting_semaphore<4096> sem(std::min(thumb_workers(), 4096));
  return sem;
}
}  // namespace

std::optional<std::string> generate_thumbnail(const std::string& filepath, int width,
                                              const std::function<bool()>& client_alive,
                                              bool priority) {
  if (priority) return do_generate_thumbnail(filepath, width);
  auto& sem = thumb_semaphore();
  sem.acquire();
  struct Release {
    std::counting_semaphore<4096>& s;
    ~Release() { s.release(); }
  } release{sem};
  if (client_alive && !client_alive()) return std::nullopt;
  return do_generate_thumbnail(filepath, width);
}

fs::path choose_thumb_cache_dir(const fs::path& wanted) {
  std::error_code ec;
  platform::create_private_dirs(wanted, ec);
  if (!ec && fs::is_directory(wanted, ec)) return wanted;
  std::string err;
  auto fallback = platform::private_temp_dir("marrowick_thumbcache", &err);
  if (!fallback) throw std::runtime_error("no thumbnail folder: " + err);
  // Outside the data folder, so not cleared at start: what killed writers left.
  clear_leftover_temp_files(*fallback, false);
  return *fallback;
}

const fs::path& thumb_cache_dir() {
  static const fs::path dir = choose_thumb_cache_dir(tess::paths().thumbcache_dir);
  return dir;
}

std::vector<int> stand_in_thumb_widths(int width) {
  std::vector<int> out;
  for (int w : PREBUILT_THUMB_WIDTHS)
    if (w > width && w <= 2 * static_cast<long long>(width)) out.push_back(w);
  for (auto it = std::rbegin(PREBUILT_THUMB_WIDTHS); it != std::rend(PREBUILT_THUMB_WIDTHS); ++it)
    if (*it < width && *it * 10LL >= width * 9LL) {
      out.push_back(*it);
      break;
    }
  return out;
}

std::optional<fs::path> write_thumb_file(const fs::path& dir, const std::string& filepath,
                                         int width, const std::string& jpeg,
                                         std::error_code* error) {
  const fs::path target = dir / thumb_cache_key(filepath, width);
  FileWriteOptions fo;
  fo.mode = 0600;      // the user's photos, only for the user
  fo.durable = false;  // a lost thumbnail is made again
  // One folder of many thousands: cleared of leftovers at start instead.
  fo.clear_leftovers = false;
  if (const std::error_code ec = write_file_atomic(target, jpeg, fo)) {
    if (error) *error = ec;
    return std::nullopt;
  }
  return target;
}

}  // namespace tess
