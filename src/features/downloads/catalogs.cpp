/*
 * Finds catalog entries by id and turns two of their text fields into usable values, a service's
 * start type and a program's icon address. The lookups scan in list order and return pointers into
 * the caller's vector, so a result must not be used after that vector is changed or destroyed.
 */
#include "features/downloads/catalogs.h"

#include <algorithm>

#include "bridge/window_records.h"
#include "util/ascii_text.h"

namespace vexil::features {
namespace {

using util::EqualsIgnoringCase;

std::string_view Trim(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: two spaces, "4" and a space give first 2 and last
  // 2, so length 1.
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

const ProgramDefinition* FindProgram(const std::vector<ProgramDefinition>& programs, std::string_view id) {
  auto it = std::find_if(programs.begin(), programs.end(), [&](const ProgramDefinition& p) { return p.Id == id; });
  return it == programs.end() ? nullptr : &*it;
}

const ServiceSection* FindSection(const std::vector<ServiceSection>& sections, std::string_view id) {
  auto it = std::find_if(sections.begin(), sections.end(), [&](const ServiceSection& s) { return s.Id == id; });
  return it == sections.end() ? nullptr : &*it;
}

tweaks::ServiceStartupType DefaultStartupOf(const ServiceEntry& entry) noexcept {
  using tweaks::ServiceStartupType;
  if (!entry.DefaultStartup) return ServiceStartupType::Manual;
  const std::string_view text = Trim(*entry.DefaultStartup);
  static constexpr std::pair<std::string_view, ServiceStartupType> kNames[] = {
      {"Boot", ServiceStartupType::Boot},           {"System", ServiceStartupType::System},
      {"Automatic", ServiceStartupType::Automatic}, {"Manual", ServiceStartupType::Manual},
      {"Disabled", ServiceStartupType::Disabled},
  };
  for (const auto& [name, type] : kNames)
    if (EqualsIgnoringCase(text, name)) return type;
  // The digit is cast directly, so the enumerators must keep the Windows start numbers, Boot 0 to
  // Disabled 4: "2" gives Automatic. Text of two characters such as "02" falls through to Manual.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '4') return static_cast<ServiceStartupType>(text[0] - '0');
  return ServiceStartupType::Manual;
}

std::string ProgramIconAddress(const ProgramDefinition& program) {
  if (program.IconUrl.empty()) return {};
  // An entry without a version still gets its icon, only without the cache breaker.
  if (program.Version.empty()) return program.IconUrl;
  return bridge::ProgramIconUrl(program.IconUrl, program.Version);
}

}  // namespace vexil::features
