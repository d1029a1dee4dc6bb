/*
 * Runs a real Tools menu against a temporary folder in which one sibling program exists as a shell
 * script and the other is absent. That covers a start with its arguments, the "Not found" box and
 * the unknown key.
 */
#include "suite/tk/launcher_menu.h"

#include <gtest/gtest.h>

#include "suite/testing/testing.h"

namespace tess::tk {
namespace {

TEST(LauncherMenu, ToolsEntryStartsTheSiblingOrSaysNotFound) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "prog");
  tess::LaunchPlaces places{dir / "bin", dir / "prog", {}};
  testing::write_script(dir / "bin" / "marrowick",
                        "echo \"$@\" > '" + (dir / "started").string() + "'\n");

  Tk tk;
  Widget menu = tk.create("menu", tk.root(), "-tearoff", 0);
  add_tool_entry(menu, "Custom POI Manager...", ProgramId::Marrowick, "poimanager", places);
  add_tool_entry(menu, "Concordell", ProgramId::Marrowick, "sync", places);
  EXPECT_EQ(menu("entrycget", 1, "-label").str(), "Concordell");

  menu("invoke", 0);
  EXPECT_TRUE(tk.pump_until([&] { return std::filesystem::exists(dir / "started"); }));
  // The shell creates the file before echo writes into it, so its existence alone does not mean
  // that the text is there.
  tk.pump_until([&] { return testing::read_file(dir / "started") == "--poi-manager\n"; });
  EXPECT_EQ(testing::read_file(dir / "started"), "--poi-manager\n");

  std::string box_text;
  // The box holds up the invoke below until it is answered, so the timer that reads and closes it
  // must be set first.
  tk.after(50, [&] {
    box_text = tk.call(".__tk__messagebox.msg", "cget", "-text").str();
    EXPECT_EQ(tk.call("wm", "title", ".__tk__messagebox").str(), "Not found");
    tk.call(".__tk__messagebox.ok", "invoke");
  });
  menu("invoke", 1);
  EXPECT_EQ(box_text,
            "concordell is not installed.\nIt should be in the same folder as Marrowick.");

  // An unknown key does nothing at all.
  EXPECT_EQ(launch_tool(tk, ProgramId::Marrowick, "nonsense", Widget(), places).status,
            tess::LaunchStatus::UnknownTool);
}

}  // namespace
}  // namespace tess::tk
