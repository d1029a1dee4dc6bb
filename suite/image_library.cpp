#include "suite/image_library.h"

#include <vips/vips.h>

#include <mutex>
#include <stdexcept>

namespace tess {

void start_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tessavane") != 0) {
      vips_error_clear();
      throw std::runtime_error("cannot start the image library");
    }
  });
}

}  // namespace tess
