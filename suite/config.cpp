/*
 * Reads and writes the suite's JSON settings file, where an empty path argument stands for the
 * configured default. read_config classes the file as missing, unreadable or usable, and
 * save_config relies on that state to keep a broken file from being overwritten. set_config_member
 * ties both together: load, replace one member, save.
 */
#include "suite/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "suite/file_write.h"
#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/platform/folders.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

fs::path resolve(const fs::path& file) { return file.empty() ? paths().config_file : file; }

}  // namespace

LoadedConfig read_config(const fs::path& file_arg) {
  const fs::path file = resolve(file_arg);
  LoadedConfig out;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  // The file exists from here on, so each early return below reports Unreadable until the document
  // has passed every test.
  out.state = ConfigState::Unreadable;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return out;
  Json doc = read_json<Json>(text, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  out.doc = std::move(doc);
  out.state = ConfigState::Ok;
  return out;
}

Json load_config(const fs::path& file) { return read_config(file).doc; }

std::string dump_config(const Json& doc, bool ascii_escape) {
  // Invalid UTF-8 inside a string is written as the replacement character; the library's default
  // handler would throw here.
  return doc.dump(2, ' ', ascii_escape, Json::error_handler_t::replace);
}

bool save_config(const Json& doc, bool ascii_escape, std::string* error, const fs::path& file_arg) {
  const fs::path file = resolve(file_arg);
  auto fail = [&](const std::string& why) {
    if (error) *error = file.string() + ": " + why;
    return false;
  };
  if (read_config(file).state == ConfigState::Unreadable) {
    fs::path aside = file;
    // += appends to the full name, giving config.json.bad, and the rename leaves the old path free
    // for the new text.
    aside += ".bad";
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) return fail("cannot move the unreadable file aside: " + ec.message());
    log::warning("config.json could not be read; kept it as " + aside.string());
  }
  FileWriteOptions fo;
  fo.mode = 0600;  // settings and protected secrets are the user's alone
  if (auto ec = write_file_atomic(file, dump_config(doc, ascii_escape), fo))
    return fail(ec.message());
  return true;
}

bool set_config_member(const std::string& key, const Json& value, bool ascii_escape,
                       std::string* error, const fs::path& file_arg) {
  const fs::path file = resolve(file_arg);
  // An unreadable file loads as an empty object, so the new file holds just this member while
  // save_config keeps the old text aside.
  Json doc = load_config(file);
  doc[key] = value;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    if (error) *error = file.parent_path().string() + ": " + ec.message();
    return false;
  }
  return save_config(doc, ascii_escape, error, file);
}

}  // namespace tess
