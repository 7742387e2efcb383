#pragma once
// The BIOS option catalog as the server delivers it beside the tweak catalog. The BIOS
// feature matches it against the firmware's setup script; here it is only carried.

#include <optional>
#include <string>
#include <vector>

#include "json/json_entry.h"

namespace vexil::tweaks {

struct BiosTweakSettingDef {
  std::string QuestionName;
  std::string RecommendedValue;                // alternatives separated by "|"; empty: never on
  std::optional<std::string> FallbackDefault;  // used when the script names no default

  bool operator==(const BiosTweakSettingDef&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct BiosTweakItemDef {
  std::string Id;
  std::string Name;
  std::vector<BiosTweakSettingDef> Settings;
  std::optional<std::string> Description;

  bool operator==(const BiosTweakItemDef&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct BiosTweakGroupDef {
  std::string Id;
  std::string Title;
  std::string Vendor;  // "Intel" or "AMD", compared without regard to case
  std::vector<BiosTweakItemDef> Items;

  bool operator==(const BiosTweakGroupDef&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::tweaks

VEXIL_JSON_RECORD(vexil::tweaks::BiosTweakSettingDef, VEXIL_FIELD(QuestionName), VEXIL_FIELD(RecommendedValue),
                  VEXIL_FIELD(FallbackDefault))
VEXIL_JSON_RECORD(vexil::tweaks::BiosTweakItemDef, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Settings),
                  VEXIL_FIELD(Description))
VEXIL_JSON_RECORD(vexil::tweaks::BiosTweakGroupDef, VEXIL_FIELD(Id), VEXIL_FIELD(Title), VEXIL_FIELD(Vendor),
                  VEXIL_FIELD(Items))
