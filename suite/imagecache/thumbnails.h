// Thumbnails of photos for the gallery cards and the viewer, and the shared
// thumbnail cache folder whose file names both the browser and the sync
// program's cache builder use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <vips/vips8>

namespace tess {

// Name of the cache file of (path, width): MD5 hex of "path|width", ".jpg".
std::string thumb_cache_key(const std::string& filepath, int width);

// The widths the sync program's cache builder makes ahead of the gallery.
inline constexpr int PREBUILT_THUMB_WIDTHS[] = {300, 600};

// The pre-built widths that may stand in for a thumbnail `width` wide, best
// first: the next larger ones up to twice the width, then one at most a
// tenth narrower (600 for 660), so a pre-built folder needs none made again.
std::vector<int> stand_in_thumb_widths(int width);

// Starts libvips once per process (safe from any thread).
void ensure_vips();

// EXIF orientation of a JPEG, PNG or WebP photo; 1 for other formats and
// whenever it cannot be read. Never throws.
int get_orientation(const std::string& filepath);

// Upright for 3, 6 and 8; every other value leaves the image as it is.
vips::VImage apply_orientation(const vips::VImage& img, int orient);

// Browser: decodes truncated photos as far as they go and reports photos
// that no strategy can read. CacheBuilder: refuses truncated photos and
// reports nothing.
enum class ThumbMaker { Browser, CacheBuilder };

struct ThumbOptions {
  ThumbMaker maker = ThumbMaker::Browser;
  // Report for undecodable photos (Browser only); default: the browser's
  // corrupt-image queue.
  std::function<void(const std::string&)> flag_corrupt;
};

// JPEG bytes of a thumbnail `width` pixels wide (never enlarged): embedded
// EXIF thumbnail (width <= 400, quality 78), reduced JPEG decode, or full
// decode (quality 80). nullopt when the photo cannot be read. Never throws.
std::optional<std::string> do_generate_thumbnail(const std::string& filepath, int width,
                                                 const ThumbOptions& opts = {});

// Concurrent decodes allowed: max(2, processors - 2).
int thumb_workers();

// The capped entry: waits for one of thumb_workers() permits unless
// `priority`; after the wait, a `client_alive` that answers false (the
// client went away) gives nullopt without decoding.
std::optional<std::string> generate_thumbnail(const std::string& filepath, int width,
                                              const std::function<bool()>& client_alive = {},
                                              bool priority = false);

// The folder of cached thumbnails: "thumbcache" in the data folder, created
// on first use; when that fails, a private per-user temporary folder. Throws
// std::runtime_error when neither can be made.
const std::filesystem::path& thumb_cache_dir();
// The choice behind thumb_cache_dir() for a wanted folder.
std::filesystem::path choose_thumb_cache_dir(const std::filesystem::path& wanted);

// Writes the bytes as the cache file of (path, width) in `dir`: a temporary
// file in the same folder renamed over the name, so a reader never sees half
// a file. The file's full path, or nullopt (with the cause in `error`) when
// it could not be written.
std::optional<std::filesystem::path> write_thumb_file(const std::filesystem::path& dir,
                                                      const std::string& filepath, int width,
                                                      const std::string& jpeg,
                                                      std::error_code* error = nullptr);

}  // namespace tess
