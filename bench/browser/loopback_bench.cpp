// Measurements of the loopback server, each against a reference:
//   loopback_bench [seconds=5] [connections=12]
//     memory-cached thumbnails against cpp-httplib serving the same bytes as
//     static files (mount point, same thread pool and keep-alive), both with
//     wrk over 400 thumbnails; requests per second and their ratio (goal >= 0.8);
//   loopback_bench slides [jpegs=20] [passes=4]
//     the viewer's next slide (get_slide, then /full/) of generated 24-megapixel
//     JPEGs against the same bytes served statically (goal <= 1.1); two PNGs
//     and two HEICs reported;
//   loopback_bench cold [photos=200] [rounds=3]
//     cold 600-pixel thumbnails of generated 24-megapixel JPEGs through the
//     server (as many clients as decode slots) against vipsthumbnail with as
//     many parallel jobs, the side that goes first alternating by round;
//     seconds and their ratio (goal <= 1.1).
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "bench/common/big_photos.h"
#include "bench/common/cpu_time.h"
#include "browser/gallery_api.h"
#include "browser/loopback_server.h"
#include "suite/imagecache/image_catalogue.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/platform/process.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;

namespace {

// wrk cycling over prefix + index + suffix for the 400 images.
double wrk_rps(int port, const std::string& prefix, const std::string& suffix,
               const fs::path& script_dir, int seconds, int connections) {
  fs::path script = script_dir / ("paths_" + std::to_string(port) + ".lua");
  std::ofstream lua(script);
  lua << "local i = 0\nrequest = function()\n  i = (i % 400) + 1\n"
      << "  return wrk.format(\"GET\", \"" << prefix << "\" .. (i - 1) .. \"" << suffix
      << "\")\nend\n";
  lua.close();
  tess::platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(seconds + 30);
  auto r = tess::platform::run_process(
      {"wrk", "-t4", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s", "-s",
       script.string(), "http://127.0.0.1:" + std::to_string(port) + "/"},
      o);
  std::smatch m;
  static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  if (!r.ok() || !std::regex_search(r.out, m, rps)) {
    std::fprintf(stderr, "wrk failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return 0;
  }
  return std::stod(m[1].str());
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int cold(int photos, int rounds) {
  fs::path dir = fs::temp_directory_path() / ("tess_cold_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "vips");
  ensure_vips();
  std::vector<std::string> files;
  for (int i = 0; i < photos; ++i)
    files.push_back((dir / "photos" / ("photo_" + std::to_string(i) + ".jpg")).string());
  tess::bench::make_big_photos(files);
  // Dirty pages of the photos just written would slow whichever side runs first.
  ::sync();
  int slots = thumb_workers();
  ImageStore store;
  store.scan((dir / "photos").string(), false);
  // Each round: a fresh server with an empty thumbnail folder, and
  // vipsthumbnail; which side goes first alternates from round to round, so
  // neither always meets the other's after-effects (cache, dirty pages).
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    fs::path thumbs = dir / ("thumbs" + std::to_string(round));
    fs::create_directories(thumbs);
    std::atomic<int> failed{0};
    auto through_server = [&] {
      ThumbnailServer server(store, ServerOptions{.thumb_dir = thumbs});
      server.start();
      std::string base =
          "/" + server.token() + "/" + std::to_string(store.generation()) + "/thumb/";
      auto t0 = std::chrono::steady_clock::now();
      std::atomic<int> next{0};
      std::vector<std::thread> clients;
      for (int c = 0; c < slots; ++c)
        clients.emplace_back([&] {
          httplib::Client cl("127.0.0.1", server.port());
          cl.set_read_timeout(120);
          for (int i; (i = next++) < photos;) {
            auto r = cl.Get(base + std::to_string(i) + "?w=600");
            if (!r || r->status != 200) ++failed;
          }
        });
      for (auto& t : clients) t.join();
      double s = seconds_since(t0);
      server.shutdown();
      return s;
    };
    auto vipsthumbnail = [&] {
      auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> jobs;
      for (int c = 0; c < slots; ++c)
        jobs.emplace_back([&, c] {
          std::vector<std::string> argv = {"vipsthumbnail", "-s", "600x", "-o",
                                           (dir / "vips" / "%s.jpg[Q=80,strip]").string()};
          for (int i = c; i < photos; i += slots) argv.push_back(files[i]);
          tess::platform::ProcessOptions o;
          o.timeout = std::chrono::minutes(30);
          o.env = {{"VIPS_CONCURRENCY", "1"}};
          tess::platform::run_process(argv, o);
        });
      for (auto& t : jobs) t.join();
      return seconds_since(t0);
    };
    // Processor seconds of each side: this process's for the server (its
    // clients are a small part), the reaped children's for vipsthumbnail.
    double ours = 0, vips_s = 0, ours_cpu = 0, vips_cpu = 0;
    auto server_side = [&] {
      const double c0 = tess::bench::rusage_seconds(RUSAGE_SELF);
      ours = through_server();
      ours_cpu = tess::bench::rusage_seconds(RUSAGE_SELF) - c0;
    };
    auto vips_side = [&] {
      const double c0 = tess::bench::rusage_seconds(RUSAGE_CHILDREN);
      vips_s = vipsthumbnail();
      vips_cpu = tess::bench::rusage_seconds(RUSAGE_CHILDREN) - c0;
    };
    if (round % 2 == 0) {
      server_side();
      vips_side();
    } else {
      vips_side();
      server_side();
    }
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("round %d (%s first): %d photos of 24 MP, %d decode slots, %d failed, load %.1f\n",
                round + 1, round % 2 ? "vipsthumbnail" : "server", photos, slots, failed.load(),
                load[0]);
    std::printf("  through the server: %.2f s (%.0f ms a photo)\n", ours, ours * 1000 / photos);
    std::printf("  vipsthumbnail:      %.2f s (%.0f ms a photo)\n", vips_s, vips_s * 1000 / photos);
    std::printf("  ratio: %.2f (goal <= 1.1)\n", ours / vips_s);
    std::printf(
        "  processor ms a photo: server %.1f, vipsthumbnail %.1f; ratio %.2f; processors "
        "used: server %.1f, vipsthumbnail %.1f\n",
        ours_cpu * 1000 / photos, vips_cpu * 1000 / photos, ours_cpu / vips_cpu, ours_cpu / ours,
        vips_cpu / vips_s);
    ratios.push_back(ours / vips_s);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratios: min %.2f median %.2f max %.2f\n", ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
  fs::remove_all(dir);
  return 0;
}

// Next slide as the viewer takes it: get_slide, then the picture at its
// full_url, on one kept-alive connection; against the same library serving
// the photo's own bytes from a mount point. JPEG is the goal (<= 1.1); PNG
// and HEIC, which the server turns into JPEG, are reported.
int slides(int jpegs, int passes) {
  fs::path dir = fs::temp_directory_path() / ("tess_slide_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "photos");
  ensure_vips();
  std::vector<std::string> files;
  for (int i = 0; i < jpegs; ++i)
    files.push_back((dir / "photos" / ("photo_" + std::to_string(i) + ".jpg")).string());
  for (const char* ext : {".png", ".heic"})
    for (int i = 0; i < 2; ++i)
      files.push_back((dir / "photos" / ("zz_" + std::to_string(i) + ext)).string());
  tess::bench::make_big_photos(files);
  ::sync();
  ImageStore store;
  store.scan((dir / "photos").string(), false);
  ThumbnailServer server(store, ServerOptions{.thumb_dir = dir / "thumbs"});
  GalleryApi api(store, &server, GalleryOptions{.thumbcache_dir = dir / "thumbs"});
  server.set_api(&api);
  server.start();
  httplib::Server plain;
  plain.new_task_queue = [] { return new httplib::ThreadPool(32); };
  plain.set_keep_alive_max_count(1000);
  plain.set_tcp_nodelay(true);
  plain.set_mount_point("/static", (dir / "photos").string());
  int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });

  const int n = store.total();
  const std::string base = "/" + server.token() + "/" + std::to_string(store.generation());
  const std::string prefix = server.base_address(store.generation());
  httplib::Client ours("127.0.0.1", server.port()), bare("127.0.0.1", plain_port);
  ours.set_read_timeout(120);
  bare.set_read_timeout(120);
  std::map<std::string, std::vector<double>> ours_ms, bare_ms, slide_ms;  // by suffix
  for (int pass = 0; pass < passes; ++pass) {
    for (int i = 0; i < n; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = ours.Get(base + "/api/get_slide?idx=" + std::to_string((i + n - 1) % n) + "&dir=1");
      auto slide = nlohmann::json::parse(r ? r->body : "{}", nullptr, false);
      std::string url = slide.is_object() ? slide.value("full_url", std::string()) : "";
      if (!url.starts_with(prefix)) {
        std::fprintf(stderr, "slide %d: no full_url in %s\n", i, r ? r->body.c_str() : "");
        return 1;
      }
      double asked = seconds_since(t0) * 1000;
      auto full = ours.Get(url.substr(prefix.size() - base.size()));
      double a = seconds_since(t0) * 1000;
      std::string path = store.get(i)->path;
      t0 = std::chrono::steady_clock::now();
      auto plain_r = bare.Get("/static/" + fs::path(path).filename().string());
      double b = seconds_since(t0) * 1000;
      if (!full || full->status != 200 || !plain_r || plain_r->status != 200) {
        std::fprintf(stderr, "slide %d failed\n", i);
        return 1;
      }
      if (pass == 0) continue;  // the first pass warms the page cache and connections
      std::string ext = fs::path(path).extension().string();
      ours_ms[ext].push_back(a);
      slide_ms[ext].push_back(asked);
      bare_ms[ext].push_back(b);
    }
  }
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("next slide, %d passes after a warm-up, load %.1f\n", passes - 1, load[0]);
  for (auto& [ext, v] : ours_ms) {
    auto median = [](std::vector<double> x) {
      std::sort(x.begin(), x.end());
      return x[x.size() / 2];
    };
    double a = median(v), b = median(bare_ms[ext]);
    std::printf(
        "  %-5s %3zu slides: get_slide + /full/ %.1f ms (get_slide %.1f), static file %.1f ms, "
        "ratio %.2f%s\n",
        ext.c_str(), v.size(), a, median(slide_ms[ext]), b, a / b,
        ext == ".jpg" ? " (goal <= 1.1)" : "");
  }
  plain.stop();
  t.join();
  server.shutdown();
  fs::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "slides")
    return slides(argc > 2 ? std::atoi(argv[2]) : 20,
                  argc > 3 ? std::max(2, std::atoi(argv[3])) : 4);
  if (argc > 1 && std::string(argv[1]) == "cold")
    return cold(argc > 2 ? std::atoi(argv[2]) : 200,
                argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 12;
  fs::path dir = fs::temp_directory_path() / ("tess_loopback_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "static");
  fs::create_directories(dir / "thumbs");
  ensure_vips();
  for (int i = 0; i < 400; ++i) {
    vips::VImage img = (vips::VImage::xyz(640, 480).extract_band(0) * ((i % 50) + 1) / 50.0)
                           .cast(VIPS_FORMAT_UCHAR);
    img.bandjoin(img).bandjoin(img).jpegsave(
        (dir / "photos" / ("p" + std::to_string(i) + ".jpg")).c_str());
  }
  ImageStore store;
  store.scan((dir / "photos").string(), false);
  ThumbnailServer server(store, ServerOptions{.thumb_dir = dir / "thumbs"});
  server.start();
  std::string base = "/" + server.token() + "/" + std::to_string(store.generation()) + "/thumb/";
  {
    httplib::Client c("127.0.0.1", server.port());
    for (int i = 0; i < 400; ++i) {
      auto r = c.Get(base + std::to_string(i) + "?w=300");
      if (!r || r->status != 200) {
        std::fprintf(stderr, "warm-up failed at %d\n", i);
        return 1;
      }
      std::ofstream(dir / "static" / std::to_string(i), std::ios::binary) << r->body;
    }
  }
  std::printf("memory cache holds %zu thumbnails\n", server.mem_cache().size());

  httplib::Server plain;
  plain.new_task_queue = [] { return new httplib::ThreadPool(32); };
  plain.set_keep_alive_max_count(1000);
  plain.set_tcp_nodelay(true);
  plain.set_mount_point("/static", (dir / "static").string());
  plain.set_file_extension_and_mimetype_mapping("", "image/jpeg");
  int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });

  double ours_rps = wrk_rps(server.port(), base, "?w=300", dir, seconds, connections);
  double plain_rps = wrk_rps(plain_port, "/static/", "", dir, seconds, connections);
  std::printf("loopback server (memory cache): %.0f requests/s\n", ours_rps);
  std::printf("cpp-httplib static files:       %.0f requests/s\n", plain_rps);
  std::printf("ratio: %.2f (goal >= 0.8)\n", plain_rps > 0 ? ours_rps / plain_rps : 0.0);
  plain.stop();
  t.join();
  server.shutdown();
  fs::remove_all(dir);
  return 0;
}
