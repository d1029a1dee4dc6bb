/*
 * Settles which photos count as private, writes or clears the mark in their files, and checks the
 * password. A query tries the cheapest source first: loaded catalogue records, then cached rows,
 * then a single ExifTool run over the paths still unknown. Marking runs the other way: the file is
 * written first, and only a confirmed write goes on to the catalogue record, then the cache row
 * and the page.
 */
#include "browser/private_images.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "browser/field_writes.h"
#include "suite/config.h"
#include "suite/exiftool_run.h"
#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/platform/secret.h"

namespace tess::browser {

using Json = nlohmann::json;

namespace {

// The whole keyword must match, in any ASCII case: "PRIVATE" counts, "private beach" does not.
bool is_private_word(const std::string& k) { return ascii_lower(k) == "private"; }

// The stored password in plain form; empty when none is set or it cannot be
// read (a value that cannot be unprotected is never compared as it stands).
std::string stored_password(const std::filesystem::path& config_file) {
  try {
    const auto doc = read_config(config_file).doc;
    const auto s = doc.find("settings");
    if (s == doc.end() || !s->is_object()) return {};
    const auto p = s->find("private_password");
    if (p == s->end() || !p->is_string()) return {};
    const std::string stored = p->get<std::string>();
    if (stored.empty()) return {};
    // A value that cannot be unprotected falls through to the empty return, so
    // check_private_password answers "no_password" for it, not "wrong".
    if (auto plain = platform::unprotect_secret(stored)) return *plain;
    log::warning("private password: the stored value cannot be unprotected on this account");
  } catch (const std::exception& e) {
    log::warning(std::string("private password: settings cannot be read: ") + e.what());
  }
  return {};
}

// Updated, or already as asked: a photo that was not private stays unchanged
// when unmarked, and that is no failure.
bool marker_written(const EtRunResult& r) {
  if (!r.ok()) return false;
  if (et_reports_updated(r.out)) return true;
  // The "unchanged" line does not count by itself: the exit code must be zero and the error text
  // must not hold "Error".
  return r.exit_code == 0 && r.err.find("Error") == std::string::npos &&
         r.out.find(" image files unchanged") != std::string::npos;
}

// A missing label arrives here as null and counts as not private.
bool label_is_private(const Json& label) {
  return label.is_string() && is_private_word(label.get<std::string>());
}

// The paths whose file carries the private label, by one ExifTool run.
void add_labelled_private(const std::vector<std::string>& paths,
                          const std::optional<std::string>& exiftool,
                          std::unordered_set<std::string>& out) {
  // Leads from the argument text sent to ExifTool back to the caller's path, because ExifTool
  // repeats the argument as SourceFile while the answer must hold the caller's exact texts.
  std::unordered_map<std::string, std::string> by_arg;
  std::vector<std::string> args = {"-json", "-charset", "utf8", "-XMP-xmp:Label"};
  for (const auto& p : paths) {
    std::error_code ec;
    // With the error code a path that cannot be examined is skipped instead of throwing; skipped
    // paths end up as not private.
    if (!std::filesystem::is_regular_file(p, ec)) continue;
    if (auto arg = et_sendable_file_arg(p)) {
      by_arg.emplace(*arg, p);
      args.push_back(*arg);
    }
  }
  if (by_arg.empty()) return;
  EtRunOptions o;
  o.executable = exiftool;
  // Two seconds a file, but at least 30: 10 files get 30 seconds, 100 files get 200.
  o.timeout = std::chrono::seconds(std::max<std::size_t>(30, 2 * by_arg.size()));
  const EtRunResult r = et_run(args, o);
  if (!r.ok()) {
    log::warning("private labels could not be read: " + r.error);
    return;
  }
  try {
    const Json list = read_json<Json>(r.out);
    if (!list.is_array()) return;
    for (const auto& obj : list) {
      if (!obj.is_object() || !label_is_private(obj.value("Label", Json()))) continue;
      const auto it = by_arg.find(obj.value("SourceFile", std::string()));
      if (it != by_arg.end()) out.insert(it->second);
    }
  } catch (const Json::exception& e) {
    // ExifTool prints nothing for a set of unreadable files.
    if (!r.out.empty()) log::warning(std::string("private labels: ") + e.what());
  }
}

}  // namespace

std::unordered_set<std::string> private_paths(const ImageStore& store,
                                              const std::vector<std::string>& paths,
                                              const std::optional<std::string>& exiftool) {
  std::unordered_set<std::string> out;
  std::vector<std::string> unread;
  for (const auto& p : paths) {
    const auto idx = store.index_of(p);
    const auto e = idx ? store.get(*idx) : std::nullopt;
    // A record whose metadata is not loaded yet cannot tell about the mark, so its path goes on to
    // the cache together with the paths outside the catalogue.
    if (e && e->meta_loaded) {
      if (e->personal) out.insert(p);
    } else {
      unread.push_back(p);
    }
  }
  if (unread.empty()) return out;
  std::vector<std::string> unknown;
  std::unordered_map<std::string, CachedMeta> cached;
  // Without a cache, or when reading it fails, `cached` stays empty and every unread path is
  // looked up in its file.
  if (MetadataCache* cache = store.meta_cache()) {
    try {
      cached = cache->get_batch(unread);
    } catch (const std::exception& e) {
      log::warning(std::string("private marks: metadata cache: ") + e.what());
    }
  }
  for (const auto& p : unread) {
    // A cached row settles the matter either way: when it has no mark, the file is not asked.
    const auto it = cached.find(p);
    if (it == cached.end())
      unknown.push_back(p);
    else if (it->second.personal)
      out.insert(p);
  }
  add_labelled_private(unknown, exiftool, out);
  return out;
}

std::vector<std::string> without_private(const ImageStore& store,
                                         const std::vector<std::string>& paths,
                                         const std::optional<std::string>& exiftool) {
  // One query for the whole list keeps this to one ExifTool run at most.
  const auto hidden = private_paths(store, paths, exiftool);
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (!hidden.count(p)) out.push_back(p);
  return out;
}

std::vector<std::string> private_keywords(const std::vector<std::string>& keywords, bool mark) {
  std::vector<std::string> out;
  // Marking {"sea", "sea", "Private"} gives {"sea", "Private", "private"}; unmarking the same list
  // gives {"sea", "sea"}, since only marking drops repeats.
  if (mark) {
    std::vector<std::string> all = keywords;
    all.emplace_back("private");
    for (const auto& k : all)
      if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  } else {
    for (const auto& k : keywords)
      if (!is_private_word(k)) out.push_back(k);
  }
  return out;
}

std::vector<std::string> private_marker_args(const std::vector<std::string>& keywords, bool mark,
                                             const std::string& file_arg) {
  // Both keyword lists are emptied first and then filled by one assignment per keyword, so the
  // given list replaces what the file held instead of adding to it.
  std::vector<std::string> args = {"-overwrite_original",
                                   "-charset",
                                   "utf8",
                                   mark ? "-XMP-xmp:Label=private" : "-XMP-xmp:Label=",
                                   "-IPTC:Keywords=",
                                   "-XMP-dc:Subject="};
  for (const auto& k : keywords) {
    // "-TAG=" with nothing after it would clear the list written so far.
    if (k.empty()) continue;
    args.push_back("-IPTC:Keywords=" + k);
    args.push_back("-XMP-dc:Subject=" + k);
  }
  args.push_back(file_arg);
  return args;
}

Json toggle_personal(GalleryApi& api, ExiftoolSession& session, const std::vector<int>& indices,
                     bool mark) {
  ImageStore& store = api.store();
  // Taken before the first write, to tell at the end whether the indices in the collected records
  // still belong to the same catalogue.
  const std::uint64_t generation = store.generation();
  int updated = 0;
  Json errors = Json::array();
  Json pushed = Json::array();
  for (const int idx : indices) {
    if (idx < 0 || idx >= store.total()) continue;
    auto fail = [&](const std::string& why) { errors.push_back({{"idx", idx}, {"error", why}}); };
    // An unread record has no keywords yet; writing its list would erase them.
    if (auto e = store.get(idx); e && !e->meta_loaded) store.read_metadata_batch(idx, 1);
    // Fetched again because the copy above was taken before the metadata was read.
    const auto entry = store.get(idx);
    if (!entry || !entry->meta_loaded) {
      fail("metadata could not be read");
      continue;
    }
    const auto arg = et_sendable_file_arg(entry->path);
    if (!arg) {
      fail("file name cannot be passed to ExifTool");
      continue;
    }
    const auto keywords = private_keywords(entry->keywords, mark);
    EtRunResult r;
    {
      // The lock covers both reading the IPTC block and the write planned from it, so no other
      // holder of the lock can change the file in between.
      std::lock_guard g(et_write_lock());
      auto args = private_marker_args(keywords, mark, *arg);
      // A phone photo's IPTC block, UTF-8 without the marker, stays UTF-8.
      const auto block = iptc_block_texts({*arg}, iptc_assignments(args), iptc_read_fn(session));
      r = session.execute(iptc_planned_args(args, 3, block.at(*arg)));
    }
    if (!marker_written(r)) {
      fail(!r.ok() ? r.error : (r.err.empty() ? std::string("file not updated") : r.err));
      continue;
    }
    ++updated;
    std::optional<ImageEntry> stored;
    // Looked up by path again, as the position may have changed during the write. A photo that has
    // left the catalogue still counts as updated, but has no record to cache or push.
    std::optional<int> pos = store.index_of(entry->path);
    if (pos)
      store.update(*pos, [&](ImageEntry& e) {
        e.personal = mark ? 1 : 0;
        e.keywords = keywords;
        stored = e;
      });
    if (!stored) continue;
    if (MetadataCache* cache = store.meta_cache()) {
      try {
        // A failure here is only logged: the file already carries the change, so the photo stays
        // counted and is still pushed.
        cache->store_batch({{stored->path, *stored}});
      } catch (const std::exception& e) {
        log::warning("metadata cache keeps the old private mark of " + stored->path + ": " +
                     e.what());
      }
    }
    pushed.push_back(api.img_to_js(*pos, *stored));
  }
  // Records gathered under an older generation are dropped rather than pushed, because their
  // indices could point at other photos.
  if (!pushed.empty() && store.generation() == generation) api.push_to_js(pushed, -1, generation);
  return {{"updated", updated}, {"errors", errors}};
}

bool equal_in_constant_time(const std::string& a, const std::string& b) {
  // Digests have one length, so neither the texts' lengths nor their first
  // difference shows in the time taken.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  const bool same_digest = CRYPTO_memcmp(da, db, sizeof da) == 0;
  return same_digest && a.size() == b.size();
}

Json check_private_password(const std::string& entered, const std::filesystem::path& config_file) {
  const std::string stored = stored_password(config_file);
  // Must come before the comparison: with no stored password an empty entry would otherwise equal
  // the empty text and open the gate.
  if (stored.empty()) return {{"ok", false}, {"reason", "no_password"}};
  if (equal_in_constant_time(entered, stored)) return {{"ok", true}};
  return {{"ok", false}, {"reason", "wrong"}};
}

}  // namespace tess::browser
