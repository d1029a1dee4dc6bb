// Analysis of 500 generated 24-megapixel JPEGs on all cores, against the
// physical limit of the job: decoding the same files at the same reduced
// scale and nothing else. The fixtures are made once (in a child process, so
// that their memory does not count) and kept in the system temporary folder.
//
//   rater_analysis_bench [--fixtures DIR] [--count N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rater/analysis.h"
#include "suite/process_start.h"

namespace fs = std::filesystem;

namespace {

constexpr int W = 6000, H = 4000;  // 24 megapixels
fs::path g_dir = fs::temp_directory_path() / "judderby-bench-24mp";
int g_count = 500;
std::vector<std::string> g_files;

std::string file_for(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "photo_%03d.jpg", i);
  return (g_dir / name).string();
}

// A photo-like frame: smooth light falloff, large shapes, fine texture and
// sensor noise, different for every file.
void make_photo(const std::string& path, int seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 6.f);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  float fx = 0.002f + 0.01f * u(rng), fy = 0.002f + 0.01f * u(rng), ph = 6.28f * u(rng);
  float tx = 0.05f + 0.2f * u(rng);
  bool blurry = seed % 4 == 0;  // every fourth photo without fine detail
  std::vector<unsigned char> px(static_cast<size_t>(W) * H * 3);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      float base = 110.f + 60.f * std::sin(fx * x + ph) * std::cos(fy * y - ph);
      float vignette = 1.f - 0.35f *
                                 (((x - W / 2.f) * (x - W / 2.f)) / (W * W / 4.f) +
                                  ((y - H / 2.f) * (y - H / 2.f)) / (H * H / 4.f)) /
                                 2.f;
      float detail = blurry ? 0.f : 25.f * std::sin(tx * x) * std::sin(tx * 0.7f * y);
      float g = base * vignette + detail + noise(rng);
      unsigned char* p = &px[(static_cast<size_t>(y) * W + x) * 3];
      for (int b = 0; b < 3; ++b) {
        float v = g * (0.85f + 0.1f * b);
        p[b] = static_cast<unsigned char>(std::clamp(v, 0.f, 255.f));
      }
    }
  }
  vips::VImage img =
      vips::VImage::new_from_memory(px.data(), px.size(), W, H, 3, VIPS_FORMAT_UCHAR);
  img.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 90));
}

void ensure_fixtures() {
  fs::create_directories(g_dir);
  std::vector<int> missing;
  for (int i = 0; i < g_count; ++i)
    if (!fs::exists(file_for(i))) missing.push_back(i);
  if (!missing.empty()) {
    std::fprintf(stderr, "making %zu fixtures in %s ...\n", missing.size(), g_dir.c_str());
    pid_t pid = fork();
    if (pid == 0) {
      tess::rater::init_image_library();
      std::atomic<size_t> next{0};
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < std::thread::hardware_concurrency(); ++t)
        pool.emplace_back([&] {
          for (size_t k; (k = next++) < missing.size();) {
            std::string tmp = file_for(missing[k]) + ".part.jpg";
            make_photo(tmp, missing[k] + 1);
            fs::rename(tmp, file_for(missing[k]));
          }
        });
      for (auto& t : pool) t.join();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  for (int i = 0; i < g_count; ++i) g_files.push_back(file_for(i));
}

// Peak resident memory since the last reset, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Processor time of the whole process, in ms: steadier than the wall clock
// when other work shares the machine.
double cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

template <class Work>
void on_all_cores(benchmark::State& state, Work work) {
  const unsigned threads = std::thread::hardware_concurrency();
  reset_peak();
  const double cpu0 = cpu_ms();
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t i; (i = next++) < g_files.size();) work(g_files[i]);
      });
    for (auto& t : pool) t.join();
  }
  state.counters["images_per_s"] = benchmark::Counter(
      static_cast<double>(g_files.size()) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
  state.counters["cpu_ms_per_image"] =
      (cpu_ms() - cpu0) / (static_cast<double>(g_files.size()) * state.iterations());
  state.counters["peak_MiB"] = peak_mib();
}

// Decode only, with the reduced-scale decode the analysis uses for these files.
void BM_DecodeBaseline(benchmark::State& state) {
  on_all_cores(state, [](const std::string& path) {
    vips::VImage img = vips::VImage::new_from_file(
        path.c_str(), vips::VImage::option()
                          ->set("access", VIPS_ACCESS_SEQUENTIAL)
                          ->set("shrink", tess::rater::jpeg_shrink_for(W, H)));
    size_t size = 0;
    void* mem = img.write_to_memory(&size);
    benchmark::DoNotOptimize(mem);
    g_free(mem);
  });
}

void BM_Analysis(benchmark::State& state) {
  std::atomic<int> poor{0}, errors{0};
  on_all_cores(state, [&](const std::string& path) {
    auto r = tess::rater::analyze_image(path, tess::Json::object());
    if (r.error)
      ++errors;
    else if (r.poor())
      ++poor;
  });
  state.counters["poor"] = poor.load() / static_cast<double>(state.iterations());
  state.counters["errors"] = errors.load();
}

BENCHMARK(BM_DecodeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Analysis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  tess::start_process();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fixtures" && i + 1 < argc)
      g_dir = argv[++i];
    else if (a == "--count" && i + 1 < argc)
      g_count = std::stoi(argv[++i]);
    else
      rest.push_back(argv[i]);
  }
  ensure_fixtures();
  tess::rater::init_image_library();
  vips_concurrency_set(1);  // one photo per core; no nested thread pools
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
