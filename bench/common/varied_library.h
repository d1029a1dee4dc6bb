// The metadata of a photo library as varied as a real one: every photo its
// own capture time over twenty years, a place (country, region, city,
// quarter, point of interest and position) shared by a few neighbouring
// photos, three to five keywords each from about 620 words (a few common,
// most rare), and one photo in fifty private.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "suite/imagecache/cached_meta.h"

namespace tess::bench {

// A well-mixed hash of the photo's number, so the choices look random but
// every run makes the same library.
inline std::uint64_t photo_hash(std::uint64_t i, std::uint64_t salt = 0) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + salt * 0xBF58476D1CE4E5B9ull + 1;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// One of 25 x 25 made-up words ("balcor", "delvin", ...).
inline std::string library_word(int n) {
  static const char* heads[] = {"bal", "cor", "del", "fen",  "gar", "hol", "jun", "kel", "lom",
                                "mar", "nor", "pel", "quin", "ros", "sal", "tor", "ulm", "val",
                                "wen", "yar", "zel", "bri",  "cla", "dro", "fla"};
  static const char* tails[] = {"cor",   "vin",   "dal",  "ton",   "mere", "wick",  "by",
                                "ford",  "ley",   "sted", "ham",   "well", "mouth", "stone",
                                "field", "holt",  "moor", "gate",  "bury", "den",   "ridge",
                                "wood",  "brook", "low",  "thorpe"};
  return std::string(heads[n / 25 % 25]) + tails[n % 25];
}

inline constexpr int LIBRARY_WORDS = 625;
inline constexpr int PRIVATE_ONE_IN = 50;

// Photo `i` of `photos`, with a new place every `photos_per_place` photos
// (1: nearly a place per photo, as a traveller's library).
inline tess::CachedMeta varied_meta(long long i, long long photos, int photos_per_place = 4) {
  tess::CachedMeta m;
  const std::uint64_t h = photo_hash(static_cast<std::uint64_t>(i));
  const bool portrait = h % 5 == 0;
  m.w = portrait ? 4000 : 6000;
  m.h = portrait ? 6000 : 4000;
  m.aspect = static_cast<double>(m.w) / m.h;
  // Capture times in order of the photo's number, each its own second.
  constexpr std::int64_t SPAN = 20LL * 365 * 86400;
  const std::int64_t step = SPAN / (photos > 0 ? photos : 1);
  const std::time_t t =
      1041379200 /* 2003-01-01 */ + i * step +
      static_cast<std::int64_t>(h % static_cast<std::uint64_t>(step > 1 ? step : 1));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[80];
  std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  m.date = date;
  // Places: a few photos each, in runs as a trip takes them.
  const long long place = i / (photos_per_place > 0 ? photos_per_place : 1);
  static const char* countries[] = {"France",     "Schweiz",  "Italia", "España", "Deutschland",
                                    "Österreich", "Portugal", "Norge",  "Ísland", "Japan",
                                    "Canada",     "Chile",    "Maroc",  "Ελλάδα", "Polska"};
  m.country = countries[photo_hash(place / 2000, 1) % 15];
  m.state = "Region " + std::to_string(place / 400);
  m.city = "City " + std::to_string(place / 40);
  m.sublocation = "Quarter " + std::to_string(place / 3);
  if (place % 2 == 0)
    m.poi = library_word(static_cast<int>(place % LIBRARY_WORDS)) + " " + std::to_string(place);
  m.gps_lat = -50 + static_cast<double>(photo_hash(place, 2) % 100000000) / 1e6;
  m.gps_lon = -150 + static_cast<double>(photo_hash(place, 3) % 300000000) / 1e6;
  // Keywords: the square of a uniform number favours the low words.
  const int count = 3 + static_cast<int>(h >> 40) % 3;
  for (int k = 0; k < count; ++k) {
    const double u = static_cast<double>(photo_hash(i, 10 + k) % 1000000) / 1e6;
    std::string w = library_word(static_cast<int>(u * u * LIBRARY_WORDS));
    bool seen = false;
    for (const auto& have : m.keywords) seen = seen || have == w;
    if (!seen) m.keywords.push_back(std::move(w));
  }
  m.rating = static_cast<int>(photo_hash(i, 4) % 6);
  if (photo_hash(i, 5) % 3 == 0) m.description = "Photo " + std::to_string(i) + " of " + m.city;
  if (photo_hash(i, 6) % 10 == 0) m.persons = {"Person " + std::to_string(photo_hash(i, 7) % 200)};
  m.personal = photo_hash(i, 8) % PRIVATE_ONE_IN == 0 ? 1 : 0;
  return m;
}

}  // namespace tess::bench
