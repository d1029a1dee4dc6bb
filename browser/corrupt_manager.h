// The corrupt-image manager's back end: the register's rows and the photos
// rated one star as manager records, two small previews, an analysis of one
// photo (start and end markers, ExifTool, the decoder), a folder scan for
// files that do not decode, and the file actions (show, trash, open, rebuild
// the embedded thumbnail). Paths travel exactly as stored or received.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "suite/corrupt_register.h"
#include "suite/imagecache/image_catalogue.h"

namespace tess::browser {

struct CorruptManagerOptions {
  // The register; default: the suite's shared one.
  std::function<std::shared_ptr<CorruptImageDB>()> register_db;
  // ExifTool to run; default: the process's.
  std::optional<std::string> exiftool;
  // Desktop actions; default: the platform's.
  std::function<bool(const std::filesystem::path&, std::string*)> reveal;
  std::function<bool(const std::filesystem::path&, std::string*)> open_path;
  std::function<bool(const std::filesystem::path&, std::string*)> trash;
  // Opens the viewer on a catalogue photo.
  std::function<void(int idx)> open_viewer;
  // True while private photos are locked away: the lists leave them out and
  // nothing of them is shown or opened. Default: never.
  std::function<bool()> private_hidden;
};

// A manager record with every check key null.
nlohmann::json manager_record(const std::string& filepath, const std::string& detection_date,
                              std::optional<std::int64_t> file_size, int acknowledged);

class CorruptManager {
 public:
  explicit CorruptManager(ImageStore& store, CorruptManagerOptions opts = {});

  // Newest first; [] when the register cannot be read.
  nlohmann::json get_corrupt_images();
  nlohmann::json get_1star_images();
  // {thumb_b64, quick_b64}: the embedded thumbnail as stored and a JPEG of
  // at most 160 px; each null when it cannot be had.
  nlohmann::json get_corrupt_preview(const std::string& filepath);
  nlohmann::json analyse_corrupt_image(const std::string& filepath);
  // Records of the files beside `filepath` that do not decode, each added to
  // the register. Throws when the folder cannot be listed.
  nlohmann::json check_corrupt_in_path(const std::string& filepath);
  nlohmann::json open_file_location(const std::string& filepath);
  // Trash first; the register row goes only when the file is gone.
  nlohmann::json delete_corrupt_image(const std::string& filepath);
  // Null when the viewer was asked; throws when the default program fails.
  nlohmann::json open_viewer_by_path(const std::string& filepath);
  // Writes a new 160-px thumbnail made from the photo itself, under the
  // process-wide ExifTool lock, then reads it back.
  nlohmann::json regenerate_exif_thumbnail(const std::string& filepath);

 private:
  std::shared_ptr<CorruptImageDB> db(std::string* error);
  std::optional<std::string> read_embedded_thumbnail(const std::string& filepath);
  bool hidden(const std::string& filepath) const;
  // The records of `list` that may be shown now.
  nlohmann::json shown_only(nlohmann::json list) const;

  ImageStore& store_;
  CorruptManagerOptions opts_;
};

// Standard Base64 of `bytes`.
std::string base64_text(const std::string& bytes);

}  // namespace tess::browser
