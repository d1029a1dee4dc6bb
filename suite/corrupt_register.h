// The suite's register of photos that could not be opened or decoded:
// corrupt_images.db in the data folder (WAL), shared by Marrowick and
// Glimmerand (which add rows), Glimmerand's manager (lists and deletes) and
// Ostrevel (deletes repaired files). Several processes may write at once;
// SQLite's locking with a 5 s busy time-out orders them.
//
// Reporters call flag_corrupt(): it queues the path and returns at once; one
// background writer thread records it later. A report never fails for the
// caller; register trouble only drops that report.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "suite/sqlite.h"

namespace tess {

struct CorruptImageRow {
  std::string filepath;
  std::string detection_date;  // UTC, "YYYY-MM-DD HH:MM:SS"
  std::optional<std::int64_t> file_size;
  int acknowledged = 0;
};

class CorruptImageDB {
 public:
  // The shared register over paths().corrupt_db, opened (and created) on
  // first use. nullptr with `error` when it cannot be opened; the next call
  // tries again. A later init_paths() that moves the data folder opens the
  // register in the new folder.
  static std::shared_ptr<CorruptImageDB> get(std::string* error = nullptr);

  // Opens or creates a register at `db_path`: WAL, 5 s busy time-out, table
  // made when missing. nullptr with `error` on failure.
  static std::unique_ptr<CorruptImageDB> open(const std::filesystem::path& db_path,
                                              std::string* error = nullptr);
  CorruptImageDB(const CorruptImageDB&) = delete;
  CorruptImageDB& operator=(const CorruptImageDB&) = delete;

  // Records a photo unless its path is already there (first date and size stay).
  bool add(const std::string& filepath, std::optional<std::int64_t> file_size = std::nullopt,
           std::string* error = nullptr);
  // Every row, newest first.
  std::vector<CorruptImageRow> list(std::string* error = nullptr);
  // Removes the row of exactly this path; true also when there was none.
  bool remove(const std::string& filepath, std::string* error = nullptr);

  const std::filesystem::path& file() const { return path_; }

 private:
  explicit CorruptImageDB(sqlite::Database conn) : conn_(std::move(conn)) {}
  std::mutex lock_;
  sqlite::Database conn_;
  std::filesystem::path path_;
};

// Deletes the row of exactly `filepath` from the register file at `db_path`
// (5 s busy time-out) without ever creating the file or its table: a missing
// file, a missing table or any other failure only gives false with `error`.
bool remove_corrupt_entry(const std::filesystem::path& db_path, const std::string& filepath,
                          std::string* error = nullptr);

// Queues `filepath` (exactly as given) for the writer thread and returns at
// once. Starts the writer on first use.
void flag_corrupt(const std::filesystem::path& filepath);

// Starts the writer thread (programs that report do so at start).
void start_corrupt_writer();

// Waits until every report queued so far has been handled; false on time-out.
bool wait_corrupt_writes(std::chrono::milliseconds timeout);

}  // namespace tess
