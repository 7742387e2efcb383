/*
 * Reads and changes what Windows uses to mark the traffic of chosen programs with a DSCP value:
 * the Psched driver, the ms_pacer adapter binding and the QoS policies. The driver goes through
 * the service helper, the other two through PowerShell commands whose text output is parsed here.
 * Each Async method runs as one pool task. A failed read is thrown as an error, while a failed
 * change command comes back as a result with a message.
 */
#include "features/system/dscp_service.h"

#include <exception>

#include "tweaks/detail/text_rules.h"
#include "tweaks/windows_service_helper.h"
#include "util/thread_pool.h"

namespace vexil::features {
namespace {

using tweaks::ProcessHelper;
using tweaks::ProcessWindowStyle;
namespace text = tweaks::text;

// Collects one Enabled value per physical adapter and prints a single answer: True and False
// together give False, and only a list free of False gives True.
constexpr std::string_view kBindingQuery =
    "(Get-NetAdapter -Physical | Get-NetAdapterBinding -ComponentID ms_pacer).Enabled -notcontains $false";
constexpr std::string_view kListPolicies = "Get-NetQosPolicy";
constexpr std::string_view kEnableBinding = "Get-NetAdapter -Physical | Enable-NetAdapterBinding -ComponentID ms_pacer";
// The labels are matched with their padding. The eleven spaces after "Name" keep this label from
// matching inside the "AppPathName" line, which has four.
constexpr std::string_view kNameLabel = "Name           : ";
constexpr std::string_view kProgramLabel = "AppPathName    : ";

// Every PowerShell command of the service passes here, so all share one time limit, read anew for
// each run.
tweaks::ProcessRunResult PowerShell(std::string_view command, bool capture) {
  return ProcessHelper::Run(ProcessHelper::kPowerShell, command, capture, true, ProcessWindowStyle::Hidden,
                            DscpService::PowerShellLimit().Get());
}

// The output of a state query; one that failed is an error, never a state.
std::string QueryOutput(std::string_view command, std::string_view failure) {
  tweaks::ProcessRunResult run;
  try {
    run = PowerShell(command, true);
  } catch (const tweaks::ProcessTimeoutError& e) {
    throw InvalidOperationError(std::string(failure) + e.what());
  }
  // A run without an exit code also differs from 0 and so counts as failed.
  if (run.ExitCode != 0) throw InvalidOperationError(std::string(failure) + DscpService::FailureText(run));
  return run.Output;
}

DscpRequirement ReadPacer();
std::vector<std::string> ListPolicies();

}  // namespace

// These characters could end the quoted text in a command. PowerShell accepts curly quotes as
// quotes too, so a name with U+2019 (E2 80 99) is refused like one with a plain apostrophe.
bool DscpService::ContainsUnsafeChars(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'' || c == '"' || c == '`') return true;
    // U+2018 to U+201E are E2 80 98 to E2 80 9E in UTF-8.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const unsigned char last = static_cast<unsigned char>(text[i + 2]);
      if (last >= 0x98 && last <= 0x9E) return true;
    }
  }
  return false;
}

bool DscpService::ContainsControlChars(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 80 up pass this test because in UTF-8 they belong to longer characters, which the
    // checks on the following bytes handle.
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
      if (c == 0xE2 && next == 0x80 && i + 2 < text.size()) {
        const unsigned char last = static_cast<unsigned char>(text[i + 2]);
        if (last == 0xA8 || last == 0xA9) return true;
      }
    }
  }
  return false;
}

// A name line opens a new policy, and the first program line after it fills that policy. A name
// line with Game and then a program line with game.exe give one policy holding both; without a
// program line the program stays empty.
std::vector<DscpService::Policy> DscpService::ParsePolicies(std::string_view output) {
  std::vector<Policy> policies;
  bool programRead = false;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find("\r\n", start);
    if (end == std::string_view::npos) end = output.size();
    std::string piece(output.substr(start, end - start));
    // Steps over the line break. When none is left, start lands past the end and the loop
    // finishes; text that ends in a break gives one last empty piece, skipped below.
    start = end + 2;
    if (piece.empty()) continue;
    if (piece.find(kNameLabel) == std::string::npos) {
      if (!policies.empty() && !programRead && piece.starts_with(kProgramLabel)) {
        policies.back().Program = std::string(text::Trim(std::string_view(piece).substr(kProgramLabel.size())));
        programRead = true;
      }
      continue;
    }
    std::string name;
    // Drops each occurrence of the label and keeps all other text of the line as the name.
    for (std::size_t at = 0; at < piece.size();) {
      if (piece.compare(at, kNameLabel.size(), kNameLabel) == 0) {
        at += kNameLabel.size();
      } else {
        name += piece[at++];
      }
    }
    policies.push_back({std::string(text::Trim(name)), {}});
    programRead = false;
  }
  return policies;
}

std::vector<std::string> DscpService::ParsePolicyNames(std::string_view output) {
  std::vector<std::string> names;
  for (auto& policy : ParsePolicies(output)) names.push_back(std::move(policy.Name));
  return names;
}

// Picks one line for the user: the first non-blank line of the error stream, else of the whole
// output, else a text with the exit code. If standard output is "Done" and the error stream adds
// "Access denied" on a new line, the result is "Access denied".
std::string DscpService::FailureText(const tweaks::ProcessRunResult& run) {
  std::string_view errors = run.Output;
  // Output is the standard output followed by the error stream.
  if (!run.StandardOutput.empty() && errors.starts_with(run.StandardOutput) && errors.size() > run.StandardOutput.size())
    errors.remove_prefix(run.StandardOutput.size());
  for (std::string_view lines : {errors, std::string_view(run.Output)}) {
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      const auto line = text::Trim(lines.substr(0, end));
      if (!line.empty()) return std::string(line);
      if (end == std::string_view::npos) break;
      lines.remove_prefix(end + 1);
    }
  }
  return "PowerShell ended with exit code " + std::to_string(run.ExitCode.value_or(-1)) + ".";
}

TimeLimit& DscpService::PowerShellLimit() noexcept {
  // The page gives up on a reply after 30 seconds; a command still running after a minute hangs.
  static TimeLimit limit(std::chrono::seconds(60));
  return limit;
}

DscpRequirement DscpService::ReadPsched() {
  const auto type = tweaks::WindowsServiceHelper::GetServiceStartupType("Psched");
  if (!type) return {"Not available on this system", false};
  if (*type == tweaks::ServiceStartupType::System) return {"Enabled", false};
  // Any start type but System ends up here, manual and automatic included, because System is the
  // type EnablePsched sets.
  return {"Disabled", true};
}

namespace {
// The pool work calls these directly: a pool thread never waits on another pool task.
DscpRequirement ReadPacer() {
  const auto output = QueryOutput(kBindingQuery, "The adapter binding could not be read: ");
  // Output without "False" counts as enabled, so a failed query must have thrown before this test.
  if (text::ContainsIgnoringCase(output, "False")) return {"Disabled on one or more adapters", true};
  return {"Enabled", false};
}

std::vector<DscpService::Policy> ReadPolicies() {
  return DscpService::ParsePolicies(QueryOutput(kListPolicies, "The QoS policies could not be listed: "));
}

std::vector<std::string> ListPolicies() {
  std::vector<std::string> names;
  for (auto& policy : ReadPolicies()) names.push_back(std::move(policy.Name));
  return names;
}
}  // namespace

std::future<DscpRequirement> DscpService::ReadPacerAsync() { return ThreadPool::Shared().Run(ReadPacer); }

std::future<std::vector<std::string>> DscpService::ListPoliciesAsync() { return ThreadPool::Shared().Run(ListPolicies); }

std::future<DscpState> DscpService::ReadAsync() {
  return ThreadPool::Shared().Run([] {
    DscpState state{ReadPsched(), ReadPacer(), {}, {}};
    // Names and programs are parallel lists: one index means one policy, so both must grow
    // together.
    for (auto& policy : ReadPolicies()) {
      state.Policies.push_back(std::move(policy.Name));
      state.Programs.push_back(std::move(policy.Program));
    }
    return state;
  });
}

DscpActionResult DscpService::EnablePsched() {
  if (tweaks::WindowsServiceHelper::SetServiceStartupType("Psched", tweaks::ServiceStartupType::System)) {
    return {true, "QoS Packet Scheduler driver enabled. Restart required for it to take effect."};
  }
  return {false, "Could not set the Psched service startup type."};
}

std::future<DscpActionResult> DscpService::EnablePacerAsync() {
  return ThreadPool::Shared().Run([] {
    try {
      const auto run = PowerShell(kEnableBinding, true);
      if (run.ExitCode != 0) return DscpActionResult{false, "Failed to enable ms_pacer: " + FailureText(run)};
      return DscpActionResult{
          true, "QoS Packet Scheduler component enabled on all physical adapters. Restart required for it to take effect."};
    } catch (const std::exception& e) {
      // A time-out arrives here as an exception and becomes a failed result, just as a bad exit
      // code does.
      return DscpActionResult{false, std::string("Failed to enable ms_pacer: ") + e.what()};
    }
  });
}

std::future<DscpActionResult> DscpService::CreatePolicyAsync(std::string name, std::string executable) {
  // Trimmed while the task is built, so the checks, the duplicate test and the command see the
  // same text, and a name of blanks counts as empty.
  return ThreadPool::Shared().Run([name = std::string(text::Trim(name)), executable = std::string(text::Trim(executable))] {
    if (name.empty() || executable.empty()) {
      return DscpActionResult{false, "Policy name and executable file name are both required."};
    }
    if (ContainsUnsafeChars(name) || ContainsUnsafeChars(executable)) {
      return DscpActionResult{false, "Policy name and executable file name can't contain quotes or backticks."};
    }
    if (ContainsControlChars(name) || ContainsControlChars(executable)) {
      return DscpActionResult{false, "Policy name and executable file name can't contain control characters."};
    }
    // A failed listing throws out of the task, so nothing is created while the existing names are
    // unknown. "GAME" clashes with "Game".
    for (const auto& existing : ListPolicies()) {
      if (text::EqualsIgnoringCase(existing, name)) return DscpActionResult{false, "A policy named '" + name + "' already exists."};
    }
    try {
      // PowerShell expands nothing inside single quotes, so a $ in a name stays a plain character.
      // The checks above must come first, since a quote in the name would end the text early.
      const std::string command = "New-NetQoSPolicy -Name '" + name +
                                  "' -NetworkProfile All -Precedence 127 -AppPathNameMatchCondition '" + executable +
                                  "' -IPProtocolMatchCondition Both -DSCPAction 46";
      const auto run = PowerShell(command, true);
      if (run.ExitCode != 0) return DscpActionResult{false, "Failed to create policy: " + FailureText(run)};
      return DscpActionResult{true, "Created policy '" + name + "' for '" + executable + "'."};
    } catch (const std::exception& e) {
      return DscpActionResult{false, std::string("Failed to create policy: ") + e.what()};
    }
  });
}

std::future<DscpActionResult> DscpService::DeletePolicyAsync(std::string name) {
  return ThreadPool::Shared().Run([name = std::string(text::Trim(name))] {
    if (name.empty()) return DscpActionResult{false, "Policy name is required."};
    if (ContainsUnsafeChars(name)) return DscpActionResult{false, "Policy name can't contain quotes or backticks."};
    if (ContainsControlChars(name)) return DscpActionResult{false, "Policy name can't contain control characters."};
    try {
      // Confirmation is switched off because a hidden window gives nobody a prompt to answer.
      const auto run = PowerShell("Remove-NetQosPolicy '" + name + "' -Confirm:$false", true);
      if (run.ExitCode != 0) return DscpActionResult{false, "Failed to delete policy: " + FailureText(run)};
      return DscpActionResult{true, "Deleted policy '" + name + "'."};
    } catch (const std::exception& e) {
      return DscpActionResult{false, std::string("Failed to delete policy: ") + e.what()};
    }
  });
}

}  // namespace vexil::features
