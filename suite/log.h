// The program's one logger. Each program picks where its lines go at start
// (a log file, standard error, or only warnings and errors); callers just log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tess::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

enum class Style {
  File,         // "HH:MM:SS [LEVEL] message" appended to a file
  StderrNamed,  // "LEVEL:LoggerName:message" on standard error
  StderrBare,   // "message" on standard error
};

struct Config {
  std::string logger_name = "Tessavane";
  Style style = Style::StderrBare;
  Level min_level = Level::Warning;
  std::filesystem::path file;  // for Style::File
};

// Sets where lines go. For Style::File the file is opened (appending) at once;
// false with `error` filled when it cannot be opened.
bool configure(const Config& cfg, std::string* error = nullptr);

void write(Level level, std::string_view message);
inline void debug(std::string_view m) { write(Level::Debug, m); }
inline void info(std::string_view m) { write(Level::Info, m); }
inline void warning(std::string_view m) { write(Level::Warning, m); }
inline void error(std::string_view m) { write(Level::Error, m); }

// Whether a line of this level would be written.
bool enabled(Level level);

}  // namespace tess::log
