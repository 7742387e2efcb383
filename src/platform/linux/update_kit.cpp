#include "platform/update_kit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/machine_root.h"

namespace vexil::platform::update_kit {

std::optional<std::string_view> UpdateKitApp::HookOf(const std::vector<std::string>& args) noexcept {
  if (args.empty()) return std::nullopt;
  for (auto hook : kHooks)
    if (args.front() == hook) return hook;
  return std::nullopt;
}

std::optional<int> UpdateKitApp::HandleHook(const std::vector<std::string>& args) const noexcept {
  auto hook = HookOf(args);
  if (!hook) return std::nullopt;
  // The program itself has nothing to do for a hook here; the kit keeps a record of each.
  try {
    const auto dir = MachineRoot() / "update-kit";
    std::filesystem::create_directories(dir);
    std::ofstream log(dir / "hooks.log", std::ios::app);
    log << *hook;
    for (std::size_t i = 1; i < args.size(); ++i) log << ' ' << args[i];
    log << '\n';
  } catch (...) {
  }
  return 0;
}

void UpdateKitApp::Run(const std::vector<std::string>& args) const {
  if (auto code = HandleHook(args)) std::exit(*code);
}

}  // namespace vexil::platform::update_kit
