// Trashing photos into a trash folder of the test's own.
#include "browser/trashcan.h"

#include <gtest/gtest.h>

#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using tess::testing::TempDir;

TEST(Trashcan, MovesPhotosAndReportsEachFailure) {
  TempDir data, photos, xdg;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  // The trash folder is looked up below XDG_DATA_HOME, which keeps the test out of the user's own
  // trash.
  tess::testing::ScopedEnv home{"XDG_DATA_HOME", xdg.path().string()};
  tess::init_paths(data.path());
  // The last name starts with a dash and holds a command substitution, so it would not survive
  // being read as an option or passed through a shell.
  for (const char* n : {"a.jpg", "b.jpg", "-c $(id).jpg"})
    tess::browser::testing::make_jpeg(photos / n, 20, 20);
  MetadataCache cache;
  ImageStore store(&cache, {}, [](const std::string&) {});
  store.scan(photos.path().string(), false);
  // Fills the cache, so that there is a row to lose at the end.
  store.read_metadata_batch(0, 10);
  const int a = *store.index_of((photos / "a.jpg").string());
  const int b = *store.index_of((photos / "b.jpg").string());
  const int c = *store.index_of((photos / "-c $(id).jpg").string());
  fs::remove(photos / "b.jpg");  // gone before the move: an error, nothing else

  // Indices 7 and -1 match no record and are skipped without an error. The moved ones are reported
  // in the order asked for, c before a.
  const auto out = delete_images(store, {c, 7, b, a, -1});
  EXPECT_EQ(out.deleted_indices, (std::vector<int>{c, a}));
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["idx"], b);
  EXPECT_EQ(out.errors[0]["path"], (photos / "b.jpg").string());
  EXPECT_FALSE(fs::exists(photos / "a.jpg"));
  EXPECT_TRUE(fs::exists(xdg.path() / "Trash" / "files" / "a.jpg"));
  EXPECT_TRUE(fs::exists(xdg.path() / "Trash" / "files" / "-c $(id).jpg"));
  EXPECT_EQ(out.to_json()["deleted"], 2);
  EXPECT_EQ(store.total(), 3);  // records and indices stay
  // Only the cache row of the moved photo is dropped.
  EXPECT_TRUE(cache.get_batch({(photos / "a.jpg").string()}).empty());
}
