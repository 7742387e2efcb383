// The web-view runtime on Windows is whatever its installer registered: this build loads no
// runtime of its own, so nothing here is made up from a library.
#include "platform/webview_runtime.h"

#include <fstream>
#include <system_error>

#include "platform/machine_root.h"

namespace vexil::platform {
namespace {

std::filesystem::path AbsentMark() { return MachineRoot() / L"webview-runtime" / L"absent"; }

}  // namespace

std::optional<InstalledWebViewRuntime> FindInstalledWebViewRuntime() noexcept {
  try {
    std::error_code ec;
    if (std::filesystem::exists(AbsentMark(), ec) || ec) return std::nullopt;
    auto key = registry::OpenKey(registry::Hive::LocalMachine, webview_runtime::kRegistrationKey,
                                 registry::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto pv = key.value().GetValue("pv");
    if (!pv.ok() || pv.value().Kind != registry::ValueKind::String || pv.value().Text.empty()) return std::nullopt;
    return InstalledWebViewRuntime{pv.value().Text, {}};
  } catch (...) {
    return std::nullopt;
  }
}

bool SetMachineWebViewRuntime(bool present) noexcept {
  try {
    std::error_code ec;
    if (present) {
      std::filesystem::remove(AbsentMark(), ec);
      return !ec;
    }
    std::filesystem::create_directories(AbsentMark().parent_path());
    std::ofstream(AbsentMark()) << "absent\n";
    return std::filesystem::exists(AbsentMark(), ec);
  } catch (...) {
    return false;
  }
}

namespace webview_runtime {

std::optional<std::vector<std::pair<std::string, registry::RegistryValue>>> RegistrationValues() noexcept {
  try {
    auto key = registry::OpenKey(registry::Hive::LocalMachine, kRegistrationKey, registry::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto names = key.value().ValueNames();
    if (!names.ok()) return std::nullopt;
    std::vector<std::pair<std::string, registry::RegistryValue>> out;
    for (const auto& name : names.value()) {
      if (auto v = key.value().GetValue(name); v.ok()) out.emplace_back(name, std::move(v).value());
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// The runtime's installer lays out its own files on Windows.
void LayOutRuntimeFile(const std::filesystem::path&) noexcept {}

}  // namespace webview_runtime
}  // namespace vexil::platform
