/*
 * Asks the user about a restore point and, unless the answer is No, has a PowerShell script make
 * one. The start types of three services are read first, raised for the run and put back when the
 * block around the run is left. Success is judged by the script's exit code together with a marker
 * word in its output, so the texts printed by the script and the texts searched for here have to
 * stay in step. A failure ends in one error box and a false result.
 */
#include "tweaks/system_restore_helper.h"

#include <array>
#include <chrono>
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

// One service and the start type it gets for the run. The same type is the fallback when the
// service's own start type cannot be read.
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

// Says why, and how to go on without one: the question comes again at the next try.
void ShowFailure(std::string reason) {
  // Closes the reason like a sentence, since another paragraph follows: "Disk full" becomes "Disk
  // full.", while "Disk full!" and an empty reason stay as they are.
  if (!reason.empty() && reason.back() != '.' && reason.back() != '!' && reason.back() != '?') reason += '.';
  ShowBox("Failed to create a restore point, no tweaks were applied.\n\n" + reason +
              "\n\nTo go ahead without a restore point, answer No when you are asked to create one.",
          box::Ok | box::IconError);
}

// The reason the script gave: its first line, without the script's own lead-in and the one
// PowerShell puts before a warning that stopped it.
std::string FailureReason(const ProcessRunResult& result) {
  // Has to match the text that the catch block in BuildScript prints before the exception message.
  constexpr std::string_view kScriptLead = "Restore point failed: ";
  constexpr std::string_view kStoppedLead = "is set to Stop: ";
  const std::string_view output = result.Output;
  // Without a newline find gives npos and substr takes the whole output.
  std::string_view line = text::Trim(output.substr(0, output.find('\n')));
  if (line.starts_with(kScriptLead)) line.remove_prefix(kScriptLead.size());
  // Everything up to and including this lead goes, so "Restore point failed: ... is set to Stop:
  // Too soon" comes out as "Too soon".
  if (const auto at = line.find(kStoppedLead); at != std::string_view::npos) line.remove_prefix(at + kStoppedLead.size());
  if (!line.empty()) return std::string(line);
  // Reached when the first line is blank; -1 stands in when there is no exit code.
  return "PowerShell ended with exit code " + std::to_string(result.ExitCode.value_or(-1)) + " without making one.";
}

}  // namespace

// The limit is one shared object handed out by reference, so a change made through it applies to
// the next script run.
TimeLimit& SystemRestoreHelper::TimeLimitOfScript() noexcept {
  // Making a restore point takes a few minutes on a slow disk; far longer means it hangs.
  static TimeLimit limit(std::chrono::minutes(15));
  return limit;
}

ServiceStartupType SystemRestoreHelper::ReadStart(const reg::RegistryKey& key, ServiceStartupType fallback) noexcept {
  try {
    auto value = key.GetValue("Start");
    if (!value.ok() || value.value().Kind != reg::ValueKind::DWord) return fallback;
    // Goes through the unsigned 32-bit type first, so 0xFFFFFFFF becomes -1, which is no start
    // type and gives the fallback.
    const auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.value().Number));
    return WindowsServiceHelper::FromNumber(number).value_or(fallback);
  } catch (...) {
    return fallback;
  }
}

// Builds the script as text, with the description inside a single-quoted PowerShell string: "Bob's
// PC" is written as 'Bob''s PC'. Undoubled, the quote would end the string early and the rest
// would be read as code.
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
    // Line breaks go between lines only, so the script does not end with one.
    if (i) script += "\r\n";
    script += lines[i];
  }
  return script;
}

bool SystemRestoreHelper::CreateRestorePoint(std::string_view description) {
  const int answer = shell::NativeDialog::Ask("Do you want to create a restore point before proceeding?", kCaption,
                                              box::YesNo | box::IconQuestion | box::SetForeground);
  // Only No skips the restore point; any other answer goes on to make one.
  if (answer == platform::MessageBoxResult::No) return true;

  // All three start types are read before any is changed, so the early return for a service that
  // is not installed leaves nothing to put back.
  std::vector<std::pair<std::string, ServiceStartupType>> earlier;
  for (const auto& service : kTemporaryStarts) {
    auto key = reg::OpenKey(reg::Hive::LocalMachine,
                            std::string(WindowsServiceHelper::kServicesPath) + "\\" + std::string(service.Name),
                            reg::KeyAccess::Read);
    if (!key.ok()) {
      ShowFailure("The " + std::string(service.Name) + " service it needs is not installed on this PC.");
      return false;
    }
    earlier.emplace_back(std::string(service.Name), ReadStart(key.value(), service.Type));
  }

  ProcessRunResult result;
  bool hung = false;
  {
    // Put back what the services had, whatever happens while the point is made.
    auto restore = scope_exit([&] {
      // Armed before the first change, so a run that fails halfway through the changes is undone
      // too. The lambda refers to the list above, which therefore has to live outside this block.
      for (const auto& [name, type] : earlier) (void)WindowsServiceHelper::SetServiceStartupType(name, type);
    });
    std::vector<std::pair<std::string, ServiceStartupType>> temporary;
    for (const auto& service : kTemporaryStarts) temporary.emplace_back(std::string(service.Name), service.Type);
    WindowsServiceHelper::ApplyServiceStates(temporary);
    try {
      result = ProcessHelper::Run(ProcessHelper::kPowerShell, BuildScript(description), true, true,
                                  ProcessWindowStyle::Hidden, TimeLimitOfScript().Get());
    } catch (const ProcessTimeoutError&) {
      // Only a timeout is turned into a flag; other exceptions pass on to the caller, and the
      // start types are put back as they leave the block.
      hung = true;
    }
  }

  // By now the block has ended, so the start types are back before a message box waits for the
  // user. An exit code of 0 is not enough without the marker, and a missing exit code does not
  // equal 0.
  if (!hung && result.ExitCode == 0 && result.Output.find("Success.") != std::string::npos) {
    ShowBox("Created restore point successfully.", box::Ok | box::IconInformation);
    return true;
  }
  ShowFailure(hung ? "Windows did not finish making it in time." : FailureReason(result));
  return false;
}

}  // namespace vexil::tweaks
