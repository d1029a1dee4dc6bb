#include "suite/imagecache/text_utils.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// The gallery's folder label and the catalogue's folder group both come from
// here, so a photo's label always names its group.
TEST(TextUtils, FolderLabelAndSuffix) {
  const std::pair<const char*, const char*> folders[] = {
      {"/photos/2019", "2019"},
      {"/photos/2019/", "2019"},
      {"/photos//", "photos"},
      {"2019", "2019"},
      {"/", ""},
      {"", ""},
  };
  for (auto [folder, want] : folders) EXPECT_EQ(last_component(folder), want) << folder;
  const std::pair<const char*, const char*> names[] = {
      {"/p/IMG.JPG", ".jpg"}, {"/p/a.b/IMG", ""}, {"/p/.hidden", ""},
      {"/p/x.tar.GZ", ".gz"}, {"/p/dot.", "."},
  };
  for (auto [path, want] : names) EXPECT_EQ(lower_suffix(path), want) << path;
}

}  // namespace
}  // namespace tess
