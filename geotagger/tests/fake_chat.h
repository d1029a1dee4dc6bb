// A chat-completions service on 127.0.0.1 for the AI tests: records every request and
// answers through one replaceable handler.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tess::geotagger::testing {

class FakeChat {
 public:
  struct Seen {
    std::string path;
    std::string authorization;
    std::string body;     // raw request body
    int remote_port = 0;  // the client's end of the connection
    nlohmann::json json() const { return nlohmann::json::parse(body); }
  };
  struct Answer {
    int status = 200;
    std::string body;  // sent as is
  };
  using Handler = std::function<Answer(const Seen&)>;

  FakeChat();
  ~FakeChat();
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  void set_handler(Handler h);
  // Every request gets a 200 answer whose first choice carries `content`.
  void answer_content(const std::string& content, const std::string& finish_reason = "stop");
  std::string base_url() const;  // http://127.0.0.1:<port>/v1
  std::vector<Seen> seen() const;
  std::size_t hits() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

// The standard answer envelope around `content` (a JSON null when `null_content`).
std::string chat_envelope(const std::string& content, const std::string& finish_reason = "stop",
                          bool null_content = false);

// The bytes of a Base64 text.
std::string base64_decode(const std::string& text);

// A generated photo of the given size (JPEG, PNG or TIFF by suffix); `bands` 1 to 4,
// 16-bit when `ushort`.
void make_image(const std::filesystem::path& path, int width, int height, int bands = 3,
                bool ushort = false);

}  // namespace tess::geotagger::testing
