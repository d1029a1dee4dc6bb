/*
 * Keeps photos away from AI analysis by writing a skip marker into their metadata, and sorts
 * photos by state before an AI run. Both jobs run ExifTool through an EtCommand while holding its
 * write lock; the overloads taking run options build that command and forward it. The batch check
 * hands each JSON entry of the answer to state_of and stores the result under the photo's
 * normalised path. ExifTool failures end up in the log, not with the caller.
 */
#include "suite/ai_skip.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "suite/exiftool_json.h"
#include "suite/log.h"

namespace tess {

namespace {

// The order of the tests decides: a private or marked photo counts as Skipped even when it has a
// caption. A missing key reads as empty text, so an entry holding just SourceFile gives None.
AiState state_of(const Json& entry) {
  auto text = [&](const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? std::string() : json_text(*it);
  };
  if (ascii_lower(text("Label")) == "private") return AiState::Skipped;
  const std::string instructions = text("Instructions");
  for (std::string_view marker : AI_SKIP_MARKERS_COMPAT)
    if (instructions.find(marker) != std::string::npos) return AiState::Skipped;
  for (const char* key : {"Caption-Abstract", "Keywords"}) {
    auto it = entry.find(key);
    if (it != entry.end() && !json_is_empty(&*it)) return AiState::HasData;
  }
  return AiState::None;
}

}  // namespace

std::string_view ai_state_name(AiState s) {
  switch (s) {
    case AiState::Skipped:
      return "skipped";
    case AiState::HasData:
      return "has_data";
    case AiState::None:
      break;
  }
  return "none";
}

void mark_ai_skipped(const std::filesystem::path& filepath, const EtRunOptions& run) {
  mark_ai_skipped(filepath, et_command(run));
}

void mark_ai_skipped(const std::filesystem::path& filepath, const EtCommand& command) {
  const std::string name = filepath.filename().string();
  // -overwrite_original stops ExifTool from leaving a backup copy beside the photo, and the =
  // assignment replaces text already in Instructions.
  const std::vector<std::string> args{"-overwrite_original", "-charset", "utf8",
                                      "-XMP-photoshop:Instructions=" + std::string(AI_SKIP_MARKER),
                                      et_file_arg(filepath)};
  EtRunResult r;
  try {
    std::lock_guard lock(et_write_lock());
    r = command(args, std::nullopt);
  } catch (const std::exception& e) {
    // A throwing command becomes a failed result, so it ends in the same log line as a failed run.
    r.failure = EtFailure::Error;
    r.error = e.what();
  }
  if (!r.ok()) {
    log::error("AI skip mark FAILED for " + name + ": " + r.error);
    return;
  }
  log::info("AI skip mark written to " + name + ": " + utf8_prefix(trim_unicode(r.out), 80));
}

std::map<std::string, AiState> batch_check_ai_processed(
    const std::vector<std::filesystem::path>& filepaths, std::size_t batch_size,
    const AiCheckProgress& progress, const EtRunOptions& run) {
  return batch_check_ai_processed(filepaths, batch_size, progress, et_command(run));
}

std::map<std::string, AiState> batch_check_ai_processed(
    const std::vector<std::filesystem::path>& filepaths, std::size_t batch_size,
    const AiCheckProgress& progress, const EtCommand& command) {
  std::map<std::string, AiState> results;
  const std::size_t total = filepaths.size();
  // A batch size of 0 would never advance start. With 120 photos and 50 per batch the ranges are
  // 0-50, 50-100 and 100-120, and progress reports 50, 100 and 120.
  batch_size = std::max<std::size_t>(batch_size, 1);
  for (std::size_t start = 0; start < total; start += batch_size) {
    const std::size_t end = std::min(start + batch_size, total);
    std::vector<std::string> args{"-json",          "-charset",
                                  "utf8",           "-IPTC:Caption-Abstract",
                                  "-IPTC:Keywords", "-XMP-photoshop:Instructions",
                                  "-XMP-xmp:Label"};
    // Links each argument to the caller's path, so the SourceFile in an answer can be traced back
    // to the photo asked for.
    SourceFileMatcher by_arg;
    for (std::size_t i = start; i < end; ++i) {
      args.push_back(et_file_arg(filepaths[i]));
      by_arg.add(args.back(), filepaths[i].string());
    }
    try {
      EtRunResult r;
      {
        std::lock_guard lock(et_write_lock());
        r = command(args, std::nullopt);
      }
      if (!r.ok()) throw std::runtime_error(r.error);
      const Json doc = parse_exiftool_json(r.out);
      if (!doc.is_array()) throw std::runtime_error("exiftool answer is not a list");
      for (const Json& entry : doc) {
        if (!entry.is_object()) throw std::runtime_error("exiftool answer entry is not an object");
        std::string source;
        if (auto sf = entry.find("SourceFile"); sf != entry.end()) source = json_text(*sf);
        results[normalize_path_text(by_arg.find(source).value_or(source))] = state_of(entry);
      }
    } catch (const std::exception& e) {
      log::warning(std::string("batch_check_ai_processed error: ") + e.what());
      // try_emplace leaves states stored before the failure alone, so None goes just to photos
      // without one yet.
      for (std::size_t i = start; i < end; ++i)
        results.try_emplace(normalize_path_text(filepaths[i].string()), AiState::None);
    }
    if (progress) progress(end, total);
  }
  return results;
}

}  // namespace tess
