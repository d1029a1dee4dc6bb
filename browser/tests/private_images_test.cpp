// Private marks against the real ExifTool, and the password gate over real
// config.json files.
#include "browser/private_images.h"

#include <gtest/gtest.h>

#include <mutex>

#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/paths.h"
#include "suite/platform/secret.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess::browser;
using tess::EtRunFn;
using tess::ImageStore;
using tess::MetadataCache;
using tess::browser::testing::exiftool;
using tess::browser::testing::exiftool_output;
using tess::browser::testing::make_jpeg;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;
using Json = nlohmann::json;

namespace {

// Stands in for the page and keeps the arguments of each onMetadataBatch call. The lock is there
// because batches may be pushed from a background thread; the tests read the vector without it,
// after join_background().
struct PushWindow : PageWindow {
  std::mutex mutex;
  std::vector<Json> batches;
  void call(const std::string& fn, const Json& args) override {
    std::lock_guard g(mutex);
    if (fn == "onMetadataBatch") batches.push_back(args);
  }
  std::optional<std::string> choose_folder() override { return std::nullopt; }
  void close_all() override {}
  void close_others() override {}
};

// The members are destroyed in reverse order, so the gallery API goes before the store it refers
// to, and the store before the cache it points to. Keep that order when adding members.
class PrivateMarks : public ::testing::Test {
 protected:
  TempDir data;
  TempDir photos;
  ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  std::unique_ptr<MetadataCache> cache;
  std::unique_ptr<ImageStore> store;
  std::unique_ptr<GalleryApi> api;
  std::shared_ptr<PushWindow> window = std::make_shared<PushWindow>();

  void SetUp() override { tess::init_paths(data.path()); }
  // Separate from SetUp() because the scan finds only files that already exist: a test makes its
  // photos first, then calls this.
  void open() {
    cache = std::make_unique<MetadataCache>();
    store = std::make_unique<ImageStore>(cache.get(), EtRunFn{}, [](const std::string&) {});
    store->scan(photos.path().string(), false);  // nothing read yet
    api = std::make_unique<GalleryApi>(*store, nullptr);
    api->set_window(window);
  }
  // The -G1 option puts the group in front of each key, as in "XMP-dc:Subject". ExifTool answers
  // with an array of one object per file, hence the [0]. A list tag holding a single value comes
  // back as a plain string, not as an array.
  Json read_back(const std::string& name) {
    return Json::parse(exiftool_output({"-j", "-G1", "-XMP-xmp:Label", "-IPTC:Keywords",
                                        "-XMP-dc:Subject", (photos / name).string()}))[0];
  }
  // The optional is dereferenced unchecked, so the name must be one that the scan found.
  int idx(const std::string& name) { return *store->index_of((photos / name).string()); }
};

}  // namespace

TEST(PrivateKeywords, MarkAddsExactWordUnmarkDropsEveryCase) {
  // "Private" does not stand in for the exact lower-case word, so that is appended, while the
  // repeated "a" is kept once. With "private" already there, as in the next check, nothing is
  // added.
  EXPECT_EQ(private_keywords({"Private", "a", "a"}, true),
            (std::vector<std::string>{"Private", "a", "private"}));
  EXPECT_EQ(private_keywords({"private", "x"}, true), (std::vector<std::string>{"private", "x"}));
  // Removal ignores case but compares whole keywords, so "privately" stays.
  EXPECT_EQ(private_keywords({"PRIVATE", "x", "Private", "private", "privately"}, false),
            (std::vector<std::string>{"x", "privately"}));
  // An empty keyword would clear the list written before it.
  EXPECT_EQ(private_marker_args({"", "k"}, false, "/p.jpg"),
            (std::vector<std::string>{"-overwrite_original", "-charset", "utf8", "-XMP-xmp:Label=",
                                      "-IPTC:Keywords=", "-XMP-dc:Subject=", "-IPTC:Keywords=k",
                                      "-XMP-dc:Subject=k", "/p.jpg"}));
}

TEST_F(PrivateMarks, MarkAndUnmarkThroughTheFilesCacheAndPage) {
  make_jpeg(photos / "a.jpg", 40, 30);
  make_jpeg(photos / "b.jpg", 40, 30);
  tess::testing::write_file(photos / "broken.jpg", std::string(3000, 'j'));
  // The last keyword has line feeds around "-if". Passed to ExifTool as one argument per line it
  // would fall apart into three, the middle one an option.
  exiftool({"-XMP-xmp:Label=Red", "-IPTC:Keywords=Private", "-XMP-dc:Subject=Private",
            "-XMP-dc:Subject=a\n-if\n1", (photos / "a.jpg").string()});
  open();
  tess::ExiftoolSession session;

  // Unread photos: their own keywords (the line feed one too) are kept.
  Json r = toggle_personal(*api, session, {idx("a.jpg"), 99, idx("broken.jpg")}, true);
  EXPECT_EQ(r["updated"], 1);
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0]["idx"], idx("broken.jpg"));
  Json a = read_back("a.jpg");
  EXPECT_EQ(a["XMP-xmp:Label"], "private");
  // Marking leaves the differently cased "Private" in place and adds the exact word at the end.
  EXPECT_EQ(a["XMP-dc:Subject"], Json({"Private", "a\n-if\n1", "private"}));
  EXPECT_EQ(store->get(idx("a.jpg"))->personal, 1);
  EXPECT_EQ(store->get(idx("broken.jpg"))->personal, 0);
  EXPECT_TRUE(window->batches.empty());  // no folder shown on the page yet

  // A shown folder: the changed records reach the page, the cache follows.
  api->open_folder(photos.path().string());
  api->join_background();
  // Counted after join_background(), when the batches of the folder load are in, so that the next
  // push can be told from them.
  const std::size_t loads = window->batches.size();
  r = toggle_personal(*api, session, {idx("b.jpg"), idx("a.jpg")}, false);
  // b.jpg had no mark to remove, yet its file is written and counted too.
  EXPECT_EQ(r["updated"], 2);
  a = read_back("a.jpg");
  EXPECT_FALSE(a.contains("XMP-xmp:Label"));
  // Both spellings of the mark are gone. One keyword is left, so ExifTool reports a string.
  EXPECT_EQ(a["XMP-dc:Subject"], "a\n-if\n1");
  EXPECT_EQ(cache->get_batch({(photos / "a.jpg").string()}).begin()->second.personal, 0);
  // Two changed photos make one push: its first argument holds both records, its second is -1.
  ASSERT_EQ(window->batches.size(), loads + 1);
  EXPECT_EQ(window->batches.back()[0].size(), 2u);
  EXPECT_EQ(window->batches.back()[1], -1);
  r = toggle_personal(*api, session, {idx("b.jpg")}, true);
  EXPECT_EQ(read_back("b.jpg")["IPTC:Keywords"], "private");
  EXPECT_EQ(window->batches.back()[0][0]["personal"], true);
  // Read again from the file, the catalogue agrees.
  store->scan(photos.path().string(), false);
  store->read_metadata_batch(0, 10);
  EXPECT_EQ(store->get(idx("b.jpg"))->personal, 1);
  EXPECT_EQ(store->get(idx("a.jpg"))->personal, 0);
}

TEST(PasswordGate, StoredValuesAndEntries) {
  TempDir dir;
  // Protected values are tied to what lies below this folder: the last check points the variable
  // elsewhere and the same value can no longer be opened.
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "conf").string());
  const fs::path cfg = dir / "config.json";
  const auto with = [&](const std::string& text) { tess::testing::write_file(cfg, text); };
  const Json no = {{"ok", false}, {"reason", "no_password"}};
  const Json wrong = {{"ok", false}, {"reason", "wrong"}};
  const Json ok = {{"ok", true}};

  EXPECT_EQ(check_private_password("x", cfg), no);  // no file
  // Text that is not JSON, settings of the wrong type, and a password that is missing, empty or a
  // number all count as no password set. The entry tried is empty, so an empty stored value must
  // not match it.
  for (const char* text :
       {"{not json", R"({"settings": 3})", R"({"settings": {}})",
        R"({"settings": {"private_password": ""}})", R"({"settings": {"private_password": 7}})"}) {
    with(text);
    EXPECT_EQ(check_private_password("", cfg), no) << text;
  }
  with(R"({"settings": {"private_password": "pass word"}})");  // legacy plain value
  EXPECT_EQ(check_private_password("pass word", cfg), ok);
  // Entries are compared exactly: a trailing space or another case is wrong, and so is an empty
  // entry once a password exists.
  EXPECT_EQ(check_private_password("pass word ", cfg), wrong);
  EXPECT_EQ(check_private_password("Pass word", cfg), wrong);
  EXPECT_EQ(check_private_password("", cfg), wrong);
  // This word gets no special answer; it is compared like any other entry.
  EXPECT_EQ(check_private_password("__check_exists__", cfg), wrong);

  const auto protected_pw = tess::platform::protect_secret("pässword");
  ASSERT_TRUE(protected_pw);
  with(Json{{"settings", {{"private_password", *protected_pw}}}}.dump());
  EXPECT_EQ(check_private_password("pässword", cfg), ok);
  // Typing the stored, protected text itself does not open the gate.
  EXPECT_EQ(check_private_password(*protected_pw, cfg), wrong);
  // A value another account protected never matches its own text.
  ScopedEnv other("XDG_CONFIG_HOME", (dir / "other").string());
  // A protected value that cannot be opened counts as no password, and is not compared as legacy
  // plain text.
  EXPECT_EQ(check_private_password(*protected_pw, cfg), no);
}
