// Header transplant: the damaged file's scans decoded under the tables and
// frame header of a healthy photo, tried with the primary reference and then
// with each alternate, kept only when the picture shows real content.
#include <stdexcept>

#include "repair/repairer.h"

namespace tess::repair {

namespace {

void put_segment(Bytes& out, std::uint16_t marker, const Bytes& payload) {
  if (payload.size() > 65533)
    throw std::length_error("segment of " + std::to_string(payload.size()) +
                            " bytes is too long for its length field");
  const std::size_t len = payload.size() + 2;
  out.push_back(static_cast<std::uint8_t>(marker >> 8));
  out.push_back(static_cast<std::uint8_t>(marker & 0xFF));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

bool JpegRepairer::_transplant_headers(StageResult& sr) {
  if (reference.empty()) return false;
  std::vector<const Bytes*> refs{&reference};
  for (const auto& alt : _alt_references) refs.push_back(&alt);

  // Restart markers in the scans need the interval they were written with: the
  // damaged file's own DRI when it still has one, else the reference's.
  SegmentPtr own_dri;
  for (const auto& seg : working_segments)
    if (seg->marker == MARKER_DRI) {
      own_dri = seg;
      break;
    }

  for (std::size_t p = 0; p < refs.size(); ++p) {
    if (cancelled()) return false;
    try {
      JpegParser parser{ByteView(*refs[p])};
      parser.parse();
      SegmentList dqts, dhts;
      SegmentPtr sof, ref_dri;
      for (const auto& seg : parser.segments) {
        if (seg->marker == MARKER_DQT)
          dqts.push_back(seg);
        else if (seg->marker == MARKER_DHT)
          dhts.push_back(seg);
        else if (SOF_MARKERS.contains(seg->marker) && !sof)
          sof = seg;
        else if (seg->marker == MARKER_DRI && !ref_dri)
          ref_dri = seg;
      }
      if (!sof || dqts.empty()) continue;
      // A progressive photo defines Huffman tables between its scans, where a
      // header-only transplant cannot put them: its tables would decode the
      // scans into noise.
      if (sof->marker == MARKER_SOF2) {
        sr.actions.push_back(p == 0 ? "Reference is progressive \u2014 transplant not attempted"
                                    : "Alternate reference #" + std::to_string(p + 1) +
                                          " is progressive \u2014 not used");
        continue;
      }

      Bytes stream{0xFF, 0xD8};
      std::size_t scan_bytes = 0;
      for (const auto& scan : working_scan_data_list) scan_bytes += scan.data.size() + 64;
      stream.reserve(scan_bytes + 2048);
      for (const auto& seg : dqts) put_segment(stream, MARKER_DQT, seg->data);
      for (const auto& seg : dhts) put_segment(stream, MARKER_DHT, seg->data);
      put_segment(stream, sof->marker, sof->data);
      if (const SegmentPtr& dri = own_dri ? own_dri : ref_dri)
        put_segment(stream, MARKER_DRI, dri->data);
      for (const auto& scan : working_scan_data_list) {
        put_segment(stream, MARKER_SOS, scan.sos->data);
        stream.insert(stream.end(), scan.data.begin(), scan.data.end());
      }
      stream.push_back(0xFF);
      stream.push_back(0xD9);

      DecodeResult decoded = decode(stream, DecodeMode::Tolerant);
      if (!decoded) throw std::runtime_error(decoded.error);
      const Image& img = *decoded.image;
      if (img.width == 0 || img.height == 0) continue;
      if (!_image_has_structure(img)) {
        if (p == 0)
          sr.actions.push_back(
              "Primary reference: transplant decoded but no real content — trying alternate DQT");
        continue;
      }
      EncodeResult encoded = [&] {
        ScopeTimer timer(encode_time_ms);
        return encode_jpeg(img, quality);
      }();
      if (!encoded) throw std::runtime_error(encoded.error);
      _save_output(encoded.data, "_transplant");
      if (p > 0)
        sr.actions.push_back("Transplant succeeded with alternate reference (DQT variant #" +
                             std::to_string(p + 1) + ")");
      return true;
    } catch (const std::exception& e) {
      if (p == 0) sr.actions.push_back("Header transplant failed: " + utf8_prefix(e.what(), 80));
    }
  }
  if (refs.size() > 1)
    sr.actions.push_back("Tried " + std::to_string(refs.size()) +
                         " DQT variants — scan data does not match any (likely FAT cluster "
                         "corruption)");
  return false;
}

}  // namespace tess::repair
