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
#include "bench/repair/window_shots.h"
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
using namespace tess::repair::bench::window_detail;

namespace {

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
  return shrunk_window(w, h, r);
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
