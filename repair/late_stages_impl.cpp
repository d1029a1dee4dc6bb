/*
 * Joins the LateStages interface to the free functions that do the work, and defines small helpers
 * for text, timing and JPEG bytes. The adapter keeps no state of its own: each call passes on the
 * caller's JpegRepairer, and the stream search also converts its result to the interface's type.
 */
#include <cstdio>
#include <stdexcept>

#include "repair/alternate_streams.h"
#include "repair/late_stage_runs.h"
#include "repair/repairer.h"
#include "suite/number_text.h"

namespace tess::repair {

namespace late_detail {

std::string dims(int w, int h) { return std::to_string(w) + "\u00d7" + std::to_string(h); }

Bytes with_eoi(ByteView data, bool always) {
  Bytes out(data.begin(), data.end());
  // The size test comes first because size() - 2 would wrap on shorter input; empty data therefore
  // comes back as just FF D9.
  const bool ends = out.size() >= 2 && out[out.size() - 2] == 0xFF && out.back() == 0xD9;
  if (always || !ends) {
    out.push_back(0xFF);
    out.push_back(0xD9);
  }
  return out;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

Bytes encode_or_throw(const Image& img, int quality) {
  EncodeResult e = encode_jpeg(img, quality);
  if (!e) throw std::runtime_error(e.error);
  return std::move(e.data);
}

}  // namespace late_detail

namespace {

class BuiltLateStages final : public LateStages {
 public:
  void early_thumbnail_extract(JpegRepairer& r) override {
    // The qualified name is needed: a bare call would find this member first and recurse without
    // end.
    tess::repair::early_thumbnail_extract(r);
  }
  void stage4_salvage(JpegRepairer& r, const std::optional<Bytes>& reassembled) override {
    tess::repair::stage4_salvage(r, reassembled);
  }
  void stage5_forensic(JpegRepairer& r) override { tess::repair::stage5_forensic(r); }
  void stage6_advanced(JpegRepairer& r, const std::optional<Bytes>& reassembled) override {
    tess::repair::stage6_advanced(r, reassembled);
  }
  std::optional<JpegStreamLocation> find_largest_jpeg_structure(JpegRepairer& r) override {
    // Only the raw bytes are searched, and finding no stream is passed on as nullopt.
    const auto found = _find_largest_jpeg_structure(r.raw);
    if (!found) return std::nullopt;
    return JpegStreamLocation{found->offset, found->width, found->height};
  }
  bool recover_alternate_stream(JpegRepairer& r, std::size_t offset) override {
    return tess::repair::recover_alternate_stream(r, offset);
  }
};

}  // namespace

std::shared_ptr<LateStages> make_late_stages() { return std::make_shared<BuiltLateStages>(); }

}  // namespace tess::repair
