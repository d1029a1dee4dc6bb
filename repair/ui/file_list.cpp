/*
 * Keeps the list of files to repair in step with the tree widget that shows it. Paths are made
 * canonical on entry and then serve as keys in files_, in tree_ids_ (path to row id) and in
 * tree_paths_ (row id to path). The two maps mirror each other, so code that adds or removes a row
 * must change both. Selecting a row, by hand or from load_files, leads through on_file_select to
 * update_compare.
 */
#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "repair/program_setup.h"
#include "repair/review_files.h"
#include "repair/ui/ostrevel_app.h"
#include "suite/tk/dialogs.h"

namespace fs = std::filesystem;

namespace tess::repair::ui {

// Gives different spellings of one file the same key, without throwing: /a/b/../x.jpg becomes
// /a/x.jpg when b is a plain folder. If links can't be resolved, the path is tidied as text alone.
std::string OstrevelApp::canonical(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) abs = fs::path(path);
  fs::path canon = fs::weakly_canonical(abs, ec);
  if (ec) canon = abs.lexically_normal();
  return canon.string();
}

std::string OstrevelApp::tree_id(const std::string& path) const {
  auto it = tree_ids_.find(path);
  return it == tree_ids_.end() ? std::string() : it->second;
}

std::string OstrevelApp::summary_id(const std::string& path) const {
  auto it = summary_ids_.find(path);
  return it == summary_ids_.end() ? std::string() : it->second;
}

void OstrevelApp::set_status(const std::string& text) { w_.status_label.configure("-text", text); }

void OstrevelApp::add_files() {
  tk::FileDialogOptions o;
  o.title = "Select JPEG files to repair";
  o.file_types = {{"JPEG files", {"*.jpg", "*.jpeg"}}, {"All files", {"*.*"}}};
  o.parent = tk_.root();
  auto chosen = tk::ask_open_files(tk_, o);
  if (chosen.empty()) return;
  std::vector<std::string> paths;
  for (const auto& p : chosen) paths.push_back(p.string());
  load_files(paths);
}

void OstrevelApp::add_folder() {
  auto dir = tk::ask_directory(tk_, "Select folder with JPEG files", {}, tk_.root());
  if (!dir) return;
  const std::vector<std::string> paths = jpeg_files_in_folder(*dir);
  load_files(paths);
}

void OstrevelApp::load_files(const std::vector<std::string>& paths) {
  const auto listed = files_->list();
  std::unordered_set<std::string> seen(listed.begin(), listed.end());
  int added = 0;
  std::string first;
  for (const std::string& given : paths) {
    const std::string path = canonical(given);
    if (seen.count(path) || !has_jpeg_suffix(path)) continue;
    files_->append(path);
    // Recorded at once, so that a file given twice in the same call is added once.
    seen.insert(path);
    std::error_code ec;
    // A file whose size can't be read is still listed, with "?" as its size.
    const auto size = fs::file_size(fs::path(path), ec);
    const std::string size_text = ec ? "?" : format_size(size);
    // clear_files leaves this counter alone, so after f0 to f2 are cleared the next row is f3 and
    // old ids don't come back.
    const std::string id = "f" + std::to_string(next_id_++);
    tree_ids_[path] = id;
    tree_paths_[id] = path;
    w_.file_tree("insert", "", "end", "-id", id, "-text", display_name(path), "-values",
                 tk::list(status_cell(FileStatus::Pending), size_text));
    // added is compared before it goes up, so this holds for the first new file alone, which is
    // the one selected at the end.
    if (added++ == 0) first = path;
  }
  w_.file_count_label.configure("-text", "Files (" + std::to_string(files_->size()) + ")");
  if (added == 0) return;
  set_status(added == 1 ? "Added: " + display_name(first)
                        : "Added " + std::to_string(added) + " file(s)");
  select_row(first);
}

void OstrevelApp::select_row(const std::string& path) {
  const std::string id = tree_id(path);
  if (id.empty()) return;
  w_.file_tree("selection", "set", tk::list(id));
  w_.file_tree("see", id);
}

void OstrevelApp::remove_selected() {
  const auto ids = w_.file_tree("selection").to_string_list();
  for (const std::string& id : ids) {
    auto it = tree_paths_.find(id);
    if (it == tree_paths_.end()) continue;
    // Copied, because erasing the entry below destroys the string that the iterator refers to.
    const std::string path = it->second;
    w_.file_tree("delete", tk::list(id));
    tree_paths_.erase(it);
    tree_ids_.erase(path);
    // The repair outputs go with the row; the original on disk isn't touched.
    if (auto r = files_->remove(path)) delete_outputs(*r);
  }
  w_.file_count_label.configure("-text", "Files (" + std::to_string(files_->size()) + ")");
}

void OstrevelApp::clear_files() {
  for (const auto& r : files_->clear()) delete_outputs(*r);
  w_.file_tree("delete", w_.file_tree("children", ""));
  tree_ids_.clear();
  tree_paths_.clear();
  w_.file_count_label.configure("-text", "Files (0)");
}

std::optional<std::string> OstrevelApp::selected_filepath() const {
  const auto ids = w_.file_tree("selection").to_string_list();
  if (ids.empty()) return std::nullopt;
  // The list allows several rows to be selected; the first one counts here, while remove_selected
  // takes them all.
  auto it = tree_paths_.find(ids.front());
  if (it == tree_paths_.end()) return std::nullopt;
  return it->second;
}

void OstrevelApp::on_file_select() {
  if (auto p = selected_filepath()) update_compare(*p);
}

}  // namespace tess::repair::ui
