#pragma once
// The program's one way into WMI. Every query opens its own connection to root\cimv2 and
// releases it before returning; nothing here throws.

#include <string>
#include <string_view>
#include <vector>

#include "json/json_entry.h"

namespace vexil::features {

class WmiHelper {
public:
  static constexpr std::string_view kUnavailableText =
      "Windows Management Instrumentation (WMI) is required but is not available.\n\n"
      "Please ensure the Winmgmt service is enabled and try again.\n\nTechnical details:\n";

  // Whether WMI answers. The first call of the run tests it (TestWmi) and every later call
  // gets that answer, so the failure box is shown at most once per run.
  [[nodiscard]] static bool IsWmiAvailable();

  // Runs "SELECT Caption FROM Win32_OperatingSystem": true when an instance comes back. On
  // a failure shows the WMI box with the failure's message and answers false.
  [[nodiscard]] static bool TestWmi();

  // One text per instance, in WMI's order: the property's value trimmed, empty for no value.
  // Empty when WMI is unavailable or the query fails.
  [[nodiscard]] static std::vector<std::string> GetSingleFieldInstances(std::string_view field,
                                                                        std::string_view className);

  // One map per instance, in WMI's order, holding every one of the comma-separated names
  // (trimmed) with its value untrimmed, empty for no value. Empty when WMI is unavailable or
  // the query fails (never a partial list).
  [[nodiscard]] static std::vector<json::MapOf<std::string>> GetAllInstances(std::string_view fields,
                                                                             std::string_view className);

  // Forgets the availability answer (tests).
  static void ResetForTests();
};

}  // namespace vexil::features
