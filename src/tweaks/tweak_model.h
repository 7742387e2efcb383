#pragma once
// The tweak catalog: the definitions the server delivers at login, the server-held action
// sets, and the lookups the bridge and the pages make over them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_entry.h"
#include "tweaks/bios_catalog.h"
#include "tweaks/state_checks.h"
#include "tweaks/tweak_actions.h"

namespace vexil::tweaks {

// Members the catalog declares as always present are json::Text and json::List: one the server
// left out stays out when a definition is written back (sealed copies are re-written).
struct ChoiceOption {
  json::Text Value;  // written as the choice's value kind says
  json::Text Label;
  bool Recommended = false;

  bool operator==(const ChoiceOption&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The registry value behind a drop-down.
struct ChoiceTweak {
  json::Text Hive;       // "HKLM", "HKCU" or "HKCR"
  json::Text Path;
  json::Text ValueName;
  json::Text ValueKind;  // "DWord", "QWord"; anything else stores a text
  json::List<ChoiceOption> Options;
  std::optional<std::string> DefaultValue;  // shown while the value is absent

  bool operator==(const ChoiceTweak&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One row of a service list.
struct ManagedService {
  json::Text Name;  // key name under SYSTEM\CurrentControlSet\Services
  json::Text Description;
  std::int32_t OriginalStartupType = 0;  // restored when the row is switched off

  bool operator==(const ManagedService&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct TweakDefinition {
  json::Text Id;  // unique in the catalog, compared exactly
  json::Text Name;
  json::Text Category;  // compared without regard to case
  bool IsToggle = false;
  std::optional<TweakActionList> EnableActions;
  std::optional<TweakActionList> DisableActions;
  std::optional<StateCheckList> StateChecks;
  std::optional<std::vector<ManagedService>> Services;
  std::optional<std::string> Group;
  std::optional<std::string> Description;
  std::optional<std::vector<json::Text>> Preview;
  std::optional<std::string> PreviewSummary;
  std::optional<ChoiceTweak> Choices;
  bool HasEnable = false;
  bool HasDisable = false;
  std::int32_t DisplayOrder = 0;

  // Value equality: checks and actions compare by kind and members.
  bool operator==(const TweakDefinition& other) const;
  [[nodiscard]] std::string ToString() const;
};

// The server-held lists of one tweak.
struct TweakActionSet {
  std::optional<TweakActionList> EnableActions;
  std::optional<TweakActionList> DisableActions;

  bool operator==(const TweakActionSet& other) const;
  [[nodiscard]] std::string ToString() const;
};

// The catalog block of the login reply.
struct TweaksResponse {
  json::List<TweakDefinition> Tweaks;
  std::optional<std::vector<BiosTweakGroupDef>> BiosTweakCatalog;

  bool operator==(const TweaksResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Leaves out of a catalog block (the object a login reply holds under "tweaks") each
// definition that does not read: an action or check of a kind this version does not know, a
// "type" that is not first or differs in case, a display order outside 32 bits. A newer
// server adding one kind must not make the whole catalog unreadable. Gives back what was left
// out, for the log; the rest of the block is untouched.
[[nodiscard]] std::vector<json::DroppedItem> DropUnreadableTweaks(json::JsonValue& catalog);

// How a definition is shown and handled; the first rule that matches wins.
enum class TweakRowKind {
  ServiceList,  // a non-empty service list
  Choice,       // a choice with at least one option
  Toggle,       // an on/off switch
  RunButton,    // everything else: applied once, no state
};

[[nodiscard]] TweakRowKind RowKindOf(const TweakDefinition& tweak) noexcept;
[[nodiscard]] std::string_view RowKindName(TweakRowKind kind) noexcept;

// Ids the program handles itself.
namespace tweak_ids {
inline constexpr std::string_view kImportPowerPlan = "power.importPowerPlan";
inline constexpr std::string_view kClearLogFiles = "cleanup.clearLogFiles";
inline constexpr std::string_view kEmptyRecycleBin = "cleanup.emptyRecycleBin";
inline constexpr std::string_view kNvpiSettings = "nvidia.nvpiSettings";
inline constexpr std::string_view kRadeonPrerenderedFrames = "radeon.prerenderedFrames";
inline constexpr std::string_view kProcessScheduling = "advanced.processScheduling";
inline constexpr std::string_view kNvidiaDriverUpdate = "nvidia.driverUpdate";
}  // namespace tweak_ids

// The first definition whose id equals `id` exactly, or null.
[[nodiscard]] const TweakDefinition* FindTweak(const std::vector<TweakDefinition>& catalog, std::string_view id) noexcept;

// The definitions of a category (compared without regard to case), by display order; equal
// orders keep the catalog's order. A definition without a category is in none.
[[nodiscard]] std::vector<const TweakDefinition*> ListCategory(const std::vector<TweakDefinition>& catalog,
                                                               std::string_view category);

// The action list of a direction ("disable" takes the revert list, any other direction the
// apply list), or null when that list is absent or empty.
[[nodiscard]] const TweakActionList* ActionsFor(const TweakDefinition& tweak, std::string_view direction) noexcept;
[[nodiscard]] const TweakActionList* ActionsFor(const TweakActionSet& set, std::string_view direction) noexcept;

// Whether the server holds a list for the direction ("hasDisable" for "disable", else "hasEnable").
[[nodiscard]] bool HasServerList(const TweakDefinition& tweak, std::string_view direction) noexcept;

// Whether the definition has a non-empty list of state checks.
[[nodiscard]] bool HasStateChecks(const TweakDefinition& tweak) noexcept;
// Whether listings evaluate the definition's state checks: toggles with state checks, whatever
// else the row shows (services, choices).
[[nodiscard]] bool HasListedState(const TweakDefinition& tweak) noexcept;
// Whether the definition's state is the direction last applied with success: toggle rows
// without state checks, which the system cannot be asked about.
[[nodiscard]] bool KeepsAppliedDirection(const TweakDefinition& tweak) noexcept;

}  // namespace vexil::tweaks

VEXIL_JSON_RECORD(vexil::tweaks::ChoiceOption, VEXIL_FIELD(Value), VEXIL_FIELD(Label), VEXIL_FIELD(Recommended))
VEXIL_JSON_RECORD(vexil::tweaks::ChoiceTweak, VEXIL_FIELD(Hive), VEXIL_FIELD(Path), VEXIL_FIELD(ValueName),
                  VEXIL_FIELD(ValueKind), VEXIL_FIELD(Options), VEXIL_FIELD(DefaultValue))
VEXIL_JSON_RECORD(vexil::tweaks::ManagedService, VEXIL_FIELD(Name), VEXIL_FIELD(Description),
                  VEXIL_FIELD(OriginalStartupType))
VEXIL_JSON_RECORD(vexil::tweaks::TweakDefinition, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Category),
                  VEXIL_FIELD(IsToggle), VEXIL_FIELD(EnableActions), VEXIL_FIELD(DisableActions),
                  VEXIL_FIELD(StateChecks), VEXIL_FIELD(Services), VEXIL_FIELD(Group), VEXIL_FIELD(Description),
                  VEXIL_FIELD(Preview), VEXIL_FIELD(PreviewSummary), VEXIL_FIELD(Choices), VEXIL_FIELD(HasEnable),
                  VEXIL_FIELD(HasDisable), VEXIL_FIELD(DisplayOrder))
VEXIL_JSON_RECORD(vexil::tweaks::TweakActionSet, VEXIL_FIELD(EnableActions), VEXIL_FIELD(DisableActions))
VEXIL_JSON_RECORD(vexil::tweaks::TweaksResponse, VEXIL_FIELD(Tweaks), VEXIL_FIELD(BiosTweakCatalog))
