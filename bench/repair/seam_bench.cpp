// Undamaged pictures that the seam tests must not call slipped, and real
// slips they must catch, judged by the whole engine.
//
//   repair_seam_bench screens N [FIRST]  window screenshots, rescaled by
//       0.35-0.95 with a triangle or Lanczos filter, cropped 0-17 rows and
//       columns, 600-1400 wide, every sampling, q60-98, some progressive,
//       some with restart markers: how many the engine calls anything but
//       repaired, by kind.
//   repair_seam_bench slips SEED N  the intact corpus's contents, photo-like
//       pictures and rescaled windows at random sizes, samplings and
//       qualities. Each undamaged file the engine does not call repaired is
//       a false alarm; the others get one component's DC moved by 16-40
//       levels from a random MCU to the scan's end (a slip that decodes
//       without an error), and each slip the engine calls repaired is missed.
//
// Options: --threads N (default 4), --keep DIR (writes every false alarm and
// missed slip there). Lines: "ALARM <name>", "MISSED <name>", then the
// tallies by kind and the load average.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/repair/damage_kinds.h"
#include "bench/repair/intact_corpus.h"
#include "bench/repair/photo_like.h"
#include "repair/jpeg_quality.h"
#include "repair/repairer.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/platform/folders.h"
#include "suite/process_start.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::repair;
using namespace tess::repair::bench;
using namespace tess::repair::bench::intact_detail;

namespace {

// lo..hi, both included.
int between(std::mt19937& r, int lo, int hi) {
  return lo + static_cast<int>(r() % static_cast<unsigned>(hi - lo + 1));
}
Rgb grey(int g) { return {g, g, g}; }
Rgb jitter(std::mt19937& r, Rgb c, int a) {
  for (int& v : c) v = std::clamp(v + between(r, -a, a), 0, 255);
  return c;
}

// A window: title bar, toolbar with icons, sidebar, tabs, editor/code panes, status bar.
Image window_shot(int w, int h, std::mt19937& r) {
  const bool dark = r() % 3 == 0;
  const int bg = dark ? between(r, 24, 50) : between(r, 228, 255);
  Canvas c(w, h, grey(bg));
  int y = 0;
  // title bar
  const int th = between(r, 22, 40);
  const std::array<Rgb, 5> titles{Rgb{44, 62, 118}, grey(between(r, 40, 70)),
                                  grey(between(r, 210, 240)), Rgb{60, 60, 64}, grey(250)};
  const Rgb tc = titles[r() % titles.size()];
  c.rect(0, 0, w, th, tc);
  const bool tlight = tc[0] + tc[1] + tc[2] > 384;
  text(c, r, between(r, 8, w / 3), th / 2 - 4, w * 2 / 3, th - 2, 1, tlight ? grey(20) : grey(235));
  for (int k = 0; k < 3; ++k)
    c.disc(w - 16 - 22 * k, th / 2, 5, jitter(r, grey(tlight ? 90 : 200), 30));
  y = th;
  // toolbar
  if (r() % 5) {
    const int bh = between(r, 26, 52);
    const int tg = r() % 3 == 0 ? between(r, 40, 80) : between(r, 196, 244);
    c.rect(0, y, w, y + bh, grey(tg));
    int x = between(r, 4, 12);
    while (x + 24 < w * 3 / 4) {
      const int s = between(r, 14, 24);
      const Rgb ic = r() % 2 ? jitter(r, grey(tg < 128 ? 200 : 80), 40)
                             : Rgb{between(r, 20, 230), between(r, 20, 230), between(r, 20, 230)};
      if (r() % 3 == 0)
        c.disc(x + s / 2, y + bh / 2, s / 2, ic);
      else
        c.rect(x, y + (bh - s) / 2, x + s, y + (bh + s) / 2, ic);
      x += s + between(r, 4, 14);
      if (r() % 6 == 0) x += 12;
    }
    if (r() % 2) c.rect(0, y + bh - 1, w, y + bh, grey(std::clamp(tg - 40, 0, 255)));
    y += bh;
  }
  const int sb = r() % 4 ? between(r, 18, 26) : 0;  // status bar
  const int bottom = h - sb;
  if (sb) {
    const std::array<Rgb, 4> sbc{Rgb{0, 122, 204}, grey(between(r, 200, 230)),
                                 grey(between(r, 30, 60)), Rgb{104, 33, 122}};
    const Rgb s = sbc[r() % sbc.size()];
    c.rect(0, bottom, w, h, s);
    text(c, r, 8, bottom + 4, w / 2, h - 2, 1, s[0] + s[1] + s[2] > 384 ? grey(20) : grey(240));
  }
  // sidebar
  int x0 = 0;
  if (r() % 5) {
    const int sw = snap(r, between(r, w * 12 / 100, w * 30 / 100));
    const int sg = r() % 2 ? between(r, 24, 60) : between(r, 190, 246);
    c.rect(0, y, sw, bottom, grey(sg));
    const Rgb ink = sg < 128 ? grey(between(r, 180, 230)) : grey(between(r, 10, 60));
    const int pitch = between(r, 18, 28);
    for (int yy = y + between(r, 4, 12); yy + pitch < bottom; yy += pitch) {
      if (r() % 9 == 0)
        c.rect(0, yy, sw, yy + pitch - 2,
               r() % 2 ? Rgb{60, 110, 200} : grey(sg < 128 ? sg + 30 : sg - 30));
      if (r() % 3 == 0) c.rect(8, yy + 4, 20, yy + 16, jitter(r, {200, 160, 60}, 50));
      text(c, r, 24, yy + 4, sw - 6, yy + pitch - 2, 1, ink);
    }
    if (r() % 2) c.rect(sw, y, sw + 1, bottom, grey(120));
    x0 = sw + 1;
  }
  // tabs
  if (r() % 2) {
    const int tb = between(r, 22, 34);
    const int tg = std::clamp(bg + (dark ? 12 : -24), 0, 255);
    c.rect(x0, y, w, y + tb, grey(tg));
    int x = x0;
    for (int k = 0; k < between(r, 1, 5) && x + 100 < w; ++k) {
      const int tw = between(r, 80, 160);
      c.rect(x, y, x + tw, y + tb, k == 0 ? grey(bg) : grey(tg));
      text(c, r, x + 8, y + 6, x + tw - 8, y + tb - 2, 1, dark ? grey(200) : grey(40));
      x += tw + 1;
    }
    y += tb;
  }
  // panes: optionally a vertical split, optionally a bottom panel
  int split_y = bottom;
  if (r() % 3 == 0) {
    split_y = snap(r, between(r, y + (bottom - y) / 2, bottom - 60));
    const int pg = r() % 2 ? between(r, 20, 40) : between(r, 235, 250);
    c.rect(x0, split_y, w, bottom, grey(pg));
    c.rect(x0, split_y, w, split_y + 1, grey(128));
    text(c, r, x0 + 8, split_y + 8, w - 8, bottom - 4, 1, pg < 128 ? grey(210) : grey(30));
  }
  int split_x = w;
  if (r() % 3 == 0) {
    split_x = snap(r, between(r, x0 + (w - x0) / 3, w - (w - x0) / 4));
    const int pg = between(r, 200, 250);
    c.rect(split_x, y, w, split_y, grey(pg));
    c.rect(split_x, y, split_x + 1, split_y, grey(150));
    text(c, r, split_x + 10, y + 10, w - 10, split_y - 10, 1, grey(between(r, 0, 60)));
  }
  // main pane: code with a gutter, or document text
  const bool code = r() % 2;
  if (code) {
    const int gw = between(r, 30, 50);
    c.rect(x0, y, x0 + gw, split_y, grey(std::clamp(bg + (dark ? 8 : -10), 0, 255)));
    const int pitch = between(r, 14, 20);
    for (int yy = y + 4; yy + pitch < split_y; yy += pitch) {
      text(c, r, x0 + 4, yy, x0 + gw - 4, yy + 9, 1, grey(dark ? 110 : 150));
      if (r() % 7 == 0) continue;
      const int indent = between(r, 0, 4) * 12;
      const std::array<Rgb, 5> inks{Rgb{86, 156, 214}, Rgb{206, 145, 120}, Rgb{106, 153, 85},
                                    dark ? grey(212) : grey(20), Rgb{197, 134, 192}};
      if (r() % 12 == 0)
        c.rect(x0 + gw, yy - 2, split_x, yy + pitch - 2,
               grey(std::clamp(bg + (dark ? 20 : -12), 0, 255)));
      text(c, r, x0 + gw + 8 + indent, yy,
           std::min(split_x - 8, x0 + gw + 8 + indent + between(r, 60, 600)), yy + 9, 1,
           inks[r() % inks.size()]);
    }
  } else {
    text(c, r, x0 + 16, y + 16, split_x - 16, split_y - 8, between(r, 1, 2),
         dark ? grey(220) : grey(between(r, 0, 50)));
    if (r() % 2) {
      for (int k = 0; k < 3; ++k) {
        const int bx = x0 + 16 + k * 110, by = (y + split_y) / 2;
        c.rect(bx, by, bx + 96, by + 28, k == 0 ? Rgb{50, 110, 220} : grey(225));
        c.frame(bx, by, bx + 96, by + 28, 1, grey(110));
      }
    }
  }
  return c.take();
}

// Separable resampling with a filter stretched for downscaling (triangle or Lanczos-3).
Image resample(const Image& src, int w, int h, bool lanczos) {
  auto weights = [&](int n_in, int n_out, std::vector<std::vector<std::pair<int, double>>>& out) {
    const double scale = (double)n_out / n_in,
                 support = (lanczos ? 3.0 : 1.0) / std::min(1.0, scale);
    out.assign(n_out, {});
    for (int o = 0; o < n_out; ++o) {
      const double centre = (o + 0.5) / scale - 0.5;
      double sum = 0;
      for (int i = (int)std::floor(centre - support); i <= (int)std::ceil(centre + support); ++i) {
        const double t = (i - centre) * std::min(1.0, scale);
        double v;
        if (lanczos)
          v = std::abs(t) < 1e-9
                  ? 1
                  : (std::abs(t) >= 3
                         ? 0
                         : 3 * std::sin(M_PI * t) * std::sin(M_PI * t / 3) / (M_PI * M_PI * t * t));
        else
          v = std::max(0.0, 1 - std::abs(t));
        if (v == 0) continue;
        out[o].push_back({std::clamp(i, 0, n_in - 1), v});
        sum += v;
      }
      for (auto& p : out[o]) p.second /= sum;
    }
  };
  std::vector<std::vector<std::pair<int, double>>> wx, wy;
  weights(src.width, w, wx);
  weights(src.height, h, wy);
  std::vector<double> mid((size_t)src.height * w * 3);
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) {
        double v = 0;
        for (auto [i, f] : wx[x]) v += f * src.row(y)[i * 3 + k];
        mid[((size_t)y * w + x) * 3 + k] = v;
      }
  Image out = *make_canvas(w, h, PixelMode::Rgb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) {
        double v = 0;
        for (auto [i, f] : wy[y]) v += f * mid[((size_t)i * w + x) * 3 + k];
        out.row(y)[x * 3 + k] = (std::uint8_t)std::clamp((int)std::lround(v), 0, 255);
      }
  return out;
}

struct Made {
  std::string kind, name;
  Bytes jpeg;
};

Made screen(unsigned idx) {
  std::mt19937 r(idx * 2654435761u + 17u);
  const int tw = between(r, 600, 1400);
  const int th = tw * between(r, 45, 80) / 100;
  const double f = between(r, 35, 95) / 100.0;
  const int sw = static_cast<int>(std::lround(tw / f)) + 20;
  const int sh = static_cast<int>(std::lround(th / f)) + 20;
  const bool window = r() % 5 != 0;
  const Image drawn = window ? window_shot(sw, sh, r) : screenshot(sw, sh, r);
  const bool lanczos = r() % 2;
  const Image sc = resample(drawn, static_cast<int>(std::lround(sw * f)),
                            static_cast<int>(std::lround(sh * f)), lanczos);
  const int ct = between(r, 0, 17), cl = between(r, 0, 17);
  const int cw = std::min(tw, sc.width - cl), ch = std::min(th, sc.height - ct);
  const Image img = cropped(sc, cl, ct, sc.width - cl - cw, sc.height - ct - ch);
  const Sampling sams[3] = {Sampling::S444, Sampling::S422, Sampling::S420};
  const Sampling sam = sams[r() % 3];
  const int q = between(r, 60, 98);
  const bool prog = r() % 3 == 0;
  const int rst = r() % 8 == 0 ? between(r, 1, 64) : 0;
  const PhotoSpec spec{"screen", img.width, img.height, q, prog, rst, false, false, sam};
  char nm[200];
  std::snprintf(nm, sizeof nm, "s%05u_%s_%dx%d_f%.2f_%s_c%d,%d_%s_q%d%s_r%d", idx,
                window ? "win" : "ss", img.width, img.height, f, lanczos ? "lz" : "tri", ct, cl,
                sam == Sampling::S444   ? "444"
                : sam == Sampling::S422 ? "422"
                                        : "420",
                q, prog ? "_prog" : "", rst);
  return {window ? "window" : "screenshot", nm, damage_detail::compress(img, spec)};
}

// The picture of slip probe `k`.
Image slip_picture(unsigned k, std::mt19937& r, std::string& what) {
  const int w = between(r, 320, 1200), h = between(r, 240, 900);
  const auto contents = intact_contents();
  const unsigned kind = k % 14;
  if (kind < 10) {
    what = contents[kind].name;
    return contents[kind].draw(w, h, r);
  }
  if (kind == 10) {
    what = "photo";
    return photo_like(w, h, r(), 6);
  }
  what = "window";
  const double f = between(r, 40, 100) / 100.0;
  const Image d = window_shot(static_cast<int>(w / f), static_cast<int>(h / f), r);
  return f < 0.99 ? resample(d, w, h, r() % 2) : d;
}

// Whether the whole engine calls the file repaired.
bool engine_repairs(const Bytes& jpeg, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  Bytes data = jpeg;
  const int q = estimate_jpeg_quality(data);
  JpegRepairer rep(std::move(data), (work / "in.jpg").string(), work / "out", {}, q);
  return rep.repair(nullptr).final_status == FileStatus::Repaired;
}

struct Tally {
  int files = 0, alarms = 0, slips = 0, caught = 0;
};

struct Run {
  unsigned threads = 4;
  std::string keep;
  std::mutex mu;
  std::map<std::string, Tally> by_kind;
  std::vector<std::string> lines;
  fs::path root;

  void save(const std::string& name, const Bytes& b) {
    if (keep.empty()) return;
    std::string fn = name;
    for (char& ch : fn)
      if (ch == ' ') ch = '_';
    std::ofstream(fs::path(keep) / (fn + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  template <class F>
  void parallel(int n, F&& f) {
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        const fs::path work = root / std::to_string(t);
        for (int i; (i = next++) < n;) f(i, work);
      });
    for (auto& t : ts) t.join();
  }
  void report(bool slips) {
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    Tally all;
    std::printf("\n%-14s %6s %7s", "kind", "files", "alarms");
    if (slips) std::printf(" %6s %7s", "slips", "caught");
    std::printf("\n");
    for (const auto& [kind, t] : by_kind) {
      std::printf("%-14s %6d %7d", kind.c_str(), t.files, t.alarms);
      if (slips) std::printf(" %6d %7d", t.slips, t.caught);
      std::printf("\n");
      all.files += t.files, all.alarms += t.alarms, all.slips += t.slips, all.caught += t.caught;
    }
    std::printf("%-14s %6d %7d", "all", all.files, all.alarms);
    if (slips) std::printf(" %6d %7d", all.slips, all.caught);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("\nload %.1f\n", load[0]);
  }
};

void screens(Run& run, int n, int first) {
  run.parallel(n, [&](int i, const fs::path& work) {
    const Made m = screen(static_cast<unsigned>(first + i));
    const bool alarm = !engine_repairs(m.jpeg, work);
    std::lock_guard lock(run.mu);
    Tally& t = run.by_kind[m.kind];
    ++t.files;
    if (!alarm) return;
    ++t.alarms;
    run.lines.push_back("ALARM " + m.name);
    run.save(m.name, m.jpeg);
  });
  run.report(false);
}

void slips(Run& run, unsigned seed, int n) {
  run.parallel(n, [&](int i, const fs::path& work) {
    std::mt19937 r(seed * 1000003u + static_cast<unsigned>(i) * 7919u);
    std::string what;
    const Image pic = slip_picture(static_cast<unsigned>(i), r, what);
    const Sampling sams[4] = {Sampling::S444, Sampling::S422, Sampling::S420, Sampling::Grey};
    const Sampling sam = sams[r() % 4];
    const int q = between(r, 60, 98);
    const bool prog = r() % 4 == 0;
    const PhotoSpec spec{"slip", pic.width, pic.height, q, prog, 0, false, false, sam};
    const Bytes intact = damage_detail::compress(pic, spec);
    const auto dc = read_dc_levels(intact);
    if (!dc) return;
    char nm[200];
    std::snprintf(nm, sizeof nm, "s%u_%d %s %dx%d sam%d q%d%s", seed, i, what.c_str(), pic.width,
                  pic.height, static_cast<int>(sam), q, prog ? " prog" : "");
    if (!engine_repairs(intact, work)) {
      std::lock_guard lock(run.mu);
      ++run.by_kind[what].files;
      ++run.by_kind[what].alarms;
      run.lines.push_back(std::string("ALARM ") + nm);
      run.save(nm, intact);
      return;
    }
    const int comp = sam == Sampling::Grey ? 0 : (r() % 2 ? 0 : between(r, 1, 2));
    const int levels[6] = {-40, -24, -16, 16, 24, 40};
    const int level = levels[r() % 6];
    const DcPlane& p = dc->components[static_cast<std::size_t>(comp)];
    const DcPlane& luma = dc->components[0];
    const long long rows = luma.blocks_high / luma.v_samp;
    const long long row =
        between(r, static_cast<int>(rows * 15 / 100), static_cast<int>(rows * 85 / 100));
    const long long col = between(r, 0, dc->mcus_wide - 1);
    const long long slip = row * dc->mcus_wide + col;
    const int dq = level * 8 / p.quant0;
    std::optional<Bytes> bad;
    if (dq != 0) {
      try {
        bad = damage_detail::recode(intact, {}, [&](int c, int rr, int b, JCOEF* blk) {
          if (c == comp && rr / p.v_samp * dc->mcus_wide + b / p.h_samp >= slip)
            blk[0] = static_cast<JCOEF>(blk[0] + dq);
        });
      } catch (const std::exception&) {
        bad.reset();  // a DC moved out of the codable range: no slip of this size
      }
    }
    const bool caught = bad && !engine_repairs(*bad, work);
    std::lock_guard lock(run.mu);
    Tally& t = run.by_kind[what];
    ++t.files;
    if (!bad) return;
    ++t.slips;
    t.caught += caught;
    if (caught) return;
    char sl[120];
    std::snprintf(sl, sizeof sl, " comp%d level%d row%lld col%lld", comp, level, row, col);
    run.lines.push_back(std::string("MISSED ") + nm + sl);
    run.save(std::string(nm) + sl, *bad);
  });
  run.report(true);
}

}  // namespace

int main(int argc, char** argv) {
  tess::start_process();
  Run run;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc)
      run.threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--keep" && i + 1 < argc)
      run.keep = argv[++i];
    else
      pos.push_back(a);
  }
  const bool ok = (pos.size() == 2 || pos.size() == 3) &&
                  (pos[0] == "screens" || pos[0] == "slips") &&
                  !(pos[0] == "slips" && pos.size() != 3);
  if (!ok) {
    std::fprintf(
        stderr,
        "usage: repair_seam_bench screens N [FIRST] | slips SEED N  [--threads N] [--keep DIR]\n");
    return 2;
  }
  std::error_code made;
  if (!run.keep.empty() && !platform::create_private_dirs(run.keep, made)) {
    std::fprintf(stderr, "cannot make %s: %s\n", run.keep.c_str(), made.message().c_str());
    return 1;
  }
  // A folder of its own, open to this user alone, so that two runs never
  // share files.
  std::string root = (fs::temp_directory_path() / "tessavane-bench-seams-XXXXXX").string();
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  run.root = root;
  if (pos[0] == "screens")
    screens(run, std::atoi(pos[1].c_str()), pos.size() > 2 ? std::atoi(pos[2].c_str()) : 0);
  else
    slips(run, static_cast<unsigned>(std::atoi(pos[1].c_str())), std::atoi(pos[2].c_str()));
  std::error_code ec;
  fs::remove_all(run.root, ec);
  return 0;
}
