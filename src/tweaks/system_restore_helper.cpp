#include "tweaks/system_restore_helper.h"

#include <array>
#include <vector>

#include "core/native_dialog.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/process_helper.h"
#include "util/scope_exit.h"

namespace vexil::tweaks {

namespace reg = platform::registry;
namespace box = platform::MessageBoxFlags;

namespace {

constexpr std::string_view kCaption = "Tarvo Vexil";

struct TemporaryStart {
  std::string_view Name;
  ServiceStartupType Type;
};
// Restore points need these services startable while one is made.
constexpr std::array<TemporaryStart, 3> kTemporaryStarts = {{
    {"EventSystem", ServiceStartupType::Automatic},
    {"swprv", ServiceStartupType::Manual},
    {"VSS", ServiceStartupType::Manual},
}};

// The page shows these while it is up (NativeDialog::Ask), the system box otherwise.
void ShowBox(std::string_view text, std::uint32_t flags) {
  (void)shell::NativeDialog::Ask(text, kCaption, flags | box::SetForeground);
}

void ShowFailure() {
  ShowBox("Failed to create a restore point, no tweaks were applied.", box::Ok | box::IconError);
}

}  // namespace

ServiceStartupType SystemRestoreHelper::ReadStart(const reg::RegistryKey& key, ServiceStartupType fallback) noexcept {
  try {
    auto value = key.GetValue("Start");
    if (!value.ok() || value.value().Kind != reg::ValueKind::DWord) return fallback;
    const auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.value().Number));
    return WindowsServiceHelper::FromNumber(number).value_or(fallback);
  } catch (...) {
    return fallback;
  }
}

std::string SystemRestoreHelper::BuildScript(std::string_view description) {
  // Inside single quotes only the single quote itself needs doubling.
  const auto quoted = text::ReplaceAll(std::string(description), "'", "''");
  const std::vector<std::string> lines = {
      "$ErrorActionPreference = 'Stop'",
      "try",
      "{",
      "    $sysRestore = Get-WmiObject -List -Namespace 'root\\default' | Where-Object { $_.Name -eq 'SystemRestore' };",
      "    if ($null -ne $sysRestore)",
      "    {",
      "        Checkpoint-Computer -Description '" + quoted + "' -RestorePointType 'MODIFY_SETTINGS' -WarningAction Stop",
      "        Write-Host 'Success.'",
      "        exit 0",
      "    }",
      "    else",
      "    {",
      "        Write-Host 'SystemRestore WMI class not found.'",
      "        exit 1",
      "    }",
      "}",
      "catch",
      "{",
      "    Write-Host ('Restore point failed: ' + $_.Exception.Message)",
      "    exit 1",
      "}",
  };
  std::string script;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) script += "\r\n";
    script += lines[i];
  }
  return script;
}

bool SystemRestoreHelper::CreateRestorePoint(std::string_view description) {
  const int answer = shell::NativeDialog::Ask("Do you want to create a restore point before proceeding?", kCaption,
                                              box::YesNo | box::IconQuestion | box::SetForeground);
  if (answer == platform::MessageBoxResult::No) return true;

  std::vector<std::pair<std::string, ServiceStartupType>> earlier;
  for (const auto& service : kTemporaryStarts) {
    auto key = reg::OpenKey(reg::Hive::LocalMachine,
                            std::string(WindowsServiceHelper::kServicesPath) + "\\" + std::string(service.Name),
                            reg::KeyAccess::Read);
    if (!key.ok()) {
      ShowFailure();
      return false;
    }
    earlier.emplace_back(std::string(service.Name), ReadStart(key.value(), service.Type));
  }

  ProcessRunResult result;
  {
    // Put back what the services had, whatever happens while the point is made.
    auto restore = scope_exit([&] {
      for (const auto& [name, type] : earlier) (void)WindowsServiceHelper::SetServiceStartupType(name, type);
    });
    std::vector<std::pair<std::string, ServiceStartupType>> temporary;
    for (const auto& service : kTemporaryStarts) temporary.emplace_back(std::string(service.Name), service.Type);
    WindowsServiceHelper::ApplyServiceStates(temporary);
    result = ProcessHelper::Run(ProcessHelper::kPowerShell, BuildScript(description), true, true,
                                ProcessWindowStyle::Hidden);
  }

  if (result.ExitCode == 0 && result.Output.find("Success.") != std::string::npos) {
    ShowBox("Created restore point successfully.", box::Ok | box::IconInformation);
    return true;
  }
  ShowFailure();
  return false;
}

}  // namespace vexil::tweaks
