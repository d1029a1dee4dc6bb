// Per-user protection of secrets stored in config.json (AI key, private
// password): AES-256-GCM with a random key kept in the user's configuration
// folder (config_root()/secret.key, mode 0600), outside the data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tess::platform {

// Marker that starts a protected value; a value without it is plain text.
inline constexpr const char* SECRET_MARKER = "tessavane-protected:v1:";

bool is_protected(const std::string& stored);

// Protected form of `plain` (empty stays empty). nullopt when the key cannot
// be read or created.
std::optional<std::string> protect_secret(const std::string& plain);

// Plain form of a stored value: plain values come back unchanged; protected
// ones are decrypted, or nullopt when they cannot be turned back (another
// user's or machine's key, damaged text).
std::optional<std::string> unprotect_secret(const std::string& stored);

// Takes group and other access away from an existing key and its folder
// (made by an older version, or copied): done at every start.
void restrict_secret_key();

// Where the key lives (for tests and messages).
std::filesystem::path secret_key_file();

}  // namespace tess::platform
