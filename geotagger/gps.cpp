#include "geotagger/gps.h"

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <mutex>
#include <string>

#include "geotagger/heif_exif.h"
#include "suite/corrupt_register.h"

namespace tess::geotagger {

namespace {

// GPS directory tag numbers.
constexpr std::uint16_t LATITUDE_REF = 1, LATITUDE = 2, LONGITUDE_REF = 3, LONGITUDE = 4;

// Errors of reading a photo that Exiv2 did open which mean the image itself is damaged
// (truncated, wrong structure), as opposed to a damaged metadata block inside a good image.
// "Not a TIFF image" is left out: Exiv2 also says it of a broken EXIF block in a JPEG.
bool is_damaged_image(const Exiv2::AnyError& e) {
  switch (static_cast<Exiv2::ErrorCode>(e.code())) {
    case Exiv2::kerDataSourceOpenFailed:
    case Exiv2::kerFileOpenFailed:
    case Exiv2::kerNotAJpeg:
    case Exiv2::kerFailedToReadImageData:
    case Exiv2::kerInputDataReadFailed:
    case Exiv2::kerNoImageInInputData:
      return true;
    default:
      return false;
  }
}

bool is_numeric(Exiv2::TypeId t) {
  switch (t) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::unsignedRational:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::signedRational:
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
      return true;
    default:
      return false;
  }
}

double component(const Exiv2::Value& v, long i) {
  if (v.typeId() == Exiv2::unsignedRational || v.typeId() == Exiv2::signedRational) {
    const Exiv2::Rational r = v.toRational(i);
    return static_cast<double>(r.first) / static_cast<double>(r.second);  // x/0 is not finite
  }
  return static_cast<double>(v.toFloat(i));
}

// A coordinate from its three components; nullopt when it is not three finite numbers.
std::optional<double> coordinate(const Exiv2::Value* dms, const std::string& ref) {
  if (dms == nullptr || !is_numeric(dms->typeId()) || dms->count() < 3) return std::nullopt;
  const double d = dms_to_decimal(component(*dms, 0), component(*dms, 1), component(*dms, 2), ref);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::string ref_text(const Exiv2::Value* v, const char* absent) {
  if (v == nullptr) return absent;
  std::string s = v->toString();
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::optional<Position> gps_position(const Exiv2::ExifData& exif) {
  if (exif.empty()) return std::nullopt;
  // A later entry under the same tag replaces an earlier one.
  const Exiv2::Value* values[5] = {};
  for (const auto& datum : exif) {
    if (datum.groupName() != "GPSInfo") continue;
    const std::uint16_t tag = datum.tag();
    if (tag >= LATITUDE_REF && tag <= LONGITUDE) values[tag] = &datum.value();
  }
  if (values[LATITUDE] == nullptr || values[LONGITUDE] == nullptr) return std::nullopt;
  const auto lat = coordinate(values[LATITUDE], ref_text(values[LATITUDE_REF], "N"));
  if (!lat) return std::nullopt;
  const auto lon = coordinate(values[LONGITUDE], ref_text(values[LONGITUDE_REF], "E"));
  if (!lon) return std::nullopt;
  return Position{*lat, *lon};
}

}  // namespace

double dms_to_decimal(double degrees, double minutes, double seconds, std::string_view ref) {
  double decimal = (degrees + minutes / 60.0) + seconds / 3600.0;
  if (ref == "S" || ref == "W") decimal = -decimal;
  return decimal;
}

void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
#ifdef EXV_ENABLE_BMFF
    Exiv2::enableBMFF(true);
#endif
  });
}

std::optional<Position> extract_gps(const std::filesystem::path& filepath,
                                    const CorruptReporter& flag_corrupt) {
  init_exiv2();
  auto flag = [&] {
    if (flag_corrupt) flag_corrupt(filepath);
  };
  Exiv2::Image::AutoPtr image;
  try {
    // Missing, unreadable, or not an image of a known kind.
    image = Exiv2::ImageFactory::open(filepath.string());
  } catch (...) {
    flag();
    return std::nullopt;
  }
  if (image.get() == nullptr) {
    flag();
    return std::nullopt;
  }
  try {
    image->readMetadata();
    const Exiv2::ExifData* exif = &image->exifData();
    Exiv2::ExifData heif_exif;
    if (exif->empty() && image->imageType() == Exiv2::ImageType::bmff) {
      if (const auto tiff = read_heif_exif(filepath)) {
        Exiv2::ExifParser::decode(heif_exif, reinterpret_cast<const Exiv2::byte*>(tiff->data()),
                                  static_cast<std::uint32_t>(tiff->size()));
        exif = &heif_exif;
      }
    }
    return gps_position(*exif);
  } catch (const Exiv2::AnyError& e) {
    if (is_damaged_image(e)) flag();
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Position> extract_gps(const std::filesystem::path& filepath) {
  return extract_gps(filepath, [](const std::filesystem::path& p) { flag_corrupt(p); });
}

}  // namespace tess::geotagger
