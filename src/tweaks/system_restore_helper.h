#pragma once
// Offers a restore point before a bulk change, and makes one.

#include <string>
#include <string_view>

#include "platform/registry.h"
#include "tweaks/windows_service_helper.h"
#include "util/time_limit.h"

namespace vexil::tweaks {

class SystemRestoreHelper {
public:
  // Asks whether to make a restore point first. True means go on (one was made, or the user
  // declined); false means stop: the error box, which gives the reason and says that
  // answering No goes on without one, was shown and nothing may be applied. The services a
  // restore point needs get their temporary start types only while it is made; the earlier
  // types are put back on every path. A refused restore point (System Restore off, one made
  // too recently) or one that outlasts its time limit counts as failed. Throws
  // ProcessStartError when PowerShell cannot be started, after putting the start types back.
  [[nodiscard]] static bool CreateRestorePoint(std::string_view description);

  // How long making a restore point may take before it is ended and counts as failed.
  static TimeLimit& TimeLimitOfScript() noexcept;

  // "Start" of an open service key when it is a 32-bit number from 0 to 4, else the default.
  [[nodiscard]] static ServiceStartupType ReadStart(const platform::registry::RegistryKey& key,
                                                    ServiceStartupType fallback) noexcept;

  // The restore script: stops at the first error or warning, so that only a restore point
  // that was really made prints "Success.".
  [[nodiscard]] static std::string BuildScript(std::string_view description);
};

}  // namespace vexil::tweaks
