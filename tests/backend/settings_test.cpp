#include "core/settings.h"

#include <gtest/gtest.h>

#include "common/temp_machine_root.h"
#include "support/fixtures.h"

namespace vexil::shell {
namespace {

// The tests configure the program through its environment: a test build without the test
// option would test a program that ignores it.
TEST(Settings, TestBuildsHonourTheEnvironment) { EXPECT_TRUE(Settings::HonoursEnvironment()); }

TEST(Settings, EnvironmentBeatsFileBeatsDefault) {
  testing::TempMachineRoot root;
  testing::ScopedEnv env("VEXIL_API_BASE_URL", std::nullopt);
  testing::ScopedEnv emptyEnv("VEXIL_WEB_ORIGIN", "");
  testing::ScopedEnv keyEnv("VEXIL_API_CLIENT_KEY", std::nullopt);
  EXPECT_EQ(Settings::ApiBaseUrl(), "");
  EXPECT_EQ(Settings::ServerPublicKey(), "");
  EXPECT_EQ(Settings::UpdateFeed(), "https://updates.tarvovexil.invalid/vexil/");

  testing::WriteText(root.path() / "settings.json",
                     R"({"apiBaseUrl":"https://127.0.0.1:1/client","webOrigin":"https://file.test","apiClientKey":7})");
  EXPECT_EQ(Settings::ApiBaseUrl(), "https://127.0.0.1:1/client");
  EXPECT_EQ(Settings::WebOrigin(), "https://file.test");  // an empty variable counts as unset
  EXPECT_EQ(Settings::ApiClientKey(), "");                 // not a string: ignored
  {
    testing::ScopedEnv set("VEXIL_API_BASE_URL", "https://env.test/client");
    EXPECT_EQ(Settings::ApiBaseUrl(), "https://env.test/client");
  }
  testing::WriteText(root.path() / "settings.json", "[1,2");
  EXPECT_EQ(Settings::ApiBaseUrl(), "");
}

}  // namespace
}  // namespace vexil::shell
