// Message boxes and file and folder dialogs (Tk's own). Each call is modal:
// it returns when the user has answered, while the event loop keeps running
// (posted callbacks and timers still fire). GUI thread only; a worker asks
// through post_wait().
//
// File types: Tk's dialog on Linux matches patterns case-sensitively, so every
// suffix pattern is also offered in the other letter case ("*.jpg" finds
// "IMG_1.JPG"), and the Windows idiom "*.*" means every file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/tk/tk.h"

namespace tess::tk {

enum class MessageIcon { Info, Warning, Error, Question };

// `type` is one of Tk's button sets: "ok", "okcancel", "yesno", "yesnocancel",
// "retrycancel", "abortretryignore". Returns the chosen button's name.
std::string message_box(Tk& tk, MessageIcon icon, std::string_view title, std::string_view message,
                        std::string_view type = "ok", const Widget& parent = Widget());

void show_info(Tk& tk, std::string_view title, std::string_view message,
               const Widget& parent = Widget());
void show_warning(Tk& tk, std::string_view title, std::string_view message,
                  const Widget& parent = Widget());
void show_error(Tk& tk, std::string_view title, std::string_view message,
                const Widget& parent = Widget());
// Shows start-up's warning (StartupResult::warning), if any, once the event
// loop runs and the program's window is up.
void show_start_warning(Tk& tk, std::string_view title, const std::string& warning);
bool ask_yes_no(Tk& tk, std::string_view title, std::string_view message,
                const Widget& parent = Widget());
bool ask_ok_cancel(Tk& tk, std::string_view title, std::string_view message,
                   const Widget& parent = Widget());
// Yes: true, No: false, Cancel: nullopt.
std::optional<bool> ask_yes_no_cancel(Tk& tk, std::string_view title, std::string_view message,
                                      const Widget& parent = Widget());

struct FileType {
  std::string label;                  // "JPEG images"
  std::vector<std::string> patterns;  // {"*.jpg", "*.jpeg"}
};

struct FileDialogOptions {
  std::string title;
  std::filesystem::path initial_dir;
  std::string initial_file;
  std::vector<FileType> file_types;
  std::string default_extension;  // save dialog: ".csv"
  Widget parent;
};

// The patterns as offered on this platform (both letter cases, "*.*" as "*").
std::vector<std::string> platform_patterns(const std::vector<std::string>& patterns);

std::optional<std::filesystem::path> ask_open_file(Tk& tk, const FileDialogOptions& opts);
std::vector<std::filesystem::path> ask_open_files(Tk& tk, const FileDialogOptions& opts);
std::optional<std::filesystem::path> ask_save_file(Tk& tk, const FileDialogOptions& opts);
// An existing folder, or nullopt when cancelled.
std::optional<std::filesystem::path> ask_directory(Tk& tk, std::string_view title,
                                                   const std::filesystem::path& initial_dir = {},
                                                   const Widget& parent = Widget());

}  // namespace tess::tk
