/*
 * Defines the action kinds as plain data: nothing here carries an action out. Each kind derives
 * from TweakAction through a template that supplies its comparison, so lists of mixed kinds can be
 * compared through base pointers. The tables at the end tie each struct to its JSON fields and to
 * the name that selects it. A new kind therefore needs its struct, a field table and an entry in
 * the family.
 */
#pragma once
// The kinds of action that apply and revert a tweak, as the catalog and the action sets
// deliver them: JSON objects led by a "type" member that names the kind.
//
// Texts that may be left out are optional so that a sealed copy written back keeps them out.
// The nested list of a for-each action compares by identity.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "json/json_entry.h"

namespace vexil::tweaks {

// Common base, held through shared pointers to const, so several lists can share one action
// without one changing it for another. The virtual destructor makes deleting through a base
// pointer valid.
struct TweakAction {
  virtual ~TweakAction() = default;
  // Same kind and every member equal.
  [[nodiscard]] virtual bool Equals(const TweakAction& other) const = 0;
  [[nodiscard]] virtual std::string ToString() const = 0;
};

using TweakActionList = std::vector<std::shared_ptr<const TweakAction>>;

// Element-wise equality of two action lists (null entries equal only each other).
[[nodiscard]] bool SameActions(const TweakActionList& a, const TweakActionList& b);
// Lets an absent list be told apart from a present one at the call site, without unwrapping the
// optionals first.
[[nodiscard]] bool SameActions(const std::optional<TweakActionList>& a, const std::optional<TweakActionList>& b);

// Gives a kind D its Equals by calling D's own comparison. D passes itself as the argument, which
// is what makes the downcast of *this valid.
template <class D>
struct TweakActionKind : TweakAction {
  [[nodiscard]] bool Equals(const TweakAction& other) const override {
    // The type test has to come first: it compares the dynamic type of the other action, and only
    // when that is exactly D may it be cast to D. A command compared with a registry write stops
    // here with false.
    return typeid(other) == typeid(D) && static_cast<const D&>(*this) == static_cast<const D&>(other);
  }
  // A defaulted comparison in D also compares its base, and this class holds no data, so it
  // answers true and leaves the result to D's members. Without it the defaulted operators below
  // would be deleted.
  constexpr bool operator==(const TweakActionKind&) const noexcept { return true; }
};

// The members are optional texts, so a left-out Name and an empty Name are different values and
// make two actions unequal.
struct RegistryWriteAction final : TweakActionKind<RegistryWriteAction> {
  std::optional<std::string> Hive;
  std::optional<std::string> Path;
  std::optional<std::string> Name;
  std::optional<std::string> Value;
  std::optional<std::string> ValueKind;

  // Defaulted, so a member added later takes part in Equals without further work.
  bool operator==(const RegistryWriteAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

// Addresses a single value by hive, path and name; the kind for whole trees has no name member.
struct RegistryDeleteAction final : TweakActionKind<RegistryDeleteAction> {
  std::optional<std::string> Hive;
  std::optional<std::string> Path;
  std::optional<std::string> Name;

  bool operator==(const RegistryDeleteAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct RegistryDeleteTreeAction final : TweakActionKind<RegistryDeleteTreeAction> {
  std::optional<std::string> Hive;
  std::optional<std::string> Path;

  bool operator==(const RegistryDeleteTreeAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct CommandAction final : TweakActionKind<CommandAction> {
  std::optional<std::string> FileName;
  std::optional<std::string> Arguments;
  // These two defaults hold for a command that sets neither: it is waited for and its window is
  // not shown.
  bool WaitForExit = true;
  bool ShowWindow = false;

  bool operator==(const CommandAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct PowerShellAction final : TweakActionKind<PowerShellAction> {
  std::optional<std::string> Script;

  bool operator==(const PowerShellAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct ServiceSetAction final : TweakActionKind<ServiceSetAction> {
  std::optional<std::string> ServiceName;
  // Held as a plain number, so the struct can carry one that matches no start type; whoever uses
  // it has to convert and check it. It is 0 until set.
  std::int32_t StartupType = 0;  // a ServiceStartupType value

  bool operator==(const ServiceSetAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

// Two actions that differ only in the launch flag or in the zip name are unequal, as every member
// counts.
struct DownloadAction final : TweakActionKind<DownloadAction> {
  std::optional<std::string> FileName;
  bool LaunchAfterDownload = false;
  std::optional<std::string> Url;
  std::optional<std::string> ZipFileName;

  bool operator==(const DownloadAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct ForEachSubKeyAction final : TweakActionKind<ForEachSubKeyAction> {
  std::optional<std::string> Hive;
  std::optional<std::string> BasePath;
  std::optional<std::string> FilterValueName;
  std::optional<std::string> FilterContains;
  // The defaulted comparison compares the pointers, not the lists: a copy of this action equals
  // its source, but two actions built separately with the same nested steps do not. Use
  // SameActions on the lists when their content matters.
  std::shared_ptr<const TweakActionList> Actions;  // compared by identity

  bool operator==(const ForEachSubKeyAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct KillProcessAction final : TweakActionKind<KillProcessAction> {
  std::optional<std::string> ProcessName;

  bool operator==(const KillProcessAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

struct DeleteDirectoryAction final : TweakActionKind<DeleteDirectoryAction> {
  std::optional<std::string> Path;
  // True unless set otherwise, so leaving the member out asks for the directory with its contents.
  bool Recursive = true;

  bool operator==(const DeleteDirectoryAction&) const = default;
  [[nodiscard]] std::string ToString() const override;
};

}  // namespace vexil::tweaks

// These tables stand outside the namespace and use full type names, after all the structs are
// complete. They name every data member of each struct, so a member added above needs its field
// here as well. The strings in the family below are the stored values of "type"; renaming one
// breaks data that already uses it.
VEXIL_JSON_RECORD(vexil::tweaks::RegistryWriteAction, VEXIL_FIELD(Hive), VEXIL_FIELD(Path), VEXIL_FIELD(Name),
                  VEXIL_FIELD(Value), VEXIL_FIELD(ValueKind))
VEXIL_JSON_RECORD(vexil::tweaks::RegistryDeleteAction, VEXIL_FIELD(Hive), VEXIL_FIELD(Path), VEXIL_FIELD(Name))
VEXIL_JSON_RECORD(vexil::tweaks::RegistryDeleteTreeAction, VEXIL_FIELD(Hive), VEXIL_FIELD(Path))
VEXIL_JSON_RECORD(vexil::tweaks::CommandAction, VEXIL_FIELD(FileName), VEXIL_FIELD(Arguments),
                  VEXIL_FIELD(WaitForExit), VEXIL_FIELD(ShowWindow))
VEXIL_JSON_RECORD(vexil::tweaks::PowerShellAction, VEXIL_FIELD(Script))
VEXIL_JSON_RECORD(vexil::tweaks::ServiceSetAction, VEXIL_FIELD(ServiceName), VEXIL_FIELD(StartupType))
VEXIL_JSON_RECORD(vexil::tweaks::DownloadAction, VEXIL_FIELD(FileName), VEXIL_FIELD(LaunchAfterDownload),
                  VEXIL_FIELD(Url), VEXIL_FIELD(ZipFileName))
VEXIL_JSON_RECORD(vexil::tweaks::ForEachSubKeyAction, VEXIL_FIELD(Hive), VEXIL_FIELD(BasePath),
                  VEXIL_FIELD(FilterValueName), VEXIL_FIELD(FilterContains), VEXIL_FIELD(Actions))
VEXIL_JSON_RECORD(vexil::tweaks::KillProcessAction, VEXIL_FIELD(ProcessName))
VEXIL_JSON_RECORD(vexil::tweaks::DeleteDirectoryAction, VEXIL_FIELD(Path), VEXIL_FIELD(Recursive))

VEXIL_JSON_FAMILY(vexil::tweaks::TweakAction, VEXIL_KIND(vexil::tweaks::RegistryWriteAction, "registryWrite"),
                  VEXIL_KIND(vexil::tweaks::RegistryDeleteAction, "registryDelete"),
                  VEXIL_KIND(vexil::tweaks::RegistryDeleteTreeAction, "registryDeleteTree"),
                  VEXIL_KIND(vexil::tweaks::CommandAction, "command"),
                  VEXIL_KIND(vexil::tweaks::PowerShellAction, "powerShell"),
                  VEXIL_KIND(vexil::tweaks::ServiceSetAction, "serviceSet"),
                  VEXIL_KIND(vexil::tweaks::DownloadAction, "download"),
                  VEXIL_KIND(vexil::tweaks::ForEachSubKeyAction, "forEachSubKey"),
                  VEXIL_KIND(vexil::tweaks::KillProcessAction, "killProcess"),
                  VEXIL_KIND(vexil::tweaks::DeleteDirectoryAction, "deleteDirectory"))
