// Background maintenance after a folder has loaded: one-time cache
// migrations, re-reading photos changed on disk, and removing cache entries
// of photos that are gone.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "browser/gallery_api.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/iptc_charset.h"
#include "suite/log.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess::browser {
namespace {

// A thumbnail file named by a row is deleted only when it lies in one of the
// thumbnail folders; a row naming any other file must not delete it.
bool in_thumb_folder(const fs::path& file, const std::vector<fs::path>& dirs) {
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(file, ec).parent_path();
  if (ec) return false;
  for (const auto& d : dirs) {
    fs::path dc = fs::weakly_canonical(d, ec);
    if (!ec && parent == dc) return true;
  }
  return false;
}

bool ends_with_jpg(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".jpg") == 0;
}

// A row read before the readers took the XMP text where IPTC holds a cut of
// it, or none at all (a HEIC), that may differ under that rule: a value that
// reaches to within a character of its IPTC limit, or a HEIC without places.
bool may_hold_a_cut(const CachedRowView& row) {
  const auto near_limit = [](std::string_view value, const char* tag) {
    return value.size() + 3 >= iptc_byte_limit(tag);
  };
  if (near_limit(row.country, "IPTC:Country-PrimaryLocationName") ||
      near_limit(row.state, "IPTC:Province-State") || near_limit(row.city, "IPTC:City") ||
      near_limit(row.sublocation, "IPTC:Sub-location") ||
      near_limit(row.description, "IPTC:Caption-Abstract"))
    return true;
  try {
    for (const auto& k : parse_json_text_list(std::string(row.keywords)))
      if (near_limit(k, "IPTC:Keywords")) return true;
  } catch (const std::exception&) {
    return true;  // unreadable: read the photo again
  }
  const std::string suffix = ascii_lower(fs::path(std::string(row.path)).extension().string());
  return (suffix == ".heic" || suffix == ".heif") && row.country.empty() && row.state.empty() &&
         row.city.empty() && row.sublocation.empty();
}

// Drops the rows may_hold_a_cut names, so their photos are read again.
void migrate_002_reread_whole_texts(MetadataCache& db) {
  std::vector<std::string> stale;
  db.for_each_row("", 0, [&](const CachedRowView& row) {
    if (may_hold_a_cut(row)) stale.emplace_back(row.path);
  });
  if (!stale.empty()) db.delete_meta(stale);
}

}  // namespace

const std::vector<std::string>& GalleryApi::migration_ids() {
  static const std::vector<std::string> ids = {"001_purge_orphan_thumbs", "002_reread_whole_texts"};
  return ids;
}

bool GalleryApi::refresh_changed_image(int idx, const std::string& path) {
  store_.read_metadata_batch(idx, 1);
  fs::path dir = server_ ? server_->thumb_dir() : opts_.thumbcache_dir;
  for (int width : PREBUILT_THUMB_WIDTHS) {
    try {
      std::string key = thumb_cache_key(path, width);
      std::error_code ec;
      if (!fs::exists(dir / key, ec)) continue;
      auto jpeg = generate_thumbnail(path, width);
      if (!jpeg) continue;
      if (write_thumb_file(dir, path, width, *jpeg) && server_)
        server_->mem_cache().put(key, *jpeg);  // the server must not keep the old picture
    } catch (const std::exception& e) {
      log::warning("thumbnail refresh of " + path + ": " + e.what());
    }
  }
  return true;
}

void GalleryApi::background_maintenance(std::uint64_t generation) {
  if (!pause(opts_.sleeps.before_start) || !generation_current(generation)) return;
  worker_start("Cache maintenance");
  try {
    if (generation_current(generation)) run_pending_migrations();
    set_activity("Checking for updated images...");
    MetadataCache* cache = store_.meta_cache();
    bool finished = cache != nullptr;
    int refreshed = 0;
    int total = cache ? store_.total() : 0;
    for (int i = 0; i < total; ++i) {
      if (!generation_current(generation)) {
        finished = false;
        break;
      }
      auto img = store_.get_in_generation(i, generation);
      if (!img) {
        finished = false;
        break;
      }
      try {
        auto mtime = file_mtime(img->path);
        if (mtime && !cache->get_cached_meta(img->path, *mtime) && img->meta_loaded) {
          refresh_changed_image(i, img->path);
          if (++refreshed % 10 == 0)
            set_activity("Refreshing metadata... " + std::to_string(refreshed) + " updated");
        }
      } catch (const std::exception& e) {
        log::warning("maintenance skips " + img->path + ": " + e.what());
      }
      if ((i + 1) % 100 == 0 && !pause(opts_.sleeps.every_hundred)) {
        finished = false;
        break;
      }
    }
    if (finished) {
      if (refreshed > 0) {
        set_activity("Refreshed " + std::to_string(refreshed) + " updated images");
        pause(opts_.sleeps.after_refreshed);
      } else {
        set_activity("All metadata up to date");
        pause(opts_.sleeps.after_up_to_date);
      }
      if (generation_current(generation)) cleanup_orphan_thumbs();
    }
  } catch (const std::exception& e) {
    log::warning(std::string("cache maintenance: ") + e.what());
  }
  worker_end();
}

void GalleryApi::cleanup_orphan_thumbs() {
  set_activity("Verifying thumbnail cache...");
  std::error_code ec;
  if (!fs::is_directory(opts_.thumbcache_dir, ec)) {
    set_activity("");
    return;
  }
  std::optional<MetadataCache> own;
  MetadataCache* cache = store_.meta_cache();
  try {
    if (!cache) cache = &own.emplace();
    std::vector<fs::path> dirs = {opts_.thumbcache_dir};
    if (server_) dirs.push_back(server_->thumb_dir());
    int removed_thumbs = 0;
    std::vector<std::pair<std::string, int>> stale_thumbs;
    for (const auto& [path, width, thumb_path] : cache->all_thumb_entries()) {
      if (fs::exists(path, ec)) continue;
      stale_thumbs.emplace_back(path, width);
      if (!in_thumb_folder(thumb_path, dirs)) continue;
      std::error_code rm;
      if (fs::is_regular_file(thumb_path, rm) && fs::remove(thumb_path, rm)) ++removed_thumbs;
    }
    cache->delete_thumbs(stale_thumbs);
    set_activity("Verifying metadata cache...");
    std::vector<std::string> stale_paths;
    for (const auto& p : cache->all_meta_paths())
      if (!fs::exists(p, ec)) stale_paths.push_back(p);
    if (!stale_paths.empty()) {
      set_activity("Removing " + std::to_string(stale_paths.size()) + " stale metadata entries...");
      cache->delete_meta(stale_paths);
    }
    std::vector<std::string> parts;
    if (removed_thumbs > 0)
      parts.push_back(std::to_string(removed_thumbs) + " orphan thumbnails removed");
    if (!stale_paths.empty())
      parts.push_back(std::to_string(stale_paths.size()) + " stale metadata entries removed");
    if (!parts.empty()) {
      set_activity(parts.size() == 2 ? parts[0] + "; " + parts[1] : parts[0]);
      pause(opts_.sleeps.summary);
    }
  } catch (const std::exception& e) {
    log::warning(std::string("thumbnail clean-up: ") + e.what());
  }
  if (own) own->close();
  set_activity("");
}

void GalleryApi::run_pending_migrations() {
  MetadataCache* cache = store_.meta_cache();
  if (!cache) return;
  for (const auto& id : migration_ids()) {
    try {
      if (cache->has_migration(id)) continue;
      if (id == "001_purge_orphan_thumbs")
        migrate_001_purge_orphan_thumbs(*cache);
      else if (id == "002_reread_whole_texts")
        migrate_002_reread_whole_texts(*cache);
      else
        continue;
      cache->mark_migration(id);
    } catch (const std::exception& e) {
      // Left unmarked: it runs again at the next maintenance.
      log::warning("migration " + id + ": " + e.what());
    }
  }
}

void GalleryApi::migrate_001_purge_orphan_thumbs(MetadataCache& db) {
  std::error_code ec;
  if (!fs::is_directory(opts_.thumbcache_dir, ec)) return;
  set_activity("Upgrade: cleaning orphan thumbnails...");
  // A file written from here on is a current thumbnail whose row may not be
  // stored yet; the older naming's leftovers are all older than this.
  const auto started = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  std::unordered_set<std::string> known;
  for (const auto& p : db.all_meta_paths())
    for (int w : PREBUILT_THUMB_WIDTHS) known.insert(thumb_cache_key(p, w));
  // Every width the server or the cache builder made has its row: a file a
  // row names is kept, whatever its width.
  for (const auto& [path, width, thumb_path] : db.all_thumb_entries()) {
    known.insert(thumb_cache_key(path, width));
    known.insert(fs::path(thumb_path).filename().string());
  }
  int removed = 0, checked = 0;
  try {
    for (const auto& entry : fs::directory_iterator(opts_.thumbcache_dir)) {
      std::string name = entry.path().filename().string();
      if (!ends_with_jpg(name)) continue;
      ++checked;
      std::error_code rm;
      if (!known.count(name) && entry.last_write_time(rm) < started && !rm) {
        if (fs::remove(entry.path(), rm)) ++removed;
      }
      if (checked % 1000 == 0) {
        set_activity("Upgrade: cleaning thumbnails... " + std::to_string(removed) + " removed, " +
                     std::to_string(checked) + " checked");
        pause(opts_.sleeps.migration_step);
      }
    }
  } catch (const std::exception& e) {
    log::warning(std::string("thumbnail purge: ") + e.what());  // what was deleted stays deleted
  }
  if (removed > 0) {
    set_activity("Upgrade complete: " + std::to_string(removed) + " orphan thumbnails removed");
    pause(opts_.sleeps.summary);
  }
  set_activity("");
}

}  // namespace tess::browser
