#include "AppIdentities.h"

#include <gtest/gtest.h>

#include "ScreenTree.h"

namespace mervane::screen {
namespace {

TEST(AppIdentitiesTest, ZoomAndBrowsersByBusNameOrProgram) {
  struct Case {
    const char* busName;
    const char* program;
    std::optional<std::string> app;
  };
  const Case cases[] = {
      {"Chromium", "chromium", meetApp},
      {"Google Chrome", "chrome", meetApp},
      {"", "msedge", meetApp},
      {"Firefox", "", meetApp},
      {"com.apple.Safari", "", meetApp},
      {"us.zoom.xos", "", zoomApp},
      {"", "zoom", zoomApp},
      {"ZOOM", "", zoomApp},
      {"gnome-terminal-server", "gnome-terminal-server", std::nullopt},
      {"", "", std::nullopt},
      {"chromium-extra", "chromiumx", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.app, identifyApp(c.busName, c.program)) << c.busName << " / " << c.program;
  }
}

}  // namespace
}  // namespace mervane::screen
