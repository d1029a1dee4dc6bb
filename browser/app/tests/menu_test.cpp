// The Tools and Help answers of the main page.
#include <gtest/gtest.h>

#include "browser/app/glimmerand_app.h"

using tess::browser::about_record;
using tess::browser::launch_tool_answer;

TEST(MenuAnswersTest, UnknownToolsAndTheAboutRecord) {
  EXPECT_EQ(launch_tool_answer("x"), nlohmann::json({{"error", "Unknown tool: x"}}));
  EXPECT_EQ(launch_tool_answer(""), nlohmann::json({{"error", "Unknown tool: "}}));
  auto about = about_record();
  EXPECT_EQ(about.at("name"), "Glimmerand");
  EXPECT_EQ(about.at("credits").size(), 3u);
}
