/*
 * Forwards JpegRepairer's structure test to the free function of the same name.
 */
#include "repair/content_tests.h"
#include "repair/repairer.h"

namespace tess::repair {

bool JpegRepairer::_image_has_structure(const Image& img) {
  return tess::repair::_image_has_structure(img);
}

}  // namespace tess::repair
