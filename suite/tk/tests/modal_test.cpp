#include "suite/tk/modal.h"

#include <gtest/gtest.h>

#include <string>

#include "suite/testing/testing.h"

namespace tess::tk {
namespace {

// A window whose content asks for more than the screen holds stays on the
// screen, and a text cut by it scrolls to its last line.
TEST(Modal, ContentTallerThanTheScreenIsCutToItAndScrolls) {
  Tk tk;
  Widget dlg = tk.create("toplevel", tk.root());
  const int screen_h = dlg.winfo_int("screenheight");
  Widget frame = tk.create("frame", dlg);
  frame.pack("-fill", "both", "-expand", 1);
  tk.create("button", frame, "-text", "OK").pack("-side", "bottom");
  Widget text = tk.create("text", frame, "-width", 40, "-height", 2 * screen_h / 14);
  text.pack("-fill", "both", "-expand", 1);
  for (int i = 0; i < 2 * screen_h / 14; ++i)
    text("insert", "end", "line " + std::to_string(i) + "\n");
  Widget bar = tk.create("ttk::scrollbar", frame);
  scroll_when_taller(text, bar);

  fit_to_content(dlg, 200, 200);
  tk.update();
  const ScreenRoom room = screen_room(dlg);
  EXPECT_LE(room.height, screen_h);
  EXPECT_LE(dlg.winfo_int("height"), room.height);
  EXPECT_EQ(bar.winfo("ismapped"), "1");
  text("yview", "moveto", 1);
  tk.update();
  EXPECT_FALSE(text("dlineinfo", "end-2c").str().empty());

  // Room enough again (fewer lines): the bar goes.
  text("delete", "10.0", "end");
  tk.update();
  EXPECT_EQ(bar.winfo("ismapped"), "0");
  // A size within the screen is taken as asked.
  EXPECT_FALSE(resize_within_screen(dlg, 300, 250));
  tk.update();
  EXPECT_EQ(dlg.winfo_int("height"), 250);
  EXPECT_TRUE(resize_within_screen(dlg, 300, screen_h + 100));
}

}  // namespace
}  // namespace tess::tk
