#include "shell/message_handlers.h"

#include "shell/account_handlers.h"
#include "shell/analytics_handlers.h"
#include "shell/gpu_handlers.h"
#include "shell/home_handlers.h"
#include "shell/notification_handlers.h"
#include "shell/profile_handlers.h"
#include "shell/program_handlers.h"
#include "shell/system_feature_handlers.h"
#include "shell/tweak_handlers.h"
#include "shell/update_handlers.h"

namespace vexil::shell {

void RegisterMessageHandlers(ShellBridge& bridge) {
  // One line per area, in the order of the message table.
  RegisterAccountHandlers(bridge);
  RegisterHomeHandlers(bridge);
  RegisterProfileHandlers(bridge);
  RegisterNotificationHandlers(bridge);
  RegisterUpdateHandlers(bridge);
  RegisterAnalyticsHandlers(bridge);
  RegisterTweakHandlers(bridge);
  RegisterSystemFeatureHandlers(bridge);
  RegisterProgramHandlers(bridge);
  RegisterNvidiaDriverHandlers(bridge);
}

}  // namespace vexil::shell
