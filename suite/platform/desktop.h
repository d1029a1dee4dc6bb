// Desktop services: the freedesktop trash, opening addresses and files with
// the user's default program, and showing a file in the file manager.
#pragma once

#include <filesystem>
#include <string>

namespace tess::platform {

// What this desktop calls the place move_to_trash sends files to, as texts name it.
inline constexpr const char* TRASH_NAME = "Trash";

// Moves a file or folder to the user's trash (GIO). False with `error` filled
// when the file system has no trash or the move fails; the file is untouched then.
bool move_to_trash(const std::filesystem::path& path, std::string* error = nullptr);

// Opens an http, https or file address with the default program. Any other
// scheme is refused. The address is passed as one argument, never to a shell.
bool open_url(const std::string& url, std::string* error = nullptr);

// Opens a local file or folder with the default program.
bool open_path(const std::filesystem::path& path, std::string* error = nullptr);

// Shows the file selected in the file manager when it supports that
// (org.freedesktop.FileManager1), otherwise opens its folder.
bool reveal_in_file_manager(const std::filesystem::path& path, std::string* error = nullptr);

// file:// address of an absolute path, percent-encoded.
std::string file_url(const std::filesystem::path& path);

}  // namespace tess::platform
