// Whole numbers as the windows and logs show them.
#pragma once

#include <string>

namespace tess {

// 1234567 -> "1,234,567".
std::string with_separators(long long n);

// `value` with `decimals` digits after the point, rounded as printf's "%.*f" does,
// whatever the process locale; never cut short.
std::string fixed_text(double value, int decimals);

}  // namespace tess
