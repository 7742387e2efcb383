#include "backend/protocol_registration.h"

#include <string>

#include "platform/process.h"
#include "platform/registry.h"

namespace vexil::backend {

void ProtocolRegistration::Register() noexcept {
  namespace reg = platform::registry;
  try {
    const auto exe = platform::process::CurrentExecutablePath();
    if (!exe || exe->empty()) return;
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
