/*
 * Checks reading a file whole or up to a byte limit, and the errno reported on failure.
 */
#include "repair/file_bytes.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "suite/testing/testing.h"

namespace tess::repair {
namespace {

TEST(FileBytes, PrefixWholeAndFailures) {
  tess::testing::TempDir d;
  // The distinct ending after 70,000 equal bytes would expose a read that stopped early.
  const std::string text = std::string(70000, 'a') + "tail";
  tess::testing::write_file(d / "f.jpg", text);
  EXPECT_EQ(read_file_bytes(d / "f.jpg"), Bytes(text.begin(), text.end()));
  EXPECT_EQ(read_file_bytes(d / "f.jpg", 3), (Bytes{'a', 'a', 'a'}));
  EXPECT_EQ(read_file_bytes(d / "f.jpg", 1 << 20)->size(), text.size());
  int err = 0;
  EXPECT_FALSE(read_file_bytes(d / "gone.jpg", SIZE_MAX, &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(errno_text(err, "gone.jpg"), "[Errno 2] No such file or directory: 'gone.jpg'");
  // A directory exists but cannot be read as a file, so it must report its own error.
  EXPECT_FALSE(read_file_bytes(d.path(), SIZE_MAX, &err));
  EXPECT_EQ(err, EISDIR);
}

}  // namespace
}  // namespace tess::repair
