/*
 * Turns one photo into a description, keywords and a quality verdict by way of a chat-completions
 * service. ai_analyze_image runs the steps in order: API key, reduced JPEG as a data URL, prompt,
 * shared client, POST, then parsing of the answer's text. Two process-wide caches sit beside that
 * path, each behind its own mutex: one client, rebuilt when key or endpoint changes, and a queue
 * of recent photo decodes whose futures let concurrent callers share one decode. Answer text
 * quoted in failures or logs has the API key masked first, while the answer itself is parsed
 * unmasked.
 */
#include "geotagger/ai_request.h"

#include <glib.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "geotagger/et_text.h"
#include "geotagger/settings.h"
#include "suite/corrupt_register.h"
#include "suite/file_read.h"
#include "suite/image_library.h"
#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/net/http.h"
#include "suite/text.h"

namespace tess::geotagger {

using Json = nlohmann::json;

namespace {

// 67,108,864 bytes. Past this the progress callback in chat_completion returns false, and the
// transfer comes back as cancelled.
constexpr std::size_t MAX_ANSWER_BYTES = 64u << 20;  // a runaway answer is cut off here
constexpr std::size_t DESCRIPTION_MAX = 300;

// Broken syntax gives nullopt, so that parse_ai_answer can try again on salvaged text. Too deep
// nesting throws instead, since adding closing characters could not help there.
std::optional<Json> parse_json(const std::string& text) {
  try {
    return read_json<Json>(text);
  } catch (const Json::parse_error&) {
    return std::nullopt;
  } catch (const JsonTooDeep&) {
    throw std::runtime_error("AI response JSON is nested too deeply");
  }
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  // An empty search text is found at every position, so without this return the loop would insert
  // forever.
  if (what.empty()) return text;
  // The search goes on behind the inserted text. Restarting inside it would never end for a search
  // text of "*" replaced by "***".
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Text that may leave the request: valid UTF-8, the key masked.
std::string outside_text(const std::string& text, const std::string& key) {
  return replace_all(utf8_text(text, false), key, "***");
}

// Compares characters directly, so bytes of UTF-8 sequences, negative where char is signed, are
// just not white space; std::isspace must not be given such values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The service's own words for an error answer; the key is masked before
// anything is cut, so no part of an echoed key is left.
std::string service_message(const std::string& body, const std::string& key) {
  std::optional<Json> j;
  try {
    j = parse_json(body);
  } catch (const std::exception&) {
    // An error answer nested too deeply still has a body worth quoting, so it is treated like one
    // that is not JSON.
    j.reset();
  }
  if (j && j->is_object()) {
    // Understands {"error": {"message": "..."}}, {"error": "..."} and {"message": "..."}, in that
    // order. An error object without a text message falls through to the top-level one. These
    // texts are returned as sent; the caller's fail() masks the key in them.
    auto err = j->find("error");
    if (err != j->end()) {
      if (err->is_object()) {
        auto m = err->find("message");
        if (m != err->end() && m->is_string()) return m->get<std::string>();
      } else if (err->is_string()) {
        return err->get<std::string>();
      }
    }
    auto m = j->find("message");
    if (m != j->end() && m->is_string()) return m->get<std::string>();
  }
  return utf8_prefix(outside_text(body, key), 500);
}

// Python-like truthiness of a JSON value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // What is left is an array or object, false when it has no elements. The string "0" has already
  // counted as true above.
  return !v.empty();
}

// Models sometimes put bare values among the keywords: 1889 becomes "1889" and true becomes
// "True". Nested values are kept as compact JSON, and invalid UTF-8 is replaced because dump would
// otherwise throw.
std::string keyword_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// First "```", optional "json", white space, "{" ... the nearest "}" followed by white
// space and "```". Linear: each closing position is precomputed once.
std::optional<std::string> fenced_object(const std::string& t) {
  const std::size_t n = t.size();
  // next_close[i]: the smallest r >= i where t[r] == '}' closes a fence; n when none.
  std::vector<std::size_t> next_close(n + 1, n);
  // Runs backwards so that each entry can inherit the answer of its right neighbour; the extra
  // entry at n stands for "none". In "```{}```" (n = 8) the brace at 4 closes a fence, so entries
  // 0 to 4 hold 4 and the rest hold 8.
  for (std::size_t i = n; i-- > 0;) {
    next_close[i] = next_close[i + 1];
    if (t[i] != '}') continue;
    std::size_t j = i + 1;
    while (j < n && is_space(t[j])) ++j;
    // j may equal n here, which compare allows: it then sees an empty remainder and reports a
    // difference.
    if (t.compare(j, 3, "```") == 0) next_close[i] = i;
  }
  // Moves on by one character, not three, so a fence of four backticks is also tried from its
  // second one, where the brace may follow directly.
  for (std::size_t p = t.find("```"); p != std::string::npos; p = t.find("```", p + 1)) {
    std::size_t q = p + 3;
    if (t.compare(q, 4, "json") == 0) q += 4;
    while (q < n && is_space(t[q])) ++q;
    if (q >= n || t[q] != '{') continue;
    // q is below n, so q + 1 is at most n and stays inside the table. Inner closing braces with no
    // fence behind them are passed over, which keeps nested objects whole.
    const std::size_t r = next_close[q + 1];
    if (r < n) return t.substr(q, r - q + 1);
  }
  return std::nullopt;
}

// Tries the most explicit form first: a fenced object, then everything from the first "{" to the
// last "}", which drops prose around it. An answer cut off before any "}" is passed on whole for
// salvage to complete.
std::string json_candidate(const std::string& text) {
  if (auto fenced = fenced_object(text)) return *fenced;
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return text.substr(open, close - open + 1);
  return text;
}

// Completes an object that stops midway. {"keywords": ["lake", "bo has five quotes, one open list
// and one open object, so it gains a quote, then "]", then "}". The order matters: the open string
// must end first, and the keyword list lies inside the object.
std::string salvage(std::string s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
  while (!s.empty() && s.back() == ',') s.pop_back();
  const auto count = [&](char c) { return std::count(s.begin(), s.end(), c); };
  if (count('"') % 2 == 1) s += '"';
  if (auto d = count('[') - count(']'); d > 0) s.append(static_cast<std::size_t>(d), ']');
  if (auto d = count('{') - count('}'); d > 0) s.append(static_cast<std::size_t>(d), '}');
  return s;
}

// Holds a single client together with the API key and endpoint text it was built for. All members
// are guarded by mu.
struct ClientCache {
  std::mutex mu;
  std::shared_ptr<const ChatClient> client;
  std::optional<std::pair<std::string, std::string>> key;
  int built = 0;
};

ClientCache& client_cache() {
  static ClientCache c;
  return c;
}

std::shared_ptr<const ChatClient> client_for(const std::string& api_key) {
  // The endpoint text as stored decides the cache key; the default fills in only when
  // the client is built.
  const Json stored = S().get("ai_endpoint");
  const std::string endpoint_text = stored.is_string() ? stored.get<std::string>() : "";
  auto& cache = client_cache();
  std::lock_guard lock(cache.mu);
  auto pair = std::make_pair(api_key, endpoint_text);
  // Holders of the previous client keep it alive through their own shared_ptr, so replacing it
  // does not disturb a request under way.
  if (!cache.client || cache.key != pair) {
    std::string base = endpoint_text;
    // A stored value that is not text counts as empty in the cache key, and the base URL then
    // comes from DEFAULT_SETTINGS.
    if (!stored.is_string()) {
      for (const auto& [k, v] : DEFAULT_SETTINGS())
        if (k == "ai_endpoint" && v.is_string()) base = v.get<std::string>();
    }
    cache.client = std::make_shared<const ChatClient>(
        ChatClient{base, api_key, std::make_shared<net::ConnectionShare>()});
    cache.key = std::move(pair);
    ++cache.built;
  }
  return cache.client;
}

std::string read_file_bytes(const std::filesystem::path& filepath) {
  std::error_code ec;
  auto bytes = read_whole_file(filepath, &ec);
  if (!bytes) throw std::runtime_error("cannot read " + filepath.string() + ": " + ec.message());
  return std::move(*bytes);
}

std::string vips_message(const std::exception& e) {
  std::string m = trim(e.what());
  // libvips gathers messages in a shared error buffer. Without clearing it, the next failure's
  // text would carry this one along.
  vips_error_clear();
  return m.empty() ? "cannot decode image" : m;
}

// Decodes the whole photo, reduced so its longer side is at most `max_px` (Lanczos).
vips::VImage decode_bounded(const std::string& bytes, int max_px) {
  start_image_library();
  auto opts = [] { return vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR); };
  // Opening reads the header for the dimensions; the pixels are decoded later. The image refers to
  // `bytes` without copying, so the buffer must live until copy_memory at the end has produced
  // independent pixels.
  vips::VImage head = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", opts());
  const int w = head.width(), h = head.height();
  vips::VImage img;
  if (w > max_px || h > max_px) {
    const bool wide = w >= h;
    // The longer side becomes exactly max_px and the other is rounded: 6000 x 4000 at 1024 gives
    // 1024 x 683. A 5000 x 2 strip at 1000 would round to height 0, hence the floor of 1.
    const double scale = static_cast<double>(max_px) / (wide ? w : h);
    const int tw = wide ? max_px : std::max(1, static_cast<int>(std::lround(w * scale)));
    const int th = wide ? std::max(1, static_cast<int>(std::lround(h * scale))) : max_px;
    // The blob borrows `bytes`: with no free function given, releasing it leaves the buffer alone.
    VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> guard(
        blob, [](VipsBlob* b) { vips_area_unref(reinterpret_cast<VipsArea*>(b)); });
    // Forcing the size makes libvips take both computed sides as they are instead of fitting the
    // picture itself. Rotation is off because the sides were computed for the stored orientation.
    img = vips::VImage::thumbnail_buffer(blob, tw,
                                         vips::VImage::option()
                                             ->set("height", th)
                                             ->set("size", VIPS_SIZE_FORCE)
                                             ->set("no_rotate", true)
                                             ->set("fail_on", VIPS_FAIL_ON_ERROR));
  } else {
    img = head;
  }
  // Decode now, so a broken file fails here and not inside the encoder.
  return img.copy_memory();
}

// 8-bit grey, RGB or CMYK, as the JPEG encoder takes them: alpha dropped (as a plain
// conversion to RGB does), 16-bit and float scaled down.
vips::VImage jpeg_ready_impl(vips::VImage img) {
  // 16-bit images must go through the colour conversion before the cast below. A cast to 8 bits
  // clips, so a 16-bit value of 40000 would become 255 instead of about 156.
  const VipsInterpretation in = img.interpretation();
  if (in == VIPS_INTERPRETATION_RGB16)
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  else if (in == VIPS_INTERPRETATION_GREY16)
    img = img.colourspace(VIPS_INTERPRETATION_B_W);
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  // Four bands mean either CMYK, where all are colour, or RGB with alpha, where the last must go;
  // only the interpretation tells them apart. Two bands are grey with alpha.
  const bool cmyk = img.interpretation() == VIPS_INTERPRETATION_CMYK;
  if (img.bands() == 2)
    img = img.extract_band(0);
  else if (img.bands() == 4 && !cmyk)
    img = img.extract_band(0, vips::VImage::option()->set("n", 3));
  else if (img.bands() > 4)
    img = img.extract_band(0, vips::VImage::option()->set("n", cmyk ? 4 : 3));
  return img;
}

// mu guards the queue, the waiting count and the flags the entries point to. An entry goes in
// before its decode starts, so its future may still be pending. The flag is shared because a
// waiting preview goes on reading it even if its entry has been pushed out of the queue.
struct DecodeCache {
  struct Entry {
    std::string key;
    std::shared_future<std::shared_ptr<const vips::VImage>> result;
    std::shared_ptr<bool> needed;  // a Needed caller asked for it
  };
  std::mutex mu;
  std::condition_variable cv;
  int needed_waiting = 0;     // Needed callers without their photo yet
  std::deque<Entry> entries;  // oldest first
};

// Never destroyed: the AI window's decoding threads may still use it while
// the process exits.
DecodeCache& decode_cache() {
  static DecodeCache* c = new DecodeCache;
  return *c;
}

constexpr std::size_t DECODE_CACHE_SIZE = 32;

}  // namespace

vips::VImage jpeg_ready(const vips::VImage& img) { return jpeg_ready_impl(img); }

std::shared_ptr<const vips::VImage> decode_photo_bounded(const std::filesystem::path& filepath,
                                                         int max_px, DecodeUse use) {
  // Clamped before the key is built, so 0 and negative bounds share the entry for 1.
  max_px = std::max(1, max_px);
  std::error_code ec;
  const auto size = std::filesystem::file_size(filepath, ec);
  const auto mtime = std::filesystem::last_write_time(filepath, ec);
  // Size and modification time are part of the key, so an edited photo is decoded anew while its
  // old entry ages out. The NUL separators cannot occur in a path, so neighbouring parts cannot
  // run together.
  const std::string key = filepath.string() + '\0' + std::to_string(max_px) + '\0' +
                          std::to_string(ec ? -1 : static_cast<long long>(size)) + '\0' +
                          std::to_string(mtime.time_since_epoch().count());
  auto& cache = decode_cache();
  std::promise<std::shared_ptr<const vips::VImage>> promise;
  std::shared_future<std::shared_ptr<const vips::VImage>> result;
  // A Needed caller counts from its call until it has its photo, decoded by
  // itself or by another caller.
  struct NeededCount {
    DecodeCache& cache;
    bool on;
    // Takes cache.mu itself, so the object must be created before the function locks that mutex,
    // which is not recursive.
    NeededCount(DecodeCache& c, bool needed) : cache(c), on(needed) {
      if (!on) return;
      std::lock_guard lock(cache.mu);
      ++cache.needed_waiting;
    }
    ~NeededCount() {
      if (!on) return;
      {
        std::lock_guard lock(cache.mu);
        --cache.needed_waiting;
      }
      // The last Needed caller to leave brings the count to 0, which is what waiting previews
      // watch for.
      cache.cv.notify_all();
    }
  } count(cache, use == DecodeUse::Needed);
  {
    // Lookup and insertion happen under one hold of the lock; otherwise two callers could both
    // miss and decode the same photo.
    std::unique_lock lock(cache.mu);
    for (auto& e : cache.entries)
      if (e.key == key) {
        result = e.result;
        if (use == DecodeUse::Needed && !*e.needed) {
          *e.needed = true;  // a preview waiting for its turn starts now
          cache.cv.notify_all();
        }
      }
    if (result.valid()) {
      // Must be released before get(). The decoding thread may be a preview that needs this mutex
      // to wake from its wait, and would never finish if it were held here.
      lock.unlock();
      return result.get();  // decoded by another caller (or on its way): rethrows its failure
    }
    result = promise.get_future().share();
    auto needed = std::make_shared<bool>(use == DecodeUse::Needed);
    cache.entries.push_back({key, result, needed});
    // Drops the entry inserted first, however recently it was used. Callers already waiting hold
    // their own copy of the future and still get the result.
    if (cache.entries.size() > DECODE_CACHE_SIZE) cache.entries.pop_front();
    // A Needed caller goes straight on to decoding. A preview waits, with the mutex released,
    // until someone needs this photo, no Needed caller is left, or the time limit passes; then it
    // decodes in any case.
    if (!*needed)
      cache.cv.wait_for(lock, PREVIEW_YIELD_MAX,
                        [&] { return *needed || cache.needed_waiting == 0; });
  }
  try {
    // Runs without the lock, so different photos decode in parallel.
    auto img =
        std::make_shared<const vips::VImage>(decode_bounded(read_file_bytes(filepath), max_px));
    promise.set_value(img);
    return img;
  } catch (...) {
    // Waiting callers get the exception through the future; removing the entry affects later
    // callers only.
    promise.set_exception(std::current_exception());
    // A failure is not kept: the next caller tries the file again.
    std::lock_guard lock(cache.mu);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
      if (it->key == key) {
        cache.entries.erase(it);
        break;
      }
    throw;
  }
}

std::string base64_encode(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Through unsigned char, because a negative char would set the high bits and send the table
    // index out of range. "Man" becomes "TWFu".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One or two bytes are left. Missing ones count as zero bits and "=" fills the group: "M"
  // becomes "TQ==", "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A plain text match, so it tells something only about failures with request_failed set: "cannot
// read IMG_4290.jpg" contains "429" as well.
bool is_rate_limited(std::string_view failure_text) {
  return failure_text.find("429") != std::string_view::npos ||
         ascii_lower(failure_text).find("rate") != std::string::npos;
}

std::string ai_prompt(const std::optional<Location>& geo, std::string_view language) {
  std::vector<std::string> names;
  std::string poi;
  if (geo) {
    // Goes from the widest place to the narrowest and skips empty parts: country Italy and city
    // Rome with no state or sublocation give "Italy, Rome".
    for (const std::string* v : {&geo->country, &geo->state, &geo->city, &geo->sublocation})
      if (!v->empty()) names.push_back(*v);
    poi = geo->poi;
  }
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];

  std::vector<std::string> lines{"Analyze this photo."};
  if (!names.empty()) lines.push_back("Location: " + joined + ".");
  if (!poi.empty()) lines.push_back("Nearby POI: " + poi + ".");
  lines.insert(
      lines.end(),
      {"Identify specific things visible in the image: named statues, paintings, artworks, "
       "churches, bridges, lakes, mountains, buildings, restaurants, street art, food dishes, "
       "nature, animals.",
       "If you recognize a specific landmark or artwork, name it.",
       "Assume this is the user's own photo.",
       "Do NOT use the word \"selfie\". If people are visible, describe the scene.",
       "Respond ONLY in valid JSON (keywords FIRST, then description):",
       R"({"keywords": ["kw1","kw2","kw3"], "description": "scene description", "quality": "good"})",
       "Rules:", "- " + std::string(language) + " language",
       "- keywords: 3-10 concise keywords (1-3 words each)",
       "- first keyword should be the most specific identifiable thing (e.g. statue name, "
       "artwork title, building name, lake name)"});
  // Repeats the place names given as context above, this time as forbidden keywords. The POI is
  // not among them, so the model may still name it.
  if (!names.empty())
    lines.push_back("- NEVER use these as keywords (already stored as location): " + joined);
  lines.insert(
      lines.end(),
      {"- keywords describe WHAT is in the photo, not WHERE it is",
       "- description: 3-8 words, describe the scene/place",
       "- prefer specific identifications over generic terms",
       "- quality: \"good\" or \"poor\" (blurry, overexposed, underexposed, out of focus)"});
  std::string prompt;
  for (std::size_t i = 0; i < lines.size(); ++i) prompt += (i ? "\n" : "") + lines[i];
  return prompt;
}

Json ai_request_body(const std::string& model, const std::string& data_url,
                     const std::string& prompt, const Json& max_tokens) {
  // Models with this word in their name, in any letter case, get a temperature of 1 and have
  // thinking switched off; the others get 0.6 and no template options.
  const bool kimi = ascii_lower(model).find("kimi") != std::string::npos;
  Json body = Json::object();
  body["model"] = model;
  // The explicit array calls keep the one-message list an array, since nested braces alone can be
  // read by the JSON library in more than one way.
  body["messages"] = Json::array(
      {{{"role", "user"},
        {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", data_url}}}},
                                 {{"type", "text"}, {"text", prompt}}})}}});
  if (kimi)
    body["temperature"] = 1;
  else
    body["temperature"] = 0.6;
  // Passed on as the JSON value it was given, without conversion or range check.
  body["max_tokens"] = max_tokens;
  if (kimi) body["chat_template_kwargs"] = {{"thinking", false}};
  return body;
}

std::string image_data_url(const std::filesystem::path& filepath, int max_px, int* out_width,
                           int* out_height) {
  vips::VImage img;
  try {
    // Copying a VImage only adds a reference to the same pixels. The steps below assign new images
    // to `img`, so the cached one stays unchanged for other callers.
    img = *decode_photo_bounded(filepath, max_px);
  } catch (const std::exception& e) {
    // Failures to read or decode are flagged for this path; a failure of the JPEG encoder further
    // down is not.
    flag_corrupt(filepath);
    throw std::runtime_error(vips_message(e));
  }
  try {
    img = jpeg_ready_impl(img);
    VipsBlob* blob = img.jpegsave_buffer(vips::VImage::option()->set("Q", 85)->set("strip", true));
    // The encoded buffer belongs to the blob, which is released only after base64_encode has
    // copied it into the result.
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> guard(
        blob, [](VipsBlob* b) { vips_area_unref(reinterpret_cast<VipsArea*>(b)); });
    size_t len = 0;
    const void* buf = vips_blob_get(blob, &len);
    // The size after reduction, as sent, not that of the file.
    if (out_width) *out_width = img.width();
    if (out_height) *out_height = img.height();
    return "data:image/jpeg;base64," +
           base64_encode(std::string_view(static_cast<const char*>(buf), len));
  } catch (const vips::VError& e) {
    throw std::runtime_error(vips_message(e));
  }
}

ChatReply chat_completion(const ChatClient& client, const Json& body,
                          std::chrono::milliseconds connect_timeout,
                          std::chrono::milliseconds timeout) {
  ChatReply reply;
  // Error exits go through here, which masks the key in whatever text they quote.
  const auto fail = [&](const std::string& text) {
    reply.error = outside_text(text, client.api_key);
    return reply;
  };
  // A base ending in "v1/" would otherwise give "v1//chat/completions".
  std::string base = client.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::Request req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + client.api_key},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  // With the replace handler, invalid UTF-8 in a place name is substituted; the default handler
  // would throw.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.timeout = timeout;
  req.connect_timeout = connect_timeout;
  req.progress = [](std::uint64_t received, std::uint64_t) { return received <= MAX_ANSWER_BYTES; };
  req.share = client.connections;
  const net::Response res = net::fetch(req);
  if (!res.transport_ok) {
    if (res.timed_out) return fail("Request timed out.");
    // The progress callback is what cancels the transfer, so a cancelled one means the size limit
    // was passed.
    if (res.cancelled) return fail("Connection error: answer larger than 64 MiB");
    return fail("Connection error: " + res.error);
  }
  if (res.status < 200 || res.status >= 300)
    return fail("Error code: " + std::to_string(res.status) + " - " +
                service_message(res.body, client.api_key));
  std::optional<Json> j;
  try {
    j = parse_json(res.body);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!j || !j->is_object())
    return fail("AI answer is not a JSON object: " +
                utf8_prefix(outside_text(res.body, client.api_key), 150));
  auto choices = j->find("choices");
  if (choices == j->end() || !choices->is_array() || choices->empty())
    return fail("AI answer has no choices");
  const Json& first = (*choices)[0];
  if (!first.is_object()) return fail("AI answer has no message");
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return fail("AI answer has no message");
  auto content = message->find("content");
  // Missing or null content is no error here: it stays empty, and ai_analyze_image uses
  // finish_reason to tell a cut-off answer from an empty one. Other types are refused.
  if (content != message->end() && content->is_string())
    reply.content = content->get<std::string>();
  else if (content != message->end() && !content->is_null())
    return fail("AI answer content is not text");
  auto reason = first.find("finish_reason");
  if (reason != first.end() && reason->is_string())
    reply.finish_reason = reason->get<std::string>();
  return reply;
}

// Text that is not JSON even after salvage comes back as a failure record; JSON of the wrong shape
// throws, which ai_analyze_image turns into one.
AiResult parse_ai_answer(const std::string& text) {
  const std::string candidate = json_candidate(text);
  std::optional<Json> data = parse_json(candidate);
  if (!data) {
    // Salvage runs only after the plain parse has failed, so a valid answer is never altered.
    data = parse_json(salvage(candidate));
    if (!data)
      return AiResult::failure("AI response is not valid JSON: " +
                               utf8_prefix(utf8_text(candidate, false), 150));
    log::info("AI: salvaged truncated JSON (" + std::to_string(utf8_length(candidate)) + " chars)");
  }
  if (!data->is_object()) throw std::runtime_error("AI answer is not a JSON object");

  AiResult r;
  auto desc = data->find("description");
  if (desc != data->end()) {
    if (!desc->is_string()) throw std::runtime_error("AI description is not text");
    r.description = desc->get<std::string>();
  }
  // The three dots count towards the limit: a text of 301 is cut to 297 plus "...", 300 in all.
  if (utf8_length(r.description) > DESCRIPTION_MAX)
    r.description = utf8_prefix(r.description, DESCRIPTION_MAX - 3) + "...";
  auto kws = data->find("keywords");
  // Keywords that are not a list are ignored, unlike a description that is not text. Empty
  // strings, null, false and 0 are dropped from the list.
  if (kws != data->end() && kws->is_array()) {
    for (const Json& k : *kws)
      if (truthy(k)) r.keywords.push_back(trim_unicode(keyword_text(k)));
  }
  auto quality = data->find("quality");
  if (quality != data->end() && quality->is_string() && quality->get<std::string>() == "poor")
    r.quality = AiQuality::Poor;
  return r;
}

AiResult ai_analyze_image(const std::filesystem::path& filepath,
                          const std::optional<Location>& geo_info) {
  // Read before the try block because the handler below needs the key for masking. A missing key
  // ends the call before any photo is decoded.
  const std::string api_key = S().text("ai_api_key");
  if (api_key.empty()) return AiResult::failure(std::string(NO_API_KEY_TEXT));
  try {
    const double px = S().number("ai_max_image_px");
    const std::string data_url = image_data_url(filepath, static_cast<int>(px));
    const std::string language = S().text("ai_language");
    const std::string prompt = ai_prompt(geo_info, language);
    const auto client = client_for(api_key);
    const Json body =
        ai_request_body(S().text("ai_model"), data_url, prompt, S().get("ai_max_tokens"));
    const ChatReply reply = chat_completion(*client, body);
    if (reply.error) {
      log::error("AI analysis failed for " + filepath.string() + ": " + *reply.error);
      AiResult failed = AiResult::failure(*reply.error);
      // Set only on this path, so failures of the photo, the settings or the parsing keep it
      // false.
      failed.request_failed = true;
      return failed;
    }

    const std::string text = trim_unicode(reply.content);
    if (text.empty()) {
      // The token limit was used up before any visible text came, which calls for other advice
      // than a plain empty answer.
      if (reply.finish_reason == "length")
        return AiResult::failure(
            "AI response truncated (max_tokens too low for this model). Try increasing image "
            "compression.");
      return AiResult::failure("AI returned empty response");
    }
    log::info("AI raw response (" + std::to_string(utf8_length(text)) +
              " chars): " + utf8_prefix(outside_text(text, api_key), 200));
    // Parsed as sent: masking the key inside the answer would rewrite the
    // photo's fields wherever the key's text happens to occur.
    AiResult r = parse_ai_answer(text);
    // A parse failure quotes the start of the answer, which could echo the key.
    if (r.error) r.error = outside_text(*r.error, api_key);
    return r;
  } catch (const std::exception& e) {
    const std::string message = outside_text(e.what(), api_key);
    log::error("AI analysis failed for " + filepath.string() + ": " + message);
    return AiResult::failure(message);
  }
}

// Requests under way keep their client through their own shared_ptr. The build count is left as it
// is, so the next request raises it by one.
void reset_ai_client_cache() {
  auto& cache = client_cache();
  std::lock_guard lock(cache.mu);
  cache.client.reset();
  cache.key.reset();
}

int ai_clients_built() {
  auto& cache = client_cache();
  std::lock_guard lock(cache.mu);
  return cache.built;
}

}  // namespace tess::geotagger
