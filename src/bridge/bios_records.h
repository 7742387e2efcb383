#pragma once
// What the host sends the page for the BIOS tab: whether the firmware's setup can be edited
// here and, when it can, the catalog for the CPU maker with each question's live state.
// A save ("applyBiosSettings") answers with the generic SuccessMessageResponse.

#include <optional>
#include <string>
#include <vector>

#include "json/json_entry.h"

namespace vexil::bridge {

// One setup question of a catalog item that this firmware has.
struct BiosToggleDto {
  std::string Id;            // item id, "::", question name; the key in "applyBiosSettings" states
  std::string QuestionName;  // as the catalog and the firmware's export name it
  bool Checked = false;      // the firmware selects a recommended option now
  bool DefaultMatchesRecommended = false;  // switching cannot change anything: the default is recommended
  // The options a save selects when on / off, for the page's confirmation; left out when
  // no option of the firmware matches, or when the question's blocks would get different ones.
  std::optional<std::string> OnOption;
  std::optional<std::string> OffOption;
  bool Mixed = false;  // the question's blocks disagree: some on, some not (checked is false)
  // Each block's option, in file order ("" when none matches), only when they differ.
  std::optional<std::vector<std::string>> OnOptions;
  std::optional<std::vector<std::string>> OffOptions;

  bool operator==(const BiosToggleDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One catalog item, made of one or more setup questions.
struct BiosSubgroupDto {
  std::string Id;
  std::string Name;
  std::optional<std::string> Description;  // left out when the catalog gives none
  bool Available = false;                  // at least one toggle
  std::vector<BiosToggleDto> Toggles;      // the item's questions this firmware has, in catalog order

  bool operator==(const BiosSubgroupDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One catalog group, with every item (available or not) as a subgroup.
struct BiosGroupDto {
  std::string Id;
  std::string Title;
  std::vector<BiosSubgroupDto> Subgroups;

  bool operator==(const BiosGroupDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "initializeBios". Groups is empty (and always written) unless Compatible.
struct BiosInitResponse {
  bool Compatible = false;
  std::optional<std::string> ErrorMessage;  // why not; left out when compatible
  std::string CpuManufacturer;              // "Intel", "AMD" or "Unknown"
  bool NeedsVendor = false;                 // the page asks the user for the maker
  bool OfferShare = false;                  // always false
  std::vector<BiosGroupDto> Groups;

  bool operator==(const BiosInitResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::bridge

VEXIL_JSON_RECORD(vexil::bridge::BiosToggleDto, VEXIL_FIELD(Id), VEXIL_FIELD(QuestionName),
                  VEXIL_FIELD_AS(Checked, "checked"), VEXIL_FIELD(DefaultMatchesRecommended), VEXIL_FIELD(OnOption),
                  VEXIL_FIELD(OffOption), VEXIL_FIELD(Mixed), VEXIL_FIELD(OnOptions), VEXIL_FIELD(OffOptions))
VEXIL_JSON_RECORD(vexil::bridge::BiosSubgroupDto, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Description),
                  VEXIL_FIELD(Available), VEXIL_FIELD(Toggles))
VEXIL_JSON_RECORD(vexil::bridge::BiosGroupDto, VEXIL_FIELD(Id), VEXIL_FIELD(Title), VEXIL_FIELD(Subgroups))
VEXIL_JSON_RECORD(vexil::bridge::BiosInitResponse, VEXIL_FIELD(Compatible), VEXIL_FIELD(ErrorMessage),
                  VEXIL_FIELD(CpuManufacturer), VEXIL_FIELD(NeedsVendor), VEXIL_FIELD(OfferShare),
                  VEXIL_FIELD(Groups))
