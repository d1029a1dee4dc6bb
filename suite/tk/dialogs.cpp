/*
 * Builds Tk's dialog commands as lists of separate words and turns the strings Tk answers with
 * into C++ values. The message boxes run through message_box(), and the ask functions compare the
 * button name it returns. The file choosers begin with their own command words, let
 * add_file_options() append the shared options, and read an empty answer as a cancelled dialog.
 * Because a title, message or path is a word of its own in the command, blanks, brackets and
 * dollar signs in it reach Tk as plain text.
 */
#include "suite/tk/dialogs.h"

#include <algorithm>
#include <cctype>

namespace tess::tk {

namespace {

const char* icon_name(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Info:
      return "info";
    case MessageIcon::Warning:
      return "warning";
    case MessageIcon::Error:
      return "error";
    case MessageIcon::Question:
      return "question";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new icon is added without its case.
  return "info";
}

// Leaves the option out for a widget that is not valid, such as the default argument; Tk then uses
// the main window as the parent.
void add_parent(std::vector<Obj>& words, const Widget& parent) {
  if (parent.valid()) {
    words.emplace_back("-parent");
    words.emplace_back(parent.path());
  }
}

std::string with_case(const std::string& s, bool upper) {
  std::string out = s;
  // The unsigned char parameter matters: a byte above 127 passed on as a negative char would be
  // outside the range toupper and tolower accept.
  std::transform(out.begin(), out.end(), out.begin(), [upper](unsigned char c) {
    return static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
  });
  return out;
}

// Appends only the options that are set, so that Tk's own defaults hold for the rest. The command
// name must already be the first word.
void add_file_options(std::vector<Obj>& words, const FileDialogOptions& o) {
  if (!o.title.empty()) words.insert(words.end(), {Obj("-title"), Obj(o.title)});
  if (!o.initial_dir.empty()) words.insert(words.end(), {Obj("-initialdir"), Obj(o.initial_dir)});
  if (!o.file_types.empty()) {
    std::vector<Obj> types;
    // Tk wants a list of pairs, each a label and its patterns: "JPEG images" with "*.jpg" becomes
    // {JPEG images} {*.jpg *.JPG}.
    for (const auto& t : o.file_types)
      types.push_back(list(t.label, platform_patterns(t.patterns)));
    words.insert(words.end(), {Obj("-filetypes"), Obj(types)});
  }
  add_parent(words, o.parent);
}

}  // namespace

std::string message_box(Tk& tk, MessageIcon icon, std::string_view title, std::string_view message,
                        std::string_view type, const Widget& parent) {
  std::vector<Obj> words{Obj("tk_messageBox"), Obj("-icon"), Obj(icon_name(icon)),
                         Obj("-title"),        Obj(title),   Obj("-message"),
                         Obj(message),         Obj("-type"), Obj(type)};
  add_parent(words, parent);
  // Tk wraps box texts at 3 inches, which breaks lines such as an estimate
  // with its unit in two; 5 inches keeps the programs' lines whole.
  tk.call("option", "add", "*Dialog.msg.wrapLength", "5i", "userDefault");
  return tk.call_objv(words).str();
}

void show_info(Tk& tk, std::string_view title, std::string_view message, const Widget& parent) {
  message_box(tk, MessageIcon::Info, title, message, "ok", parent);
}
void show_warning(Tk& tk, std::string_view title, std::string_view message, const Widget& parent) {
  message_box(tk, MessageIcon::Warning, title, message, "ok", parent);
}
void show_error(Tk& tk, std::string_view title, std::string_view message, const Widget& parent) {
  message_box(tk, MessageIcon::Error, title, message, "ok", parent);
}
void show_start_warning(Tk& tk, std::string_view title, const std::string& warning) {
  if (warning.empty()) return;
  // The zero delay queues the box for the event loop, so the caller can go on building its window.
  // The title is copied because the viewed text may be gone when the timer fires; tk is held by
  // reference and must still exist then.
  tk.after(0, [&tk, title = std::string(title), warning] { show_warning(tk, title, warning); });
}

bool ask_yes_no(Tk& tk, std::string_view title, std::string_view message, const Widget& parent) {
  return message_box(tk, MessageIcon::Question, title, message, "yesno", parent) == "yes";
}
bool ask_ok_cancel(Tk& tk, std::string_view title, std::string_view message, const Widget& parent) {
  return message_box(tk, MessageIcon::Question, title, message, "okcancel", parent) == "ok";
}
// Callers must look inside the result: an optional that holds false (No) still counts as true in a
// condition, and only Cancel gives an empty one.
std::optional<bool> ask_yes_no_cancel(Tk& tk, std::string_view title, std::string_view message,
                                      const Widget& parent) {
  std::string r = message_box(tk, MessageIcon::Question, title, message, "yesnocancel", parent);
  if (r == "cancel") return std::nullopt;
  return r == "yes";
}

// Keeps the order of the input and drops duplicates. A pattern is offered as written, then in
// lower and in upper case, so "*.Jpg" yields "*.Jpg", "*.jpg", "*.JPG", while "*.jpg" yields two
// entries.
std::vector<std::string> platform_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& p : patterns) {
    // On Linux "*.*" would match only names with a dot in them and hide files such as "README".
    if (p == "*.*" || p == "*") {
      add("*");
      continue;
    }
    add(p);
    add(with_case(p, false));
    add(with_case(p, true));
  }
  return out;
}

std::optional<std::filesystem::path> ask_open_file(Tk& tk, const FileDialogOptions& opts) {
  std::vector<Obj> words{Obj("tk_getOpenFile")};
  add_file_options(words, opts);
  if (!opts.initial_file.empty())
    words.insert(words.end(), {Obj("-initialfile"), Obj(opts.initial_file)});
  std::string r = tk.call_objv(words).str();
  // Tk answers a cancelled dialog with the empty string, which is no file name.
  if (r.empty()) return std::nullopt;
  return std::filesystem::path(r);
}

std::vector<std::filesystem::path> ask_open_files(Tk& tk, const FileDialogOptions& opts) {
  std::vector<Obj> words{Obj("tk_getOpenFile"), Obj("-multiple"), Obj(true)};
  add_file_options(words, opts);
  std::vector<std::filesystem::path> out;
  // With -multiple the answer is a Tcl list. Splitting it as one keeps names with blanks whole,
  // and the empty answer of a cancelled dialog gives an empty vector.
  for (const auto& s : tk.call_objv(words).to_string_list()) out.emplace_back(s);
  return out;
}

std::optional<std::filesystem::path> ask_save_file(Tk& tk, const FileDialogOptions& opts) {
  // Tk itself asks before it accepts the name of an existing file, so callers need no second
  // question.
  std::vector<Obj> words{Obj("tk_getSaveFile"), Obj("-confirmoverwrite"), Obj(true)};
  add_file_options(words, opts);
  if (!opts.initial_file.empty())
    words.insert(words.end(), {Obj("-initialfile"), Obj(opts.initial_file)});
  // Tk adds this to a name typed without a suffix: "list" becomes "list.csv" for ".csv".
  if (!opts.default_extension.empty())
    words.insert(words.end(), {Obj("-defaultextension"), Obj(opts.default_extension)});
  std::string r = tk.call_objv(words).str();
  if (r.empty()) return std::nullopt;
  return std::filesystem::path(r);
}

std::optional<std::filesystem::path> ask_directory(Tk& tk, std::string_view title,
                                                   const std::filesystem::path& initial_dir,
                                                   const Widget& parent) {
  std::vector<Obj> words{Obj("tk_chooseDirectory"), Obj("-mustexist"), Obj(true)};
  if (!title.empty()) words.insert(words.end(), {Obj("-title"), Obj(title)});
  if (!initial_dir.empty()) words.insert(words.end(), {Obj("-initialdir"), Obj(initial_dir)});
  add_parent(words, parent);
  std::string r = tk.call_objv(words).str();
  if (r.empty()) return std::nullopt;
  return std::filesystem::path(r);
}

}  // namespace tess::tk
