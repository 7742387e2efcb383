/*
 * Compares catalog definitions and action sets by value, and answers lookups over a loaded
 * catalog. Both equality operators hand their lists to SameActions and SameChecks, which end in
 * one element-by-element comparison. The lookups give back pointers into the caller's catalog or
 * set, so a result is good only while that object lives and its lists are not changed.
 */
#include "tweaks/tweak_model.h"

#include <algorithm>

#include "json/naming.h"

namespace vexil::tweaks {

namespace {

// The lists hold pointers, so the objects behind them are compared, position by position: the same
// actions in another order are not equal.
template <class List>
bool SameElements(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // With a null on either side the pointers themselves are compared: two nulls match, a null and
    // an object do not. Equals is reached only when both are set.
    if (!a[i] || !b[i]) {
      if (a[i] != b[i]) return false;
    } else if (!a[i]->Equals(*b[i])) {
      return false;
    }
  }
  return true;
}

// An absent list and a present but empty one are different, although ActionsFor gives null for
// both.
template <class List>
bool SameOptional(const std::optional<List>& a, const std::optional<List>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || SameElements(*a, *b);
}

}  // namespace

bool SameChecks(const StateCheckList& a, const StateCheckList& b) { return SameElements(a, b); }
bool SameChecks(const std::optional<StateCheckList>& a, const std::optional<StateCheckList>& b) {
  return SameOptional(a, b);
}
bool SameActions(const TweakActionList& a, const TweakActionList& b) { return SameElements(a, b); }
bool SameActions(const std::optional<TweakActionList>& a, const std::optional<TweakActionList>& b) {
  return SameOptional(a, b);
}

// Written out by hand because a defaulted comparison would compare the list entries by address; a
// member added to the struct must be added here too.
bool TweakDefinition::operator==(const TweakDefinition& o) const {
  return Id == o.Id && Name == o.Name && Category == o.Category && IsToggle == o.IsToggle &&
         SameActions(EnableActions, o.EnableActions) && SameActions(DisableActions, o.DisableActions) &&
         SameChecks(StateChecks, o.StateChecks) && Services == o.Services && Group == o.Group &&
         Description == o.Description && Preview == o.Preview && PreviewSummary == o.PreviewSummary &&
         Choices == o.Choices && HasEnable == o.HasEnable && HasDisable == o.HasDisable &&
         DisplayOrder == o.DisplayOrder;
}

bool TweakActionSet::operator==(const TweakActionSet& o) const {
  return SameActions(EnableActions, o.EnableActions) && SameActions(DisableActions, o.DisableActions);
}

std::vector<json::DroppedItem> DropUnreadableTweaks(json::JsonValue& catalog) {
  json::JsonValue* list = json::FindMember(catalog, "tweaks");
  if (!list) return {};
  return json::DropUnreadable<TweakDefinition>(*list, false);
}

// The order of the tests decides: a toggle that also has one service is a ServiceList, while one
// with an empty service list and no choices stays a Toggle.
TweakRowKind RowKindOf(const TweakDefinition& tweak) noexcept {
  if (tweak.Services && !tweak.Services->empty()) return TweakRowKind::ServiceList;
  if (tweak.Choices && !tweak.Choices->Options.empty()) return TweakRowKind::Choice;
  if (tweak.IsToggle) return TweakRowKind::Toggle;
  return TweakRowKind::RunButton;
}

std::string_view RowKindName(TweakRowKind kind) noexcept {
  switch (kind) {
    case TweakRowKind::ServiceList:
      return "ServiceList";
    case TweakRowKind::Choice:
      return "Choice";
    case TweakRowKind::Toggle:
      return "Toggle";
    case TweakRowKind::RunButton:
      return "RunButton";
  }
  return "?";
}

const TweakDefinition* FindTweak(const std::vector<TweakDefinition>& catalog, std::string_view id) noexcept {
  for (const auto& t : catalog) {
    if (t.Id == id) return &t;
  }
  return nullptr;
}

std::vector<const TweakDefinition*> ListCategory(const std::vector<TweakDefinition>& catalog,
                                                 std::string_view category) {
  std::vector<const TweakDefinition*> out;
  for (const auto& t : catalog) {
    // A definition the server sent without a category is on no page, not on the empty one.
    if (!t.Category.IsNull() && json::EqualsIgnoreCase(t.Category, category)) out.push_back(&t);
  }
  // The sort must be stable to keep catalog order among equals: A(2), B(1), C(1) becomes B, C, A.
  std::stable_sort(out.begin(), out.end(),
                   [](const TweakDefinition* a, const TweakDefinition* b) { return a->DisplayOrder < b->DisplayOrder; });
  return out;
}

namespace {
const TweakActionList* Present(const std::optional<TweakActionList>& list) noexcept {
  return list && !list->empty() ? &*list : nullptr;
}
}  // namespace

// The match is exact, so "Disable" would take the enable list; callers must pass lower case.
const TweakActionList* ActionsFor(const TweakDefinition& tweak, std::string_view direction) noexcept {
  return Present(direction == "disable" ? tweak.DisableActions : tweak.EnableActions);
}

const TweakActionList* ActionsFor(const TweakActionSet& set, std::string_view direction) noexcept {
  return Present(direction == "disable" ? set.DisableActions : set.EnableActions);
}

bool HasServerList(const TweakDefinition& tweak, std::string_view direction) noexcept {
  return direction == "disable" ? tweak.HasDisable : tweak.HasEnable;
}

bool HasStateChecks(const TweakDefinition& tweak) noexcept { return tweak.StateChecks && !tweak.StateChecks->empty(); }

bool HasListedState(const TweakDefinition& tweak) noexcept {
  // Services or choices change how the row is drawn, not whether its checks say on or off.
  return tweak.IsToggle && HasStateChecks(tweak);
}

// Goes by the row kind, not by IsToggle alone, so a toggle drawn as a service list or a choice is
// left out even without checks.
bool KeepsAppliedDirection(const TweakDefinition& tweak) noexcept {
  return RowKindOf(tweak) == TweakRowKind::Toggle && !HasStateChecks(tweak);
}

}  // namespace vexil::tweaks
