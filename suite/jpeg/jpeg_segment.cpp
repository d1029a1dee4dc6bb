/*
 * Turns marker codes and segment records into short text for people to read. A segment's text
 * takes its marker part from the same naming function, so both forms agree.
 */
#include "suite/jpeg/jpeg_segment.h"

#include <cstdio>

namespace tess {

std::string marker_name(std::uint16_t marker) {
  if (marker >= 0xFFD0 && marker <= 0xFFD7) return "RST" + std::to_string(marker - 0xFFD0);
  if (marker >= 0xFFE0 && marker <= 0xFFEF) return "APP" + std::to_string(marker - 0xFFE0);
  switch (marker) {
    case MARKER_SOI:
      return "SOI";
    case MARKER_EOI:
      return "EOI";
    case MARKER_SOF0:
      return "SOF0";
    case MARKER_SOF2:
      return "SOF2";
    case MARKER_DHT:
      return "DHT";
    case MARKER_DQT:
      return "DQT";
    case MARKER_DRI:
      return "DRI";
    case MARKER_SOS:
      return "SOS";
    case MARKER_COM:
      return "COM";
    default:
      break;
  }
  // "0x", four digits and the terminating zero take 7 of the 8 bytes; a 16-bit marker cannot need
  // a fifth digit.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(marker));
  return buf;
}

std::string JpegSegment::to_string() const {
  return "<JpegSegment " + marker_name() + " offset=" + std::to_string(offset) +
         " len=" + std::to_string(data.size()) + ">";
}

}  // namespace tess
