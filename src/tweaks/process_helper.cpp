/*
 * Resolves a program name to a file that may be started, builds its command line, runs it and, on
 * request, collects its output and exit code. Run passes each request through ResolveProgram,
 * which looks up a bare name in the system folders and accepts a full path only directly in those
 * folders or below the download and tool roots. Under those roots the program, and the executables
 * and links that lie with it, must first pass a signature test. A refused or failed start surfaces
 * as ProcessStartError, an expired wait as ProcessTimeoutError.
 */
#include "tweaks/process_helper.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/system_directories.h"
#include "platform/file_tree.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "util/ascii_text.h"

namespace vexil::tweaks {

namespace proc = platform::process;
namespace fs = std::filesystem;

namespace {

std::string Trim(std::string text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all-white text has no first character to keep, and substr would throw on npos.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

constexpr auto& SameName = util::EqualsIgnoringCase;

// The file of that name in the folder, letter case ignored as the target system does.
std::optional<fs::path> FindInFolder(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  const auto exact = folder / platform::paths::ToPath(name);
  // The direct test spares listing the folder when the name matches as written; with the error
  // code, a missing file gives false instead of an exception.
  if (fs::is_regular_file(exact, ec)) return exact;
  for (const auto& entry : platform::files::ListTree(folder, false).Entries) {
    if (entry.Kind == platform::files::EntryKind::File && SameName(platform::paths::PathText(entry.Path.filename()), name))
      return entry.Path;
  }
  return std::nullopt;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The order decides which file wins: a bare name present in both System32 and the Windows folder
// resolves to the one in System32.
std::array<fs::path, 4> SystemFolders() {
  const auto system32 = shell::SystemDirectories::System32();
  return {system32, shell::SystemDirectories::Windows(), system32 / "Wbem", system32 / "WindowsPowerShell" / "v1.0"};
}

// Both normalised; letter case ignored where the system ignores it.
bool SameFolder(const fs::path& a, const fs::path& b) {
  auto text = [](const fs::path& p) {
    // Normalising works on the text alone: links are not followed and the path need not exist.
    // Trailing separators go afterwards, so "C:\Windows\" and "C:\Windows" compare equal.
    auto normal = p.lexically_normal();
    auto t = platform::paths::PathText(normal.make_preferred());
    while (t.size() > 1 && t.back() == platform::paths::Separator()) t.pop_back();
    return t;
  };
  return platform::paths::IgnoresCase() ? SameName(text(a), text(b)) : text(a) == text(b);
}

// Compares whole parent folders rather than text prefixes, so "downloads2\a.exe" is not taken to
// be below "downloads". The file may lie at any depth.
bool IsBelow(const fs::path& file, const fs::path& folder) {
  for (auto parent = file.parent_path(); !parent.empty(); parent = parent.parent_path()) {
    if (SameFolder(parent, folder)) return true;
    // The parent of a root is the root itself, so without this stop the loop would never end.
    if (parent == parent.parent_path()) break;
  }
  return false;
}

// How a message names a program: a bare name as given, a full path by its file name, so
// that no text shows where the system keeps its folders.
std::string ShownName(std::string_view fileName) {
  const auto slash = fileName.find_last_of("/\\");
  return Quoted(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
}

}  // namespace

std::string ProcessHelper::QuoteArgument(std::string_view argument) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // they stand before the closing quote
  out += '"';
  return out;
}

// The script travels as one quoted argument, so its spaces and quotes survive the splitting of the
// command line.
std::string ProcessHelper::PowerShellArguments(std::string_view script) {
  return "-NoProfile -ExecutionPolicy Bypass -Command " + QuoteArgument(script);
}

fs::path ProcessHelper::PowerShellPath() {
  return shell::SystemDirectories::System32() / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

fs::path ProcessHelper::ResolveProgram(std::string_view fileName) {
  if (fileName.find_first_not_of(" \t") == std::string_view::npos) throw ProcessStartError("No program was named.");
  // A C string ends at the first NUL, so the name checked and the name started could differ. The
  // message shows only the part before it.
  if (fileName.find('\0') != std::string_view::npos) {
    throw ProcessStartError("Cannot start " + Quoted(fileName.substr(0, fileName.find('\0'))) + ": invalid name.");
  }
  // The colon counts as well, so a drive-relative name such as "C:tool.exe" must pass the
  // full-path test and is not searched for as a bare name.
  const bool hasFolder = fileName.find_first_of("/\\:") != std::string_view::npos;
  if (hasFolder) {
    if (!platform::paths::IsLocalAbsolutePath(fileName)) {
      throw ProcessStartError("Cannot start " + Quoted(fileName) +
                              ": only a full path or a bare program name is accepted.");
    }
    auto full = platform::paths::NormalizeFullPath(fileName);
    if (!full) throw ProcessStartError("Cannot start " + Quoted(fileName) + ": invalid path.");
    const fs::path program = platform::paths::ToPath(*full);
    // A full path names no more than a bare name could: a program of the system folders, or
    // a download or tool that passes the start test right now, with everything its folder
    // would let it load (what was fetched without being started was never tested).
    for (const auto& folder : SystemFolders()) {
      // The program must lie directly in one of these folders; a deeper subfolder of System32
      // matches only if SystemFolders lists it.
      if (SameFolder(program.parent_path(), folder)) return program;
    }
    for (const auto& folder : TestedStartRoots()) {
      if (!IsBelow(program, folder)) continue;
      const auto failing = UntrustedAtStart(folder, program);
      if (!failing) return program;
      // The result is the program itself when its own test failed; any other path is something
      // found with it, named relative to the root.
      if (*failing == program)
        throw ProcessStartError("Cannot start " + Quoted(fileName) + ": its digital signature could not be verified.");
      throw ProcessStartError("Cannot start " + Quoted(fileName) + ": " +
                              Quoted(platform::paths::PathText(failing->lexically_relative(folder))) +
                              " beside it could not be verified.");
    }
    throw ProcessStartError("Cannot start " + Quoted(fileName) +
                            ": only programs of the system folders or verified downloads are started.");
  }
  std::string name(fileName);
  // Any dot counts as an extension: "powercfg" becomes "powercfg.exe", while "my.tool" is looked
  // up unchanged.
  if (name.find('.') == std::string::npos) name += ".exe";
  for (const auto& folder : SystemFolders()) {
    if (auto found = FindInFolder(folder, name)) return *found;
  }
  throw ProcessStartError("Cannot start " + Quoted(fileName) + ": the program is not in the system folders.");
}

std::array<fs::path, 2> ProcessHelper::TestedStartRoots() {
  // The downloads, and the tools' own folders that only their verified archives fill.
  const auto data = shell::SystemDirectories::ProtectedData();
  return {data / "downloads", data / "tools"};
}

bool ProcessHelper::IsTrusted(const fs::path& file) noexcept {
  return platform::trust::VerifyEmbeddedSignature(file) == platform::trust::kTrusted;
}

// The extension is tried first because it needs no file access. Otherwise the first two bytes
// decide, so a Windows executable under another extension is still recognised by its "MZ" mark; a
// file shorter than that fails the read and gives false.
bool ProcessHelper::IsExecutableOrLibrary(const fs::path& file) {
  static constexpr std::array<std::string_view, 10> kKinds = {".exe", ".dll", ".sys", ".ocx", ".cpl",
                                                               ".scr", ".com", ".msi", ".drv", ".efi"};
  const std::string ext = util::Lower(platform::paths::PathText(file.extension()));
  if (std::find(kKinds.begin(), kKinds.end(), ext) != kKinds.end()) return true;
  std::ifstream in(file, std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == 'M' && head[1] == 'Z';
}

// Gathers links, executables and libraries that `passes` turns down, and the folder itself if
// listing it failed. Other kinds of file are not tested, so an empty result speaks only for what a
// loader could pick up.
std::vector<fs::path> ProcessHelper::FailingFiles(const fs::path& folder, const FileTest& passes, bool recursive) {
  namespace files = platform::files;
  std::vector<fs::path> failing;
  const auto listing = files::ListTree(folder, recursive);
  for (const auto& entry : listing.Entries) {
    // A link could lead a loader anywhere.
    if (entry.Kind == files::EntryKind::Link ||
        (entry.Kind == files::EntryKind::File && IsExecutableOrLibrary(entry.Path) && !passes(entry.Path)))
      failing.push_back(entry.Path);
  }
  if (listing.Error) failing.push_back(folder);  // an unreadable folder is no verified one
  // Sorting makes the result independent of listing order, so UntrustedAtStart names the same file
  // each time.
  std::sort(failing.begin(), failing.end());
  return failing;
}

// Gives the first path that fails, or none when all pass. The path itself is tested before its
// surroundings, so a bad program is reported as itself and not as a neighbour. `path` must lie
// below `root`, since the relative path selects what else is tested.
std::optional<fs::path> ProcessHelper::UntrustedAtStart(const fs::path& root, const fs::path& path) {
  // Comes before the signature test so that a link is refused whatever it points to.
  if (platform::files::IsLink(path)) return path;
  std::error_code ec;
  const bool folder = fs::is_directory(fs::symlink_status(path, ec));
  if (!folder && !IsTrusted(path)) return path;
  // The number of parts sets the scope. For "downloads\a.exe" there is one part, so only the files
  // directly in the root are tested. For "downloads\pack\bin\a.exe" the first part is "pack", and
  // that whole tree is tested, including folders above the program's own.
  const auto relative = path.lexically_relative(root);
  // The file itself has just passed; its folder's check takes that answer rather than hashing it again.
  const auto besides = [&](const fs::path& file) { return file == path || IsTrusted(file); };
  std::vector<fs::path> failing;
  if (folder) {
    failing = FailingFiles(path, IsTrusted, true);
  } else if (std::distance(relative.begin(), relative.end()) == 1) {
    failing = FailingFiles(root, besides, false);
  } else {
    failing = FailingFiles(root / *relative.begin(), besides, true);
  }
  if (failing.empty()) return std::nullopt;
  return failing.front();
}

// Drops the exit code, and a non-zero one raises no error in Run either; a caller that cares must
// use Run and test it.
std::string ProcessHelper::Start(std::string_view fileName, std::string_view arguments, bool captureOutput,
                                 bool waitForExit, ProcessWindowStyle windowStyle) {
  return Run(fileName, arguments, captureOutput, waitForExit, windowStyle).Output;
}

ProcessRunResult ProcessHelper::Run(std::string_view fileName, std::string_view arguments, bool captureOutput,
                                    bool waitForExit, ProcessWindowStyle windowStyle,
                                    std::optional<std::chrono::milliseconds> timeout) {
  // Only this exact name turns `arguments` into a script to be wrapped; PowerShell named any other
  // way receives them unchanged as its command line.
  const bool powerShell = fileName == kPowerShell;
  // PowerShell is found like every other program, so its failures read the same way.
  const fs::path program = ResolveProgram(fileName);
  const std::string commandLine = powerShell ? PowerShellArguments(arguments) : std::string(arguments);
  // The cast relies on both enums giving the same number to the same style, so a change to one
  // must be mirrored in the other.
  const auto style = static_cast<proc::WindowStyle>(windowStyle);

  std::optional<proc::Process> process;
  // Capturing needs redirected pipes, which Process::Start sets up; without capture the program
  // goes through ShellExecute.
  if (captureOutput) {
    proc::ProcessStartInfo info;
    info.FileName = platform::paths::PathText(program);
    info.CommandLine = commandLine;
    info.RedirectStandardOutput = true;
    info.RedirectStandardError = true;
    info.CreateNoWindow = windowStyle == ProcessWindowStyle::Hidden;
    info.Style = style;
    process = proc::Process::Start(info);
  } else {
    proc::ShellExecuteInfo info;
    info.File = platform::paths::PathText(program);
    info.CommandLine = commandLine;
    info.Style = style;
    process = proc::ShellExecute(info);
  }
  if (!process) throw ProcessStartError("Cannot start " + ShownName(fileName) + ": the system could not start it.");

  ProcessRunResult result;
  // Reading all of the output means reading until the program has closed its pipes.
  if (!captureOutput && !waitForExit) return result;
  // After a timeout the process is killed and given at most five more seconds, so one that will
  // not go cannot hold the caller for good. Both results are ignored because the error is thrown
  // either way.
  if (!process->WaitForExit(timeout)) {
    (void)process->Kill();
    (void)process->WaitForExit(std::chrono::seconds(5));
    throw ProcessTimeoutError(ShownName(fileName) + " did not end within " +
                              std::to_string(timeout ? timeout->count() : 0) + " ms and was ended.");
  }
  result.ExitCode = process->ExitCode();
  if (captureOutput) {
    // All of standard output comes first, then all of standard error, not in the order written.
    // StandardOutput is kept apart for callers that must not see error text mixed in.
    result.Output = Trim(process->StandardOutput() + process->StandardError());
    result.StandardOutput = Trim(process->StandardOutput());
  }
  return result;
}

}  // namespace vexil::tweaks
