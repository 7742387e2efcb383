/*
 * Turns a registry hive's short name into its root key, and throws for a name ParseHive does not
 * know.
 */
#include "tweaks/tweak_executor.h"

#include <string>

#include "util/error.h"

namespace vexil::tweaks {

platform::registry::RegistryKey TweakExecutor::GetHive(std::string_view hive) {
  if (auto h = platform::registry::ParseHive(hive)) return platform::registry::RootKey(*h);
  throw ArgumentError("Unknown registry hive: " + std::string(hive));
}

}  // namespace vexil::tweaks
