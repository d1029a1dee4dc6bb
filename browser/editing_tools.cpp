/*
 * Turns metadata edits into ExifTool writes and keeps the catalogue, the metadata cache and the
 * page in step with them. Single-photo saves arrive as server actions, are completed from the
 * custom POI list and go through fields_, answering with the photo's fresh info. Painting a
 * location or replacing keywords works on many photos at once: run_multi writes the files under
 * the ExifTool write lock, update_records then changes only the records of files that were
 * written, and push sends the result to the page. Appending keywords uses long-lived ExifTool
 * sessions instead, guarded by their own mutex.
 */
#include "browser/editing_tools.h"

#include <algorithm>
#include <map>

#include "browser/trashcan.h"
#include "suite/exiftool_run.h"
#include "suite/iptc_charset.h"
#include "suite/log.h"
#include "suite/text.h"

namespace tess::browser {

namespace {

using Json = nlohmann::json;

// Three seconds a file with a floor of one minute: up to 20 files get 60 s, 100 files get 300 s.
std::chrono::seconds multi_timeout(std::size_t files) {
  return std::chrono::seconds(std::max<std::size_t>(60, 3 * files));
}

// A missing key and a null both read as empty text, so callers cannot tell them apart. Any other
// non-text value throws, which stops the edit before a file is touched.
std::string text_of(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return it->get<std::string>();
}

// An absent or null coordinate is nullopt rather than 0, because 0 is a valid latitude or
// longitude to paint. A number sent as text throws.
std::optional<double> number_of(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw std::invalid_argument(std::string(key) + " is not a number");
  return it->get<double>();
}

// The first custom POI named exactly `name`.
std::optional<Json> find_poi(const Json& pois, const std::string& name) {
  for (const auto& p : pois)
    if (p.value("name", "") == name) return p;
  return std::nullopt;
}

// A photo without info still needs an answer the page can read as success, hence the plain ok
// object in place of null.
Json saved_answer(GalleryApi& api, int idx) {
  Json info = api.get_image_info(idx);
  return info.is_null() ? Json{{"ok", true}} : info;
}

// Zero in either coordinate counts as no position, and paint_location then writes the painted one
// to that photo.
bool has_gps(const ImageEntry& e) { return e.gps_lat != 0 && e.gps_lon != 0; }

// The Location Painter's record as ExifTool arguments: the non-empty place
// values and POI name, and the four GPS tags only with both coordinates.
struct PaintedLocation {
  // Pairs of the field name that location_field_args expects and its text. paint_location matches
  // them to record fields by index, so the order matters there too.
  std::array<std::pair<const char*, std::string>, 5> values;
  std::optional<double> lat, lon;
  std::vector<std::string> loc_args, gps_args;

  // A location that is not an object counts as empty and yields no arguments. A value of the wrong
  // type throws, and as paint_location builds this first, nothing has been written by then. The
  // record's "name" becomes the POI.
  explicit PaintedLocation(const Json& location) {
    const Json loc = location.is_object() ? location : Json::object();
    values = {{{"country", text_of(loc, "country")},
               {"state", text_of(loc, "state")},
               {"city", text_of(loc, "city")},
               {"sublocation", text_of(loc, "sublocation")},
               {"poi", text_of(loc, "name")}}};
    lat = number_of(loc, "lat");
    lon = number_of(loc, "lon");
    for (const auto& [field, v] : values)
      if (!v.empty()) {
        auto a = location_field_args(field, v);
        loc_args.insert(loc_args.end(), a.begin(), a.end());
      }
    // The coordinate tags hold magnitudes and the Ref tags the hemisphere: latitude -33.5 becomes
    // 33.5 with S, and 0 counts as N or E.
    if (lat && lon)
      gps_args = {"-GPS:GPSLatitude=" + degrees_text(std::abs(*lat)),
                  std::string("-GPS:GPSLatitudeRef=") + (*lat >= 0 ? "N" : "S"),
                  "-GPS:GPSLongitude=" + degrees_text(std::abs(*lon)),
                  std::string("-GPS:GPSLongitudeRef=") + (*lon >= 0 ? "E" : "W")};
  }
};

}  // namespace

// Runner and session factory given in the options are kept; only empty ones get the defaults.
// places_ reads opts_ because opts has been moved from, so opts_ must stay declared before places_
// in the class.
EditingTools::EditingTools(GalleryApi& api, EditingOptions opts)
    : api_(api), opts_(std::move(opts)), places_(opts_.geocache_db), fields_(api.store()) {
  if (!opts_.et_run)
    opts_.et_run = [](const std::vector<std::string>& args, std::chrono::seconds timeout) {
      EtRunOptions o;
      o.timeout = timeout;
      o.program = ProgramId::Glimmerand;
      return et_run(args, o);
    };
  if (!opts_.make_session)
    opts_.make_session = [] {
      EtSessionOptions o;
      o.program = ProgramId::Glimmerand;
      return std::make_unique<ExiftoolSession>(o);
    };
}

EditingTools::~EditingTools() = default;

// The handlers capture this, so the object must outlive the server's use of them. A bad index in
// save_fields answers 400, while save_poi reports its failures as an error field in a 200 reply.
void EditingTools::install(ThumbnailServer& server) {
  server.add_post_action("save_fields", [this](const ApiRequest& r) {
    const Json& idx = r.body.contains("idx") ? r.body["idx"] : Json(-1);
    // A missing idx has become -1 and fails here. The range is checked as long long before the
    // narrowing to int, so 4294967296 is refused instead of wrapping round to photo 0.
    if (!idx.is_number_integer() || idx.get<long long>() < 0 ||
        idx.get<long long>() >= api_.store().total())
      return ApiReply{400, {{"error", "invalid idx"}}};
    return ApiReply{200, save_viewer_fields(idx.get<int>(), r.body)};
  });
  server.add_post_action("save_poi", [this](const ApiRequest& r) {
    try {
      const int idx = r.body.contains("idx") ? json_index(r.body["idx"]) : -1;
      return ApiReply{200, save_poi_for_image(idx, r.body.value("poi", std::string()))};
    } catch (const std::exception& e) {
      return ApiReply{200, {{"error", std::string("save_poi exception: ") + e.what()}}};
    }
  });
  server.add_get_action("get_custom_pois", [this](const ApiRequest&) {
    return ApiReply{200, places_.get_custom_pois()};
  });
}

// Takes the edits by value because a matching custom POI adds to them. The result is the photo's
// info or an error object; exceptions from the checks and the save are turned into the latter.
Json EditingTools::save_viewer_fields(int idx, Json data) {
  try {
    if (!data.is_object()) throw std::invalid_argument("field edits are not a map");
    const std::string poi = trim(text_of(data, "poi"));
    if (!poi.empty()) {
      // Has its own try so that an unreadable POI list, or a POI lacking a coordinate key, costs
      // only the completion and not the save itself.
      try {
        if (auto p = find_poi(places_.get_custom_pois(), poi)) {
          if (p->at("lat").is_number() && p->at("lon").is_number()) {
            // The POI's coordinates replace those sent, and only as a pair; the place names below
            // merely fill gaps.
            data["gps_lat"] = p->at("lat");
            data["gps_lon"] = p->at("lon");
          }
          for (const char* k : {"country", "state", "city", "sublocation"}) {
            // Absent, null and empty values count as not typed. With city "Lyon" typed and country
            // blank, the city stays and the country comes from the POI.
            const bool typed =
                data.contains(k) && data[k].is_string() && !data[k].get<std::string>().empty();
            const std::string theirs = p->value(k, "");
            if (!typed && !theirs.empty()) data[k] = theirs;
          }
        }
      } catch (const std::exception& e) {
        // The fields are saved as sent.
        log::warning(std::string("custom POI lookup for a viewer save: ") + e.what());
      }
    }
    if (!fields_.save_all_fields(idx, data)) return {{"error", "Failed to write EXIF data"}};
  } catch (const std::exception& e) {
    return {{"error", std::string("Save failed: ") + e.what()}};
  }
  return saved_answer(api_, idx);
}

// Unlike the viewer save, a POI list that cannot be read ends this one with an error, since the
// places to write come from it alone.
Json EditingTools::save_poi_for_image(int idx, const std::string& poi_name) {
  if (idx < 0 || idx >= api_.store().total()) return {{"error", "Invalid image index"}};
  if (poi_name.empty()) return {{"error", "No POI name"}};
  Json pois;
  try {
    pois = places_.get_custom_pois();
  } catch (const std::exception& e) {
    return {{"error", std::string("get_custom_pois failed: ") + e.what()}};
  }
  // Only `poi` and the POI's known places: a field the POI lacks is left
  // alone instead of cleared.
  Json edits = {{"poi", poi_name},
                {"country", nullptr},
                {"state", nullptr},
                {"city", nullptr},
                {"sublocation", nullptr}};
  // A name without a matching custom POI is still saved, with the places left null and no
  // coordinates.
  if (auto p = find_poi(pois, poi_name)) {
    for (const char* k : {"country", "state", "city", "sublocation"})
      if (auto v = p->value(k, ""); !v.empty()) edits[k] = v;
    // A null coordinate just leaves the position out, but a missing key makes at() throw out of
    // this method; the save_poi action catches that.
    if (p->at("lat").is_number() && p->at("lon").is_number()) {
      edits["gps_lat"] = p->at("lat");
      edits["gps_lon"] = p->at("lon");
    }
  }
  try {
    if (!fields_.save_all_fields(idx, edits)) return {{"error", "Failed to write EXIF data"}};
  } catch (const std::exception& e) {
    return {{"error", std::string("save_all_fields failed: ") + e.what()}};
  }
  return saved_answer(api_, idx);
}

// Expects tag arguments without file names, and both callers hold the ExifTool write lock around
// it. The reading of the IPTC blocks therefore happens under the same lock as the writes that
// depend on it.
MultiFileRun EditingTools::run_multi(std::vector<std::string> args,
                                     const std::vector<std::string>& files) {
  // Computed from the whole list and used for each command, so 100 files split into groups of 90
  // and 10 allow 300 s for either.
  const auto timeout = multi_timeout(files.size());
  const auto run = [&](const std::vector<std::string>& a) { return opts_.et_run(a, timeout); };
  // Each kind of IPTC block is written in its own encoding (a phone photo's
  // UTF-8 without the marker stays UTF-8), one command per kind.
  const auto blocks = iptc_block_texts(files, iptc_assignments(args), iptc_read_through(run));
  std::map<IptcBlockText, std::vector<std::string>> groups;
  for (const auto& f : files) groups[blocks.at(f)].push_back(f);
  if (groups.size() <= 1) {
    const auto block = groups.empty() ? IptcBlockText::Standard : groups.begin()->first;
    return et_run_multi(run, iptc_planned_args(args, 1, block), files);
  }
  // Callers look at single files only when ran is true, so a group that could not run has its
  // files entered as failed. If three files of one kind are written and the command for two others
  // does not run, the merged result has ran set and those two in failed. When no group runs, the
  // first error speaks for the whole.
  MultiFileRun all;
  for (const auto& [block, group] : groups) {
    MultiFileRun r = et_run_multi(run, iptc_planned_args(args, 1, block), group);
    if (!r.ran) {
      for (const auto& f : group) all.failed[f] = r.error;
      if (all.error.empty()) all.error = r.error;
      continue;
    }
    all.ran = true;
    all.updated += r.updated;
    all.failed.merge(r.failed);
  }
  return all;
}

// Edits the records first and copies each loaded one afterwards, so the cache receives the new
// values in a single batch. A cache failure is only logged, because the catalogue already holds
// the edit.
void EditingTools::update_records(
    const std::vector<std::pair<std::string, std::function<void(ImageEntry&)>>>& edits) {
  ImageStore& store = api_.store();
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (const auto& [path, edit] : edits) {
    // Found by path: a scan may have replaced the catalogue meanwhile.
    const auto pos = store.index_of(path);
    if (!pos) continue;
    store.update(*pos, [&](ImageEntry& e) {
      edit(e);
      // An unread record would put empty metadata into the cache as if read.
      if (e.meta_loaded) rows.emplace_back(e.path, e);
    });
  }
  MetadataCache* cache = store.meta_cache();
  if (!cache || rows.empty()) return;
  try {
    cache->store_batch(rows);
  } catch (const std::exception& e) {
    log::warning(std::string("metadata cache keeps the old values of painted photos: ") + e.what());
  }
}

void EditingTools::push(const std::vector<int>& indices) {
  ImageStore& store = api_.store();
  // Taken once for the whole push, so that after a change of catalogue an old index does not bring
  // up a different photo.
  const auto gen = store.generation();
  // Batches of a few hundred keep each of the page's handler runs short.
  Json batch = Json::array();
  for (const int idx : indices) {
    if (auto e = store.get_in_generation(idx, gen)) batch.push_back(api_.img_to_js(idx, *e));
    // 600 photos go out as 250, 250 and a last 100 after the loop.
    if (batch.size() >= 250) {
      api_.push_to_js(batch, -1, gen);
      batch = Json::array();
    }
  }
  if (!batch.empty()) api_.push_to_js(batch, -1, gen);
}

// Splits the photos by whether they already have a position: those that do receive only the place
// names and keep their own coordinates, the others receive both. Errors about one photo carry its
// idx; an error of a whole run does not.
Json EditingTools::paint_location(const std::vector<int>& indices, const Json& location) {
  const PaintedLocation painted(location);
  const auto& values = painted.values;
  const auto& lat = painted.lat;
  const auto& lon = painted.lon;
  const auto& loc_args = painted.loc_args;
  const auto& gps_args = painted.gps_args;

  ImageStore& store = api_.store();
  std::vector<int> counted;
  for (const int idx : indices)
    if (idx >= 0 && idx < store.total()) counted.push_back(idx);
  Json errors = Json::array();
  if (counted.empty()) return {{"updated", 0}, {"errors", errors}};
  // An unread record shows no GPS; its position would be overwritten.
  read_unread_records(store, counted);

  // path finds the catalogue record again after the write, while arg is what ExifTool is given and
  // the key under which run_multi reports failures.
  struct Photo {
    int idx;
    std::string path, arg;
    bool gps;
  };
  std::vector<Photo> with, without;
  for (const int idx : counted) {
    auto e = store.get(idx);
    if (!e) continue;
    std::string why;
    auto arg = et_sendable_file_arg(e->path, &why);
    if (!arg) {
      errors.push_back({{"idx", idx}, {"error", why}});
      continue;
    }
    (has_gps(*e) ? with : without).push_back({idx, e->path, *arg, has_gps(*e)});
  }

  // Points into with and without, so neither vector may change from here on.
  std::vector<const Photo*> written;
  auto judge = [&](const std::vector<Photo>& list, const MultiFileRun& run) {
    for (const auto& p : list) {
      auto f = run.failed.find(p.arg);
      if (f == run.failed.end())
        written.push_back(&p);
      else
        errors.push_back({{"idx", p.idx}, {"error", f->second}});
    }
  };
  auto files_of = [](const std::vector<Photo>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.arg);
    return out;
  };
  {
    // Held over both runs, so no other holder of this lock can write between them.
    std::lock_guard g(et_write_lock());
    // Set when the first command could not run at all; the second is then not tried.
    bool failed = false;
    if (!with.empty()) {
      // With coordinates alone in the location, a photo that keeps its own position has nothing to
      // receive, yet counts as updated.
      if (loc_args.empty()) {
        for (const auto& p : with) written.push_back(&p);
      } else {
        std::vector<std::string> args = {"-overwrite_original"};
        args.insert(args.end(), loc_args.begin(), loc_args.end());
        auto run = run_multi(args, files_of(with));
        if (!run.ran) {
          errors.push_back({{"error", run.error}});
          failed = true;
        } else {
          judge(with, run);
        }
      }
    }
    if (!failed && !without.empty()) {
      if (loc_args.empty() && gps_args.empty()) {
        // Nothing to write: the photos already hold this (empty) location.
        for (const auto& p : without) written.push_back(&p);
      } else {
        std::vector<std::string> args = {"-overwrite_original"};
        args.insert(args.end(), loc_args.begin(), loc_args.end());
        args.insert(args.end(), gps_args.begin(), gps_args.end());
        auto run = run_multi(args, files_of(without));
        if (!run.ran)
          errors.push_back({{"error", run.error}});
        else
          judge(without, run);
      }
    }
  }

  std::vector<std::pair<std::string, std::function<void(ImageEntry&)>>> edits;
  for (const Photo* p : written) {
    const bool set_gps = !p->gps && lat && lon;
    edits.emplace_back(p->path, [&values, set_gps, lat, lon](ImageEntry& e) {
      // Same order as PaintedLocation::values. An empty painted value leaves the record's field as
      // it was, just as no argument for it went to the file.
      std::array<std::string*, 5> fields = {&e.country, &e.state, &e.city, &e.sublocation, &e.poi};
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (!values[i].second.empty()) *fields[i] = values[i].second;
      if (set_gps) {
        e.gps_lat = *lat;
        e.gps_lon = *lon;
      }
    });
  }
  // Must come before push, which reads the records back from the store. Failed photos are pushed
  // as well, with their unchanged values.
  update_records(edits);
  push(counted);
  return {{"updated", written.size()}, {"errors", errors}};
}

// Keywords are trimmed and blank ones dropped; with none left nothing is written, so "replace"
// cannot be used to clear a photo. Any mode other than "replace" appends.
Json EditingTools::paint_keywords(const std::vector<int>& indices,
                                  const std::vector<std::string>& keywords,
                                  const std::string& mode) {
  std::vector<std::string> kws;
  for (const auto& k : keywords)
    if (auto t = trim(k); !t.empty()) kws.push_back(std::move(t));
  ImageStore& store = api_.store();
  std::vector<int> counted;
  for (const int idx : indices)
    if (idx >= 0 && idx < store.total()) counted.push_back(idx);
  Json errors = Json::array();
  if (kws.empty() || counted.empty()) return {{"updated", 0}, {"errors", errors}};

  int updated = 0;
  if (mode == "replace") {
    // Several assignments to a list tag in one command form a new list in place of the old one:
    // "sea" and "dusk" leave exactly those two in both tags.
    std::vector<std::string> args = {"-overwrite_original", "-IPTC:Keywords=", "-XMP-dc:Subject="};
    for (const auto& k : kws) {
      args.push_back("-IPTC:Keywords=" + k);
      args.push_back("-XMP-dc:Subject=" + k);
    }
    std::vector<std::pair<int, std::string>> photos;  // idx, file argument
    std::map<std::string, std::string> paths;         // file argument -> path
    for (const int idx : counted) {
      auto e = store.get(idx);
      if (!e) continue;
      std::string why;
      auto arg = et_sendable_file_arg(e->path, &why);
      if (!arg) {
        errors.push_back({{"idx", idx}, {"error", why}});
        continue;
      }
      photos.emplace_back(idx, *arg);
      paths[*arg] = e->path;
    }
    if (!photos.empty()) {
      std::vector<std::string> files;
      for (const auto& p : photos) files.push_back(p.second);
      MultiFileRun run;
      {
        std::lock_guard g(et_write_lock());
        run = run_multi(args, files);
      }
      if (!run.ran) {
        errors.push_back({{"error", run.error}});
      } else {
        std::vector<std::pair<std::string, std::function<void(ImageEntry&)>>> edits;
        for (const auto& [idx, arg] : photos) {
          if (auto f = run.failed.find(arg); f != run.failed.end()) {
            errors.push_back({{"idx", idx}, {"error", f->second}});
            continue;
          }
          ++updated;
          edits.emplace_back(paths[arg], [&kws](ImageEntry& e) { e.keywords = kws; });
        }
        update_records(edits);
      }
    }
  } else {
    // Held until the append is finished, so two paints never share the sessions.
    std::lock_guard g(session_mutex_);
    try {
      // Sessions are kept for later appends and topped up to the wanted number, at least one. If
      // the third of four cannot be made, two do this run and the next append tries again.
      while (static_cast<int>(sessions_.size()) < std::max(1, opts_.append_sessions))
        sessions_.push_back(opts_.make_session());
    } catch (const std::exception& e) {
      // Fewer sessions than asked for still do the run.
      if (sessions_.empty())
        return {{"updated", 0}, {"errors", Json::array({{{"error", e.what()}}})}};
      log::warning(std::string("a further ExifTool session for keyword appends: ") + e.what());
    }
    std::vector<ExiftoolSession*> sessions;
    for (auto& s : sessions_) sessions.push_back(s.get());
    KeywordPaint r = append_keywords(store, sessions, counted, kws);
    updated = r.updated;
    for (auto& e : r.errors) errors.push_back(std::move(e));
  }
  push(counted);
  return {{"updated", updated}, {"errors", errors}};
}

Json EditingTools::get_keyword_autocomplete() const {
  std::vector<std::string> order;
  std::map<std::string, std::pair<int, std::size_t>> counts;  // keyword -> (count, first seen)
  for (const auto& e : api_.store().images())
    for (const auto& k : e.keywords) {
      if (k.empty()) continue;
      auto [it, fresh] = counts.try_emplace(k, 0, order.size());
      if (fresh) order.push_back(k);
      ++it->second.first;
    }
  // Most used first. The stable sort keeps ties in order of first appearance: sea 3, dusk 5, fog 3
  // gives dusk, sea, fog.
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return counts[a].first > counts[b].first;
  });
  return {{"keywords", order}};
}

// The browser:: qualifier is needed, as this method's own name hides the free function. Only
// photos reported as deleted are marked, and their records stay in place here, so the other
// indices remain valid.
Json EditingTools::delete_images(const std::vector<int>& indices) {
  TrashOutcome out = browser::delete_images(api_.store(), indices);
  for (const int idx : out.deleted_indices)
    api_.store().update(idx, [](ImageEntry& e) { e.deleted = true; });
  return out.to_json();
}

}  // namespace tess::browser
