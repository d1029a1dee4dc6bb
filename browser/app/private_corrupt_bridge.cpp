#include "browser/app/private_corrupt_bridge.h"

#include <memory>
#include <mutex>

#include "browser/app/glimmerand_app.h"
#include "browser/corrupt_manager.h"
#include "browser/ostrevel_handoff.h"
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
    // A selection made in another folder load names other photos here.
    if (a.size() > 2 && a[2].is_number() && a[2].get<std::uint64_t>() != api->store().generation())
      return {{"updated", 0}, {"errors", Json::array({{{"error", "another folder is open"}}})}};
    std::string why;
    ExiftoolSession* session = marks->get(&why);
    if (!session) {
      Json errors = Json::array();
      for (int i : indices) errors.push_back({{"idx", i}, {"error", why}});
      return api->name_failures({{"updated", 0}, {"errors", errors}});
    }
    return api->name_failures(toggle_personal(*api, *session, indices, mark));
  });
  bridge.add("check_private_password", [api](const Json& a) -> Json {
    Json answer = check_private_password(text_arg(a, 0).get<std::string>());
    if (answer.value("ok", false)) api->set_private_shown(true);
    return answer;
  });
  bridge.add("lock_private", [api](const Json&) -> Json {
    api->set_private_shown(false);
    return nullptr;
  });

  CorruptManagerOptions o;
  o.private_hidden = [api] { return !api->private_shown(); };
  o.open_viewer = [&app](int idx) {
    if (ViewerManager* v = app.viewers()) v->open_viewer(idx, false);
  };
  auto manager = std::make_shared<CorruptManager>(app.store(), std::move(o));
  bridge.add("get_corrupt_images",
             [manager](const Json&) { return manager->get_corrupt_images(); });
  bridge.add("get_1star_images", [manager](const Json&) { return manager->get_1star_images(); });
  using PathMethod = Json (CorruptManager::*)(const std::string&);
  const std::pair<const char*, PathMethod> by_path[] = {
      {"get_corrupt_preview", &CorruptManager::get_corrupt_preview},
      {"analyse_corrupt_image", &CorruptManager::analyse_corrupt_image},
      {"open_file_location", &CorruptManager::open_file_location},
      {"delete_corrupt_image", &CorruptManager::delete_corrupt_image},
      {"open_viewer_by_path", &CorruptManager::open_viewer_by_path},
      {"regenerate_exif_thumbnail", &CorruptManager::regenerate_exif_thumbnail},
      {"check_corrupt_in_path", &CorruptManager::check_corrupt_in_path},
  };
  for (const auto& [name, method] : by_path)
    bridge.add(name, [manager, method](const Json& a) {
      return ((*manager).*method)(text_arg(a, 0).get<std::string>());
    });
  bridge.add("launch_ostrevel", [api](const Json& a) -> Json {
    std::vector<std::string> paths;
    if (!a.empty() && a[0].is_array())
      for (const auto& p : a[0])
        if (p.is_string()) paths.push_back(p.get<std::string>());
    // Private photos reach the repair program only while the user may see them.
    if (!api->private_shown()) paths = without_private(api->store(), paths);
    return launch_ostrevel(paths);
  });
}

}  // namespace tess::browser
