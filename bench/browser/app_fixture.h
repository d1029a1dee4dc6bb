// Glimmerand's options for a benchmark's data folder: the metadata cache and
// the thumbnails inside it, and the background maintenance held off so that
// it takes no share of what is measured.
#pragma once

#include <chrono>
#include <filesystem>

#include "browser/app/glimmerand_app.h"

namespace tess::bench {

inline tess::browser::AppOptions glimmerand_options(const std::filesystem::path& dir) {
  tess::browser::AppOptions o;
  o.imagecache_db = dir / "imagecache.db";
  o.server.thumb_dir = dir / "thumbs";
  std::filesystem::create_directories(o.server.thumb_dir);
  o.gallery.thumbcache_dir = o.server.thumb_dir;
  o.gallery.sleeps.before_start = std::chrono::hours(1);
  return o;
}

}  // namespace tess::bench
