#pragma once
// Imports the server's power plan and makes it the active plan.

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>

namespace vexil::tweaks {

class PowerPlanService {
public:
  inline static constexpr std::string_view kNotDelivered =
      "The power plan wasn't delivered by the server. Please restart the app and log in again.";

  // Gives the local path of a fresh copy of the plan file (the session's "powerPlan" tool
  // fetched by the download service); throws with the reason it cannot (kNotDelivered when
  // the session has no such tool). Set by the download service, which sits above the engine.
  using PlanFileSource = std::function<std::filesystem::path()>;
  static void SetPlanFileSource(PlanFileSource source);

  // Fetches the plan, imports it under a new GUID and activates it, on the shared pool. Fails
  // with kNotDelivered without a plan source, with the source's error, with
  // ProcessStartError, and when either powercfg run ends with a non-zero exit code.
  [[nodiscard]] static std::future<void> ImportAndActivateAsync();
  // The same on the calling thread.
  static void ImportAndActivate();
  // Imports the plan file under a new GUID and activates it; gives the GUID.
  static std::string ImportAndActivate(const std::filesystem::path& planFile);
};

}  // namespace vexil::tweaks
