// The bridge methods of Glimmerand's editing tools: the viewer's field save
// and the POI save (also as loopback actions), the Location and Keyword
// Painters, the keyword suggestions and the Trashcan. Each tool writes the
// photos through ExifTool first, then the catalogue records, then
// imagecache.db, and last pushes the changed records to the main page. A
// photo counts as written only when ExifTool reports it updated; multi-file
// runs name the others with -efile.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/field_writes.h"
#include "browser/gallery_api.h"
#include "browser/loopback_server.h"
#include "browser/place_lookups.h"
#include "suite/exiftool_session.h"

namespace tess::browser {

struct EditingOptions {
  std::function<std::filesystem::path()> geocache_db;  // default: the data folder's
  // A run made while the tools already hold et_write_lock(); default: the
  // suite runner with Glimmerand's profile.
  std::function<EtRunResult(const std::vector<std::string>& args, std::chrono::seconds timeout)>
      et_run;
  // A resident session of the per-photo writes; default: a Glimmerand one.
  std::function<std::unique_ptr<ExiftoolSession>()> make_session;
  // Sessions a keyword append shares its photos among (each photo is still
  // one command); two keep ExifTool busy while the other answer travels.
  int append_sessions = 2;
};

using MultiFileRun = EtMultiFileRun;

class EditingTools {
 public:
  explicit EditingTools(GalleryApi& api, EditingOptions opts = {});
  ~EditingTools();

  // Adds POST save_fields and save_poi, and GET get_custom_pois.
  void install(ThumbnailServer& server);

  PlaceLookups& places() { return places_; }
  GalleryApi& api() { return api_; }
  FieldWriter& fields() { return fields_; }

  nlohmann::json save_viewer_fields(int idx, nlohmann::json data);
  nlohmann::json save_poi_for_image(int idx, const std::string& poi_name);

  // {updated, errors}
  nlohmann::json paint_location(const std::vector<int>& indices, const nlohmann::json& location);
  nlohmann::json paint_keywords(const std::vector<int>& indices,
                                const std::vector<std::string>& keywords,
                                const std::string& mode = "append");
  // {keywords}: the loaded photos' keywords, most used first.
  nlohmann::json get_keyword_autocomplete() const;
  // {deleted, deleted_indices, errors}
  nlohmann::json delete_images(const std::vector<int>& indices);

  // One run of `args` followed by `files` under the held write lock, with
  // -efile naming the files not updated.
  MultiFileRun run_multi(std::vector<std::string> args, const std::vector<std::string>& files);

 private:
  // Applies `edit` to the record of `path` and stores the loaded ones in the
  // cache, in one batch.
  void update_records(
      const std::vector<std::pair<std::string, std::function<void(ImageEntry&)>>>& edits);
  void push(const std::vector<int>& indices);

  GalleryApi& api_;
  EditingOptions opts_;
  PlaceLookups places_;
  FieldWriter fields_;
  std::mutex session_mutex_;
  std::vector<std::unique_ptr<ExiftoolSession>> sessions_;
};

}  // namespace tess::browser
