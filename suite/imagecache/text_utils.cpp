/*
 * Picks a year, a suffix or a folder name out of text alone, without touching the file system or
 * keeping state between calls.
 */
#include "suite/imagecache/text_utils.h"

#include <glib.h>

#include <cctype>
#include <limits>

namespace tess {

std::optional<int> date_year(std::string_view date) {
  // The common case, four ASCII digits, without the general path's copy.
  if (date.size() >= 4 && std::isdigit(static_cast<unsigned char>(date[0])) &&
      std::isdigit(static_cast<unsigned char>(date[1])) &&
      std::isdigit(static_cast<unsigned char>(date[2])) &&
      std::isdigit(static_cast<unsigned char>(date[3])))
    return (date[0] - '0') * 1000 + (date[1] - '0') * 100 + (date[2] - '0') * 10 + (date[3] - '0');
  const std::string head = utf8_prefix(date, 4);
  std::string_view v = head;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  // Blank text or a lone sign leaves no digits, which is no year rather than year 0.
  if (v.empty()) return std::nullopt;
  // The four-character head keeps this sum small: "-12 " is trimmed to "-12" and gives -12.
  int year = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  return neg ? -year : year;
}

std::string lower_suffix(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // The search covers the name alone, so the dot in "/p/a.b/IMG" does not count.
  if (dot == std::string::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot));
}

std::string last_component(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  // "/photos//" has lost both slashes by now, while "//" stops at "/" and yields an empty label.
  if (f == "/") return "";
  const auto pos = f.rfind('/');
  return pos == std::string::npos ? f : f.substr(pos + 1);
}

}  // namespace tess
