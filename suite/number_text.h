// Whole numbers as the windows and logs show them.
#pragma once

#include <string>

namespace tess {

// 1234567 -> "1,234,567".
std::string with_separators(long long n);

}  // namespace tess
