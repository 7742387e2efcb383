#pragma once
// The Services Manager: six groups of Windows services from the server's services catalog,
// each switched off (its services disabled, their start types captured first) or back on
// (the captured start types, or the catalog's defaults, restored).

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/system_feature_records.h"
#include "tweaks/windows_service_helper.h"

namespace vexil::features {

// True means the section's services are disabled. The page's record itself: the service reads
// and applies the very flags the bridge carries.
using ServicesSectionState = bridge::ServicesSectionsDto;

// What an apply did: whether it ran (false when the restore-point step said stop), the
// installed services whose start type could not be changed, in order, the sections asked to
// switch that have none of their services on this PC (or list none), and the sections asked
// to switch whose every service took its new start type, each in section order.
struct ServicesApplyResult {
  bool Applied = false;
  std::vector<std::string> Failed;
  std::vector<std::string> NoneInstalled;
  std::vector<std::string> Switched;

  bool operator==(const ServicesApplyResult&) const = default;
};

class ServicesSectionsService {
public:
  using StartType = tweaks::ServiceStartupType;
  using ServiceList = std::vector<std::pair<std::string, StartType>>;

  // The section identifiers in the order of reading and applying.
  inline static constexpr std::array<std::string_view, 6> kSectionIds{
      "restorePoints", "vpn", "wifi", "bluetooth", "printing", "diagnostics"};

  // The section's name as the page shows it; the identifier itself for an unknown one.
  [[nodiscard]] static std::string_view SectionName(std::string_view id) noexcept;

  // A section's services in catalog order with their default start types (a repeated name
  // keeps its first place and takes the later default); empty when the section is absent.
  [[nodiscard]] static ServiceList SectionServices(std::string_view id);
  // The section's service names that are never disabled.
  [[nodiscard]] static std::set<std::string, std::less<>> SectionExclusions(std::string_view id);
  // True when the section has at least one existing, non-excluded service and all of them
  // are disabled.
  [[nodiscard]] static bool SectionDisabled(std::string_view id);

  [[nodiscard]] static ServicesSectionState Read();

  // Applies the sections whose flag differs from the current state, after offering a
  // restore point; a section the request leaves on keeps its services' start types and
  // captures, and one it leaves off gets back every captured start type. Not applied when
  // the restore-point step said stop (nothing changed).
  [[nodiscard]] static ServicesApplyResult Apply(const ServicesSectionState& state);

  // Switches one section: on disables its installed, non-excluded services after capturing
  // their start types; off restores them and drops their captures. Gives the installed
  // services that could not be changed; a missing one is skipped.
  [[nodiscard]] static std::vector<std::string> ApplySection(std::string_view id, bool on);

  // Captures an Automatic or Manual start type unless a capture exists. False when one was
  // needed and could not be recorded.
  [[nodiscard]] static bool CaptureCurrentStartup(std::string_view name);
  // The captured start type, or the catalog default.
  [[nodiscard]] static StartType RestoreValue(std::string_view name, StartType fallback);

  [[nodiscard]] static bool Flag(const ServicesSectionState& state, std::string_view id) noexcept;

private:
  // The section's non-excluded services in catalog order.
  [[nodiscard]] static ServiceList SwitchedServices(std::string_view id);
  [[nodiscard]] static std::vector<std::string> SwitchServices(const ServiceList& services, bool on);
};

}  // namespace vexil::features
