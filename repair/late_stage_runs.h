// The late stages of a repair (salvage decoding, forensic and advanced
// recovery) and the recovery tools they share with the driver: the early
// EXIF thumbnail, the ExifTool thumbnail and the alternate stream recovery.
// Each works on one JpegRepairer on the thread that runs its repair.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "repair/late_stages.h"
#include "repair/repair_result.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

class JpegRepairer;

void early_thumbnail_extract(JpegRepairer& r);

void stage4_salvage(JpegRepairer& r, const std::optional<Bytes>& reassembled);
// Length of the longest prefix of `reassembled` found by bisection to decode
// (tolerantly, with FF D9 appended) to a non-empty image, or nullopt.
std::optional<std::size_t> find_corruption_by_binary_search(ByteView reassembled);
// Stage 4's last resort: the declared frame in mid-gray with whatever of the
// reassembled stream decodes pasted on top, saved only when it shows content.
void try_gray_fill(JpegRepairer& r, StageResult& sr, ByteView reassembled);

void stage5_forensic(JpegRepairer& r);

void stage6_advanced(JpegRepairer& r, const std::optional<Bytes>& reassembled);
void try_png_salvage(JpegRepairer& r, StageResult& sr, const std::optional<Bytes>& reassembled);

bool recover_alternate_stream(JpegRepairer& r, std::size_t offset);

inline constexpr std::chrono::milliseconds EXIFTOOL_THUMBNAIL_TIMEOUT{10000};
// ExifTool's -ThumbnailImage of the file on disk when it runs, exits 0 and
// prints more than 100 bytes; nullopt otherwise (never fails).
std::optional<Bytes> exiftool_extract_thumbnail(
    const std::string& source_path, std::chrono::milliseconds timeout = EXIFTOOL_THUMBNAIL_TIMEOUT);

namespace late_detail {
std::string dims(int w, int h);  // "{w}×{h}"
Bytes with_eoi(ByteView data, bool always);
double elapsed_ms(std::chrono::steady_clock::time_point since);
// JPEG at `quality` in the image's own mode; throws with the encoder's text.
Bytes encode_or_throw(const Image& img, int quality);
}  // namespace late_detail

}  // namespace tess::repair
