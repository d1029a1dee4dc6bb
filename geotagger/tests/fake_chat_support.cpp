/*
 * Runs a local HTTP server that stands in for a chat service, and builds the answers and pictures
 * the tests need. Each POST is recorded and then answered by the current handler on a server
 * thread, while the test thread swaps handlers and reads the records; mu_ guards both.
 */
#include "fake_chat.h"

#include <httplib.h>
#include <vips/vips8>

#include <stdexcept>

namespace tess::geotagger::testing {

FakeChat::FakeChat() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Seen s{req.path, req.get_header_value("Authorization"), req.body, req.remote_port};
    Handler h;
    {
      // The handler is copied under the lock but called outside it, so a slow one blocks nobody
      // and one that calls seen() or set_handler() does not deadlock. The request is recorded
      // before the answer leaves, so a client holding its reply can count on seeing it.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      h = handler_;
    }
    Answer a = h ? h(s) : Answer{404, "{}"};
    res.status = a.status;
    res.set_content(a.body, "application/json");
  });
  // Up to 16 requests run at once, so handlers must cope with concurrent calls.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts, since a failed constructor skips the destructor that would
  // join it.
  if (port_ <= 0) throw std::runtime_error("fake chat server could not bind");
  // listen_after_bind blocks until stop(), hence the separate thread; the loop below keeps the
  // constructor from returning before requests are accepted.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeChat::~FakeChat() {
  // stop() ends the listening call, and the join must finish before the members used by the
  // request callback are destroyed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeChat::set_handler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeChat::answer_content(const std::string& content, const std::string& finish_reason) {
  const std::string body = chat_envelope(content, finish_reason);
  set_handler([body](const Seen&) { return Answer{200, body}; });
}

std::string FakeChat::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

std::vector<FakeChat::Seen> FakeChat::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t FakeChat::hits() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::string chat_envelope(const std::string& content, const std::string& finish_reason,
                          bool null_content) {
  nlohmann::json msg = {{"role", "assistant"}};
  msg["content"] = null_content ? nlohmann::json(nullptr) : nlohmann::json(content);
  nlohmann::json j = {
      {"id", "x"},
      {"choices", nlohmann::json::array(
                      {{{"index", 0}, {"message", msg}, {"finish_reason", finish_reason}}})}};
  // Invalid UTF-8 in the content becomes the replacement character; by default dump would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Skips characters outside the alphabet, including padding and line breaks. "TWE=" supplies 18
// bits: 16 become "Ma" and the last two are dropped.
std::string base64_decode(const std::string& text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    const int v = val(c);
    if (v < 0) continue;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

void make_image(const std::filesystem::path& path, int width, int height, int bands, bool ushort) {
  static std::once_flag once;
  std::call_once(once, [] { VIPS_INIT("geotagger_tests"); });
  // A sky-and-hills picture: a gradient, a wave and a shaded disc, in colour.
  const vips::VImage xy = vips::VImage::xyz(width, height);
  const vips::VImage x = xy[0], y = xy[1];
  // At least 1, because both are used as divisors.
  const double w = std::max(1, width), h = std::max(1, height);
  const vips::VImage wave = (y - (x * (12.0 / w)).sin() * (h / 12.0) - h * 0.6) > 0;
  const vips::VImage disc =
      ((x - w * 0.7) * (x - w * 0.7) + (y - h * 0.3) * (y - h * 0.3)) < (h * h * 0.02);
  vips::VImage img = y.linear(120.0 / h, 90.0);
  std::vector<vips::VImage> all{wave.ifthenelse(x.linear(60.0 / w, 40.0), img)};
  if (bands >= 2) all.push_back(wave.ifthenelse(y.linear(-80.0 / h, 170.0), img.linear(1.1, 40.0)));
  if (bands >= 3) all.push_back(wave.ifthenelse(60, img.linear(1.0, 120.0)));
  if (bands >= 4) all.push_back(x.linear(0.0, 255.0));
  for (auto& band : all) band = disc.ifthenelse(disc.linear(0.0, 240.0), band);
  img = all.size() > 1 ? vips::VImage::bandjoin(all) : all[0];
  img = img.linear(1.0, 0.0).cast(VIPS_FORMAT_FLOAT);
  // Some bands overshoot: the third reaches nearly 210 + 120 = 330. Capping at 255 also keeps the
  // 16-bit scaling in range, as 255 * 256 = 65280.
  img = (img > 255).ifthenelse(255, img);
  if (ushort) {
    img = img.linear(256.0, 0.0).cast(VIPS_FORMAT_USHORT);
    img = img.copy(vips::VImage::option()->set(
        "interpretation", bands >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16));
  } else {
    img = img.cast(VIPS_FORMAT_UCHAR);
    img = img.copy(vips::VImage::option()->set(
        "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
  }
  img.write_to_file(path.string().c_str());
}

}  // namespace tess::geotagger::testing
