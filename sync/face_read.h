// Reading the face data of many photos, one ExifTool command per batch.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/batch_read.h"
#include "sync/face_regions.h"

namespace tess::sync {

inline constexpr std::array<const char*, 8> FACE_READ_TAGS{
    "-XMP-mwg-rs:all", "-XMP-MP:all", "-XMP-acdsee-rs:all", "-XMP-iptcExt:PersonInImage",
    "-XMP-dc:Subject", "-ImageWidth", "-ImageHeight",       "-IPTC:Keywords"};

// One record per photo ExifTool reported, keyed by its normalised path. A
// failed batch is logged ("read_face_tags_batch error at offset N: why") and
// its photos get empty records; `failed` (optional) receives their keys so a
// caller can count them as failures rather than as photos without faces.
// Progress is reported after every record stored.
std::unordered_map<std::string, ImageFaceTags> read_face_tags_batch(
    const std::vector<std::filesystem::path>& filepaths, std::size_t batch_size = 50,
    const ProgressCallback& progress_callback = {}, ExiftoolSession* et_batch = nullptr,
    std::vector<std::string>* failed = nullptr, const OneShotOptions& one_shot = {});

// A photo entry with every member name reduced to the text after its first ":".
Json reduce_member_names(const Json& entry);

}  // namespace tess::sync
