// Action execution: each kind of action, the list rules and the placeholders.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

#include "core/system_directories.h"
#include "platform/process.h"
#include "tweaks/detail/instance_walk.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/process_helper.h"
#include "tweaks/safe_registry.h"
#include "tweaks/tweak_executor.h"
#include "util/error.h"
#include "util/thread_pool.h"
#include "platform/paths.h"

namespace vexil::tweaks {

namespace reg = platform::registry;
namespace fs = std::filesystem;

// ---- Lists

namespace {

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

constexpr std::string_view kDownloadPath = "{downloadPath}";

// The paths the arguments name through the placeholder: each runs on to the closing quote
// when the placeholder opens a quoted text (in double quotes, or in single ones as a
// PowerShell command line has it), else to white space or a quote.
std::vector<std::string> NamedPaths(std::string_view arguments, std::string_view root) {
  std::vector<std::string> named;
  for (auto at = arguments.find(kDownloadPath); at != std::string_view::npos;
       at = arguments.find(kDownloadPath, at + kDownloadPath.size())) {
    const char before = at > 0 ? arguments[at - 1] : ' ';
    const auto from = at + kDownloadPath.size();
    const auto end = before == '"'    ? arguments.find('"', from)
                     : before == '\'' ? arguments.find('\'', from)
                                       : arguments.find_first_of("\"' \t\r\n", from);
    named.push_back(std::string(root) + text::ReplaceAll(std::string(arguments.substr(from, end - from)), kDownloadPath, root));
  }
  return named;
}

}  // namespace

void TweakExecutor::ExecuteActions(const TweakActionList& actions, const Services& services) {
  for (const auto& action : actions) {
    auto* command = dynamic_cast<const CommandAction*>(action.get());
    if (command && command->Arguments && command->Arguments->find(kDownloadPath) != std::string::npos) {
      CommandAction copy = *command;
      const auto root = WithoutTrailingSeparators(platform::paths::PathText(services.DownloadsRoot()));
      // The program handed a download may start it: it must pass the trust test now, as a
      // download named as the program itself must.
      for (const auto& named : NamedPaths(*command->Arguments, root)) {
        const auto full = platform::paths::NormalizeFullPath(named);
        if (!full) throw ProcessStartError("Cannot hand over " + named + ": invalid path.");
        if (!services.VerifyDownload) throw ProcessStartError("Cannot hand over " + named + ": downloads cannot be verified.");
        services.VerifyDownload(platform::paths::ToPath(*full));
      }
      copy.Arguments = text::ReplaceAll(*command->Arguments, kDownloadPath, root);
      ExecuteAction(&copy, services);
      continue;
    }
    ExecuteAction(action.get(), services);
  }
}

std::future<void> TweakExecutor::ExecuteActionsAsync(TweakActionList actions, Services services) {
  return ThreadPool::Shared().Run(
      [actions = std::move(actions), services = std::move(services)] { ExecuteActions(actions, services); });
}

std::future<void> TweakExecutor::ExecuteActionAsync(std::shared_ptr<const TweakAction> action, Services services) {
  return ThreadPool::Shared().Run(
      [action = std::move(action), services = std::move(services)] { ExecuteAction(action.get(), services); });
}

void TweakExecutor::ExecuteAction(const TweakAction* action, const Services& services) {
  if (!action) return;
  if (auto* a = dynamic_cast<const RegistryWriteAction*>(action)) return ExecuteRegistryWrite(*a);
  if (auto* a = dynamic_cast<const RegistryDeleteAction*>(action)) return ExecuteRegistryDelete(*a);
  if (auto* a = dynamic_cast<const RegistryDeleteTreeAction*>(action)) return ExecuteRegistryDeleteTree(*a);
  if (auto* a = dynamic_cast<const CommandAction*>(action)) {
    (void)ProcessHelper::Start(a->FileName.value_or(""), a->Arguments.value_or(""), false, a->WaitForExit,
                               a->ShowWindow ? ProcessWindowStyle::Normal : ProcessWindowStyle::Hidden);
    return;
  }
  if (auto* a = dynamic_cast<const PowerShellAction*>(action)) {
    (void)ProcessHelper::Start(ProcessHelper::kPowerShell, a->Script.value_or(""), false, true,
                               ProcessWindowStyle::Hidden);
    return;
  }
  if (auto* a = dynamic_cast<const ServiceSetAction*>(action)) return ExecuteServiceSet(a->ServiceName.value_or(""), a->StartupType);
  if (auto* a = dynamic_cast<const DownloadAction*>(action)) return ExecuteDownload(*a, services);
  if (auto* a = dynamic_cast<const ForEachSubKeyAction*>(action)) return ExecuteForEachSubKey(*a, services);
  if (auto* a = dynamic_cast<const KillProcessAction*>(action)) return ExecuteKillProcess(*a);
  if (auto* a = dynamic_cast<const DeleteDirectoryAction*>(action)) return ExecuteDeleteDirectory(*a, services);
}

// ---- Registry

reg::RegistryValue TweakExecutor::ConvertRegistryValue(std::string_view value, std::string_view kind) {
  if (kind == "DWord") {
    auto number = text::ParseLenientInt32(value);
    if (!number) throw ArgumentError("Not a 32-bit integer: " + std::string(value));
    return reg::RegistryValue::DWord(static_cast<std::uint32_t>(*number));
  }
  if (kind == "QWord") {
    auto number = text::ParseInteger<std::int64_t>(value);
    if (!number) throw ArgumentError("Not a 64-bit integer: " + std::string(value));
    return reg::RegistryValue::QWord(static_cast<std::uint64_t>(*number));
  }
  if (kind == "String") return reg::RegistryValue::String(std::string(value));
  if (kind == "ExpandString") return reg::RegistryValue::ExpandString(std::string(value));
  if (kind == "Binary") {
    auto bytes = text::ParseHex(value);
    if (!bytes) throw ArgumentError("Not hexadecimal bytes: " + std::string(value));
    return reg::RegistryValue::Binary(std::move(*bytes));
  }
  if (kind == "MultiString") {
    // An empty item would end the list for every reader of the value (the stored form ends
    // at the first empty string), so empty items are dropped.
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
      const auto bar = value.find('|', start);
      const auto item = value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
      if (!item.empty()) items.emplace_back(item);
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    return reg::RegistryValue::MultiString(std::move(items));
  }
  throw ArgumentError("Unknown registry value kind: " + std::string(kind));
}

namespace {

std::string WriteTarget(const RegistryWriteAction& action) {
  return "registryWrite " + action.Hive.value_or("") + "\\" + action.Path.value_or("") + "\\" + action.Name.value_or("");
}

}  // namespace

void TweakExecutor::ExecuteRegistryWrite(const RegistryWriteAction& action) {
  // A write that did not happen must not let the tweak be reported as applied.
  if (!action.Value || !action.Path) throw ArgumentError(WriteTarget(action) + ": the action has no value or path.");
  reg::RegistryValue value;
  try {
    value = ConvertRegistryValue(*action.Value, action.ValueKind.value_or(""));
  } catch (const std::exception& e) {
    throw ArgumentError(WriteTarget(action) + ": " + e.what());
  }
  auto key = SafeRegistry::CreateWrite(action.Hive.value_or(""), *action.Path);
  if (!key) throw InvalidOperationError(WriteTarget(action) + ": the key could not be opened for writing.");
  if (key->SetValue(action.Name.value_or(""), value) != reg::RegistryStatus::Ok) {
    throw InvalidOperationError(WriteTarget(action) + ": the value could not be written.");
  }
}

void TweakExecutor::ExecuteRegistryDelete(const RegistryDeleteAction& action) noexcept {
  try {
    if (!action.Path) return;
    auto key = SafeRegistry::OpenWrite(action.Hive.value_or(""), *action.Path);
    if (key) (void)key->DeleteValue(action.Name.value_or(""));
  } catch (...) {
  }
}

namespace {

// Keys whose loss as a whole leaves Windows unable to start or to run programs: refused as
// tree deletes, though their subkeys may go. "ControlSet" stands for the current control set
// and each numbered one.
struct ProtectedTree {
  std::string_view Hive;
  std::vector<std::string_view> Names;
};
const std::vector<ProtectedTree>& ProtectedTrees() {
  static const std::vector<ProtectedTree> trees = {
      {"HKLM", {"SYSTEM", "ControlSet"}},
      {"HKLM", {"SYSTEM", "ControlSet", "Control"}},
      {"HKLM", {"SYSTEM", "ControlSet", "Services"}},
      {"HKLM", {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"}},
      {"HKLM", {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion"}},
      {"HKLM", {"SOFTWARE", "Policies"}},
      {"HKCU", {"Software", "Microsoft"}},
  };
  return trees;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsControlSet(std::string_view name) {
  if (SameName(name, "CurrentControlSet")) return true;
  constexpr std::string_view kNumbered = "ControlSet";
  return name.size() > kNumbered.size() && SameName(name.substr(0, kNumbered.size()), kNumbered) &&
         std::all_of(name.begin() + kNumbered.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsProtectedTree(std::string_view hive, const std::vector<std::string_view>& names) {
  for (const auto& tree : ProtectedTrees()) {
    if (tree.Hive != hive || tree.Names.size() != names.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < names.size() && same; ++i) {
      same = tree.Names[i] == "ControlSet" ? IsControlSet(names[i]) : SameName(tree.Names[i], names[i]);
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

void TweakExecutor::ExecuteRegistryDeleteTree(const RegistryDeleteTreeAction& action) {
  const auto path = action.Path.value_or("");
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < path.size();) {
    while (i < path.size() && path[i] == '\\') ++i;
    if (i >= path.size()) break;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '\\') ++i;
    names.push_back(std::string_view(path).substr(start, i - start));
  }
  // A whole hive or a first-level key (SOFTWARE, SYSTEM) is never a tweak's to delete.
  if (names.size() < 2 || text::Trim(path).empty()) {
    throw ArgumentError("Refusing to delete the registry tree " + action.Hive.value_or("") + "\\" + path +
                        ": a hive root or a first-level key.");
  }
  if (IsProtectedTree(action.Hive.value_or(""), names)) {
    throw ArgumentError("Refusing to delete the registry tree " + action.Hive.value_or("") + "\\" + path +
                        ": Windows cannot run without it.");
  }
  try {
    (void)GetHive(action.Hive.value_or("")).DeleteTree(path);
  } catch (...) {
  }
}

// ---- Services, downloads

void TweakExecutor::ExecuteServiceSet(std::string_view serviceName, std::int32_t startupType) {
  const std::string target = "serviceSet " + std::string(serviceName);
  const auto type = WindowsServiceHelper::FromNumber(startupType);
  if (!type) {
    throw ArgumentError(target + ": " + std::to_string(startupType) + " is not a service start type (0 to 4).");
  }
  if (!WindowsServiceHelper::ServiceExists(serviceName)) {
    throw InvalidOperationError(target + ": the service does not exist on this machine.");
  }
  if (!ApplyServiceStartRule(serviceName, *type)) {
    throw InvalidOperationError(target + ": its start type could not be changed.");
  }
}

namespace {

// A file name for the downloads folder: one name, never a path that leaves it.
void CheckDownloadName(const std::string& name, const char* what) {
  const bool rooted = !name.empty() && (name.front() == '\\' || name.front() == '/');
  const bool drive = name.find(':') != std::string::npos;
  bool dotDot = false;
  std::size_t start = 0;
  for (;;) {
    const auto end = name.find_first_of("\\/", start);
    if (name.substr(start, end == std::string::npos ? std::string::npos : end - start) == "..") dotDot = true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (name.empty() || rooted || drive || dotDot || name.find('\0') != std::string::npos) {
    throw ArgumentError(std::string("Refusing the download ") + what + " '" + name +
                        "': it must be a name inside the downloads folder.");
  }
}

}  // namespace

void TweakExecutor::ExecuteDownload(const DownloadAction& action, const Services& services) {
  const auto fileName = action.FileName.value_or("");
  if (!action.Url || action.Url->empty()) {
    throw ArgumentError("DownloadAction '" + fileName + "' has no Url; the server must supply a full download URL.");
  }
  CheckDownloadName(fileName, "file name");
  if (action.ZipFileName) CheckDownloadName(*action.ZipFileName, "archive name");
  services.Download(*action.Url, fileName, action.LaunchAfterDownload, action.ZipFileName);
}

// ---- Walks

std::shared_ptr<const TweakAction> TweakExecutor::ResolveSubKeyPlaceholder(const std::shared_ptr<const TweakAction>& action,
                                                                           std::string_view instancePath) {
  auto replace = [&](const std::optional<std::string>& member) -> std::optional<std::string> {
    if (!member) return member;
    return text::ReplaceAll(*member, "{subKey}", instancePath);
  };
  if (auto* a = dynamic_cast<const RegistryWriteAction*>(action.get())) {
    auto copy = std::make_shared<RegistryWriteAction>(*a);
    copy->Path = replace(a->Path);
    return copy;
  }
  if (auto* a = dynamic_cast<const RegistryDeleteAction*>(action.get())) {
    auto copy = std::make_shared<RegistryDeleteAction>(*a);
    copy->Path = replace(a->Path);
    return copy;
  }
  if (auto* a = dynamic_cast<const RegistryDeleteTreeAction*>(action.get())) {
    auto copy = std::make_shared<RegistryDeleteTreeAction>(*a);
    copy->Path = replace(a->Path);
    return copy;
  }
  if (auto* a = dynamic_cast<const ForEachSubKeyAction*>(action.get())) {
    auto copy = std::make_shared<ForEachSubKeyAction>(*a);
    copy->BasePath = replace(a->BasePath);
    return copy;
  }
  return action;
}

void TweakExecutor::ExecuteForEachSubKey(const ForEachSubKeyAction& action, const Services& services) noexcept {
  try {
    (void)detail::ForEachInstance(action.Hive.value_or(""), action.BasePath, action.FilterValueName,
                                  action.FilterContains, [&](const std::string& path) {
                                    if (!action.Actions) return;
                                    for (const auto& nested : *action.Actions) {
                                      try {
                                        ExecuteAction(ResolveSubKeyPlaceholder(nested, path).get(), services);
                                      } catch (...) {
                                        // a nested failure never stops the walk
                                      }
                                    }
                                  });
  } catch (...) {
  }
}

// ---- Ending processes

namespace {

std::string WithoutExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

void TweakExecutor::ExecuteKillProcess(const KillProcessAction& action) {
  namespace proc = platform::process;
  const std::string name = action.ProcessName.value_or("");
  const auto wanted = text::Trim(name);
  if (wanted.empty()) return;
  const auto self = proc::CurrentProcessId();
  if (auto exe = proc::CurrentExecutablePath()) {
    if (text::EqualsIgnoringCase(WithoutExtension(platform::paths::PathText(platform::paths::ToPath(*exe).filename())), wanted)) {
      throw ArgumentError("Refusing to end " + std::string(wanted) + ": it is this program.");
    }
  }
  const auto all = proc::EnumerateProcesses();
  std::map<int, int> parents;
  for (const auto& p : all) parents[p.Id] = p.ParentId;
  // Programs this one started (its web view among them) are this program's own.
  auto ownedBySelf = [&](int id) {
    for (int step = 0; step < 1024 && id > 0; ++step) {
      if (id == self) return true;
      const auto up = parents.find(id);
      if (up == parents.end() || up->second == id) return false;
      id = up->second;
    }
    return false;
  };
  std::vector<int> targets;
  for (const auto& p : all) {
    if (!text::EqualsIgnoringCase(WithoutExtension(p.Name), wanted)) continue;
    if (p.Critical) throw ArgumentError("Refusing to end " + std::string(wanted) + ": the system needs it.");
    if (ownedBySelf(p.Id)) throw ArgumentError("Refusing to end " + std::string(wanted) + ": it belongs to this program.");
    targets.push_back(p.Id);
  }
  for (int id : targets) (void)proc::KillProcess(id);  // one that cannot be ended is passed over
}

}  // namespace vexil::tweaks
