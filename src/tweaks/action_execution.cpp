// Action execution: each kind of action, the list rules and the placeholders.
#include <algorithm>
#include <cctype>
#include <regex>
#include <system_error>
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
#include "util/ascii_text.h"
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

// ---- Paths a command hands to its program
//
// A program of the downloads or tools folder is tested when it starts, however it is named. So
// every path into those folders that a command's text names (through "{downloadPath}", written
// out, or through a variable) is found as the receiving program reads the text, and is tested
// before the command runs; a path that would not reach the program as it was tested is refused:
// one outside quotes (those folders' paths hold a space), one holding a character the program
// expands after the test, one reached through a variable.

enum class Reader { Plain, Cmd, PowerShell };

// How the program reads the text it is given: the text it parses, the quotes that quote in it,
// and the characters it expands.
struct ReadText {
  Reader Kind = Reader::Plain;
  std::string Text;
  std::string_view Quotes = "\"";
  std::string_view Expands;
  std::string_view Program;  // for messages
  bool QuotesDropped = false;  // cmd dropped the command's first and last quote
};

Reader ReaderOf(std::string_view fileName) {
  const auto slash = fileName.find_last_of("/\\");
  std::string name = text::Lower(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name == "cmd") return Reader::Cmd;
  if (name == "powershell" || name == "pwsh") return Reader::PowerShell;
  return Reader::Plain;
}

bool IsRunnableFile(std::string_view path) {
  const std::string lower = text::Lower(path);
  const bool runnable = lower.ends_with(".exe") || lower.ends_with(".com") || lower.ends_with(".bat") ||
                        lower.ends_with(".cmd");
  const auto full = platform::paths::NormalizeFullPath(path);
  std::error_code ec;
  return runnable && full && fs::is_regular_file(platform::paths::ToPath(*full), ec);
}

// The command cmd runs for "/c" or "/k". Where the command begins with a quote, cmd keeps its
// quotes only when there are exactly two, around an existing program's name with white space
// and none of &<>()@^| in it (and no "/s"); otherwise it drops the first quote and the last.
ReadText CmdText(std::string_view arguments) {
  ReadText read{Reader::Cmd, std::string(arguments), "\"", "%^!", "cmd"};
  bool strip = false;
  std::size_t i = 0;
  for (;;) {
    while (i < arguments.size() && text::IsSpace(arguments[i])) ++i;
    if (i + 1 >= arguments.size() || arguments[i] != '/') return read;  // no command: nothing runs
    const char option = text::Fold(arguments[i + 1]);
    if (option == 'c' || option == 'k') break;
    if (option == 's') strip = true;
    while (i < arguments.size() && !text::IsSpace(arguments[i])) ++i;
  }
  std::string command(text::Trim(arguments.substr(i + 2)));
  if (command.starts_with('"')) {
    bool keep = !strip && std::count(command.begin(), command.end(), '"') == 2;
    if (keep) {
      const auto inner = std::string_view(command).substr(1, command.find('"', 1) - 1);
      keep = inner.find_first_of("&<>()@^|") == std::string_view::npos &&
             inner.find_first_of(" \t") != std::string_view::npos && IsRunnableFile(inner);
    }
    if (!keep) {
      command.erase(0, 1);
      if (const auto last = command.rfind('"'); last != std::string::npos) command.erase(last, 1);
      read.QuotesDropped = true;
    }
  }
  read.Text = std::move(command);
  return read;
}

// What PowerShell parses: the exact name's script as it stands (the launcher quotes it whole);
// for another spelling, the command-line words after -Command joined by spaces as PowerShell
// joins them, or with -File the command line itself, whose words the script takes unexpanded.
ReadText PowerShellText(std::string_view fileName, std::string_view arguments) {
  ReadText read{Reader::PowerShell, std::string(arguments), "\"'", "$`", "PowerShell"};
  if (fileName == ProcessHelper::kPowerShell) return read;
  const auto words = platform::process::SplitCommandLine(arguments);
  std::size_t from = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = text::Lower(words[i]);
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/')) continue;
    word[0] = '-';
    if (word == "-f" || (word.size() >= 3 && std::string_view("-file").starts_with(word))) {
      return ReadText{Reader::Plain, std::string(arguments), "\"", "", "PowerShell"};
    }
    if (word == "-c" || (word.size() >= 4 && std::string_view("-command").starts_with(word))) {
      from = i + 1;
      break;
    }
  }
  read.Text.clear();
  for (std::size_t i = from; i < words.size(); ++i) read.Text += (i > from ? " " : "") + words[i];
  return read;
}

ReadText ReadTextOf(std::string_view fileName, std::string_view arguments) {
  switch (ReaderOf(fileName)) {
    case Reader::Cmd: return CmdText(arguments);
    case Reader::PowerShell: return PowerShellText(fileName, arguments);
    default: return ReadText{Reader::Plain, std::string(arguments), "\"", "", {}};
  }
}

// A quoted part: the index of its opening quote and of its closing one (the end of the text
// when none closes it).
struct QuotedPart {
  std::size_t Open = 0;
  std::size_t Close = 0;
};

std::vector<QuotedPart> QuotedParts(const ReadText& read) {
  const std::string_view t = read.Text;
  std::vector<QuotedPart> parts;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (read.Quotes.find(t[i]) == std::string_view::npos) continue;
    // The command-line rules: a quote after an odd number of backslashes is a character.
    if (read.Kind == Reader::Plain && t[i] == '"') {
      std::size_t slashes = 0;
      while (slashes < i && t[i - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2) continue;
    }
    const char quote = t[i];
    std::size_t j = i + 1;
    for (; j < t.size(); ++j) {
      if (read.Kind == Reader::PowerShell && quote == '"' && t[j] == '`') {
        ++j;  // an escaped character
        continue;
      }
      if (read.Kind == Reader::Plain && t[j] == '\\' && j + 1 < t.size() && t[j + 1] == '"') {
        ++j;
        continue;
      }
      if (t[j] != quote) continue;
      if (j + 1 < t.size() && t[j + 1] == quote) {
        ++j;  // doubled: one quote character
        continue;
      }
      break;
    }
    parts.push_back({i, std::min(j, t.size())});
    i = j;
  }
  return parts;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

struct ComparablePath {
  std::vector<std::string> Parts;
  bool ReachesRoot = false;  // the parts were the root's at some point of the text
};

// A path's parts, "." and ".." resolved, each in the form the system compares: without the
// trailing dots and spaces Windows drops, and folded where letter case is ignored. A drive is
// the first part. With a root, the parts stop where they first are the root's: a path that
// passes through the root names it, wherever a way up leads afterwards.
ComparablePath ComparableParts(std::string_view path, const std::vector<std::string>* root = nullptr) {
  ComparablePath out;
  auto& parts = out.Parts;
  const bool windows = platform::paths::IgnoresCase();
  std::size_t i = 0;
  if (path.size() >= 2 && util::IsAsciiLetter(path[0]) && path[1] == ':') {
    parts.push_back({text::Fold(path[0]), ':'});
    i = 2;
  }
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    std::size_t j = i;
    while (j < path.size() && !IsSeparator(path[j])) ++j;
    std::string part(path.substr(i, j - i));
    if (windows) {
      while (!part.empty() && (part.back() == '.' || part.back() == ' ') && part != "." && part != "..") part.pop_back();
      for (auto& c : part) c = text::Fold(c);
    }
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (parts.size() > (windows ? 1u : 0u)) parts.pop_back();
    } else {
      parts.push_back(std::move(part));
      if (root && parts == *root) {
        out.ReachesRoot = true;
        return out;
      }
    }
    i = j;
  }
  return out;
}

bool StartsWithParts(const std::vector<std::string>& parts, const std::vector<std::string>& root) {
  return parts.size() >= root.size() && std::equal(root.begin(), root.end(), parts.begin());
}

struct StartRoot {
  fs::path Path;
  std::vector<std::string> Parts;
  bool Downloads = true;  // else the tools
};

struct NamedPath {
  std::string Written;   // as the text has it
  std::string FullPath;  // normalised
  const StartRoot* Root = nullptr;
};

// Every path into one of the roots that the text names. Throws ArgumentError for one outside
// quotes, or one holding a character the reader expands.
std::vector<NamedPath> FindNamedPaths(const ReadText& read, const std::vector<StartRoot>& roots,
                                      const std::string& shown) {
  const std::string_view t = read.Text;
  const auto parts = QuotedParts(read);
  std::vector<NamedPath> named;
  const std::string drive = roots.empty() || roots.front().Parts.empty() ? "" : roots.front().Parts.front();
  const bool hasDrives = !drive.empty() && drive.back() == ':';
  // Takes `word`, a path into `root` that the system reads as `full`.
  auto accept = [&](const std::string& word, const std::string& full, const StartRoot& root) {
    if (const auto at = word.find_first_of(read.Expands); at != std::string::npos) {
      throw ArgumentError("Refusing the command \"" + shown + "\": the path " + word + " holds \"" + word[at] +
                          "\", which " + std::string(read.Program) + " would expand after the path was tested.");
    }
    const auto normal = platform::paths::NormalizeFullPath(full);
    if (!normal) throw ProcessStartError("Cannot hand over " + word + ": invalid path.");
    // One that leaves the folder again goes to the folder's test too, which refuses it.
    named.push_back({word, *normal, &root});
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    // This machine's own drive shares ("\\localhost\C$\…") name its drives: the text is read
    // again with the share written as its drive.
    if (hasDrives && i + 1 < t.size() && IsSeparator(t[i]) && IsSeparator(t[i + 1])) {
      static const std::regex kOwnShare(
          R"(^[\\/]{2}(?:\?[\\/]UNC[\\/])?(?:localhost|127\.0\.0\.1|\[::1\])[\\/]([A-Za-z])\$(?=[\\/]))", std::regex::icase);
      std::match_results<std::string_view::const_iterator> share;
      if (std::regex_search(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(), share, kOwnShare)) {
        ReadText local = read;
        local.Text = std::string(t.substr(0, i)) + share[1].str() + ":" +
                     std::string(t.substr(i + static_cast<std::size_t>(share.length(0))));
        return FindNamedPaths(local, roots, shown);
      }
    }
    const bool driveStart = i + 2 < t.size() && util::IsAsciiLetter(t[i]) && t[i + 1] == ':' && IsSeparator(t[i + 2]);
    if (!driveStart && !IsSeparator(t[i])) continue;
    // A path begins at a word's start, not inside a name.
    if (i > 0) {
      const char before = t[i - 1];
      if (std::isalnum(static_cast<unsigned char>(before)) || std::string_view("._-~$%:").find(before) != std::string_view::npos)
        continue;
    }
    const QuotedPart* inside = nullptr;
    for (const auto& part : parts)
      if (part.Open < i && i < part.Close) inside = &part;
    std::size_t end = inside ? inside->Close : t.size();
    // A path that a quote of its own opens inside a longer quoted text runs to that quote.
    if (inside && i > inside->Open + 1 && (t[i - 1] == '"' || t[i - 1] == '\'')) {
      end = std::min(end, t.find(t[i - 1], i));
    }
    // A path without a drive is on the drive of the folders.
    const std::string prefix = !driveStart && hasDrives ? drive : "";
    const std::string written(t.substr(i, end - i));
    bool found = false;
    for (const auto& root : roots) {
      const auto resolved = ComparableParts(prefix + written, &root.Parts);
      if (!resolved.ReachesRoot && !StartsWithParts(resolved.Parts, root.Parts)) continue;
      const std::string folder = root.Downloads ? "downloads" : "tools";
      if (!inside) {
        throw ArgumentError("Refusing the command \"" + shown + "\": it names a path into the " + folder +
                            " folder outside quotes, where a space would end it. " +
                            (read.QuotesDropped ? "cmd drops the first and the last quote of a command that is not "
                                                  "one existing program's quoted name: put the whole command in "
                                                  "quotes once more."
                                                : "Write the path in quotes."));
      }
      accept(written, prefix + written, root);
      found = true;
      break;
    }
    // Short (8.3) names name the folders too, without a space: the word as the system reads it.
    if (!found && written.find('~') != std::string::npos) {
      const std::string word = inside ? written : written.substr(0, written.find_first_of(" \t"));
      const std::string full = platform::paths::LongPathName(prefix + word);
      for (const auto& root : roots) {
        if (full == prefix + word || !StartsWithParts(ComparableParts(full).Parts, root.Parts)) continue;
        accept(word, full, root);
        found = true;
        break;
      }
      if (found) end = i + word.size();
    }
    if (found) i = end;  // the path's own text names no further one
  }
  return named;
}

// The text with the variables the reader would expand put in: %NAME% for cmd, $env:NAME for
// PowerShell.
std::string Expanded(const ReadText& read) {
  if (read.Kind == Reader::Cmd) return platform::paths::ExpandEnvironmentVariables(read.Text);
  if (read.Kind != Reader::PowerShell) return read.Text;
  std::string percent;
  const std::string_view t = read.Text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool braced = text::StartsWithIgnoringCase(t.substr(i), "${env:");
    if (braced || text::StartsWithIgnoringCase(t.substr(i), "$env:")) {
      std::size_t j = i + (braced ? 6 : 5);
      const std::size_t from = j;
      while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_')) ++j;
      if (j > from) {
        percent += "%" + std::string(t.substr(from, j - from)) + "%";
        i = braced && j < t.size() && t[j] == '}' ? j : j - 1;
        continue;
      }
    }
    percent += t[i];
  }
  return platform::paths::ExpandEnvironmentVariables(percent);
}

// The downloads folder the services name, else the program's own.
fs::path DownloadsFolder(const TweakExecutor::Services& services) {
  return services.DownloadsRoot ? services.DownloadsRoot() : ProcessHelper::TestedStartRoots()[0];
}

// Tests every path into the downloads or tools folder that the command's text names, as a
// start of what is there would be tested; throws for any that fails or would not reach the
// program as tested. `downloads` is the services' downloads folder; the program's own is
// searched for too where it is another. `shown` names the command in messages, as the
// catalog wrote it.
void TestNamedPaths(std::string_view fileName, std::string_view arguments, const std::string& shown,
                    const fs::path& downloads, const TweakExecutor::Services& services) {
  const auto tested = ProcessHelper::TestedStartRoots();
  std::vector<StartRoot> roots;
  auto add = [&](const fs::path& path, bool isDownloads) {
    auto parts = ComparableParts(platform::paths::PathText(path)).Parts;
    for (const auto& root : roots) {
      if (root.Parts == parts) return;  // one folder is searched for once
    }
    roots.push_back({path, std::move(parts), isDownloads});
  };
  add(downloads, true);
  add(tested[0], true);
  add(tested[1], false);

  const auto read = ReadTextOf(fileName, arguments);
  const auto named = FindNamedPaths(read, roots, shown);
  if (ReadText expanded = read; (expanded.Text = Expanded(read)) != read.Text) {
    expanded.Expands = {};
    bool through = false;
    try {
      through = FindNamedPaths(expanded, roots, shown).size() != named.size();
    } catch (const ArgumentError&) {
      through = true;  // only the variables made it a path into the folders
    }
    if (through)
      throw ArgumentError("Refusing the command \"" + shown + "\": it reaches the downloads or tools folder through a "
                          "variable, which is expanded only after the path was tested. Write the path out.");
  }
  for (const auto& path : named) {
    const auto full = platform::paths::ToPath(path.FullPath);
    if (path.Root->Downloads) {
      if (!services.VerifyDownload)
        throw ProcessStartError("Cannot hand over " + path.Written + ": downloads cannot be verified.");
      services.VerifyDownload(full);
    } else if (!StartsWithParts(ComparableParts(path.FullPath).Parts, path.Root->Parts)) {
      throw ProcessStartError("Cannot hand over " + path.Written + ": it leaves the tools folder.");
    } else if (const auto failing = ProcessHelper::UntrustedAtStart(path.Root->Path, full)) {
      throw ProcessStartError("Cannot hand over " + path.Written + ": " +
                              platform::paths::PathText(failing->lexically_relative(path.Root->Path)) +
                              " could not be verified.");
    }
  }
}

void RunCommand(const CommandAction& action, const std::string& shown, const fs::path& downloads,
                const TweakExecutor::Services& services) {
  const auto fileName = action.FileName.value_or("");
  const auto arguments = action.Arguments.value_or("");
  TestNamedPaths(fileName, arguments, shown, downloads, services);
  (void)ProcessHelper::Start(fileName, arguments, false, action.WaitForExit,
                             action.ShowWindow ? ProcessWindowStyle::Normal : ProcessWindowStyle::Hidden);
}

std::string Shown(const CommandAction& action) {
  return action.FileName.value_or("") + (action.Arguments ? " " + *action.Arguments : "");
}

}  // namespace

void TweakExecutor::ExecuteActions(const TweakActionList& actions, const Services& services) {
  for (const auto& action : actions) {
    auto* command = dynamic_cast<const CommandAction*>(action.get());
    if (command && command->Arguments && command->Arguments->find(kDownloadPath) != std::string::npos) {
      CommandAction copy = *command;
      const auto downloads = DownloadsFolder(services);
      copy.Arguments = text::ReplaceAll(*command->Arguments, kDownloadPath,
                                        WithoutTrailingSeparators(platform::paths::PathText(downloads)));
      RunCommand(copy, Shown(*command), downloads, services);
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
  if (auto* a = dynamic_cast<const CommandAction*>(action))
    return RunCommand(*a, Shown(*a), DownloadsFolder(services), services);
  if (auto* a = dynamic_cast<const PowerShellAction*>(action)) {
    TestNamedPaths(ProcessHelper::kPowerShell, a->Script.value_or(""),
                   std::string(ProcessHelper::kPowerShell) + " " + a->Script.value_or(""), DownloadsFolder(services),
                   services);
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
  if (!SafeRegistry::IsValidKeyPath(*action.Path)) {
    throw ArgumentError(WriteTarget(action) + ": the key path \"" + *action.Path + "\" is not valid: it has an empty part.");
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
  return text::EqualsIgnoringCase(a, b);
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
  // A service this machine does not have has no start type to change: nothing is done for it,
  // and the list goes on with the services it has.
  if (WindowsServiceHelper::ServiceIsMissing(serviceName)) return;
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
