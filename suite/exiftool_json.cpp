/*
 * Reads ExifTool's JSON into a tree whose numbers and booleans are kept as text, turns tree values
 * into plain text, and maps the file names in an answer back to the caller's files. Parsing guards
 * the text first, then streams it through RawTokenBuilder, which places each value straight into
 * the growing tree. SourceFileMatcher has to be filled with add() for the arguments passed before
 * find() can recognise an answer's names.
 */
#include "suite/exiftool_json.h"

#include "suite/exiftool_run.h"
#include "suite/json_read.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tess {
namespace {

// Builds an ordered_json tree in which numbers and booleans keep their token
// text. A later duplicate member replaces an earlier one.
class RawTokenBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v ? "true" : "false")); }
  bool number_integer(number_integer_t v) override { return put(Json(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(std::to_string(v))); }
  // The parser passes the token's own text beside the double; taking the text keeps "2.50" from
  // becoming 2.5.
  bool number_float(number_float_t, const string_t& s) override { return put(Json(s)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return put(Json(nullptr)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = "invalid JSON at byte " + std::to_string(pos) + ": " + ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Json& top = *stack_.back();
    if (top.is_array())
      top.push_back(std::move(v));
    else
      top[key_] = std::move(v);
    return true;
  }
  bool open(Json v) {
    // The container is stored in its parent before its address goes on the stack, so its children
    // are written in place and close() only has to pop.
    Json* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else {
      Json& top = *stack_.back();
      if (top.is_array()) {
        top.push_back(std::move(v));
        slot = &top.back();
      } else {
        top[key_] = std::move(v);
        slot = &top[key_];
      }
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers stay valid: only the innermost open container is ever appended to.
  std::vector<Json*> stack_;
  // One key is enough for all depths: put() or open() uses it before a nested object reports a key
  // of its own.
  std::string key_;
  std::string error_;
};

}  // namespace

Json parse_exiftool_json(std::string_view text) {
  // "-0" and numbers beyond a double arrive as strings of their exact text.
  std::optional<std::string> guarded;
  try {
    guarded = json_guard(text, JsonNumbers::Text);
  } catch (const JsonTooDeep& e) {
    throw std::runtime_error(e.what());
  }
  // text now views the buffer held by guarded, which is why that is declared outside the try block
  // and lives until the parse ends.
  if (guarded) text = *guarded;
  RawTokenBuilder b;
  bool ok = Json::sax_parse(text.begin(), text.end(), &b);
  if (!ok) throw std::runtime_error(b.error().empty() ? "invalid JSON" : b.error());
  // A member is not moved implicitly on return; without std::move the whole tree would be copied.
  return std::move(b.root);
}

bool json_is_empty(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

namespace {

// `text` as ExifTool's JSON output shows it: a byte outside well-formed UTF-8 becomes "?".
std::string exiftool_echo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the expected length. With a Latin-1 0xE9 before ".jpg", three bytes are
    // tried, found malformed, and only the one byte becomes "?", so ".jpg" survives.
    const size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

}  // namespace

void SourceFileMatcher::add(const std::string& arg, const std::string& key) {
  exact_.emplace(arg, key);
  std::string echo = exiftool_echo(arg);
  if (echo == arg) return;
  auto [it, fresh] = echoed_.emplace(std::move(echo), key);
  // A second key with the same echo clears the entry, and it stays cleared, since an empty
  // optional differs from any later key.
  if (!fresh && it->second != key) it->second.reset();
}

std::optional<std::string> SourceFileMatcher::find(const std::string& source_file) const {
  // Exact names go first, so a file whose real name contains "?" is not mistaken for another's
  // echo.
  if (auto it = exact_.find(source_file); it != exact_.end()) return it->second;
  if (auto it = echoed_.find(source_file); it != echoed_.end()) return it->second;
  return std::nullopt;
}

std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_array()) {
    std::string out;
    for (const auto& item : v) {
      // The separator depends on the text so far: ["a", null, "b"] gives "a, , b", while an empty
      // first item leaves no trace.
      if (!out.empty()) out += ", ";
      out += json_text(item);
    }
    return out;
  }
  return v.dump();
}

std::string json_scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  throw std::runtime_error("expected a text value, got " + std::string(v.type_name()));
}

}  // namespace tess
