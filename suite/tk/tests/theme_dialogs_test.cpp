/*
 * Checks the theme and the dialogs on a live Tk. The theme tests read back what apply_theme() and
 * font() give; the dialog tests answer real modal windows. A dialog call returns only once it is
 * answered, so a timer set beforehand presses a button by its widget path. Those paths are the
 * ones of Tk's script-built dialogs on X11, and the DejaVu fonts must be installed.
 */
#include <gtest/gtest.h>

#include "suite/testing/testing.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/theme.h"

namespace tess::tk {
namespace {

// An empty state list asks for the normal look; with {"pressed"} the lookup gives the value mapped
// to that state.
std::string lookup(Tk& tk, const char* style, const char* option,
                   std::vector<std::string> state = {}) {
  return tk.call("ttk::style", "lookup", style, option, Obj(state)).str();
}

TEST(Theme, PaletteColoursAndAccentButtonStyle) {
  Tk tk;
  apply_theme(tk, palette_for(ProgramId::Marrowick));
  EXPECT_EQ(tk.call("ttk::style", "theme", "use").str(), THEME_NAME);
  EXPECT_EQ(lookup(tk, "TLabel", "-foreground"), "#1a1a2e");
  EXPECT_EQ(lookup(tk, "TFrame", "-background"), "#f4f5f7");
  EXPECT_EQ(lookup(tk, "Accent.TButton", "-background"), "#5b52d4");
  EXPECT_EQ(lookup(tk, "Accent.TButton", "-foreground"), "#ffffff");
  EXPECT_EQ(lookup(tk, "Accent.TButton", "-background", {"pressed"}), "#7068e0");
  EXPECT_EQ(lookup(tk, "TEntry", "-fieldbackground"), "#f0f1f4");
  // The secondary button of the palette: border colour, dim text, skip colour when pressed.
  EXPECT_EQ(lookup(tk, "TButton", "-background"), "#d8dce4");
  EXPECT_EQ(lookup(tk, "TButton", "-foreground"), "#6b7080");
  EXPECT_EQ(lookup(tk, "TButton", "-background", {"pressed"}), "#9098a8");
  auto b = tk.create("ttk::button", tk.root(), "-text", "Start", "-style", "Accent.TButton");
  b.pack();
  tk.update();
  EXPECT_EQ(b.winfo("ismapped"), "1");

  // Concordell's own accent, and a surface for the entry background it lacks.
  apply_theme(tk, palette_for(ProgramId::Concordell));
  // Read after a second apply_theme() in the same interpreter, so the new palette must also
  // replace the values of the first.
  EXPECT_EQ(lookup(tk, "Accent.TButton", "-background"), "#4a90d9");
  EXPECT_EQ(lookup(tk, "TEntry", "-fieldbackground"), "#ffffff");
}

TEST(Theme, DesignFontsResolveToInstalledFamilies) {
  Tk tk;
  EXPECT_EQ(font("Segoe UI", 10, "bold").to_string_list(),
            (std::vector<std::string>{"DejaVu Sans", "10", "bold"}));
  EXPECT_EQ(font("Cascadia Code", 9).to_string_list(),
            (std::vector<std::string>{"DejaVu Sans Mono", "9"}));
  // Tk quietly draws with another family when the named one is missing; "font actual" tells which
  // one it really uses.
  EXPECT_EQ(tk.call("font", "actual", font("Segoe UI", 9, "underline"), "-family").str(),
            "DejaVu Sans");
  EXPECT_EQ(tk.call("font", "actual", font("Cascadia Code", 9), "-family").str(),
            "DejaVu Sans Mono");
  apply_theme(tk, palette_for(ProgramId::Judderby));
  EXPECT_EQ(tk.call("font", "actual", "TkDefaultFont", "-family").str(), "DejaVu Sans");
}

TEST(Dialogs, MessageBoxesReturnTheChosenButton) {
  Tk tk;
  tk.after(50, [&] { tk.call(".__tk__messagebox.no", "invoke"); });
  EXPECT_FALSE(ask_yes_no(tk, "Delete", "Delete {x} [y]?"));
  tk.after(50, [&] {
    // In a Tcl script the brackets would run a command and $b would be replaced by a variable. The
    // text must arrive unchanged.
    EXPECT_EQ(tk.call(".__tk__messagebox.msg", "cget", "-text").str(),
              "a[exec rm x]$b.jpg is not installed.");
    tk.call(".__tk__messagebox.ok", "invoke");
  });
  show_info(tk, "Not found", "a[exec rm x]$b.jpg is not installed.");
  tk.after(50, [&] { tk.call(".__tk__messagebox.cancel", "invoke"); });
  EXPECT_EQ(ask_yes_no_cancel(tk, "Q", "?"), std::nullopt);
}

TEST(Dialogs, FileDialogFindsUpperCaseSuffixesAndReturnsTheChoice) {
  // "*.jpg" equals its lower-case form, so only "*.JPG" is added to it; "*.JPEG" stays first in
  // its own spelling and gains "*.jpeg".
  EXPECT_EQ(platform_patterns({"*.jpg", "*.JPEG", "*.*"}),
            (std::vector<std::string>{"*.jpg", "*.JPG", "*.JPEG", "*.jpeg", "*"}));
  testing::TempDir dir;
  for (const char* name : {"a.jpg", "B.JPG", "c.txt"}) testing::write_file(dir / name, "x");
  Tk tk;
  std::vector<std::string> shown;
  // The delay leaves the dialog time to build itself and list the folder before the callback reads
  // it.
  tk.after(200, [&] {
    Widget icons(tk, ".__tk_filedialog.contents.icons");
    int n = static_cast<int>(icons("index", "end").to_int());
    // Collects what the filter lets through: both spellings of the suffix, but not c.txt.
    for (int i = 0; i < n; ++i) shown.push_back(icons("get", i).str());
    tk.call(".__tk_filedialog.contents.f2.ent", "delete", 0, "end");
    tk.call(".__tk_filedialog.contents.f2.ent", "insert", 0, "B.JPG");
    tk.call(".__tk_filedialog.contents.f2.ok", "invoke");
  });
  auto chosen = ask_open_file(tk, {.title = "Open",
                                   .initial_dir = dir.path(),
                                   .file_types = {{"JPEG images", {"*.jpg", "*.jpeg"}}}});
  // Makes the check independent of the dialog's own order; by byte value the capital B comes
  // before the small a.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"B.JPG", "a.jpg"}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, dir.path() / "B.JPG");

  // A cancelled folder dialog must come back as nullopt, not as an empty path.
  tk.after(200, [&] { tk.call(".__tk_choosedir.contents.f2.cancel", "invoke"); });
  EXPECT_EQ(ask_directory(tk, "Select folder", dir.path()), std::nullopt);
}

}  // namespace
}  // namespace tess::tk
