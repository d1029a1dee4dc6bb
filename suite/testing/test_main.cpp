// The main of every test program: the process's own settings first, as in
// the programs' mains, then the tests.
#include <gtest/gtest.h>

#include "suite/process_start.h"

int main(int argc, char** argv) {
  tess::start_process();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
