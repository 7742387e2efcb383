// State evaluation: checks against the registry and the probes of the system tools.
#include <charconv>
#include <limits>

#include "core/system_directories.h"
#include "platform/paths.h"
#include "tweaks/process_helper.h"
#include "tweaks/detail/instance_walk.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/tweak_executor.h"
#include "util/error.h"

namespace vexil::tweaks {

namespace reg = platform::registry;
using TweakState = TweakExecutor::TweakState;

// In an ordered container that uses this, names differing only in letter case are one key, because
// neither is less than the other.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  return text::CompareIgnoringCase(a, b) < 0;
}

// The match is exact, so "Enable" throws just as an unknown word does.
TweakDirection ParseTweakDirection(std::string_view direction) {
  if (direction == "enable") return TweakDirection::Enable;
  if (direction == "disable") return TweakDirection::Disable;
  throw ArgumentError("Unknown direction: " + std::string(direction));
}

// A check without a hive arrives here as an empty text and throws. The noexcept evaluators catch
// that and turn it into their own failure result.
reg::RegistryKey TweakExecutor::GetHive(std::string_view hive) {
  if (auto h = reg::ParseHive(hive)) return reg::RootKey(*h);
  throw ArgumentError("Unknown registry hive: " + std::string(hive));
}

// ---- Probes

namespace {

template <class Each>
void ForEachTrimmedLine(std::string_view output, Each&& each) {
  std::size_t start = 0;
  // The bound includes size() and the step is end + 1, which is what ends the loop: for "a\nb"
  // (size 3) start runs 0, 2, 4. When the text ends in a newline, start reaches size() and yields
  // one empty line, which is dropped.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const auto line = text::Trim(output.substr(start, end - start));
    if (!line.empty()) each(line);
    start = end + 1;
  }
}

std::optional<bool> ReadFlag(std::string_view value) {
  if (text::EqualsIgnoringCase(value, "true")) return true;
  if (text::EqualsIgnoringCase(value, "false")) return false;
  return std::nullopt;
}

// "Name=True" lines: later lines of a name win in a map, every line counts in a list.
template <class Add>
void ParseFlagLines(std::string_view output, Add&& add) {
  ForEachTrimmedLine(output, [&](std::string_view line) {
    const auto eq = line.find('=');
    // Only the first "=" splits the line. "a=b=True" leaves "b=True" as the value, which is no
    // flag, so the line is ignored, as is "=True", which has no name.
    if (eq == std::string_view::npos || eq == 0) return;
    if (auto flag = ReadFlag(text::Trim(line.substr(eq + 1)))) add(std::string(line.substr(0, eq)), *flag);
  });
}

// A probe that fails (missing tool, refused start, hang, odd output) leaves what was read.
std::string RunProbe(const std::function<std::string()>& run) noexcept {
  try {
    return run();
  } catch (...) {
    // The empty text parses to an empty map or list, which the getters store like any other
    // result. A failed probe is therefore not repeated on each lookup; the lookups just find
    // nothing.
    return {};
  }
}

}  // namespace

// The name is everything before the first space and the value is the trimmed rest, so "nx
// OptIn" gives nx with OptIn. Headings are not singled out: "Windows Boot Loader" becomes an entry
// named Windows. When a name occurs twice, the later line wins.
TweakExecutor::StateProbeCache::BcdEntries TweakExecutor::StateProbeCache::ParseBcd(std::string_view output) {
  BcdEntries entries;
  ForEachTrimmedLine(output, [&](std::string_view line) {
    // Skips the dashed rule below a heading. front() needs no check here because
    // ForEachTrimmedLine passes on no empty line.
    if (line.front() == '-') return;
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return;
    const auto value = text::Trim(line.substr(space + 1));
    if (value.empty()) return;
    entries.insert_or_assign(std::string(line.substr(0, space)), std::string(value));
  });
  return entries;
}

TweakExecutor::StateProbeCache::MMAgentFeatures TweakExecutor::StateProbeCache::ParseMMAgent(std::string_view output) {
  MMAgentFeatures features;
  ParseFlagLines(output, [&](std::string name, bool flag) { features.insert_or_assign(std::move(name), flag); });
  return features;
}

TweakExecutor::StateProbeCache::Bindings TweakExecutor::StateProbeCache::ParseBindings(std::string_view output) {
  Bindings bindings;
  // A component can be bound to several network adapters, one line for each. Keeping them all lets
  // EvaluateOne tell a mixed state from a uniform one.
  ParseFlagLines(output, [&](std::string name, bool flag) { bindings.emplace_back(std::move(name), flag); });
  return bindings;
}

// Run wraps a script only for the bare name in kPowerShell. A full path is passed here, so the
// arguments must already be wrapped by PowerShellArguments. The exit code is ignored, and the text
// returned includes standard error.
std::string TweakExecutor::StateProbeCache::RunPowerShellCaptured(std::string_view script,
                                                                  std::chrono::milliseconds timeout) {
  const auto program = ProcessHelper::PowerShellPath();
  return ProcessHelper::Run(platform::paths::PathText(program), ProcessHelper::PowerShellArguments(script), true, true,
                            ProcessWindowStyle::Hidden, timeout)
      .Output;
}

// Starts the tool on the first call only. While bcd_ holds a value, later calls return those
// entries even if the boot configuration has changed since. The other two getters work the same
// way.
const TweakExecutor::StateProbeCache::BcdEntries& TweakExecutor::StateProbeCache::GetBcd() {
  if (!bcd_) {
    const auto output = RunProbe([&] {
      const auto program = shell::SystemDirectories::System32() / "bcdedit.exe";
      return ProcessHelper::Run(platform::paths::PathText(program), "/enum {current}", true, true, ProcessWindowStyle::Hidden, timeout_)
          .Output;
    });
    bcd_ = ParseBcd(output);
  }
  return *bcd_;
}

const TweakExecutor::StateProbeCache::MMAgentFeatures& TweakExecutor::StateProbeCache::GetMMAgent() {
  if (!mmAgent_) mmAgent_ = ParseMMAgent(RunProbe([&] { return RunPowerShellCaptured(kMMAgentScript, timeout_); }));
  return *mmAgent_;
}

const TweakExecutor::StateProbeCache::Bindings& TweakExecutor::StateProbeCache::GetBindings() {
  if (!bindings_) bindings_ = ParseBindings(RunProbe([&] { return RunPowerShellCaptured(kBindingsScript, timeout_); }));
  return *bindings_;
}

// ---- Registry comparisons

bool TweakExecutor::CompareRegistryValue(const reg::RegistryValue& value, std::string_view expected,
                                         std::string_view kind) {
  // Registry numbers are held unsigned but expected texts are signed, so a stored 0xFFFFFFFF
  // matches "-1", while "4294967295" does not fit and throws. The text is parsed before the stored
  // kind is looked at, so a malformed one throws whatever the value holds.
  if (kind == "DWord") {
    const auto wanted = text::ParseInteger<std::int32_t>(expected);
    if (!wanted) throw ArgumentError("Not a 32-bit integer: " + std::string(expected));
    return value.Kind == reg::ValueKind::DWord &&
           static_cast<std::int32_t>(static_cast<std::uint32_t>(value.Number)) == *wanted;
  }
  if (kind == "QWord") {
    const auto wanted = text::ParseInteger<std::int64_t>(expected);
    if (!wanted) throw ArgumentError("Not a 64-bit integer: " + std::string(expected));
    return value.Kind == reg::ValueKind::QWord && static_cast<std::int64_t>(value.Number) == *wanted;
  }
  // This kind also accepts stored integers by their signed decimal text: a DWord of 1 matches "1".
  // Texts are compared with letter case, and expandable ones after expansion, so the expected text
  // must hold the expanded path rather than "%SystemRoot%".
  if (kind == "String") {
    switch (value.Kind) {
      case reg::ValueKind::String: return value.Text == expected;
      case reg::ValueKind::ExpandString: return platform::paths::ExpandEnvironmentVariables(value.Text) == expected;
      case reg::ValueKind::DWord:
        return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(value.Number))) == expected;
      case reg::ValueKind::QWord: return std::to_string(static_cast<std::int64_t>(value.Number)) == expected;
      default: return false;
    }
  }
  if (kind == "Binary") {
    // The comparison is between texts, not bytes, so apart from letter case the expected text must
    // have the layout that HexUpper writes.
    return value.Kind == reg::ValueKind::Binary && text::EqualsIgnoringCase(text::HexUpper(value.Bytes), expected);
  }
  // An unknown kind is a mismatch, not an error. Kind names are case-sensitive, so "dword" ends up
  // here.
  return false;
}

namespace {

// Has three outcomes: the open key, none with `missing` set, or an exception. A refused or
// otherwise failed open throws, so that callers can treat an unreadable key differently from an
// absent one. None is returned only for an absent key, which is why callers need to test just the
// result.
std::optional<reg::RegistryKey> OpenUnderHive(const std::optional<std::string>& hive,
                                              const std::optional<std::string>& path, bool& missing) {
  missing = false;
  if (!path) throw ArgumentError("A registry check has no path.");
  auto key = TweakExecutor::GetHive(hive.value_or("")).OpenSubKey(*path, reg::KeyAccess::Read);
  if (key.status() == reg::RegistryStatus::NotFound) {
    missing = true;
    return std::nullopt;
  }
  if (!key.ok()) throw InvalidOperationError("The key cannot be read: " + std::string(reg::StatusName(key.status())));
  return std::move(key).take();
}

}  // namespace

// Whatever cannot be confirmed is Off: an absent key or value, a refused open, an incomplete
// check, a malformed expected number. It never abstains, so in a combined result it always counts.
TweakState TweakExecutor::EvaluateRegistryValueCheck(const RegistryValueCheck& check) noexcept {
  try {
    bool missing = false;
    auto key = OpenUnderHive(check.Hive, check.Path, missing);
    if (!key) return TweakState::Off;
    // Without a name this reads the value with the empty name, which in Windows is the key's
    // default value.
    auto value = key->GetValue(check.Name.value_or(""));
    if (!value.ok() || !check.ExpectedValue || !check.ValueKind) return TweakState::Off;
    return CompareRegistryValue(value.value(), *check.ExpectedValue, *check.ValueKind) ? TweakState::On
                                                                                      : TweakState::Off;
  } catch (...) {
    return TweakState::Off;
  }
}

TweakState TweakExecutor::EvaluateRegistryKeyExistsCheck(const RegistryKeyExistsCheck& check) noexcept {
  bool exists = false;
  try {
    bool missing = false;
    exists = OpenUnderHive(check.Hive, check.Path, missing).has_value();
  } catch (...) {
    exists = false;  // any error counts as an absent key
  }
  // Since errors count as absence, a refused open gives On when ShouldExist is false and Off when
  // it is true.
  return exists == check.ShouldExist ? TweakState::On : TweakState::Off;
}

// The variant for checks inside a walk. Where the plain check says Off for an absent or unreadable
// key or a malformed expected number, this one gives none, so that the instance is not held
// against the tweak.
std::optional<TweakState> TweakExecutor::EvaluateInstanceRegistryValueCheck(const RegistryValueCheck& check) noexcept {
  try {
    bool missing = false;
    auto key = OpenUnderHive(check.Hive, check.Path, missing);
    if (!key) return std::nullopt;  // this instance has no such key: the check does not apply
    auto value = key->GetValue(check.Name.value_or(""));
    // Must come before the general failure test, which would also catch it: a value missing from
    // an existing key means Off, while other read errors mean unknown.
    if (value.status() == reg::RegistryStatus::NotFound) return TweakState::Off;
    if (!value.ok()) return std::nullopt;
    if (!check.ExpectedValue || !check.ValueKind) return TweakState::Off;
    return CompareRegistryValue(value.value(), *check.ExpectedValue, *check.ValueKind) ? TweakState::On
                                                                                      : TweakState::Off;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Combination

namespace {

// Checks that give none are left out: On, none, On is On. On with Off is Partial, and a single
// Partial clears both flags and so stays Partial. An empty list, or one where every check
// abstains, gives none rather than Off.
template <class Evaluate>
std::optional<TweakState> Combine(const StateCheckList& checks, Evaluate&& evaluate) {
  bool any = false, allOn = true, allOff = true;
  for (const auto& check : checks) {
    const auto state = evaluate(check.get());
    if (!state) continue;
    any = true;
    allOn = allOn && *state == TweakState::On;
    allOff = allOff && *state == TweakState::Off;
  }
  if (!any) return std::nullopt;
  if (allOn) return TweakState::On;
  if (allOff) return TweakState::Off;
  return TweakState::Partial;
}

}  // namespace

// Can throw, because EvaluateOne throws for a boot check without a field or a memory agent check
// without a feature. Inside a walk the same error is caught by EvaluateForEachInstanceCheck.
std::optional<TweakState> TweakExecutor::CombineChecks(const StateCheckList& checks, StateProbeCache& cache) {
  return Combine(checks, [&](const StateCheck* check) { return EvaluateOne(check, cache); });
}

// Registry value checks must be picked out before EvaluateOne sees them, since it would apply the
// strict version and count a key absent from one instance as Off.
std::optional<TweakState> TweakExecutor::CombineInstanceChecks(const StateCheckList& checks, StateProbeCache& cache) {
  return Combine(checks, [&](const StateCheck* check) -> std::optional<TweakState> {
    if (auto* value = dynamic_cast<const RegistryValueCheck*>(check)) return EvaluateInstanceRegistryValueCheck(*value);
    if (auto* walk = dynamic_cast<const ForEachInstanceCheck*>(check)) return EvaluateForEachInstanceCheck(*walk, cache);
    return EvaluateOne(check, cache);
  });
}

// None comes only from a binding check that matches no line or from a walk. A null entry or an
// unhandled kind counts as Off.
std::optional<TweakState> TweakExecutor::EvaluateOne(const StateCheck* check, StateProbeCache& cache) {
  if (!check) return TweakState::Off;
  if (auto* c = dynamic_cast<const RegistryValueCheck*>(check)) return EvaluateRegistryValueCheck(*c);
  if (auto* c = dynamic_cast<const RegistryKeyExistsCheck*>(check)) return EvaluateRegistryKeyExistsCheck(*c);
  if (auto* c = dynamic_cast<const BcdValueCheck*>(check)) {
    if (!c->Field) throw ArgumentError("A boot configuration check has no field.");
    const auto& entries = cache.GetBcd();
    const auto found = entries.find(*c->Field);
    // A field that was not listed is Off, and so is each boot check after a failed probe.
    return found != entries.end() && c->ExpectedValue && text::EqualsIgnoringCase(found->second, *c->ExpectedValue)
               ? TweakState::On
               : TweakState::Off;
  }
  if (auto* c = dynamic_cast<const MMAgentCheck*>(check)) {
    if (!c->Feature) throw ArgumentError("A memory agent check has no feature.");
    const auto& features = cache.GetMMAgent();
    const auto found = features.find(*c->Feature);
    // A feature the probe did not report is Off even when ExpectedEnabled is false: absence is not
    // taken for disabled.
    return found != features.end() && found->second == c->ExpectedEnabled ? TweakState::On : TweakState::Off;
  }
  if (auto* c = dynamic_cast<const NetAdapterBindingCheck*>(check)) {
    // Counts the lines for this component and how many have the wanted state: 2 of 3 is Partial, 3
    // of 3 On, 0 of 3 Off. With no matching line, as after a failed probe, the check abstains.
    std::size_t matching = 0, expected = 0;
    for (const auto& [component, enabled] : cache.GetBindings()) {
      if (!c->ComponentId || !text::EqualsIgnoringCase(component, *c->ComponentId)) continue;
      ++matching;
      if (enabled == c->ExpectedEnabled) ++expected;
    }
    if (matching == 0) return std::nullopt;
    if (expected == matching) return TweakState::On;
    return expected > 0 ? TweakState::Partial : TweakState::Off;
  }
  if (auto* c = dynamic_cast<const ForEachInstanceCheck*>(check)) return EvaluateForEachInstanceCheck(*c, cache);
  return TweakState::Off;
}

// ForEachInstance skips these names below any base path, so an instance that really has one of
// them is never visited.
bool TweakExecutor::IsProtectedClassMetaSubKey(std::string_view name) noexcept {
  return text::EqualsIgnoringCase(name, "Properties") || text::EqualsIgnoringCase(name, "Configuration");
}

// Puts the instance's full path below the hive, not just its subkey name, in place of "{subKey}":
// with "A\B\0000", "{subKey}\Params" becomes "A\B\0000\Params". The list's checks are shared and
// const, so a changed check is a copy. Only the path member is replaced; names and expected values
// keep the placeholder as text.
std::shared_ptr<const StateCheck> TweakExecutor::ResolveSubKeyPlaceholder(const std::shared_ptr<const StateCheck>& check,
                                                                          std::string_view instancePath) {
  auto replace = [&](const std::optional<std::string>& member) -> std::optional<std::string> {
    if (!member) return member;
    return text::ReplaceAll(*member, "{subKey}", instancePath);
  };
  if (auto* c = dynamic_cast<const RegistryValueCheck*>(check.get())) {
    auto copy = std::make_shared<RegistryValueCheck>(*c);
    copy->Path = replace(c->Path);
    return copy;
  }
  if (auto* c = dynamic_cast<const RegistryKeyExistsCheck*>(check.get())) {
    auto copy = std::make_shared<RegistryKeyExistsCheck>(*c);
    copy->Path = replace(c->Path);
    return copy;
  }
  if (auto* c = dynamic_cast<const ForEachInstanceCheck*>(check.get())) {
    auto copy = std::make_shared<ForEachInstanceCheck>(*c);
    // The nested checks are left as they are. Their "{subKey}" is filled in when the inner walk
    // runs and then stands for the inner instance.
    copy->BasePath = replace(c->BasePath);
    return copy;
  }
  // Other kinds hold no path to fill in, so the same object is passed on. A null entry also ends
  // here and is later counted as Off.
  return check;
}

namespace {

// Whether the instance passes the walk's filter; any failure skips it.
bool PassesFilter(const std::string& hive, const std::string& instancePath, const std::optional<std::string>& valueName,
                  const std::optional<std::string>& contains) noexcept {
  // The filter needs both parts. With only one of them given, every instance passes.
  if (!valueName || !contains) return true;
  try {
    auto key = TweakExecutor::GetHive(hive).OpenSubKey(instancePath, reg::KeyAccess::Read);
    if (!key.ok()) return false;
    auto value = key.value().GetValue(*valueName);
    if (!value.ok()) return false;
    const auto& v = value.value();
    // A number never passes the filter, even if its decimal text would contain the wanted part.
    if (v.Kind != reg::ValueKind::String && v.Kind != reg::ValueKind::ExpandString) return false;
    const std::string stored =
        v.Kind == reg::ValueKind::ExpandString ? platform::paths::ExpandEnvironmentVariables(v.Text) : v.Text;
    return text::ContainsIgnoringCase(stored, *contains);
  } catch (...) {
    return false;
  }
}

}  // namespace

namespace detail {

// False means only that the base key does not exist. True means the subkeys were listed, even if
// none passed the filter and `each` was never called. Other failures throw, and an exception from
// `each` ends the walk at that instance.
bool ForEachInstance(const std::string& hive, const std::optional<std::string>& basePath,
                     const std::optional<std::string>& filterValueName,
                     const std::optional<std::string>& filterContains,
                     const std::function<void(const std::string& instancePath)>& each) {
  if (!basePath) throw ArgumentError("A walk has no base path.");
  auto base = TweakExecutor::GetHive(hive).OpenSubKey(*basePath, reg::KeyAccess::Read);
  if (base.status() == reg::RegistryStatus::NotFound) return false;
  if (!base.ok()) throw InvalidOperationError("The key cannot be read: " + std::string(reg::StatusName(base.status())));
  auto names = base.value().SubKeyNames();
  if (!names.ok()) throw InvalidOperationError("The subkeys cannot be listed.");
  for (const auto& name : names.value()) {
    if (TweakExecutor::IsProtectedClassMetaSubKey(name)) continue;
    const auto path = *basePath + "\\" + name;
    if (PassesFilter(hive, path, filterValueName, filterContains)) each(path);
  }
  return true;
}

}  // namespace detail

std::optional<TweakState> TweakExecutor::EvaluateForEachInstanceCheck(const ForEachInstanceCheck& check,
                                                                      StateProbeCache& cache) noexcept {
  try {
    // Instances with no known state are not counted. On, Off and none give known 2, on 1 and
    // onOrPartial 1, so the walk is Partial. Two Off give Off, and a lone Partial gives Partial
    // because it raises onOrPartial but not on.
    std::size_t known = 0, on = 0, onOrPartial = 0;
    const bool found = detail::ForEachInstance(check.Hive.value_or(""), check.BasePath, check.FilterValueName,
                                               check.FilterContains, [&](const std::string& path) {
      // Reached only when an instance passes the filter. A walk without checks gives none either
      // way, through this exception or because nothing was counted.
      if (!check.Checks) throw ArgumentError("A walk has no checks.");
      StateCheckList resolved;
      resolved.reserve(check.Checks->size());
      for (const auto& nested : *check.Checks) resolved.push_back(ResolveSubKeyPlaceholder(nested, path));
      const auto state = CombineInstanceChecks(resolved, cache);
      if (!state) return;
      ++known;
      if (*state == TweakState::On) ++on;
      if (*state != TweakState::Off) ++onOrPartial;
    });
    if (!found || known == 0) return std::nullopt;
    if (on == known) return TweakState::On;
    return onOrPartial > 0 ? TweakState::Partial : TweakState::Off;
  } catch (...) {
    // One nested check that throws discards the whole walk, including the instances already
    // counted.
    return std::nullopt;
  }
}

}  // namespace vexil::tweaks
