/*
 * Turns the date part of a photo's capture time into display text and reads the wanted layout from
 * the configuration. format_date() cuts and normalises the raw text with date_raw(), parses the
 * result strictly and, when the parse fails, hands back that normalised text, so odd input still
 * shows something. load_date_format() returns the configured layout unchecked, because
 * format_date() has a last branch for layouts it does not know.
 */
#include "suite/date_format.h"

#include <cstdio>

#include "suite/config.h"
#include "suite/text.h"

namespace tess {
namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads digits s[pos..] (between min and max of them) into `out`.
bool read_number(std::string_view s, std::size_t& pos, int min_digits, int max_digits, int& out) {
  // pos stays behind the digits already taken even when there are too few, so a caller has to give
  // up on false rather than try again from the same pos.
  int digits = 0;
  out = 0;
  while (pos < s.size() && digits < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    out = out * 10 + (s[pos] - '0');
    ++pos;
    ++digits;
  }
  return digits >= min_digits;
}

struct Ymd {
  int y = 0, m = 0, d = 0;
};

// "YYYY-M-D" with one- or two-digit month and day, a real calendar day, nothing else.
bool parse_ymd(std::string_view s, Ymd& out) {
  std::size_t pos = 0;
  if (!read_number(s, pos, 4, 4, out.y) || out.y < 1) return false;
  if (pos >= s.size() || s[pos++] != '-') return false;
  if (!read_number(s, pos, 1, 2, out.m) || out.m < 1 || out.m > 12) return false;
  if (pos >= s.size() || s[pos++] != '-') return false;
  if (!read_number(s, pos, 1, 2, out.d) || pos != s.size()) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February 2024 gets 28 + 1 = 29 days; February 1900 keeps 28, since 1900 divides by 100 but not
  // by 400.
  int last = days[out.m - 1] + (out.m == 2 && leap(out.y) ? 1 : 0);
  return out.d >= 1 && out.d <= last;
}

}  // namespace

std::string date_raw(std::string_view raw) {
  std::string head = utf8_prefix(raw, 10);
  for (char& c : head)
    if (c == ':') c = '-';
  return head;
}

std::string format_date(std::string_view raw, std::string_view layout) {
  if (raw.empty()) return {};
  std::string head = date_raw(raw);
  Ymd d;
  if (!parse_ymd(head, d)) return head;
  // The parse limits the year to four digits and month and day to two, so the longest result is 10
  // characters and fits.
  char buf[32];
  if (layout == "DD.MM.YYYY")
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d.d, d.m, d.y);
  else if (layout == "YYYY-MM-DD")
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.y, d.m, d.d);
  else if (layout == "MM/DD/YYYY")
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.m, d.d, d.y);
  else if (layout == "DD/MM/YYYY")
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.d, d.m, d.y);
  else
    std::snprintf(buf, sizeof buf, "%d.%d.%d", d.d, d.m, d.y);
  return buf;
}

std::string load_date_format(const std::filesystem::path& config_file) {
  try {
    Json doc = load_config(config_file);
    auto settings = doc.find("settings");
    if (settings == doc.end() || !settings->is_object()) return std::string(DEFAULT_DATE_FORMAT);
    auto fmt = settings->find("date_format");
    if (fmt == settings->end() || !fmt->is_string()) return std::string(DEFAULT_DATE_FORMAT);
    return fmt->get<std::string>();
  } catch (const std::exception&) {
    // Any trouble with the file leaves the default layout, as documented.
    return std::string(DEFAULT_DATE_FORMAT);
  }
}

}  // namespace tess
