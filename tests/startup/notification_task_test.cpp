#include <gtest/gtest.h>

#include "backend/notification_scheduled_task.h"
#include "backend/protocol_registration.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "common/signing.h"
#include "support/startup_world.h"

namespace vexil::testing {
namespace {

using backend::NotificationScheduledTask;
using backend::ProtocolRegistration;
namespace reg = platform::registry;

class NotificationTaskTest : public ::testing::Test {
protected:
  StartupWorld world_;
};

TEST_F(NotificationTaskTest, EnableCreatesTheTaskForThisExecutableWithEachArgumentSeparate) {
  // A path with a blank and a quote-like character must reach schtasks as one argument.
  platform::process::SetExecutablePathForTesting("/opt/Tarvo Vexil/tarvo-vexil");
  EXPECT_FALSE(NotificationScheduledTask::IsEnabled());
  (void)NotificationScheduledTask::Enable();
  EXPECT_TRUE(NotificationScheduledTask::IsEnabled());
  (void)NotificationScheduledTask::Disable();
  EXPECT_FALSE(NotificationScheduledTask::IsEnabled());
  EXPECT_EQ(world_.SchtasksCalls(),
            (std::vector<std::string>{
                "/Query|/TN|TarvoVexilNotifications",
                "/Create|/TN|TarvoVexilNotifications|/TR|\"/opt/Tarvo Vexil/tarvo-vexil\" --notify-agent|/SC|MINUTE|/MO|"
                "30|/RL|HIGHEST|/F",
                "/Query|/TN|TarvoVexilNotifications",
                "/Delete|/TN|TarvoVexilNotifications|/F",
                "/Query|/TN|TarvoVexilNotifications",
            }));
}

TEST_F(NotificationTaskTest, EnableWithoutAKnownExecutableDoesNothing) {
  platform::process::SetExecutablePathForTesting("");
  (void)NotificationScheduledTask::Enable();
  EXPECT_TRUE(world_.SchtasksCalls().empty());
}

TEST_F(NotificationTaskTest, IsEnabledIsFalseWhenTheToolCannotRunOrHangs) {
  world_.InstallSchtasks({});
  EXPECT_FALSE(NotificationScheduledTask::IsEnabled());
  (void)NotificationScheduledTask::Disable();  // swallowed

  // A tool that never exits within 5 s counts as "not enabled", and is left running.
  const auto bin = world_.Root() / "slow-bin";
  WriteFileText(bin / "schtasks", "#!/bin/sh\nexec /bin/sleep 7\n");
  std::filesystem::permissions(bin / "schtasks", std::filesystem::perms::owner_all);
  world_.InstallSchtasks(bin / "schtasks");
  EXPECT_FALSE(NotificationScheduledTask::IsEnabled());
}

TEST_F(NotificationTaskTest, ProtocolRegistrationWritesTheLaunchCommand) {
  platform::process::SetExecutablePathForTesting("/opt/Tarvo Vexil/tarvo-vexil");
  ProtocolRegistration::Register();
  auto root = reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\tarvovx", reg::KeyAccess::Read);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root.value().GetValue("").value(), reg::RegistryValue::String("URL:Tarvo Vexil"));
  EXPECT_EQ(root.value().GetValue("URL Protocol").value(), reg::RegistryValue::String(""));
  auto command =
      reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\tarvovx\\shell\\open\\command", reg::KeyAccess::Read);
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command.value().GetValue("").value(),
            reg::RegistryValue::String("\"/opt/Tarvo Vexil/tarvo-vexil\" \"%1\""));
}

TEST_F(NotificationTaskTest, ProtocolRegistrationWithoutAKnownExecutableWritesNothing) {
  platform::process::SetExecutablePathForTesting("");
  ProtocolRegistration::Register();
  EXPECT_EQ(reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\tarvovx", reg::KeyAccess::Read).status(),
            reg::RegistryStatus::NotFound);
}

}  // namespace
}  // namespace vexil::testing
