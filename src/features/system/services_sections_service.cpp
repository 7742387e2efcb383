#include "features/system/services_sections_service.h"

#include <algorithm>

#include "core/session_state.h"
#include "features/downloads/catalogs.h"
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

CatalogSection Find(std::string_view id) {
  CatalogSection found{shell::SessionState::ServicesSections<ServiceSection>()};
  found.Section = FindSection(found.List.get(), id);
  return found;
}

}  // namespace

ServicesSectionsService::ServiceList ServicesSectionsService::SectionServices(std::string_view id) {
  ServiceList services;
  const auto found = Find(id);
  if (!found.Section) return services;
  for (const auto& entry : found.Section->Services) {
    const StartType fallback = DefaultStartupOf(entry);
    auto same = std::find_if(services.begin(), services.end(), [&](const auto& s) { return s.first == entry.Name; });
    if (same != services.end()) {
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
  std::vector<std::string> names;
  for (auto& [name, fallback] : SwitchedServices(id)) {
    if (WindowsServiceHelper::ServiceExists(name)) names.push_back(std::move(name));
  }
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
  return false;
}

ServicesSectionsService::ServiceList ServicesSectionsService::SwitchedServices(std::string_view id) {
  const auto exclusions = SectionExclusions(id);
  ServiceList services = SectionServices(id);
  std::erase_if(services, [&](const auto& s) { return exclusions.contains(s.first); });
  return services;
}

std::string_view ServicesSectionsService::SectionName(std::string_view id) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNames{{
      {"restorePoints", "System Restore Points"},
      {"vpn", "VPN stack"},
      {"wifi", "Wi-Fi stack"},
      {"bluetooth", "Bluetooth"},
      {"printing", "Printing & scanning"},
      {"diagnostics", "Diagnostics & telemetry"},
  }};
  for (const auto& [known, name] : kNames)
    if (known == id) return name;
  return id;
}

ServicesApplyResult ServicesSectionsService::Apply(const ServicesSectionState& state) {
  const ServicesSectionState current = Read();
  ServicesApplyResult result{true, {}, {}, {}};
  // Each section's services to switch, and which way; the section when the user switched it.
  struct Work {
    ServiceList Services;
    bool On = false;
    std::string_view Switched;
  };
  std::vector<Work> work;
  for (std::string_view id : kSectionIds) {
    const bool on = Flag(state, id);
    auto services = SwitchedServices(id);
    if (on != Flag(current, id)) {
      // Nothing of it to switch: saying "updated" would not be so.
      if (std::none_of(services.begin(), services.end(),
                       [](const auto& s) { return WindowsServiceHelper::ServiceExists(s.first); })) {
        result.NoneInstalled.emplace_back(id);
        continue;
      }
      work.push_back({std::move(services), on, id});
    } else if (!on) {
      // It reads off because something started one of its services again, but the others
      // may still be disabled, and only their captures remember what the user had.
      std::erase_if(services, [](const auto& s) { return !ServiceStateStorage::TryGetCaptured(s.first); });
      if (!services.empty()) work.push_back({std::move(services), false, {}});
    }
  }
  // A section left as it is keeps whatever start types the user gave its services since.
  if (work.empty()) return result;
  if (!tweaks::SystemRestoreHelper::CreateRestorePoint("Manage Windows Services")) return {false, {}, {}, {}};
  for (const auto& item : work) {
    const auto failed = SwitchServices(item.Services, item.On);
    if (failed.empty() && !item.Switched.empty()) result.Switched.emplace_back(item.Switched);
    for (const auto& name : failed) {
      if (std::find(result.Failed.begin(), result.Failed.end(), name) == result.Failed.end())
        result.Failed.push_back(name);
    }
  }
  return result;
}

std::vector<std::string> ServicesSectionsService::ApplySection(std::string_view id, bool on) {
  return SwitchServices(SwitchedServices(id), on);
}

std::vector<std::string> ServicesSectionsService::SwitchServices(const ServiceList& services, bool on) {
  std::vector<std::string> failed;
  for (const auto& [name, fallback] : services) {
    if (!WindowsServiceHelper::ServiceExists(name)) {
      // A service this PC does not have is no part of the change; a capture of it would
      // only linger.
      if (!on) (void)ServiceStateStorage::Clear(name);
      continue;
    }
    if (on) {
      // Without a record of its start type it could never be put back: it is left as it is.
      if (!CaptureCurrentStartup(name) || !WindowsServiceHelper::SetServiceStartupType(name, StartType::Disabled))
        failed.push_back(name);
    } else if (WindowsServiceHelper::SetServiceStartupType(name, RestoreValue(name, fallback))) {
      (void)ServiceStateStorage::Clear(name);
    } else {
      // The capture goes only once its start type is back, so a failed write keeps it.
      failed.push_back(name);
    }
  }
  return failed;
}

bool ServicesSectionsService::CaptureCurrentStartup(std::string_view name) {
  const auto type = WindowsServiceHelper::GetServiceStartupType(name);
  if (type != StartType::Automatic && type != StartType::Manual) return true;
  return ServiceStateStorage::CaptureIfAbsent(name, *type);
}

ServicesSectionsService::StartType ServicesSectionsService::RestoreValue(std::string_view name, StartType fallback) {
  return ServiceStateStorage::TryGetCaptured(name).value_or(fallback);
}

}  // namespace vexil::features
