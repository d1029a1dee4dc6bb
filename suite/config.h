// config.json: the one configuration file of the suite. Every writer reads the
// whole document, replaces its own member and writes the whole document back
// (members it does not own keep their place; new ones go at the end).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace tess {

using Json = nlohmann::ordered_json;

enum class ConfigState { Missing, Unreadable, Ok };

struct LoadedConfig {
  Json doc = Json::object();
  ConfigState state = ConfigState::Missing;
};

// Reads `file` (default: paths().config_file). A missing file, a read error,
// text that is not UTF-8 JSON, a leading byte-order mark or a top level that is
// not an object all give an empty object.
LoadedConfig read_config(const std::filesystem::path& file = {});
Json load_config(const std::filesystem::path& file = {});

// Writes `doc` as the whole file: two-space indentation, no newline after the
// last brace; `ascii_escape` writes every non-ASCII character as a \u escape.
// The text goes to a temporary file in the same folder that is flushed and
// renamed over the old one, so a crash never leaves a torn file. An existing
// file that cannot be parsed is first moved aside to "config.json.bad" so the
// other programs' members can be recovered by hand. The folder is not created.
bool save_config(const Json& doc, bool ascii_escape = true, std::string* error = nullptr,
                 const std::filesystem::path& file = {});

// Read, replace one top-level member, write back (creating the folder).
bool set_config_member(const std::string& key, const Json& value, bool ascii_escape = true,
                       std::string* error = nullptr, const std::filesystem::path& file = {});

// Serialised form used by save_config.
std::string dump_config(const Json& doc, bool ascii_escape);

}  // namespace tess
