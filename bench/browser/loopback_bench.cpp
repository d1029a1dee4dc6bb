// Measurements of the loopback server, each against a reference:
//   loopback_bench [seconds=5] [connections=12] [rounds=3]
//     memory-cached thumbnails against cpp-httplib serving the same bytes as
//     static files (mount point, same thread pool and keep-alive), and against
//     nginx when it is installed, all with wrk over 400 thumbnails, the order
//     turning by round; requests per second and their ratios (goal >= 0.8);
//   loopback_bench attack [idle=2000] [trickling=40] [seconds=10]
//     a page's thumbnail requests on one kept-alive connection, alone and
//     while idle connections and ones sending their heads a byte at a time
//     are reopened as fast as the server drops them; times a request
//     (median, 99th percentile, maximum; goal: the page stays answered);
//   loopback_bench slides [jpegs=20] [passes=4]
//     the viewer's next slide (get_slide, then /full/) of generated 24-megapixel
//     JPEGs against the same bytes served statically (goal <= 1.1); two PNGs
//     and two HEICs reported;
//   loopback_bench cold [photos=200] [rounds=3]
//     cold 600-pixel thumbnails of generated 24-megapixel JPEGs through the
//     server (as many clients as decode slots) against vipsthumbnail with as
//     many parallel jobs, the side that goes first alternating by round;
//     seconds and their ratio (goal <= 1.1).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
#include "suite/process_start.h"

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

// nginx serving `root` at /static/ on a free port; no child when it is not
// installed or does not start.
struct Nginx {
  std::unique_ptr<tess::platform::Child> child;
  int port = 0;
};

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

Nginx start_nginx(const fs::path& dir, const fs::path& root) {
  Nginx n;
  const char* found = nullptr;
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0) found = p;
  if (!found) return n;
  n.port = free_port();
  fs::create_directories(dir / "logs");
  std::ofstream conf(dir / "nginx.conf");
  conf << "worker_processes 4;\ndaemon off;\npid " << (dir / "nginx.pid").string()
       << ";\nerror_log " << (dir / "logs" / "error.log").string()
       << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
       << "  sendfile on;\n  tcp_nodelay on;\n  keepalive_requests 1000;\n"
       << "  default_type image/jpeg;\n  server {\n    listen 127.0.0.1:" << n.port
       << ";\n    location /static/ { alias " << root.string() << "/; }\n  }\n}\n";
  conf.close();
  tess::platform::Child::Options o;
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
  o.tied_to_program = true;
  n.child = tess::platform::Child::spawn(
      {found, "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, o);
  for (int i = 0; i < 200 && n.child; ++i) {
    httplib::Client c("127.0.0.1", n.port);
    if (auto r = c.Get("/static/0"); r && r->status == 200) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::fprintf(stderr, "nginx did not start; see %s\n", (dir / "logs" / "error.log").c_str());
  n.child.reset();
  return n;
}

double load_average() {
  double load[1] = {0};
  getloadavg(load, 1);
  return load[0];
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that ask for nothing: some never send, others send a head a
// byte every 100 ms; each is opened again as soon as the server drops it.
class Attack {
 public:
  Attack(int port, int idle, int trickling) : port_(port) {
    threads_.emplace_back([this, idle] { run(idle, false); });
    threads_.emplace_back([this, trickling] { run(trickling, true); });
  }
  ~Attack() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long reopened() const { return reopened_; }

 private:
  void run(int count, bool trickle) {
    const std::string start = "GET /thumb/0?w=300 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    auto open = [&] {
      int fd = connect_to(port_);
      if (fd >= 0 && trickle) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      return fd;
    };
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) fds.push_back({open(), POLLIN, 0});
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 100);
      for (auto& p : fds) {
        char buf[512];
        if (p.fd >= 0 && !p.revents) {
          if (trickle) ::send(p.fd, "a", 1, MSG_NOSIGNAL);
          continue;
        }
        if (p.fd >= 0 && ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        if (p.fd >= 0) ::close(p.fd);
        p.fd = open();
        p.revents = 0;
        ++reopened_;
      }
    }
    for (auto& p : fds)
      if (p.fd >= 0) ::close(p.fd);
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::vector<std::thread> threads_;
};

// A page's thumbnail requests one after another for `seconds`, on one
// kept-alive connection or each on a new one: milliseconds each, sorted; a
// failed one counts as the time it took and is counted in `failed`.
std::vector<double> page_requests(int port, const std::string& base, int seconds, bool keep,
                                  int& failed) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(keep);
  c.set_read_timeout(30);
  std::vector<double> ms;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get(base + std::to_string(i % 400) + "?w=300");
    if (!r || r->status != 200) ++failed;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

int attack(ThumbnailServer& server, const std::string& base, int idle, int trickling, int seconds) {
  auto report = [](const char* what, bool keep, const std::vector<double>& ms, int failed) {
    std::printf(
        "  %-14s %-16s %6zu requests, %d failed: median %.2f ms, 99th %.2f ms, max %.1f ms\n", what,
        keep ? "kept alive:" : "new connection:", ms.size(), failed, ms[ms.size() / 2],
        ms[ms.size() * 99 / 100], ms.back());
  };
  int failed_total = 0;
  for (bool keep : {true, false}) {
    int failed = 0;
    auto alone = page_requests(server.port(), base, seconds, keep, failed);
    report("page alone", keep, alone, failed);
    failed_total += failed;
    failed = 0;
    std::vector<double> attacked;
    long reopened = 0;
    {
      Attack a(server.port(), idle, trickling);
      std::this_thread::sleep_for(std::chrono::seconds(1));  // all of them under way
      const long before = a.reopened();
      attacked = page_requests(server.port(), base, seconds, keep, failed);
      reopened = a.reopened() - before;
    }
    report("under attack", keep, attacked, failed);
    failed_total += failed;
    std::printf("  (%d idle and %d trickling connections, %.0f reopened a second, load %.1f)\n",
                idle, trickling, static_cast<double>(reopened) / seconds, load_average());
  }
  return failed_total == 0 ? 0 : 1;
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
  tess::start_process();
  if (argc > 1 && std::string(argv[1]) == "slides")
    return slides(argc > 2 ? std::atoi(argv[2]) : 20,
                  argc > 3 ? std::max(2, std::atoi(argv[3])) : 4);
  if (argc > 1 && std::string(argv[1]) == "cold")
    return cold(argc > 2 ? std::atoi(argv[2]) : 200,
                argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  const bool attack_mode = argc > 1 && std::string(argv[1]) == "attack";
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 12;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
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
  if (attack_mode) {
    const int r = attack(server, base, argc > 2 ? std::atoi(argv[2]) : 2000,
                         argc > 3 ? std::atoi(argv[3]) : 40, argc > 4 ? std::atoi(argv[4]) : 10);
    server.shutdown();
    fs::remove_all(dir);
    return r;
  }

  httplib::Server plain;
  plain.new_task_queue = [] { return new httplib::ThreadPool(32); };
  plain.set_keep_alive_max_count(1000);
  plain.set_tcp_nodelay(true);
  plain.set_mount_point("/static", (dir / "static").string());
  plain.set_file_extension_and_mimetype_mapping("", "image/jpeg");
  int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });

  Nginx nginx = start_nginx(dir / "nginx", dir / "static");
  // Each round every side once, the order turning, so that none always runs
  // first or last on a machine whose load changes.
  struct Side {
    const char* name;
    int port;
    std::string prefix, suffix;
    std::vector<double> rps;
  };
  std::vector<Side> sides = {{"loopback server (memory cache)", server.port(), base, "?w=300", {}},
                             {"cpp-httplib static files", plain_port, "/static/", "", {}}};
  if (nginx.child) sides.push_back({"nginx static files", nginx.port, "/static/", "", {}});
  std::vector<double> vs_plain, vs_nginx;
  for (int round = 0; round < rounds; ++round) {
    const double load_before = load_average();
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(round)) % sides.size()];
      side.rps.push_back(wrk_rps(side.port, side.prefix, side.suffix, dir, seconds, connections));
    }
    const double ours = sides[0].rps.back(), plain_rps = sides[1].rps.back();
    vs_plain.push_back(plain_rps > 0 ? ours / plain_rps : 0.0);
    std::printf("round %d, load %.1f to %.1f: ours %.0f, cpp-httplib %.0f (ratio %.2f)", round + 1,
                load_before, load_average(), ours, plain_rps, vs_plain.back());
    if (nginx.child) {
      const double n = sides[2].rps.back();
      vs_nginx.push_back(n > 0 ? ours / n : 0.0);
      std::printf(", nginx %.0f (ratio %.2f)", n, vs_nginx.back());
    }
    std::printf(" requests/s\n");
    std::fflush(stdout);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (const auto& side : sides)
    std::printf("%-32s median %.0f requests/s\n", (std::string(side.name) + ":").c_str(),
                median(side.rps));
  std::printf("ratio to cpp-httplib: median %.2f (goal >= 0.8), load %.1f\n", median(vs_plain),
              load_average());
  if (!vs_nginx.empty())
    std::printf("ratio to nginx:       median %.2f (goal >= 0.8)\n", median(vs_nginx));
  plain.stop();
  t.join();
  server.shutdown();
  fs::remove_all(dir);
  return 0;
}
