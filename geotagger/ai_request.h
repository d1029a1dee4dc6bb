// What a vision chat service sees in one photo: the photo reduced to a small JPEG and a
// prompt naming its place go to an OpenAI-compatible chat-completions service; the model's
// JSON answer comes back as a description, keywords and a quality verdict.
//
//   AiResult r = ai_analyze_image("/photos/a.jpg", location);
//   if (r.error) ...; else write(r.description, r.keywords, r.quality);
//
// Settings are read from S() at every call. The API key travels only in the Authorization
// header: it never appears in a log line or a failure text (an echo becomes "***").
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "geotagger/ai_fields.h"  // AiQuality
#include "geotagger/geocache.h"   // Location

namespace vips {
class VImage;
}
namespace tess::net {
class ConnectionShare;
}

namespace tess::geotagger {

inline constexpr std::string_view NO_API_KEY_TEXT = "No API key configured (Settings > AI)";
inline constexpr std::chrono::seconds AI_CONNECT_TIMEOUT{15};
// Under the browser's 120 s limit for the single-photo mode.
inline constexpr std::chrono::seconds AI_REQUEST_TIMEOUT{100};

struct AiResult {
  // Set on failure (then nothing else counts); may be empty text.
  std::optional<std::string> error;
  std::string description;
  std::vector<std::string> keywords;
  AiQuality quality = AiQuality::Good;  // Poor only when the answer says exactly "poor"
  // The failure is the request's own (connection, HTTP status, answer envelope): only
  // such a failure can be a rate limit. An unreadable photo or a missing key never is.
  bool request_failed = false;

  static AiResult failure(std::string message) {
    AiResult r;
    r.error = std::move(message);
    return r;
  }
};

// The service a request goes to: base URL and bearer key, and the connections kept open
// to it between requests (none: each request opens its own).
struct ChatClient {
  std::string base_url;
  std::string api_key;
  std::shared_ptr<net::ConnectionShare> connections;
};

struct ChatReply {
  std::optional<std::string> error;  // transport, HTTP status or envelope trouble
  std::string content;               // first choice's message content (null reads as empty)
  std::string finish_reason;         // empty when missing
};

// One chat-completions POST of `body` to base_url + "/chat/completions", read whole. An
// HTTP error answer gives "Error code: <status> - <service's message>". The key is replaced
// by "***" wherever a failure text would echo it.
ChatReply chat_completion(const ChatClient& client, const nlohmann::json& body,
                          std::chrono::milliseconds connect_timeout = AI_CONNECT_TIMEOUT,
                          std::chrono::milliseconds timeout = AI_REQUEST_TIMEOUT);

// Asks the configured service what the photo shows. Never throws; every failure is a
// record with `error`. Blocks the calling thread; safe on many threads at once.
AiResult ai_analyze_image(const std::filesystem::path& filepath,
                          const std::optional<Location>& geo_info = std::nullopt);

// Pieces of the request, exposed for tests.

// The prompt for a place (country, state, city and sublocation named; the POI apart).
std::string ai_prompt(const std::optional<Location>& geo_info, std::string_view language);

// The request body for a model, data URL and prompt.
nlohmann::json ai_request_body(const std::string& model, const std::string& data_url,
                               const std::string& prompt, const nlohmann::json& max_tokens);

// The photo as "data:image/jpeg;base64,..." bounded by `max_px` on both sides (Lanczos,
// JPEG quality 85, no metadata, stored orientation). Throws with the decoder's message.
std::string image_data_url(const std::filesystem::path& filepath, int max_px,
                           int* out_width = nullptr, int* out_height = nullptr);

// The record for a non-empty answer text (fenced block, outer braces, or the whole text;
// a cut-off object is salvaged). Throws std::runtime_error for a general failure.
AiResult parse_ai_answer(const std::string& text);

// True when a failure text shows rate limiting: "429", or "rate" in any letter case.
bool is_rate_limited(std::string_view failure_text);

// The photo decoded as stored (no EXIF rotation) and reduced so its longer side is at most
// `max_px` (Lanczos, exact rounding). Recent results are kept, keyed by path, bound, size
// and time, and a caller asking while another decodes the same photo waits for it: a
// photo shown in the AI window and sent to the service is decoded once. Throws with the
// decoder's message.
// A Preview decode (a photo only shown, not yet sent) that finds the photo undecoded
// waits, up to PREVIEW_YIELD_MAX, while Needed decodes run, so the photos about to be
// sent get the processor first; a Needed caller of that photo starts it at once.
enum class DecodeUse { Needed, Preview };
inline constexpr std::chrono::milliseconds PREVIEW_YIELD_MAX{2000};
std::shared_ptr<const vips::VImage> decode_photo_bounded(const std::filesystem::path& filepath,
                                                         int max_px,
                                                         DecodeUse use = DecodeUse::Needed);
// 8-bit grey, RGB or CMYK as the JPEG encoder takes them: alpha dropped, 16-bit scaled.
vips::VImage jpeg_ready(const vips::VImage& img);

// Standard Base64 (RFC 4648), no line breaks.
std::string base64_encode(std::string_view bytes);

// Forgets the cached client (tests).
void reset_ai_client_cache();
// How many clients were built since start (tests).
int ai_clients_built();

}  // namespace tess::geotagger
