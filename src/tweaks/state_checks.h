#pragma once
// The kinds of state check that tell whether a tweak is in effect, as the catalog delivers
// them: JSON objects led by a "type" member that names the kind.
//
// Texts that the catalog may leave out are optional so that a record written back keeps them
// out. The nested list of a for-each check compares by identity: two lists read separately
// are different lists even when their contents agree.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "json/json_entry.h"

namespace vexil::tweaks {

struct StateCheck {
  virtual ~StateCheck() = default;
  // Same kind and every member equal.
  [[nodiscard]] virtual bool Equals(const StateCheck& other) const = 0;
  [[nodiscard]] virtual std::string ToString() const = 0;
};

using StateCheckList = std::vector<std::shared_ptr<const StateCheck>>;

// Element-wise equality of two check lists (null entries equal only each other).
[[nodiscard]] bool SameChecks(const StateCheckList& a, const StateCheckList& b);
[[nodiscard]] bool SameChecks(const std::optional<StateCheckList>& a, const std::optional<StateCheckList>& b);

template <class D>
struct StateCheckKind : StateCheck {
  [[nodiscard]] bool Equals(const StateCheck& other) const override {
    return typeid(other) == typeid(D) && static_cast<const D&>(*this) == static_cast<const D&>(other);
  }
  // The base part holds nothing to compare.
  constexpr bool operator==(const StateCheckKind&) const noexcept { return true; }
};

struct RegistryValueCheck final : StateCheckKind<RegistryValueCheck> {
  std::optional<std::string> Hive;
  std::optional<std::string> Path;
  std::optional<std::string> Name;
  std::optional<std::string> ExpectedValue;
  std::optional<std::string> ValueKind;

  bool operator==(const RegistryValueCheck&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct RegistryKeyExistsCheck final : StateCheckKind<RegistryKeyExistsCheck> {
  std::optional<std::string> Hive;
  std::optional<std::string> Path;
  bool ShouldExist = true;

  bool operator==(const RegistryKeyExistsCheck&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct BcdValueCheck final : StateCheckKind<BcdValueCheck> {
  std::optional<std::string> Field;
  std::optional<std::string> ExpectedValue;

  bool operator==(const BcdValueCheck&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct MMAgentCheck final : StateCheckKind<MMAgentCheck> {
  std::optional<std::string> Feature;
  bool ExpectedEnabled = false;

  bool operator==(const MMAgentCheck&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct NetAdapterBindingCheck final : StateCheckKind<NetAdapterBindingCheck> {
  std::optional<std::string> ComponentId;
  bool ExpectedEnabled = false;

  bool operator==(const NetAdapterBindingCheck&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct ForEachInstanceCheck final : StateCheckKind<ForEachInstanceCheck> {
  std::optional<std::string> Hive;
  std::optional<std::string> BasePath;
  std::optional<std::string> FilterValueName;
  std::optional<std::string> FilterContains;
  std::shared_ptr<const StateCheckList> Checks;  // compared by identity

  bool operator==(const ForEachInstanceCheck&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

}  // namespace vexil::tweaks

VEXIL_JSON_RECORD(vexil::tweaks::RegistryValueCheck, VEXIL_FIELD(Hive), VEXIL_FIELD(Path), VEXIL_FIELD(Name),
                  VEXIL_FIELD(ExpectedValue), VEXIL_FIELD(ValueKind))
VEXIL_JSON_RECORD(vexil::tweaks::RegistryKeyExistsCheck, VEXIL_FIELD(Hive), VEXIL_FIELD(Path),
                  VEXIL_FIELD(ShouldExist))
VEXIL_JSON_RECORD(vexil::tweaks::BcdValueCheck, VEXIL_FIELD(Field), VEXIL_FIELD(ExpectedValue))
VEXIL_JSON_RECORD(vexil::tweaks::MMAgentCheck, VEXIL_FIELD(Feature), VEXIL_FIELD(ExpectedEnabled))
VEXIL_JSON_RECORD(vexil::tweaks::NetAdapterBindingCheck, VEXIL_FIELD(ComponentId), VEXIL_FIELD(ExpectedEnabled))
VEXIL_JSON_RECORD(vexil::tweaks::ForEachInstanceCheck, VEXIL_FIELD(Hive), VEXIL_FIELD(BasePath),
                  VEXIL_FIELD(FilterValueName), VEXIL_FIELD(FilterContains), VEXIL_FIELD(Checks))

VEXIL_JSON_FAMILY(vexil::tweaks::StateCheck, VEXIL_KIND(vexil::tweaks::RegistryValueCheck, "registryValue"),
                  VEXIL_KIND(vexil::tweaks::RegistryKeyExistsCheck, "registryKeyExists"),
                  VEXIL_KIND(vexil::tweaks::BcdValueCheck, "bcdValue"),
                  VEXIL_KIND(vexil::tweaks::MMAgentCheck, "mmAgent"),
                  VEXIL_KIND(vexil::tweaks::NetAdapterBindingCheck, "netAdapterBinding"),
                  VEXIL_KIND(vexil::tweaks::ForEachInstanceCheck, "forEachInstance"))
