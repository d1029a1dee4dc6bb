/*
 * Turns numbers into display text, grouping whole numbers by thousands and writing doubles with a
 * fixed count of decimals.
 */
#include "suite/number_text.h"

#include <algorithm>
#include <charconv>

namespace tess {

std::string with_separators(long long n) {
  // Negated as unsigned, since the magnitude of the smallest long long does not fit in a long
  // long.
  std::string digits = std::to_string(n < 0 ? -static_cast<unsigned long long>(n)
                                            : static_cast<unsigned long long>(n));
  std::string out;
  int lead = static_cast<int>(digits.size() % 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // For "1234567" lead is 1, so commas go before indexes 1 and 4.
    if (i != 0 && (static_cast<int>(i) - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string fixed_text(double value, int decimals) {
  decimals = std::max(decimals, 0);
  // The largest double has 309 digits before the point.
  std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
  const auto r =
      std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  return out;
}

}  // namespace tess
