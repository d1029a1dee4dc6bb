/*
 * Hands files and addresses to the desktop through GIO, D-Bus and xdg-open. Opening a path turns
 * it into a file address and goes through open_url, so its checks apply there too. Showing a file
 * asks the file manager first and falls back to opening the parent folder.
 */
#include "suite/platform/desktop.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

#include "suite/platform/process.h"

namespace tess::platform {
namespace {

std::string lower_prefix(const std::string& s, size_t n) {
  std::string p = s.substr(0, n);
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  return p;
}

bool set_error(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace

bool move_to_trash(const std::filesystem::path& path, std::string* error) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (!ok) {
    std::string why = err ? err->message : "cannot move to the trash";
    if (err) g_error_free(err);
    return set_error(error, why);
  }
  return true;
}

std::string file_url(const std::filesystem::path& path) {
  // The conversion accepts only absolute paths. On failure the result is an empty string, which
  // open_url then refuses.
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

bool open_url(const std::string& url, std::string* error) {
  const std::string scheme = lower_prefix(url, 8);
  const bool allowed = scheme.rfind("http://", 0) == 0 || scheme.rfind("https://", 0) == 0 ||
                       scheme.rfind("file://", 0) == 0;
  if (!allowed)
    return set_error(error, "refused to open an address that is not http, https or file");
  if (url.find_first_of("\r\n") != std::string::npos)
    return set_error(error, "address holds a line break");
  return launch_detached({"xdg-open", url}, error);
}

bool open_path(const std::filesystem::path& path, std::string* error) {
  return open_url(file_url(path), error);
}

bool reveal_in_file_manager(const std::filesystem::path& path, std::string* error) {
  const std::string uri = file_url(path);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    const gchar* items[] = {uri.c_str(), nullptr};
    // The call takes over the new argument tuple, so only the reply needs releasing. It blocks for
    // at most 2 seconds; an error or time-out gives no reply and leads to the fallback.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return true;
    }
  }
  // At most one of the two calls can have set this, since the second runs only when the first
  // succeeded. The error is dropped because the fallback reports its own.
  if (err) g_error_free(err);
  return open_path(path.parent_path(), error);
}

}  // namespace tess::platform
