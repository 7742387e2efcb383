/*
 * Turns groups of Windows services off and back on, with the groups taken from the session's
 * catalog. A true flag means that the section's services are disabled. Apply compares the wanted
 * flags with what Read finds, makes a restore point and hands only the changed sections to
 * ApplySection. Disabling first stores the earlier start type in ServiceStateStorage; restoring
 * writes that type back, or the catalog's default when none is stored.
 */
#include "features/services_sections_service.h"

#include <algorithm>

#include "core/session_state.h"
#include "features/catalogs.h"
#include "tweaks/service_state_storage.h"
#include "tweaks/system_restore_helper.h"

namespace vexil::features {
namespace {

using tweaks::ServiceStateStorage;
using tweaks::WindowsServiceHelper;

// The section of the session's catalog, kept alive with the list it sits in.
struct CatalogSection {
  shell::SharedList<ServiceSection> List;
  const ServiceSection* Section = nullptr;
};

// Section points into List, so the two are returned together. It is null for an id the catalog
// does not hold.
CatalogSection Find(std::string_view id) {
  CatalogSection found{shell::SessionState::ServicesSections<ServiceSection>()};
  found.Section = FindSection(found.List.get(), id);
  return found;
}

}  // namespace

std::string ServicesSectionState::ToString() const {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("ServicesSectionState { RestorePoints = ") + b(RestorePoints) + ", Vpn = " + b(Vpn) +
         ", WiFi = " + b(WiFi) + ", Bluetooth = " + b(Bluetooth) + ", Printing = " + b(Printing) +
         ", Diagnostics = " + b(Diagnostics) + " }";
}

std::vector<std::pair<std::string, ServicesSectionsService::StartType>> ServicesSectionsService::SectionServices(
    std::string_view id) {
  std::vector<std::pair<std::string, StartType>> services;
  const auto found = Find(id);
  if (!found.Section) return services;
  for (const auto& entry : found.Section->Services) {
    const StartType fallback = DefaultStartupOf(entry);
    auto same = std::find_if(services.begin(), services.end(), [&](const auto& s) { return s.first == entry.Name; });
    if (same != services.end()) {
      // A service listed twice keeps its first place but takes the later default: A manual, B
      // automatic, A disabled gives A disabled, B automatic.
      same->second = fallback;
    } else {
      services.emplace_back(entry.Name, fallback);
    }
  }
  return services;
}

std::set<std::string, std::less<>> ServicesSectionsService::SectionExclusions(std::string_view id) {
  const auto found = Find(id);
  if (!found.Section) return {};
  return {found.Section->DisableExclusions.begin(), found.Section->DisableExclusions.end()};
}

bool ServicesSectionsService::SectionDisabled(std::string_view id) {
  const auto exclusions = SectionExclusions(id);
  std::vector<std::string> names;
  for (const auto& [name, fallback] : SectionServices(id)) {
    // Of three services with one excluded and one not installed, only the third decides the state
    // of the section.
    if (!exclusions.contains(name) && WindowsServiceHelper::ServiceExists(name)) names.push_back(name);
  }
  // With no service left to test, the section reads as not disabled.
  return !names.empty() && WindowsServiceHelper::AreServicesDisabled(names);
}

ServicesSectionState ServicesSectionsService::Read() {
  return {SectionDisabled("restorePoints"), SectionDisabled("vpn"),      SectionDisabled("wifi"),
          SectionDisabled("bluetooth"),     SectionDisabled("printing"), SectionDisabled("diagnostics")};
}

bool ServicesSectionsService::Flag(const ServicesSectionState& state, std::string_view id) noexcept {
  if (id == "restorePoints") return state.RestorePoints;
  if (id == "vpn") return state.Vpn;
  if (id == "wifi") return state.WiFi;
  if (id == "bluetooth") return state.Bluetooth;
  if (id == "printing") return state.Printing;
  if (id == "diagnostics") return state.Diagnostics;
  // An unknown id reads as false in both states, so Apply sees no change for it.
  return false;
}

ServicesApplyResult ServicesSectionsService::Apply(const ServicesSectionState& state) {
  const ServicesSectionState current = Read();
  std::vector<std::string_view> changed;
  for (std::string_view id : kSectionIds) {
    if (Flag(state, id) != Flag(current, id)) changed.push_back(id);
  }
  // A section left as it is keeps whatever start types the user gave its services since.
  if (changed.empty()) return {true, {}};
  // Made before any write and only when something will change. Without a restore point no service
  // is touched.
  if (!tweaks::SystemRestoreHelper::CreateRestorePoint("Manage Windows Services")) return {false, {}};
  ServicesApplyResult result{true, {}};
  for (std::string_view id : changed) {
    for (auto& name : ApplySection(id, Flag(state, id))) {
      // A service can sit in two changed sections, so its name is added only once.
      if (std::find(result.Failed.begin(), result.Failed.end(), name) == result.Failed.end())
        result.Failed.push_back(std::move(name));
    }
  }
  return result;
}

std::vector<std::string> ServicesSectionsService::ApplySection(std::string_view id, bool on) {
  const auto exclusions = SectionExclusions(id);
  std::vector<std::string> failed;
  for (const auto& [name, fallback] : SectionServices(id)) {
    if (exclusions.contains(name)) continue;
    if (on) {
      // Must precede the write: afterwards the service reads as disabled and the type to return to
      // is lost.
      CaptureCurrentStartup(name);
      if (!WindowsServiceHelper::SetServiceStartupType(name, StartType::Disabled)) failed.push_back(name);
    } else {
      // The capture goes only once its start type is back, so a failed write keeps it.
      const bool exists = WindowsServiceHelper::ServiceExists(name);
      if (WindowsServiceHelper::SetServiceStartupType(name, RestoreValue(name, fallback))) {
        (void)ServiceStateStorage::Clear(name);
      } else {
        // A service that is not installed has nothing to restore, so its capture is dropped, but
        // its name is still reported.
        if (!exists) (void)ServiceStateStorage::Clear(name);
        failed.push_back(name);
      }
    }
  }
  return failed;
}

void ServicesSectionsService::CaptureCurrentStartup(std::string_view name) {
  const auto type = WindowsServiceHelper::GetServiceStartupType(name);
  // A service already disabled is not captured, and CaptureIfAbsent keeps an existing capture, so
  // a stored manual type survives disabling the section twice. An empty type equals neither value,
  // so it is not dereferenced.
  if (type == StartType::Automatic || type == StartType::Manual) (void)ServiceStateStorage::CaptureIfAbsent(name, *type);
}

ServicesSectionsService::StartType ServicesSectionsService::RestoreValue(std::string_view name, StartType fallback) {
  return ServiceStateStorage::TryGetCaptured(name).value_or(fallback);
}

}  // namespace vexil::features
