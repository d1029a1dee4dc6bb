// The chooser's selection, custom name with suggestions, and its answers.
#include <algorithm>

#include "geotagger/ui/poi_chooser.h"
#include "suite/text.h"
#include "suite/tk/dialogs.h"

namespace tess::geotagger::ui {

// Swaps the area below the list: the CUSTOM_MARKER row brings up the name entry and gives it
// focus, while other rows bring back the buttons. The frame being replaced is forgotten first, so
// the two are not packed together.
void PoiChooserDialog::_on_select() {
  auto row = selected_row();
  if (!row || *row >= model_.size()) return;
  if (model_.poi_names()[*row] == std::optional<std::string>(CUSTOM_MARKER)) {
    tk_.call("pack", "forget", w_.btn_frame);
    w_.custom_frame.pack("-fill", "x");
    tk_.call("focus", w_.custom_entry);
  } else {
    tk_.call("pack", "forget", w_.custom_frame);
    w_.btn_frame.pack("-fill", "x", "-pady", tk::list(4, 0));
  }
}

// Rebuilds the suggestion list from the entry's current text. With no match the list is unpacked;
// otherwise its height follows the rows shown, at most MAX_SUGGESTIONS.
void PoiChooserDialog::_on_custom_typing() {
  std::vector<std::string> matches;
  if (!ac_names_.empty()) matches = suggestions(ac_names_, custom_var_->str());
  if (matches.empty()) {
    tk_.call("pack", "forget", w_.ac_listbox);
    return;
  }
  w_.ac_listbox("delete", 0, "end");
  std::size_t shown = std::min(matches.size(), MAX_SUGGESTIONS);
  // One insert call carries all rows, each name as its own word, so spaces or brackets in a name
  // are not parsed as Tcl. The two leading blanks are only an indent, which _on_ac_select trims
  // off again.
  std::vector<tk::Obj> words{tk::Obj(w_.ac_listbox.path()), tk::Obj("insert"), tk::Obj("end")};
  for (std::size_t i = 0; i < shown; ++i) words.emplace_back("  " + matches[i]);
  tk_.call_objv(words);
  w_.ac_listbox.configure("-height", static_cast<int>(shown));
  w_.ac_listbox.pack("-fill", "x", "-after", w_.custom_entry);
}

void PoiChooserDialog::_on_ac_select() {
  auto sel = w_.ac_listbox("curselection").to_list();
  if (sel.empty()) return;
  std::string name = trim_unicode(w_.ac_listbox("get", sel.front()).str());
  custom_var_->set(name);
  tk_.call("pack", "forget", w_.ac_listbox);
  tk_.call("focus", w_.custom_entry);
  w_.custom_entry("icursor", "end");
}

void PoiChooserDialog::_save_custom() {
  std::string custom_name = trim_unicode(custom_var_->str());
  if (custom_name.empty()) {
    tk::show_warning(tk_, "Empty name", "Please enter a POI name.", dlg_);
    return;
  }
  if (save_perm_var_->get_bool() && cache_)
    cache_->add_custom_poi(lat_, lon_, custom_name, 25, /*user_added=*/true);
  close_with(custom_name);
}

// Turns the selected row into an answer: no valid row counts as a skip, the marker row goes
// through _save_custom and its empty-name check, a row without a name means permanently no POI,
// and other rows answer with their name.
void PoiChooserDialog::_ok() {
  auto row = selected_row();
  if (!row || *row >= model_.size()) {
    _skip();
    return;
  }
  const auto& chosen = model_.poi_names()[*row];
  if (chosen == std::optional<std::string>(CUSTOM_MARKER)) {
    _save_custom();
    return;
  }
  if (!chosen) {
    // The empty name marks the place as having no POI, so it is not asked again.
    if (cache_) cache_->add_custom_poi(lat_, lon_, "", 25, /*user_added=*/true);
    close_with(std::string(ChooserAnswer::SKIP_PERMANENT));
    return;
  }
  close_with(*chosen);
}

void PoiChooserDialog::_skip() { close_with(std::string(ChooserAnswer::SKIP)); }

}  // namespace tess::geotagger::ui
