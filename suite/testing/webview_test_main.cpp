// The main of test programs with web views: the rendering settings their
// web processes take, set first, as in the programs' mains.
#include <gtest/gtest.h>

#include "suite/process_start.h"
#include "suite/webview/webview.h"

int main(int argc, char** argv) {
  tess::start_process({.own_env = tess::webview::process_settings()});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
