#include "browser/app/private_corrupt_bridge.h"

#include <memory>
#include <mutex>

#include "browser/app/glimmerand_app.h"
#include "browser/private_images.h"
#include "suite/log.h"

namespace tess::browser {

namespace {

using webview::Json;

// One resident ExifTool for the per-photo marks, started at the first use.
struct MarkSession {
  std::mutex mutex;
  std::unique_ptr<ExiftoolSession> session;

  ExiftoolSession* get(std::string* why) {
    std::lock_guard g(mutex);
    if (!session) {
      try {
        session = std::make_unique<ExiftoolSession>();
      } catch (const std::exception& e) {
        *why = e.what();
        return nullptr;
      }
    }
    return session.get();
  }
};

std::vector<int> index_list(const Json& v) {
  std::vector<int> out;
  if (v.is_array())
    for (const auto& i : v)
      if (i.is_number_integer()) out.push_back(i.get<int>());
  return out;
}

Json text_arg(const Json& args, std::size_t i) {
  return i < args.size() && args[i].is_string() ? args[i] : Json("");
}

}  // namespace

void add_private_corrupt_methods(webview::Bridge& bridge, GlimmerandApp& app) {
  auto marks = std::make_shared<MarkSession>();
  GalleryApi* api = &app.api();
  bridge.add("toggle_personal", [api, marks](const Json& a) -> Json {
    const auto indices = index_list(a.size() > 0 ? a[0] : Json());
    const bool mark = a.size() > 1 && a[1].is_boolean() && a[1].get<bool>();
    std::string why;
    ExiftoolSession* session = marks->get(&why);
    if (!session) {
      Json errors = Json::array();
      for (int i : indices) errors.push_back({{"idx", i}, {"error", why}});
      return {{"updated", 0}, {"errors", errors}};
    }
    return toggle_personal(*api, *session, indices, mark);
  });
  bridge.add("check_private_password", [](const Json& a) -> Json {
    return check_private_password(text_arg(a, 0).get<std::string>());
  });
}

}  // namespace tess::browser
