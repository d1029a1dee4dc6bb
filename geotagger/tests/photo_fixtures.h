// Marrowick's tests reach the shared photo fixtures by their own names.
#pragma once

#include "suite/testing/photo_fixtures.h"

namespace tess::geotagger::testing {

using tess::testing::exiftool_at;
using tess::testing::exiftool_commands;
using tess::testing::fake_exiftool;
using tess::testing::LogCapture;
using tess::testing::make_photo;
using tess::testing::read_json_g1;
using tess::testing::read_tag;

}  // namespace tess::geotagger::testing
