// Side by side, on the same files and all cores:
//   thumbnails  300-pixel thumbnails of 200 generated 24-megapixel JPEGs at
//               quality 80: our maker, vipsthumbnail, ImageMagick convert;
//   cached open opening a folder of 10,000 to 1,000,000 photos, all cached,
//               against its floor (readdir plus one SELECT of every row);
//               BM_CachedOpen/<photos> picks a size; BM_CachedOpenVaried*
//               the same on a real library's spread of metadata, its rows
//               in listing order or in name order;
//   large       the gallery's filter, sort and group over 100,000 photos;
//   metadata    the batch read of 1,000 photos (in the gallery's batches of
//               200, and as one batch of 1,000) against one bare
//               "exiftool -json -fast2" with the same tags.
// Every side runs as child processes; the counters give the time per image
// and the peak resident memory (largest single process, and the sum over
// the processes that ran at once).
//
// Fixtures are made once in $TESSAVANE_BENCH_DIR (default: the system
// temporary folder's tessavane-browser-bench) and reused.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "bench/common/varied_library.h"
#include "suite/imagecache/exif_answer.h"
#include "suite/imagecache/image_catalogue.h"
#include "suite/imagecache/metadata_cache.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/process_start.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace tess;

namespace {

constexpr int PHOTOS = 200;
constexpr int PHOTO_W = 6000, PHOTO_H = 4000;
constexpr int META_PHOTOS = 1000;
constexpr int WIDTH = 300;

std::string self_exe;

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

fs::path bench_dir() {
  if (const char* d = std::getenv("TESSAVANE_BENCH_DIR"); d && *d) return d;
  return fs::temp_directory_path() / "tessavane-browser-bench";
}

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// 200 photos: smooth colour with mild noise, like a real scene's file size,
// no embedded thumbnail (so every maker decodes the photo itself).
std::vector<std::string> big_photos() {
  const fs::path dir = bench_dir() / "big";
  std::vector<std::string> files;
  for (int i = 0; i < PHOTOS; ++i)
    files.push_back((dir / ("photo_" + std::to_string(i) + ".jpg")).string());
  if (fs::exists(dir / "done")) return files;
  fs::create_directories(dir);
  ensure_vips();
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < cores(); ++t)
    pool.emplace_back([&] {
      for (int i; (i = next++) < PHOTOS;) {
        using vips::VImage;
        VImage xy = VImage::xyz(PHOTO_W, PHOTO_H);
        VImage r = xy.extract_band(0) * (200.0 / PHOTO_W) + 20 + i % 30;
        VImage g = xy.extract_band(1) * (180.0 / PHOTO_H) + 30;
        VImage b = (xy.extract_band(0) + xy.extract_band(1)) * (120.0 / (PHOTO_W + PHOTO_H)) + 60;
        VImage noise = VImage::gaussnoise(PHOTO_W, PHOTO_H, VImage::option()->set("sigma", 6.0));
        VImage rgb = VImage::bandjoin({r + noise, g + noise, b - noise})
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        rgb.jpegsave(files[i].c_str(), VImage::option()->set("Q", 90)->set("strip", true));
      }
    });
  for (auto& t : pool) t.join();
  std::ofstream(dir / "done") << "ok\n";
  return files;
}

// 1,000 photos with a full set of the tags the catalogue reads.
fs::path meta_photos() {
  const fs::path dir = bench_dir() / "meta";
  if (fs::exists(dir / "done")) return dir / "photos";
  fs::create_directories(dir / "photos");
  const fs::path first = dir / "photos" / "img_0000.jpg";
  ensure_vips();
  vips::VImage::black(1600, 1200, vips::VImage::option()->set("bands", 3))
      .cast(VIPS_FORMAT_UCHAR)
      .jpegsave(first.c_str(), vips::VImage::option()->set("Q", 85));
  must(tess::platform::run_process({"exiftool",
                                    "-q",
                                    "-overwrite_original",
                                    "-n",
                                    "-Orientation=6",
                                    "-IPTC:CodedCharacterSet=UTF8",
                                    "-IPTC:City=Zürich",
                                    "-IPTC:Country-PrimaryLocationName=Schweiz",
                                    "-IPTC:Province-State=Zürich",
                                    "-IPTC:Sub-location=Altstadt",
                                    "-XMP-iptcExt:LocationShownLocationName=Grossmünster",
                                    "-IPTC:Caption-Abstract=Evening over the old town",
                                    "-IPTC:Keywords=city",
                                    "-IPTC:Keywords=night",
                                    "-IPTC:Keywords=river_side",
                                    "-XMP-dc:Subject=city",
                                    "-XMP-dc:Subject=Limmat",
                                    "-XMP-xmp:Rating=3",
                                    "-EXIF:DateTimeOriginal=2023:08:14 21:10:05",
                                    "-GPSLatitude=47.3717",
                                    "-GPSLatitudeRef=N",
                                    "-GPSLongitude=8.5441",
                                    "-GPSLongitudeRef=E",
                                    "-XMP-xmp:Label=",
                                    "-XMP-mwg-rs:RegionName=Anna",
                                    "-EXIF:Make=Camera",
                                    "-EXIF:Model=Model 1",
                                    first.string()})
           .ok(),
       "tagging the metadata fixture");
  for (int i = 1; i < META_PHOTOS; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img_%04d.jpg", i);
    fs::copy_file(first, dir / "photos" / name, fs::copy_options::overwrite_existing);
  }
  std::ofstream(dir / "done") << "ok\n";
  return dir / "photos";
}

struct Usage {
  double seconds = 0;
  double max_rss_mb = 0;  // largest single process
  double sum_rss_mb = 0;  // all processes running at once
  int failures = 0;
};

// Runs the commands, at most `parallel` at a time; the time is wall time.
// Each runs under /usr/bin/time, whose own small fork gives the command's
// true peak (a child spawned straight from this process would report this
// process's peak as its own).
Usage run_all(const std::vector<std::vector<std::string>>& cmds, unsigned parallel,
              const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& kv : extra_env) env_text.push_back(kv);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  Usage u;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t next = 0;
  unsigned running = 0;
  const fs::path rss_dir = bench_dir() / "rss";
  fs::remove_all(rss_dir);
  fs::create_directories(rss_dir);
  std::map<pid_t, fs::path> rss_file;
  auto reap = [&] {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid <= 0) return;
    --running;
    std::ifstream in(rss_file[pid]);
    double kb = 0;
    in >> kb;
    const double mb = kb / 1024.0;
    u.max_rss_mb = std::max(u.max_rss_mb, mb);
    u.sum_rss_mb += mb;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++u.failures;
  };
  while (next < cmds.size() || running > 0) {
    while (next < cmds.size() && running < parallel) {
      const fs::path rss = rss_dir / (std::to_string(next) + ".txt");
      std::vector<std::string> wrapped = {"/usr/bin/time", "-f", "%M", "-o", rss.string()};
      wrapped.insert(wrapped.end(), cmds[next].begin(), cmds[next].end());
      std::vector<char*> argv;
      for (const auto& a : wrapped) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      pid_t pid;
      if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
        ++running;
        rss_file[pid] = rss;
      } else
        ++u.failures;
      posix_spawn_file_actions_destroy(&fa);
      ++next;
    }
    if (running) reap();
  }
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Processes that did not all run at once: `parallel` of the largest bound
  // what was resident together.
  if (cmds.size() > parallel) u.sum_rss_mb = u.max_rss_mb * parallel;
  return u;
}

fs::path fresh_out(const std::string& name) {
  const fs::path out = bench_dir() / "out" / name;
  fs::remove_all(out);
  fs::create_directories(out);
  return out;
}

// Splits the files into `n` nearly equal lists.
std::vector<std::vector<std::string>> chunks(const std::vector<std::string>& files, unsigned n) {
  std::vector<std::vector<std::string>> out(n);
  for (std::size_t i = 0; i < files.size(); ++i) out[i % n].push_back(files[i]);
  return out;
}

fs::path big_list() {
  const auto files = big_photos();
  const fs::path list = bench_dir() / "big.list";
  std::ofstream l(list);
  for (const auto& f : files) l << f << "\n";
  return list;
}

Usage thumbs_ours() {
  static const fs::path list = big_list();
  const fs::path out = fresh_out("ours");
  return run_all(
      {{self_exe, "--child-thumbs", list.string(), out.string(), std::to_string(cores())}}, 1,
      {"VIPS_CONCURRENCY=1"});
}

Usage thumbs_vips() {
  const auto files = big_photos();
  const fs::path out = fresh_out("vips");
  std::vector<std::vector<std::string>> cmds;
  for (auto& part : chunks(files, cores())) {
    std::vector<std::string> c = {"vipsthumbnail", "-s", std::to_string(WIDTH) + "x", "-o",
                                  (out / "%s.jpg[Q=80,strip]").string()};
    c.insert(c.end(), part.begin(), part.end());
    cmds.push_back(std::move(c));
  }
  return run_all(cmds, cores(), {"VIPS_CONCURRENCY=1"});
}

Usage thumbs_magick() {
  const auto files = big_photos();
  const fs::path out = fresh_out("magick");
  std::vector<std::vector<std::string>> cmds;
  for (const auto& f : files)
    cmds.push_back({"/usr/bin/convert", f, "-thumbnail", std::to_string(WIDTH) + "x", "-quality",
                    "80", (out / fs::path(f).filename()).string()});
  return run_all(cmds, cores(), {"MAGICK_THREAD_LIMIT=1", "OMP_NUM_THREADS=1"});
}

Usage meta_ours(int batch) {
  const fs::path photos = meta_photos();
  const fs::path data = fresh_out("meta-data");
  return run_all(
      {{self_exe, "--child-meta", photos.string(), std::to_string(batch), data.string()}}, 1);
}

Usage meta_bare() {
  const fs::path photos = meta_photos();
  std::vector<std::string> cmd = {"exiftool", "-json", "-fast2"};
  for (const auto& t : metadata_tag_args()) cmd.push_back(t);
  cmd.push_back("-Warning");
  cmd.push_back("-Error");
  for (const auto& p : scan_images(photos.string(), false)) cmd.push_back(p);
  return run_all({cmd}, 1);
}

// Runs the contenders of one comparison in turn, the order rotating from
// round to round so that a busy machine weighs on all of them alike.
struct SideBySide {
  std::vector<std::pair<std::string, std::function<Usage()>>> sides;
  std::map<std::string, std::vector<double>> seconds;
  std::map<std::string, double> peak_max, peak_sum;
  double round(int r) {
    double total = 0;
    for (std::size_t k = 0; k < sides.size(); ++k) {
      auto& [name, run] = sides[(k + r) % sides.size()];
      const Usage u = run();
      if (u.failures) throw std::runtime_error(name + " failed");
      seconds[name].push_back(u.seconds);
      peak_max[name] = std::max(peak_max[name], u.max_rss_mb);
      peak_sum[name] = std::max(peak_sum[name], u.sum_rss_mb);
      total += u.seconds;
    }
    return total;
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  void report(benchmark::State& state, int images, const std::string& base) {
    for (auto& [name, v] : seconds) {
      state.counters[name + "_ms_per_image"] = 1000.0 * median(v) / images;
      state.counters[name + "_peak_MB"] = peak_max[name];
      if (peak_sum[name] > peak_max[name] + 0.5)
        state.counters[name + "_peak_MB_all_processes"] = peak_sum[name];
      if (name != base) state.counters[name + "_over_" + base] = median(v) / median(seconds[base]);
    }
  }
};

void BM_Thumbnails(benchmark::State& state) {
  SideBySide s;
  s.sides = {{"ours", thumbs_ours}, {"vipsthumbnail", thumbs_vips}};
  int r = 0;
  for (auto _ : state) state.SetIterationTime(s.round(r++));
  s.report(state, PHOTOS, "vipsthumbnail");
}

void BM_ThumbnailsImageMagick(benchmark::State& state) {
  SideBySide s;
  s.sides = {{"ours", thumbs_ours}, {"imagemagick", thumbs_magick}};
  int r = 0;
  for (auto _ : state) state.SetIterationTime(s.round(r++));
  s.report(state, PHOTOS, "imagemagick");
}

void BM_MetadataRead(benchmark::State& state) {
  SideBySide s;
  s.sides = {{"bare_exiftool", meta_bare},
             {"ours_batch1000", [] { return meta_ours(1000); }},
             {"ours_batch200", [] { return meta_ours(200); }}};
  int r = 0;
  for (auto _ : state) state.SetIterationTime(s.round(r++));
  s.report(state, META_PHOTOS, "bare_exiftool");
}

// A 100,000-photo folder whose metadata is all cached: opening it (one
// listing, one cache lookup) and the gallery's filter, sort and group.
constexpr int LARGE_FOLDER = 100000;

struct LargeFolder {
  fs::path folder, data;
  std::unique_ptr<MetadataCache> cache;
  std::unique_ptr<ImageStore> store;
  LargeFolder() {
    folder = bench_dir() / "large" / "photos";
    data = bench_dir() / "large" / "data";
    const bool made = fs::exists(bench_dir() / "large" / "done");
    if (!made) {
      fs::remove_all(bench_dir() / "large");
      fs::create_directories(folder);
      fs::create_directories(data);
    }
    ::setenv("LOCALAPPDATA", data.c_str(), 1);
    tess::init_paths(data);
    cache = std::make_unique<MetadataCache>();
    if (!made) {
      static const char* countries[] = {"France", "Schweiz", "Italia", "España", "Deutschland"};
      static const char* cities[] = {"Paris",  "Zürich", "Roma", "Sevilla",
                                     "Berlin", "Lyon",   "Bern"};
      static const char* words[] = {"beach",  "sunset",   "city",  "night",
                                    "family", "mountain", "river", "snow"};
      std::vector<std::pair<std::string, CachedMeta>> rows;
      for (int i = 0; i < LARGE_FOLDER; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%06d.jpg", i);
        const fs::path p = folder / name;
        std::ofstream(p) << "x";
        CachedMeta m;
        m.w = 6000, m.h = 4000, m.aspect = 1.5;
        m.country = countries[i % 5];
        m.city = cities[i % 7];
        m.keywords = {words[i % 8], words[(i / 8) % 8]};
        m.rating = i % 6;
        char date[32];
        std::snprintf(date, sizeof date, "%04d:%02d:%02d 12:00:00", 2000 + i % 25, 1 + i % 12,
                      1 + i % 28);
        m.date = date;
        rows.emplace_back(p.string(), std::move(m));
        if (rows.size() == 5000) cache->store_batch(rows), rows.clear();
      }
      std::ofstream(bench_dir() / "large" / "done") << "ok\n";
    }
    store = std::make_unique<ImageStore>(cache.get());
  }
};

LargeFolder& large() {
  static LargeFolder f;
  return f;
}

void BM_LargeFolderView(benchmark::State& state) {
  auto& f = large();
  if (f.store->total() != LARGE_FOLDER) f.store->scan(f.folder.string(), false);
  std::size_t groups = 0;
  for (auto _ : state) {
    auto idx = f.store->apply_filters("", 3, std::vector<std::string>{"sun"});
    idx = f.store->apply_sort(idx, SortKey::Date, false);
    groups = f.store->apply_grouping(idx, GroupKey::Year).size();
    benchmark::DoNotOptimize(groups);
  }
  state.counters["groups"] = static_cast<double>(groups);
}

void BM_LargeFolderLocationFilter(benchmark::State& state) {
  auto& f = large();
  if (f.store->total() != LARGE_FOLDER) f.store->scan(f.folder.string(), false);
  for (auto _ : state) benchmark::DoNotOptimize(f.store->apply_filters("zürich").size());
}

BENCHMARK(BM_LargeFolderView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeFolderLocationFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnails)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ThumbnailsImageMagick)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MetadataRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A folder of `n` photos whose rows are all in imagecache.db, opened by
// ImageStore::scan against its floor: one readdir of the folder plus one
// SELECT of every row with its columns copied. Each side runs in a child of
// its own, so its peak memory shows; a third child only opens the cache,
// the baseline for the catalogue's own memory per photo. The files are
// empty and the rows are inserted straight, in listing order as the browser
// itself stores them.
// The varied fixture instead has a real library's spread with nearly a place
// per photo (bench/common/varied_library.h), its rows stored in listing order
// (a cache built by browsing) or in name order (one built by a sync run).
enum class Fixture { Uniform, VariedListing, VariedNames };

fs::path cached_folder(int n, Fixture fixture = Fixture::Uniform) {
  static const char* names[] = {"cached-", "cached-varied-listing-", "cached-varied-names-"};
  const fs::path root = bench_dir() / (names[static_cast<int>(fixture)] + std::to_string(n));
  if (fs::exists(root / "done")) return root;
  fs::remove_all(root);
  fs::create_directories(root / "photos");
  fs::create_directories(root / "data");
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%07d.jpg", i);
    const int fd = ::open((root / "photos" / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    must(fd >= 0, "creating the fixture's files");
    ::close(fd);
  }
  std::vector<std::string> listing;
  listing.reserve(n);
  if (DIR* d = ::opendir((root / "photos").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') listing.push_back((root / "photos" / e->d_name).string());
    ::closedir(d);
  }
  if (fixture != Fixture::Uniform) {
    std::vector<std::pair<std::string, CachedMeta>> rows;
    std::vector<std::string> order = listing;
    if (fixture == Fixture::VariedNames) std::sort(order.begin(), order.end());
    MetadataCache cache(root / "data" / "imagecache.db");
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The photo's number in name order gives its metadata, so both orders
      // hold the same library.
      const long long number = std::atoll(fs::path(order[i]).filename().c_str() + 4);
      rows.emplace_back(order[i], tess::bench::varied_meta(number, n, 1));
      if (rows.size() == 5000 || i + 1 == order.size()) cache.store_batch(rows), rows.clear();
    }
    cache.close();
    std::ofstream(root / "done") << "ok\n";
    return root;
  }
  static const char* countries[] = {"France", "Schweiz", "Italia", "España", "Deutschland"};
  static const char* cities[] = {"Paris", "Zürich", "Roma", "Sevilla", "Berlin", "Lyon", "Bern"};
  static const char* words[] = {"beach",  "sunset",   "city",  "night",
                                "family", "mountain", "river", "snow"};
  MetadataCache cache(root / "data" / "imagecache.db");
  {
    std::lock_guard g(cache.lock());
    tess::sqlite::Transaction tx(cache.conn());
    auto st = cache.conn().prepare(
        "INSERT INTO image_meta VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (std::size_t i = 0; i < listing.size(); ++i) {
      char date[32];
      std::snprintf(date, sizeof date, "%04zu:%02zu:%02zu %02zu:%02zu:00", 2000 + i % 25,
                    1 + i % 12, 1 + i % 28, i % 24, i % 60);
      const std::string keywords = std::string("[\"") + words[i % 8] + "\", \"" +
                                   words[(i / 8) % 8] + (i % 3 ? "\"]" : "\", \"Grossmünster\"]");
      st.reset();
      st.bind(1, listing[i]).bind(2, *file_mtime(listing[i])).bind(3, 6000).bind(4, 4000);
      st.bind(5, 1.5).bind(6, countries[i % 5]).bind(7, i % 2 ? "Zürich" : "");
      st.bind(8, cities[i % 7]).bind(9, i % 4 ? "" : "Altstadt");
      st.bind(10, i % 5 ? "" : "Grossmünster");
      st.bind(11, i % 3 ? std::string() : "Evening over the old town, photo " + std::to_string(i));
      st.bind(12, keywords).bind(13, static_cast<int>(i % 6)).bind(14, date);
      st.bind(15, 47.3717 + i * 1e-6).bind(16, 8.5441).bind(17, 1.7e9);
      st.bind(18, i % 50 ? 0 : 1).bind(19, i % 10 ? "[]" : "[\"Anna\"]");
      st.run();
    }
    tx.commit();
  }
  cache.close();
  std::ofstream(root / "done") << "ok\n";
  return root;
}

// The floor's row: every column copied out of SQLite.
struct FloorRow {
  std::string path;
  int w = 0, h = 0, rating = 0, personal = 0;
  double aspect = 0, lat = 0, lon = 0;
  std::string country, state, city, sublocation, poi, description, keywords, date, persons;
};

// Child: one side on the folder; its time (s) goes to `out`.
int child_open(const std::string& side, const std::string& root, const std::string& out) {
  const fs::path folder = fs::path(root) / "photos";
  MetadataCache cache(fs::path(root) / "data" / "imagecache.db");
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t count = 0, loaded = 0;
  std::vector<std::string> names;
  std::vector<FloorRow> rows;
  ImageStore store(&cache);
  if (side == "scan") {
    count = store.scan(folder.string(), false);
    loaded = store.metadata_loaded();
  } else if (side == "floor") {
    if (DIR* d = ::opendir(folder.c_str())) {
      const std::string base = folder.string() + "/";
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(base + e->d_name);
      ::closedir(d);
    }
    std::lock_guard g(cache.lock());
    auto st = cache.conn().prepare(
        "SELECT filepath, width, height, aspect, country, state, city, sublocation, poi, "
        "description, keywords, rating, date_taken, gps_lat, gps_lon, personal, persons "
        "FROM image_meta");
    while (st.step()) {
      FloorRow& r = rows.emplace_back();
      r.path = st.column_text(0);
      r.w = static_cast<int>(st.column_int64(1));
      r.h = static_cast<int>(st.column_int64(2));
      r.aspect = st.column_double(3);
      r.country = st.column_text(4);
      r.state = st.column_text(5);
      r.city = st.column_text(6);
      r.sublocation = st.column_text(7);
      r.poi = st.column_text(8);
      r.description = st.column_text(9);
      r.keywords = st.column_text(10);
      r.rating = static_cast<int>(st.column_int64(11));
      r.date = st.column_text(12);
      r.lat = st.column_double(13);
      r.lon = st.column_double(14);
      r.personal = static_cast<int>(st.column_int64(15));
      r.persons = st.column_text(16);
    }
    count = names.size();
    loaded = rows.size();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::ofstream(out) << s << " " << count << " " << loaded << "\n";
  return side == "base" || (count > 0 && loaded == count) ? 0 : 1;
}

double load_average() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

void cached_open(benchmark::State& state, Fixture fixture) {
  const int n = static_cast<int>(state.range(0));
  const fs::path root = cached_folder(n, fixture);
  auto side = [&](const std::string& name) {
    return [&, name] {
      const fs::path out = bench_dir() / ("open-" + name + ".txt");
      Usage u = run_all({{self_exe, "--child-open", name, root.string(), out.string()}}, 1);
      std::ifstream(out) >> u.seconds;
      return u;
    };
  };
  SideBySide s;
  s.sides = {{"scan", side("scan")}, {"floor", side("floor")}};
  const Usage base = side("base")();
  int r = 0;
  double load = 0;
  for (auto _ : state) {
    s.round(r++);
    state.SetIterationTime(s.seconds["scan"].back());
    load = std::max(load, load_average());
  }
  const double scan = SideBySide::median(s.seconds["scan"]);
  const double floor = SideBySide::median(s.seconds["floor"]);
  state.counters["scan_ms"] = 1000 * scan;
  state.counters["floor_ms"] = 1000 * floor;
  state.counters["scan_over_floor"] = scan / floor;
  state.counters["scan_us_per_photo"] = 1e6 * scan / n;
  state.counters["scan_peak_MB"] = s.peak_max["scan"];
  state.counters["floor_peak_MB"] = s.peak_max["floor"];
  state.counters["base_peak_MB"] = base.max_rss_mb;
  state.counters["scan_bytes_per_photo"] = (s.peak_max["scan"] - base.max_rss_mb) * 1048576.0 / n;
  state.counters["load_avg"] = load;
}

void BM_CachedOpen(benchmark::State& state) { cached_open(state, Fixture::Uniform); }
void BM_CachedOpenVariedListingOrder(benchmark::State& state) {
  cached_open(state, Fixture::VariedListing);
}
void BM_CachedOpenVariedNameOrder(benchmark::State& state) {
  cached_open(state, Fixture::VariedNames);
}
// One size of the three fixtures side by side: --benchmark_filter=CachedOpen.*/300000
void open_sizes(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}
BENCHMARK(BM_CachedOpen)->Arg(10000)->Arg(100000)->Arg(300000)->Arg(1000000)->Apply(open_sizes);
BENCHMARK(BM_CachedOpenVariedListingOrder)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Arg(1000000)
    ->Apply(open_sizes);
BENCHMARK(BM_CachedOpenVariedNameOrder)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Arg(1000000)
    ->Apply(open_sizes);

// Child: thumbnails of the listed files on `threads` threads, each written
// to the output folder as the cache does.
int child_thumbs(const std::string& list, const std::string& out, int threads) {
  std::vector<std::string> files;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) files.push_back(line);
  ensure_vips();
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        auto jpeg = do_generate_thumbnail(files[i], WIDTH);
        if (!jpeg || !write_thumb_file(out, files[i], WIDTH, *jpeg)) ++failed;
      }
    });
  for (auto& t : pool) t.join();
  return failed ? 1 : 0;
}

// Child: a browser opening the folder with an empty cache and reading every
// photo in batches, stored into imagecache.db.
int child_meta(const std::string& folder, int batch, const std::string& data) {
  ::setenv("LOCALAPPDATA", data.c_str(), 1);
  tess::init_paths(data);
  MetadataCache cache;
  ImageStore store(&cache);
  const int total = store.scan(folder, false);
  int read = 0;
  for (int start = 0; start < total; start += batch)
    read += store.read_metadata_batch(start, batch);
  return read == total && cache.count_cached() == total ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  tess::start_process();
  self_exe = fs::canonical("/proc/self/exe").string();
  if (argc == 5 && std::string(argv[1]) == "--child-thumbs")
    return child_thumbs(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 5 && std::string(argv[1]) == "--child-open")
    return child_open(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "--child-meta")
    return child_meta(argv[2], std::atoi(argv[3]), argv[4]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
