#include "backend/protocol_registration.h"

#include <string>

#include "backend/program_copy.h"
#include "platform/registry.h"

namespace vexil::backend {

void ProtocolRegistration::Register() noexcept {
  namespace reg = platform::registry;
  try {
    // The command names the protected copy: the program where the user put it may have been
    // replaced by any process of the user.
    const auto exe = ProgramCopy::Refresh();
    if (!exe) return;
    auto root = reg::CreateKey(reg::Hive::CurrentUser, kProtocolKey, reg::KeyAccess::ReadWrite);
    if (!root.ok()) return;
    if (root.value().SetValue("", reg::RegistryValue::String("URL:Tarvo Vexil")) != reg::RegistryStatus::Ok) return;
    if (root.value().SetValue("URL Protocol", reg::RegistryValue::String("")) != reg::RegistryStatus::Ok) return;
    auto command = root.value().CreateSubKey("shell\\open\\command", reg::KeyAccess::ReadWrite);
    if (!command.ok()) return;
    (void)command.value().SetValue("", reg::RegistryValue::String("\"" + *exe + "\" \"%1\""));
  } catch (...) {
  }
}

}  // namespace vexil::backend
