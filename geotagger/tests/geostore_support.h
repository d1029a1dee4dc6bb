// Shared fixture of the geocode store tests: a fresh data folder per test.
#pragma once

#include "suite/sqlite.h"
#include "suite/testing/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tess::geotagger::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  // geocache.db in the test's data folder.
  std::filesystem::path db_path() const;

  tess::testing::TempDir dir_;
  std::unique_ptr<tess::testing::ScopedEnv> env_;
};

// Positions a given number of metres north or east of a point.
double north(double lat, double metres);
double east(double lat, double lon, double metres);

std::int64_t query_int(sqlite::Database& db, const std::string& sql);
std::string query_text(sqlite::Database& db, const std::string& sql);
std::vector<std::string> column_names(sqlite::Database& db, const std::string& table);

}  // namespace tess::geotagger::testing
