#pragma once
// Game-traffic priority: the two Windows QoS prerequisites (the packet scheduler driver and
// its adapter binding) and the QoS policies that mark one game's traffic with DSCP 46.
// Everything but the driver's start type runs through PowerShell.

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "tweaks/process_helper.h"
#include "util/time_limit.h"

namespace vexil::features {

struct DscpRequirement {
  std::string Status;
  bool CanEnable = false;

  bool operator==(const DscpRequirement&) const = default;
};

struct DscpState {
  DscpRequirement Psched;
  DscpRequirement Pacer;
  std::vector<std::string> Policies;  // in the order PowerShell lists them
  // Each policy's program, parallel to Policies: empty for a policy that names none.
  std::vector<std::string> Programs;

  bool operator==(const DscpState&) const = default;
};

struct DscpActionResult {
  bool Success = false;
  std::string Message;

  bool operator==(const DscpActionResult&) const = default;
};

class DscpService {
public:
  // The three reads in order, one after the other. A query that cannot run, ends with an
  // error or outlasts its limit fails the call with PowerShell's first error line: no state
  // is made up from it.
  [[nodiscard]] static std::future<DscpState> ReadAsync();
  [[nodiscard]] static DscpRequirement ReadPsched();
  [[nodiscard]] static std::future<DscpRequirement> ReadPacerAsync();
  [[nodiscard]] static std::future<std::vector<std::string>> ListPoliciesAsync();

  [[nodiscard]] static DscpActionResult EnablePsched();
  [[nodiscard]] static std::future<DscpActionResult> EnablePacerAsync();
  [[nodiscard]] static std::future<DscpActionResult> CreatePolicyAsync(std::string name, std::string executable);
  [[nodiscard]] static std::future<DscpActionResult> DeletePolicyAsync(std::string name);

  // True when the text holds a character that PowerShell reads as a quote (the ASCII quotes,
  // the backtick, U+2018 to U+201E): names are placed inside quoted PowerShell strings.
  [[nodiscard]] static bool ContainsUnsafeChars(std::string_view text) noexcept;
  // Whether a text holds a control character (C0, DEL, C1) or a line or paragraph separator:
  // a NUL would cut the name PowerShell gets, a line break makes a name the list cannot give back.
  [[nodiscard]] static bool ContainsControlChars(std::string_view text) noexcept;

  // One policy of the output of Get-NetQosPolicy: its name and the program it matches
  // (its "AppPathName" line; empty when it has none).
  struct Policy {
    std::string Name;
    std::string Program;
    bool operator==(const Policy&) const = default;
  };
  // The policies in the output of Get-NetQosPolicy, in its order: each name line starts one,
  // and the first program line after it, before the next name, is its program.
  [[nodiscard]] static std::vector<Policy> ParsePolicies(std::string_view output);
  // Their names alone.
  [[nodiscard]] static std::vector<std::string> ParsePolicyNames(std::string_view output);

  // What PowerShell said when a command failed: the first line it wrote to its error stream
  // (else to its output), or its exit code.
  [[nodiscard]] static std::string FailureText(const tweaks::ProcessRunResult& run);

  // How long each PowerShell command may run before it is ended and counts as failed.
  static TimeLimit& PowerShellLimit() noexcept;
};

}  // namespace vexil::features
