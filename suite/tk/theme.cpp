#include "suite/tk/theme.h"

#include <sstream>
#include <string>
#include <vector>

namespace tess::tk {

namespace {

struct FontAlias {
  std::string_view design;
  std::string_view installed;
};

constexpr FontAlias kFontAliases[] = {
    {"Segoe UI", "DejaVu Sans"},           {"Segoe UI Semibold", "DejaVu Sans"},
    {"Segoe UI Variable", "DejaVu Sans"},  {"Cascadia Code", "DejaVu Sans Mono"},
    {"Cascadia Mono", "DejaVu Sans Mono"}, {"Consolas", "DejaVu Sans Mono"},
};

std::string s(std::string_view v) { return std::string(v); }

}  // namespace

std::string_view map_font_family(std::string_view family) {
  for (const auto& a : kFontAliases)
    if (a.design == family) return a.installed;
  return family;
}

Obj font(std::string_view family, int size, std::string_view styles) {
  std::vector<Obj> words{Obj(map_font_family(family)), Obj(size)};
  std::istringstream in{std::string(styles)};
  std::string word;
  while (in >> word) words.emplace_back(word);
  return Obj(words);
}

void apply_theme(Tk& tk, const tess::Palette& p) {
  const std::string bg = s(p.C_BG), surface = s(p.C_SURFACE), accent = s(p.C_ACCENT),
                    hover = s(p.C_ACCENT_HOVER), text = s(p.C_TEXT), dim = s(p.C_TEXT_DIM),
                    border = s(p.C_BORDER);
  // Concordell's palette has neither of these two.
  const std::string input = p.C_INPUT_BG.empty() ? surface : s(p.C_INPUT_BG);
  const std::string pressed = p.C_SKIP.empty() ? dim : s(p.C_SKIP);
  const std::string white = "#ffffff";

  const std::string sans(map_font_family("Segoe UI"));
  const std::string mono(map_font_family("Cascadia Code"));
  auto set_font = [&](const char* name, const std::string& family, int size, const char* weight) {
    tk.call("font", "configure", name, "-family", family, "-size", size, "-weight", weight);
  };
  set_font("TkDefaultFont", sans, 9, "normal");
  set_font("TkTextFont", sans, 9, "normal");
  set_font("TkMenuFont", sans, 9, "normal");
  set_font("TkHeadingFont", sans, 9, "bold");
  set_font("TkCaptionFont", sans, 10, "bold");
  set_font("TkSmallCaptionFont", sans, 8, "normal");
  set_font("TkIconFont", sans, 9, "normal");
  set_font("TkTooltipFont", sans, 9, "normal");
  set_font("TkFixedFont", mono, 9, "normal");

  bool exists = false;
  for (const auto& n : tk.call("ttk::style", "theme", "names").to_string_list())
    if (n == THEME_NAME) exists = true;
  if (!exists) tk.call("ttk::style", "theme", "create", THEME_NAME, "-parent", "clam");
  tk.call("ttk::style", "theme", "use", THEME_NAME);

  auto configure = [&](const char* style, std::vector<Obj> options) {
    std::vector<Obj> words{Obj("ttk::style"), Obj("configure"), Obj(style)};
    words.insert(words.end(), options.begin(), options.end());
    tk.call_objv(words);
  };
  // `states` alternates a widget state and its value: {"pressed", c1, "active", c2}.
  auto map = [&](const char* style, const char* option, std::vector<std::string> states) {
    tk.call("ttk::style", "map", style, option, Obj(states));
  };

  configure(".", {"-background",
                  bg,
                  "-foreground",
                  text,
                  "-bordercolor",
                  border,
                  "-darkcolor",
                  border,
                  "-lightcolor",
                  surface,
                  "-troughcolor",
                  border,
                  "-fieldbackground",
                  input,
                  "-selectbackground",
                  accent,
                  "-selectforeground",
                  white,
                  "-insertcolor",
                  text,
                  "-focuscolor",
                  accent,
                  "-arrowcolor",
                  dim,
                  "-font",
                  "TkDefaultFont"});
  map(".", "-foreground", {"disabled", dim});
  map(".", "-background", {"disabled", bg});

  configure("TFrame", {"-background", bg});
  configure("TLabel", {"-background", bg, "-foreground", text});
  configure("TLabelframe",
            {"-background", bg, "-bordercolor", border, "-lightcolor", bg, "-darkcolor", bg});
  configure("TLabelframe.Label", {"-background", bg, "-foreground", dim});
  configure("TSeparator", {"-background", border});
  configure("TPanedwindow", {"-background", bg});
  configure("Sash", {"-sashthickness", 6, "-gripcount", 0, "-background", bg, "-bordercolor", bg,
                     "-lightcolor", bg});

  // Secondary button (Cancel, Restore defaults): border-coloured with dim
  // text; the skip colour with white text while pressed.
  configure("TButton", {"-background", border, "-foreground", dim, "-bordercolor", border,
                        "-lightcolor", border, "-darkcolor", border, "-padding", list(12, 4),
                        "-anchor", "center", "-focusthickness", 0});
  map("TButton", "-background", {"disabled", bg, "pressed", pressed, "active", border});
  map("TButton", "-lightcolor", {"disabled", bg, "pressed", pressed, "active", border});
  map("TButton", "-darkcolor", {"disabled", bg, "pressed", pressed, "active", border});
  map("TButton", "-bordercolor", {"disabled", border, "pressed", pressed, "active", pressed});
  map("TButton", "-foreground", {"disabled", pressed, "pressed", white});
  configure("TMenubutton",
            {"-background", surface, "-foreground", text, "-bordercolor", border, "-lightcolor",
             surface, "-darkcolor", surface, "-padding", list(10, 4), "-arrowcolor", dim});
  map("TMenubutton", "-background", {"pressed", border, "active", input});

  // Primary button: accent background, white text; the hover colour while
  // pressed or under the pointer.
  configure("Accent.TButton",
            {"-background", accent, "-foreground", white, "-bordercolor", accent, "-lightcolor",
             accent, "-darkcolor", accent, "-font", font("Segoe UI", 9, "bold")});
  map("Accent.TButton", "-background", {"disabled", border, "pressed", hover, "active", hover});
  map("Accent.TButton", "-lightcolor", {"disabled", border, "pressed", hover, "active", hover});
  map("Accent.TButton", "-darkcolor", {"disabled", border, "pressed", hover, "active", hover});
  map("Accent.TButton", "-bordercolor", {"disabled", border, "pressed", hover, "active", hover});
  map("Accent.TButton", "-foreground", {"disabled", dim});

  for (const char* style : {"TCheckbutton", "TRadiobutton"}) {
    configure(style, {"-background",
                      bg,
                      "-foreground",
                      text,
                      "-indicatorbackground",
                      surface,
                      "-indicatorforeground",
                      white,
                      "-upperbordercolor",
                      border,
                      "-lowerbordercolor",
                      border,
                      "-focusthickness",
                      0,
                      "-padding",
                      2,
                      "-indicatorsize",
                      13,
                      "-indicatormargin",
                      list(0, 0, 6, 0)});
    map(style, "-indicatorbackground",
        {"disabled", bg, "selected", accent, "pressed", input, "active", surface});
    map(style, "-background", {"active", bg});
  }

  for (const char* style : {"TEntry", "TCombobox", "TSpinbox"}) {
    configure(style,
              {"-fieldbackground",  input,  "-foreground",       text,  "-background", surface,
               "-bordercolor",      border, "-lightcolor",       input, "-darkcolor",  input,
               "-insertcolor",      text,   "-padding",          4,     "-arrowcolor", dim,
               "-selectbackground", accent, "-selectforeground", white});
    map(style, "-bordercolor", {"focus", accent});
    map(style, "-lightcolor", {"focus", accent});
    map(style, "-fieldbackground", {"disabled", bg, "readonly", input});
    map(style, "-foreground", {"disabled", dim});
  }

  configure("TProgressbar", {"-background", accent, "-troughcolor", border, "-bordercolor", border,
                             "-lightcolor", accent, "-darkcolor", accent});
  configure("TScale", {"-background", accent, "-troughcolor", border, "-bordercolor", border,
                       "-lightcolor", accent, "-darkcolor", accent});
  map("TScale", "-background", {"active", hover, "pressed", hover});
  configure("TScrollbar",
            {"-background", border, "-troughcolor", bg, "-bordercolor", bg, "-lightcolor", border,
             "-darkcolor", border, "-arrowcolor", dim, "-gripcount", 0});
  map("TScrollbar", "-background", {"pressed", pressed, "active", pressed});

  configure("TNotebook", {"-background", bg, "-bordercolor", border, "-lightcolor", surface,
                          "-darkcolor", border, "-tabmargins", list(2, 4, 2, 0)});
  configure("TNotebook.Tab", {"-background", bg, "-foreground", dim, "-padding", list(14, 5),
                              "-bordercolor", border, "-lightcolor", bg, "-darkcolor", bg});
  map("TNotebook.Tab", "-background", {"selected", surface, "active", input});
  map("TNotebook.Tab", "-foreground", {"selected", accent});
  map("TNotebook.Tab", "-lightcolor", {"selected", surface});

  configure("Treeview", {"-background", surface, "-fieldbackground", surface, "-foreground", text,
                         "-bordercolor", border, "-lightcolor", surface, "-darkcolor", surface,
                         "-rowheight", 22});
  map("Treeview", "-background", {"selected", accent});
  map("Treeview", "-foreground", {"selected", white});
  configure("Treeview.Heading", {"-background", bg, "-foreground", dim, "-bordercolor", border,
                                 "-lightcolor", bg, "-darkcolor", bg, "-relief", "flat", "-font",
                                 "TkHeadingFont", "-padding", list(6, 3)});
  map("Treeview.Heading", "-background", {"active", input});

  // Plain Tk widgets that callers leave uncoloured follow the same scheme.
  auto option = [&](const char* pattern, const std::string& value) {
    tk.call("option", "add", pattern, value, "widgetDefault");
  };
  option("*Menu.background", surface);
  option("*Menu.foreground", text);
  option("*Menu.activeBackground", accent);
  option("*Menu.activeForeground", white);
  option("*Menu.relief", "flat");
  option("*Listbox.background", surface);
  option("*Listbox.foreground", text);
  option("*Listbox.selectBackground", accent);
  option("*Listbox.selectForeground", white);
  option("*Text.background", surface);
  option("*Text.foreground", text);
  option("*Text.insertBackground", text);
  option("*Text.selectBackground", accent);
  option("*Text.selectForeground", white);
}

}  // namespace tess::tk
