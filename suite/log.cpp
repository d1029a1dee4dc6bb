/*
 * Writes log lines to a file or standard error under one process-wide configuration. configure
 * swaps in the settings and the open file; write filters by level, builds the line and flushes it.
 * Both hold the same mutex, so lines from several threads do not mix and the target cannot change
 * in the middle of a line. Until configure succeeds, the defaults of Config apply.
 */
#include "suite/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tess::log {
namespace {

std::mutex g_mutex;
Config g_cfg;
// Owned here; null unless the current style is Style::File.
std::FILE* g_file = nullptr;

const char* level_name(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

bool configure(const Config& cfg, std::string* error) {
  std::lock_guard lock(g_mutex);
  std::FILE* f = nullptr;
  if (cfg.style == Style::File) {
    // Only the user may read what the program logged.
    const int fd = ::open(cfg.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0 && !(f = ::fdopen(fd, "a"))) ::close(fd);
    if (!f) {
      if (error) *error = "cannot open log file " + cfg.file.string();
      return false;
    }
  }
  // Reached only once the new target is ready, so a failed call leaves the old file and settings
  // in use.
  if (g_file) std::fclose(g_file);
  g_file = f;
  g_cfg = cfg;
  return true;
}

bool enabled(Level level) {
  std::lock_guard lock(g_mutex);
  return level >= g_cfg.min_level;
}

void write(Level level, std::string_view message) {
  std::lock_guard lock(g_mutex);
  // Tested directly rather than through enabled(), which would lock the non-recursive mutex a
  // second time.
  if (level < g_cfg.min_level) return;
  std::string line;
  switch (g_cfg.style) {
    case Style::File: {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char ts[16];
      std::strftime(ts, sizeof ts, "%H:%M:%S", &tm);
      line = std::string(ts) + " [" + level_name(level) + "] ";
      break;
    }
    case Style::StderrNamed:
      line = std::string(level_name(level)) + ":" + g_cfg.logger_name + ":";
      break;
    case Style::StderrBare:
      break;
  }
  line.append(message);
  line.push_back('\n');
  std::FILE* out = (g_cfg.style == Style::File && g_file) ? g_file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace tess::log
