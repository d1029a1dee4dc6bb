#include "geotagger/tests/geostore_support.h"

#include "suite/paths.h"

#include <cmath>
#include <numbers>

namespace tess::geotagger::testing {

StoreTest::StoreTest() {
  env_ = std::make_unique<tess::testing::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
  tess::init_paths(dir_.path() / "program");
}

std::filesystem::path StoreTest::db_path() const { return tess::paths().geocache_db; }

namespace {
constexpr double kMetresPerDegree = 6'371'000.0 * std::numbers::pi / 180.0;
}

double north(double lat, double metres) { return lat + metres / kMetresPerDegree; }

double east(double lat, double lon, double metres) {
  return lon + metres / (kMetresPerDegree * std::cos(lat * std::numbers::pi / 180.0));
}

std::int64_t query_int(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  return st.step() ? st.column_int64(0) : -1;
}

std::string query_text(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  return st.step() ? st.column_text(0) : std::string("<no row>");
}

std::vector<std::string> column_names(sqlite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name FROM pragma_table_info(?)");
  st.bind_all(table);
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

}  // namespace tess::geotagger::testing
