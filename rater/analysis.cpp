/*
 * Decodes a photo, reduces it to fit ANALYSIS_PX, measures brightness, contrast, sharpness and
 * entropy, and turns each value beyond its threshold into a reason. `analyze_image` leads the way:
 * `open_reduced` yields interleaved 8-bit pixels, `measure` turns them into numbers, and the
 * settings readers supply switches and limits. A photo that can't be decoded is reported in the
 * result, while a malformed threshold throws to the caller.
 */
#include "rater/analysis.h"
#include "rater/text.h"
#include "suite/image_library.h"
#include "suite/number_text.h"

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tess::rater {

namespace {

// One line from a library message (vips ends its messages with line breaks).
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  s = trim(s);
  std::string out;
  // A space is kept only when the last kept character isn't one, so runs left by line breaks
  // shrink to a single space.
  for (char c : s)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  return out;
}

std::string error_message(const std::exception& e) {
  std::string m = one_line(e.what());
  return m.empty() ? "unknown error" : m;
}

}  // namespace

void init_image_library() {
  static std::once_flag once;
  // Runs for every photo but acts once; threads that arrive during the first call wait for it to
  // finish.
  std::call_once(once, [] {
    start_image_library();
    // Each photo is read once; a cache would only keep stale files open.
    vips_cache_set_max(0);
    // Only the library's own decoders read photos; the catch-all loaders of
    // other toolkits are a large attack surface and can abort the process.
    vips_block_untrusted_set(TRUE);
  });
}

// A missing key gives the fallback, but a present null means off. Strings and containers are on
// when non-empty, so the text "0" counts as on while the number 0 is off.
bool setting_on(const Json& settings, const char* key, bool fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  const auto& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_null()) return false;
  return !v.empty();
}

// Only a missing key, or settings that aren't an object, give the fallback. A value that is
// present but not usable as a number throws, and that includes null.
double setting_number(const Json& settings, const char* key, double fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  const auto& v = *it;
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    // `strtod` would also read hexadecimal such as "0x10"; text with these letters is refused
    // before it gets there.
    bool plain = !s.empty() && s.find_first_of("xXpP") == std::string::npos;
    if (plain) {
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // The whole text must be consumed, so "50px" is refused, as is a number out of range for a
      // double.
      if (end == s.c_str() + s.size() && errno != ERANGE) return d;
    }
    throw std::runtime_error("could not convert string to float: '" + v.get<std::string>() + "'");
  }
  throw std::runtime_error(std::string("threshold ") + key + " is not a number: " + v.dump());
}

// Picks the largest decoder reduction that doesn't go below the target on either side, hence the
// smaller of the two ratios. A ratio of 5.3 gives 4 and leaves the remaining 1.3 to the resize.
int jpeg_shrink_for(int width, int height) {
  auto [tw, th] = fit_within(width, height, ANALYSIS_PX);
  double factor = std::min(static_cast<double>(width) / tw, static_cast<double>(height) / th);
  return factor >= 8 ? 8 : factor >= 4 ? 4 : factor >= 2 ? 2 : 1;
}

// One side becomes `box` and the other is rounded to whichever neighbour keeps the aspect closer.
// For 3000x2000 in a box of 500, the height is 333.33; 500/333 misses 1.5 by 0.0015 and 500/334 by
// 0.0030, so the result is 500x333. A smaller image would be enlarged, so callers check the size
// first.
std::pair<int, int> fit_within(int width, int height, int box) {
  if (width <= 0 || height <= 0) return {width, height};
  double aspect = static_cast<double>(width) / height;
  auto pick = [](double number, auto key) {
    double lo = std::floor(number), hi = std::ceil(number);
    double best = key(hi) < key(lo) ? hi : lo;
    // A very long strip can round to 0 here, which would make an empty image; 1 is the least.
    return std::max(static_cast<int>(best), 1);
  };
  int x = box, y = box;
  if (static_cast<double>(x) / y >= aspect) {
    x = pick(y * aspect, [&](double n) { return std::abs(aspect - n / y); });
  } else {
    y = pick(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - x / n); });
  }
  return {x, y};
}

namespace {

// ITU-R BT.601 luma of one pixel in 16-bit fixed point, rounded.
inline unsigned char luma(const unsigned char* p, int bands, bool cmyk) {
  // With one or two bands the first is the grey value, and a second band is ignored.
  if (bands < 3) return p[0];
  unsigned r = p[0], g = p[1], b = p[2];
  if (cmyk && bands >= 4) {
    // Each ink scales down the light that black leaves: `nk - ink * nk / 255`. Full cyan without
    // black gives red 255 - 255 = 0, and no ink at all gives 255. `muldiv255` does the rounded
    // division by 255 with shifts.
    unsigned nk = 255u - p[3];
    auto muldiv255 = [](unsigned a, unsigned c) {
      unsigned t = a * c + 128;
      return ((t >> 8) + t) >> 8;
    };
    r = nk - muldiv255(p[0], nk);
    g = nk - muldiv255(p[1], nk);
    b = nk - muldiv255(p[2], nk);
  }
  // The weights add up to 65536, so white stays exactly 255 and the cast can't overflow; 0x8000 is
  // the half that rounds.
  return static_cast<unsigned char>((r * 19595u + g * 38470u + b * 7471u + 0x8000u) >> 16);
}

}  // namespace

std::vector<unsigned char> grey_copy(const unsigned char* px, int width, int height, int bands,
                                     bool cmyk) {
  // `px` must hold width * height * bands bytes with no padding between rows, since pixels are
  // found by index alone.
  size_t n = static_cast<size_t>(width) * height;
  std::vector<unsigned char> grey(n);
  for (size_t i = 0; i < n; ++i) grey[i] = luma(px + i * bands, bands, cmyk);
  return grey;
}

namespace {

// Uses variance = (count * sum2 - sum * sum) / count². One pixel of 10 and one of 14 give (2 * 296
// - 576) / 4 = 4, with mean 12. The products need 128 bits because `sum * sum` passes 64 bits at
// about 17 million white pixels.
void histogram_stats(const std::array<uint64_t, 256>& hist, double* mean, double* variance) {
  uint64_t count = 0, sum = 0;
  unsigned __int128 sum2 = 0;
  for (unsigned v = 0; v < 256; ++v) {
    count += hist[v];
    sum += hist[v] * v;
    sum2 += static_cast<unsigned __int128>(hist[v]) * v * v;
  }
  if (count == 0) {
    *mean = 0;
    *variance = 0;
    return;
  }
  // Exact integers first, so a flat image gives exactly 0.
  unsigned __int128 a = sum2 * count;
  unsigned __int128 b = static_cast<unsigned __int128>(sum) * sum;
  long double num = a >= b ? static_cast<long double>(a - b) : 0.0L;
  *mean = static_cast<double>(static_cast<long double>(sum) / count);
  *variance = static_cast<double>(num / (static_cast<long double>(count) * count));
}

}  // namespace

// Collects the filter's output in a histogram instead of an image, so the variance comes from the
// same exact integer sums as the contrast. Sharp detail spreads the output and raises the
// variance; blur narrows it.
double laplacian_variance(const unsigned char* grey, int width, int height) {
  std::array<uint64_t, 256> hist{};
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = grey + static_cast<size_t>(y) * width;
    // With a width or height below 3 every pixel is border, so the neighbour reads further down
    // never leave the buffer.
    bool border_row = y == 0 || y == height - 1;
    for (int x = 0; x < width; ++x) {
      if (border_row || x == 0 || x == width - 1) {
        ++hist[row[x]];  // the one-pixel border keeps its grey value
        continue;
      }
      // The kernel's four unit neighbours and its -4 centre.
      int s = row[x - width] + row[x - 1] - 4 * row[x] + row[x + 1] + row[x + width];
      // The offset shifts negative responses into the histogram's range, and the clamp on the
      // index holds strong edges at 0 or 255.
      s = s / LAPLACIAN_SCALE + LAPLACIAN_OFFSET;
      ++hist[std::clamp(s, 0, 255)];
    }
  }
  double mean, var;
  histogram_stats(hist, &mean, &var);
  return var;
}

namespace {

// Shannon entropy in bits: two equally full bins give 1, a single one gives 0. Empty bins are
// skipped because log2(0) is infinite.
double entropy_of(const std::vector<uint64_t>& hist) {
  uint64_t total = 0;
  for (uint64_t c : hist) total += c;
  if (total == 0) return 0;
  double e = 0;
  for (uint64_t c : hist) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / static_cast<double>(total);
    e -= p * std::log2(p);
  }
  return e;
}

}  // namespace

// Each band has its own 256 bins, but all of them form one distribution. Three flat bands
// therefore give log2(3), about 1.58, rather than 0.
double histogram_entropy(const unsigned char* px, size_t pixels, int bands) {
  std::vector<uint64_t> hist(static_cast<size_t>(bands) * 256, 0);
  for (size_t i = 0; i < pixels; ++i)
    for (int b = 0; b < bands; ++b) ++hist[static_cast<size_t>(b) * 256 + px[i * bands + b]];
  return entropy_of(hist);
}

Measures measure(const unsigned char* px, int width, int height, int bands, bool cmyk,
                 bool want_blur, bool want_entropy) {
  const size_t n = static_cast<size_t>(width) * height;
  std::vector<unsigned char> grey(n);
  std::array<uint64_t, 256> grey_hist{};
  std::vector<uint64_t> band_hist(want_entropy ? static_cast<size_t>(bands) * 256 : 0, 0);
  // One pass fills the grey plane and the histograms. `band_hist` is empty unless entropy is
  // wanted, so it may be touched only behind that flag. Blur has to wait until the pass ends,
  // because its filter reads the rows above and below.
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = px + i * bands;
    unsigned char g = luma(p, bands, cmyk);
    grey[i] = g;
    ++grey_hist[g];
    if (want_entropy)
      for (int b = 0; b < bands; ++b) ++band_hist[static_cast<size_t>(b) * 256 + p[b]];
  }
  Measures m;
  double var;
  histogram_stats(grey_hist, &m.brightness, &var);
  m.contrast = std::sqrt(var);
  if (want_entropy) m.entropy = entropy_of(band_hist);
  if (want_blur) m.blur = laplacian_variance(grey.data(), width, height);
  return m;
}

namespace {

// vips returns pixel memory allocated by GLib, which must go back through `g_free`, not `delete`.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// `full_w` and `full_h` keep the size before reduction, which the blur threshold needs; the other
// sizes describe `pixels`.
struct Reduced {
  int full_w = 0, full_h = 0;
  int width = 0, height = 0, bands = 0;
  bool cmyk = false;
  std::unique_ptr<unsigned char, GFree> pixels;
};

// Builds a new object each time because the vips call that receives it also frees it. Sequential
// access allows only one top-to-bottom read, and a truncated file raises an error instead of
// passing as a partly blank picture.
vips::VOption* load_options() {
  return vips::VImage::option()
      ->set("access", VIPS_ACCESS_SEQUENTIAL)
      ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
}

Reduced open_reduced(const std::filesystem::path& filepath) {
  const std::string name = filepath.string();
  Reduced r;
  std::unique_ptr<unsigned char, GFree> decoded;  // must outlive `img` built on it
  vips::VImage img = vips::VImage::new_from_file(name.c_str(), load_options());
  r.full_w = img.width();
  r.full_h = img.height();
  if (std::max(r.full_w, r.full_h) > ANALYSIS_PX) {
    auto [tw, th] = fit_within(r.full_w, r.full_h, ANALYSIS_PX);
    std::string loader;
    if (img.get_typeof("vips-loader") != 0) loader = img.get_string("vips-loader");
    if (loader == "jpegload") {
      // The scaled IDCT low-passes as it reduces; Lanczos does the rest. The
      // reduced decode is small, so it is made whole first: the resize then
      // runs from memory instead of waiting on the decoder line by line.
      int shrink = jpeg_shrink_for(r.full_w, r.full_h);
      // At shrink 1 the image already opened serves as it is; otherwise the file is opened again,
      // as the reduction must be chosen at load time.
      if (shrink > 1) {
        vips::VImage small =
            vips::VImage::new_from_file(name.c_str(), load_options()->set("shrink", shrink));
        size_t size = 0;
        void* mem = small.write_to_memory(&size);
        decoded.reset(static_cast<unsigned char*>(mem));
        img = vips::VImage::new_from_memory(mem, size, small.width(), small.height(), small.bands(),
                                            small.format());
        // Raw memory carries no colour meaning, so it is copied over from the decode; without it
        // the CMYK test below would miss.
        img = img.copy(vips::VImage::option()->set("interpretation", small.interpretation()));
      }
    }
    // Measured from the current image, which may already be shrunk. With a box of 1500, a
    // 4000-wide JPEG is decoded at 2000 and scaled by 0.75. The axes have separate scales because
    // rounding can leave their ratios slightly different.
    double hscale = static_cast<double>(tw) / img.width();
    double vscale = static_cast<double>(th) / img.height();
    img = img.resize(
        hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
  }
  // 16-bit images need a real conversion: a sample of 30000 becomes about 117, whereas a plain
  // cast would clip it to 255.
  if (img.format() != VIPS_FORMAT_UCHAR) {
    VipsInterpretation in = img.interpretation();
    if (in == VIPS_INTERPRETATION_RGB16)
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    else if (in == VIPS_INTERPRETATION_GREY16)
      img = img.colourspace(VIPS_INTERPRETATION_B_W);
    else
      img = img.cast(VIPS_FORMAT_UCHAR);
  }
  // Tells `luma` that the fourth band is black ink; in other images it is ignored there.
  r.cmyk = img.interpretation() == VIPS_INTERPRETATION_CMYK;
  size_t size = 0;
  // vips works lazily, so this call does the remaining decoding and resizing, and damaged pixel
  // data throws here rather than at opening.
  void* mem = img.write_to_memory(&size);
  r.width = img.width();
  r.height = img.height();
  r.bands = img.bands();
  r.pixels.reset(static_cast<unsigned char*>(mem));
  // The measuring loops index by these sizes without checks of their own, so a mismatch must stop
  // here.
  if (size != static_cast<size_t>(r.width) * r.height * r.bands)
    throw std::runtime_error("unexpected pixel buffer size");
  return r;
}

}  // namespace

// A decoding failure returns early with `error` and one reason but no scores. Otherwise reasons
// follow the order of the checks, and all comparisons are strict, so a value equal to its
// threshold passes.
AnalysisResult analyze_image(const std::filesystem::path& filepath, const Json& settings) {
  AnalysisResult res;
  Reduced r;
  try {
    init_image_library();
    r = open_reduced(filepath);
    // A photo can decode and still leave a complaint in the library's buffer.
    discard_image_library_errors();
  } catch (const std::exception& e) {
    // The library's text for this photo alone, never another photo's.
    const bool library = dynamic_cast<const vips::VError*>(&e) != nullptr;
    std::string msg = library ? one_line(take_image_library_error(filepath, e.what())) : "";
    if (!library) discard_image_library_errors();
    // Falls back to the exception's own text when the library left none, or when the error came
    // from elsewhere.
    if (msg.empty()) msg = error_message(e);
    res.reasons.push_back("Corrupt or unreadable (" + msg + ")");
    res.error = msg;
    return res;
  }

  const bool blur_on = setting_on(settings, "blur_enabled", true);
  const bool entropy_on = setting_on(settings, "entropy_enabled", true);
  const Measures ms =
      measure(r.pixels.get(), r.width, r.height, r.bands, r.cmyk, blur_on, entropy_on);

  if (blur_on) {
    double v = ms.blur;
    res.scores["blur"] = v;
    double t = setting_number(settings, "blur_threshold", 50);
    double mp = static_cast<double>(r.full_w) * r.full_h / 1'000'000.0;
    // Photos under 2 megapixels get a lower limit: 1000x1000 turns 50 into 50 * 0.625 = 31.25. The
    // factor reaches 1 at 2 megapixels, so there is no jump, and it stays at 0.5 below about 0.67.
    // The size is that of the full photo, not the reduced one.
    if (mp < 2.0) t *= std::max(0.5, 0.25 + 0.375 * mp);
    if (v < t)
      res.reasons.push_back("Blurry (variance " + fixed_text(v, 1) + " < " + fixed_text(t, 0) +
                            ")");
  }

  const double m = ms.brightness, s = ms.contrast;
  // Recorded whether or not their checks are on, unlike blur and entropy, which are scored only
  // when enabled.
  res.scores["brightness"] = m;
  res.scores["contrast"] = s;

  // Each threshold is read only inside its enabled check, so a malformed one does no harm while
  // that check is off.
  if (setting_on(settings, "dark_enabled", true)) {
    double t = setting_number(settings, "dark_threshold", 20);
    if (m < t)
      res.reasons.push_back("Too dark (mean " + fixed_text(m, 1) + " < " + fixed_text(t, 0) + ")");
  }
  if (setting_on(settings, "bright_enabled", true)) {
    double t = setting_number(settings, "bright_threshold", 240);
    if (m > t)
      res.reasons.push_back("Too bright (mean " + fixed_text(m, 1) + " > " + fixed_text(t, 0) +
                            ")");
  }
  if (setting_on(settings, "contrast_enabled", true)) {
    double t = setting_number(settings, "contrast_threshold", 15);
    if (s < t)
      res.reasons.push_back("Low contrast (stddev " + fixed_text(s, 1) + " < " + fixed_text(t, 0) +
                            ")");
  }
  if (entropy_on) {
    double e = ms.entropy;
    res.scores["entropy"] = e;
    double t = setting_number(settings, "entropy_threshold", 3.0);
    // With the default of 3.0, a flat three-band image at about 1.58 is reported.
    if (e < t)
      res.reasons.push_back("Low entropy (" + fixed_text(e, 2) + " < " + fixed_text(t, 1) + ")");
  }
  return res;
}

}  // namespace tess::rater
