// A generated map extract of millions of elements and a loopback server that
// hands it out, shared by the offline POI data benchmarks.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <osmium/builder/attr.hpp>
#include <osmium/io/pbf_output.hpp>
#include <osmium/io/writer.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace tess::bench::osm {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// OSM_BENCH_NODES sets the node count (ways are a tenth of it).
inline long node_count() {
  const char* n = std::getenv("OSM_BENCH_NODES");
  return n ? std::atol(n) : 4'000'000;
}

// OSM_BENCH_POI_EVERY sets how many nodes there are per named shop (default
// 100: about one element in a hundred is a named POI, as in a country extract).
inline long poi_every() {
  const char* n = std::getenv("OSM_BENCH_POI_EVERY");
  return n && std::atol(n) > 0 ? std::atol(n) : 100;
}

// Nodes scattered over a country-sized box (as real data, they do not pack);
// every poi_every()-th is a named shop with a city, every 10th carries a tag
// that is no POI. Ways join six consecutive nodes; every poi_every()/5-th is a
// named attraction, every 50th refers to a node that is not in the file.
struct Extract {
  fs::path dir, file;
  std::string bytes;
  long nodes = 0, ways = 0, every = poi_every(), way_every = std::max(1L, poi_every() / 5);

  explicit Extract(long n) : nodes(n), ways(n / 10) {
    char tmpl[] = "/tmp/osm-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "extract.osm.pbf";
    using namespace osmium::builder::attr;
    osmium::io::Writer w{file.string(), osmium::io::overwrite::allow};
    auto flush = [&](osmium::memory::Buffer& b) {
      w(std::move(b));
      b = osmium::memory::Buffer{1 << 22, osmium::memory::Buffer::auto_grow::yes};
    };
    osmium::memory::Buffer b{1 << 22, osmium::memory::Buffer::auto_grow::yes};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> lon(6.0, 15.0), lat(47.0, 55.0);
    for (long i = 1; i <= nodes; ++i) {
      const osmium::Location loc{lon(rng), lat(rng)};
      if (i % every == 0) {
        const std::string name = "Shop " + std::to_string(i);
        const std::string city = "City " + std::to_string(i % 500);
        osmium::builder::add_node(
            b, _id(i), _version(1), _location(loc),
            _tags({{"name", name.c_str()}, {"shop", "bakery"}, {"addr:city", city.c_str()}}));
      } else if (i % 10 == 0) {
        osmium::builder::add_node(b, _id(i), _version(1), _location(loc),
                                  _tags({{"highway", "crossing"}}));
      } else {
        osmium::builder::add_node(b, _id(i), _version(1), _location(loc));
      }
      if (b.committed() > (3 << 20)) flush(b);
    }
    for (long j = 1; j <= ways; ++j) {
      std::vector<osmium::NodeRef> refs;
      const long first = (j * 7) % (nodes - 6) + 1;
      for (long k = 0; k < 6; ++k) refs.emplace_back(first + k);
      if (j % 50 == 0) refs.emplace_back(nodes + 1000 + j);
      if (j % way_every == 0) {
        const std::string name = "Sight " + std::to_string(j);
        osmium::builder::add_way(
            b, _id(j), _version(1), _nodes(refs),
            _tags({{"name", name.c_str()}, {"tourism", "attraction"}, {"building", "yes"}}));
      } else {
        osmium::builder::add_way(b, _id(j), _version(1), _nodes(refs),
                                 _tags({{"highway", "residential"}}));
      }
      if (b.committed() > (3 << 20)) flush(b);
    }
    w(std::move(b));
    w.close();
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  ~Extract() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  long named_nodes() const { return nodes / every; }
  long named_ways() const { return ways / way_every; }
};

// Serves the extract at /extract.osm.pbf (with its length) and an index
// naming one country, Germany, whose extract it is.
class ExtractServer {
 public:
  explicit ExtractServer(const Extract& x) {
    srv_.Get("/extract.osm.pbf", [&x](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(x.bytes.size(), "application/octet-stream",
                               [&x](size_t off, size_t len, httplib::DataSink& sink) {
                                 return sink.write(x.bytes.data() + off,
                                                   std::min<size_t>(len, 1 << 20));
                               });
    });
    // The download comparison's body: OSM_BENCH_DOWNLOAD_MIB (default 512) of
    // bytes made on the fly (the import stops as soon as the parse starts).
    const char* mib = std::getenv("OSM_BENCH_DOWNLOAD_MIB");
    big_size_ = static_cast<std::size_t>(mib ? std::atol(mib) : 512) << 20;
    srv_.Get("/big.osm.pbf", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(big_size_, "application/octet-stream",
                               [this](size_t off, size_t len, httplib::DataSink& sink) {
                                 static const std::string pattern = [] {
                                   std::string p(1 << 20, '\0');
                                   std::mt19937 g(1);
                                   for (auto& c : p) c = static_cast<char>(g());
                                   return p;
                                 }();
                                 const std::size_t at = off % pattern.size();
                                 return sink.write(pattern.data() + at,
                                                   std::min(len, pattern.size() - at));
                               });
    });
    srv_.Get("/index-v1-nogeom.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(index(), "application/json");
    });
    srv_.Get("/index-v1.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(index(), "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ExtractServer() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base() + "/extract.osm.pbf"; }
  std::string big_url() const { return base() + "/big.osm.pbf"; }
  std::size_t big_size() const { return big_size_; }

 private:
  std::string index() const {
    return R"({"features":[{"properties":{"id":"germany","name":"Germany",)"
           R"("iso3166-1:alpha2":["DE"],"urls":{"pbf":")" +
           url() + R"("}}}]})";
  }
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::size_t big_size_ = 0;
};

// Resident memory now and its peak since the last reset (KiB).
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return 0;
}
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tess::bench::osm
