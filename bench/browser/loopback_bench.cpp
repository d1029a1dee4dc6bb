// The loopback server's memory-cached thumbnails against cpp-httplib serving
// the same bytes as static files (mount point, same thread pool and
// keep-alive), both measured with wrk over 400 thumbnails. Prints requests
// per second of each side and their ratio (goal: at least 0.8).
//   loopback_bench [seconds=5] [connections=12]
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vips/vips8>

#include "browser/image_catalogue.h"
#include "browser/loopback_server.h"
#include "browser/thumbnails.h"
#include "suite/platform/process.h"

namespace fs = std::filesystem;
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

int main(int argc, char** argv) {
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
    img.bandjoin(img).bandjoin(img).jpegsave((dir / "photos" / ("p" + std::to_string(i) + ".jpg")).c_str());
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
