/*
 * Exercises the shared settings table behind tess::S() and the JSON config file it is saved to: a
 * test writes raw file text, loads or saves, and then checks the table, the file, or both. An Env
 * comes first in each test; it points the data and key folders at temporary directories and puts
 * the table back to its defaults. The table outlives a single test, so without that reset values
 * set in one would reach the next. read_config and load_config look at the document, while
 * load_settings moves its values into the table and returns false when there is nothing to take.
 */
#include <gtest/gtest.h>

#include <thread>

#include "geotagger/settings.h"
#include "suite/config.h"
#include "suite/paths.h"
#include "suite/platform/secret.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using tess::Json;
using tess::testing::read_file;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;
using tess::testing::write_file;

namespace {

// A data folder and a secret-key folder of their own for each test.
struct Env {
  // Member order matters here: the folders must exist before the ScopedEnv members take their
  // paths, and both variables must be set before the constructor body calls init_paths.
  // Destruction runs in reverse, so the ScopedEnv objects go before the folders they name.
  TempDir root, conf, prog;
  ScopedEnv local{"LOCALAPPDATA", root.path().string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", conf.path().string()};
  fs::path file;
  Env() {
    file = tess::init_paths(prog.path()).config_file;
    tess::S().reset();
    tess::_apply_settings();
  }
};

}  // namespace

TEST(Config, UnreadableFilesLoadAsEmpty) {
  Env e;
  // Each text fails for its own reason: valid JSON behind a byte order mark, an object cut off
  // halfway, valid JSON with an array at the top, bytes that cannot occur in UTF-8, and a file of
  // zero length.
  const std::pair<const char*, std::string> cases[] = {
      {"bom", "\xEF\xBB\xBF{\"a\": 1}"},
      {"torn", "{\"a\": 1, \"settings\": {"},
      {"not an object", "[1, 2]"},
      {"not utf-8", "{\"a\": \"\xff\xfe\"}"},
      {"empty", ""},
  };
  for (auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_file(e.file, text);
    EXPECT_EQ(tess::load_config(), Json::object());
    // load_config gives just an empty object here, so the state is what tells a damaged file from
    // the absent one checked after the loop.
    EXPECT_EQ(tess::read_config().state, tess::ConfigState::Unreadable);
    EXPECT_FALSE(tess::load_settings());
  }
  fs::remove(e.file);
  EXPECT_EQ(tess::read_config().state, tess::ConfigState::Missing);
}

TEST(Config, WritesKeepForeignMembersInOrderAndFormat) {
  Env e;
  write_file(
      e.file,
      R"({"zeta": {"x": 1}, "installation_id": "abc", "settings": {"cache_radius_m": 1}, "alpha": [1, 2]})");
  ASSERT_TRUE(tess::set_config_member("exiftool_path", "/usr/bin/exiftool"));
  // Replacing a member keeps its place and a new one goes to the end, so the order becomes zeta,
  // installation_id, settings, alpha, exiftool_path.
  ASSERT_TRUE(tess::set_config_member("installation_id", "Zürich"));
  std::string text = read_file(e.file);
  EXPECT_LT(text.find("\"zeta\""), text.find("\"installation_id\""));
  EXPECT_LT(text.find("\"settings\""), text.find("\"alpha\""));
  EXPECT_LT(text.find("\"alpha\""), text.find("\"exiftool_path\""));
  EXPECT_NE(text.find("\"installation_id\": \"Z\\u00fcrich\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("{\n  \"zeta\": {\n    \"x\": 1\n  },"), std::string::npos);

  // The id writer keeps UTF-8.
  ASSERT_TRUE(tess::set_config_member("installation_id", "Zürich", false));
  EXPECT_NE(read_file(e.file).find("\"installation_id\": \"Zürich\""), std::string::npos);
  // Parsing gives the same value for the escaped and the UTF-8 form; only the bytes on disk
  // differ.
  EXPECT_EQ(tess::load_config()["installation_id"], "Zürich");
}

TEST(Config, UnreadableFileIsMovedAsideNotLost) {
  Env e;
  const std::string torn = "{\"installation_id\": \"keep-me\", \"sett";
  write_file(e.file, torn);
  ASSERT_TRUE(tess::save_settings());
  fs::path bad = e.file;
  bad += ".bad";
  EXPECT_EQ(read_file(bad), torn);
  Json doc = tess::load_config();
  // Only "settings" is in the new document: the id is not salvaged from the torn text and survives
  // in the .bad copy alone.
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["settings"].size(), 22u);
  // No temporary files are left behind.
  int entries = 0;
  for (auto& entry : fs::directory_iterator(e.file.parent_path())) {
    (void)entry;
    ++entries;
  }
  // The two entries are the new config file and its .bad neighbour.
  EXPECT_EQ(entries, 2);
}

TEST(Settings, FirstRunSaveAndPartialLoad) {
  Env e;
  EXPECT_FALSE(tess::load_settings());
  fs::remove_all(e.file.parent_path());
  ASSERT_TRUE(tess::save_settings());  // creates the folder again
  Json doc = tess::load_config();
  ASSERT_EQ(doc.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["settings"].items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 22u);
  // Members come back in file order, so the first and last key pin the order in which settings are
  // written.
  EXPECT_EQ(keys.front(), "custom_poi_radius_m");
  EXPECT_EQ(keys.back(), "private_password");

  write_file(e.file,
             R"({"installation_id": "id", "settings": {"cache_radius_m": 200, "bogus": 1}})");
  ASSERT_TRUE(tess::load_settings());
  EXPECT_EQ(tess::S().number("cache_radius_m"), 200);
  // A setting the file does not mention keeps its default.
  EXPECT_EQ(tess::S().number("cluster_radius_m"), 30);
  // The offset follows the loaded radius: 200 / 111000 is about 0.0018, twice what the default of
  // 100 would give.
  EXPECT_DOUBLE_EQ(tess::DEGREE_OFFSET(), 200.0 / 111000.0);
  EXPECT_TRUE(tess::S().get("bogus").is_null());
  ASSERT_TRUE(tess::save_settings());
  doc = tess::load_config();
  // Foreign members beside "settings" survive a save, but unknown keys inside it do not: the
  // object is written anew from the 22 known ones.
  EXPECT_EQ(doc.begin().key(), "installation_id");
  EXPECT_EQ(doc["settings"].size(), 22u);
  EXPECT_FALSE(doc["settings"].contains("bogus"));

  // An empty settings object is the same as none.
  write_file(e.file, R"({"settings": {}})");
  EXPECT_FALSE(tess::load_settings());
}

TEST(Settings, BadValuesFallBackToDefaults) {
  Env e;
  write_file(
      e.file,
      R"({"settings": {"cache_radius_m": "wide", "cluster_radius_m": -5, "custom_poi_radius_m": null}})");
  // One bad value does not fail the load; a wrong type, a negative number and a null are each
  // replaced on their own.
  ASSERT_TRUE(tess::load_settings());
  EXPECT_EQ(tess::CACHE_RADIUS_METERS(), 100);
  EXPECT_EQ(tess::CLUSTER_RADIUS_M(), 30);
  EXPECT_EQ(tess::CUSTOM_POI_RADIUS_M(), 50);
  EXPECT_EQ(tess::S().number("cache_radius_m"), 100);
}

TEST(Settings, SecretsAreStoredProtectedAndRoundTrip) {
  Env e;
  tess::S().set("ai_api_key", "sk-very-secret");
  tess::S().set("private_password", "pässword");
  ASSERT_TRUE(tess::save_settings());
  std::string text = read_file(e.file);
  EXPECT_EQ(text.find("sk-very-secret"), std::string::npos);
  EXPECT_NE(text.find(tess::platform::SECRET_MARKER), std::string::npos);
  // The mask leaves only the permission bits, which must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(fs::status(tess::platform::secret_key_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Without this reset the values set above would still be in the table and the load would prove
  // nothing.
  tess::S().reset();
  ASSERT_TRUE(tess::load_settings());
  EXPECT_EQ(tess::S().text("ai_api_key"), "sk-very-secret");
  EXPECT_EQ(tess::S().text("private_password"), "pässword");

  // Another user's key cannot turn it back: the value keeps what S holds.
  write_file(tess::platform::secret_key_file(), std::string(32, 'k'));
  tess::S().reset();
  ASSERT_TRUE(tess::load_settings());
  EXPECT_EQ(tess::S().text("ai_api_key"), "");
}

TEST(Settings, PlainStoredSecretIsReadAndProtectedOnSave) {
  Env e;
  write_file(e.file, R"({"settings": {"private_password": "old-plain"}})");
  ASSERT_TRUE(tess::load_settings());
  // A stored value without the marker is taken as it stands; the next save is what converts it.
  EXPECT_EQ(tess::S().text("private_password"), "old-plain");
  ASSERT_TRUE(tess::save_settings());
  EXPECT_EQ(read_file(e.file).find("old-plain"), std::string::npos);
}

TEST(Settings, ConcurrentReadersAndWriters) {
  Env e;
  std::thread writer([] {
    // Both threads use the same key with no lock here, so S() must do its own locking. A read has
    // to give one whole value: the default before the first set, or some complete "model-N".
    for (int i = 0; i < 2000; ++i) tess::S().set("ai_model", "model-" + std::to_string(i));
  });
  for (int i = 0; i < 2000; ++i) {
    std::string v = tess::S().text("ai_model");
    EXPECT_TRUE(v == "kimi-k2.5" || v.starts_with("model-")) << v;
  }
  // The join must come before Env goes out of scope, and destroying a thread that is still
  // joinable would end the program.
  writer.join();
}
