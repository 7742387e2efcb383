#pragma once
// Starting outside programs: tweak commands and scripts, state probes, the BIOS tool, QoS
// commands, drive queries, restore points and power plans all start their programs here.
//
// Programs are found only in the system folders (System32, the Windows folder, System32's
// Wbem and WindowsPowerShell\v1.0): never through the current folder or the program's own
// folder, where a planted file could stand in for them. A full path must name a file of
// those folders, or a file below the downloads or tools folder that passes the start test
// (UntrustedAtStart) when it is started, as a start after a download does.
//
// Arguments are one command-line text, handed to the program as it stands. The PowerShell
// wrapping quotes the script by the command-line rules, so every character of a script
// (double quotes, backslashes, "$") reaches PowerShell unchanged and cannot end the
// command early or add arguments.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vexil::tweaks {

// The program could not be found or started; the message says which and why.
VEXIL_DECLARE_ERROR(ProcessStartError, Error);
// The program did not end within the time-out it was given; it was ended.
VEXIL_DECLARE_ERROR(ProcessTimeoutError, Error);

enum class ProcessWindowStyle { Normal = 0, Hidden = 1, Minimized = 2, Maximized = 3 };

struct ProcessRunResult {
  std::string Output;            // standard output then standard error, trimmed; "" uncaptured
  std::string StandardOutput;    // standard output alone, trimmed, for callers that read it as data
  std::optional<int> ExitCode;   // none when the caller did not wait
};

class ProcessHelper {
public:
  // The one file name that gets the PowerShell wrapping (exact, case-sensitive).
  inline static constexpr std::string_view kPowerShell = "PowerShell.exe";

  // Starts the program and gives its output (see Run), or "" when output is not captured.
  // The exit code is not looked at. Throws ProcessStartError when the program cannot be
  // found or started.
  static std::string Start(std::string_view fileName, std::string_view arguments, bool captureOutput,
                           bool waitForExit, ProcessWindowStyle windowStyle);

  // Start, also giving the exit code. "PowerShell.exe" runs the system's PowerShell with
  // the script in `arguments` as its command (PowerShellArguments); other names take the
  // arguments unchanged. Captured output is read from both pipes while the program runs and
  // implies waiting. Uncaptured programs start as the shell starts them. With a time-out, a
  // program still running after it is ended and ProcessTimeoutError thrown; without one a
  // waiting caller waits for as long as the program runs.
  static ProcessRunResult Run(std::string_view fileName, std::string_view arguments, bool captureOutput,
                              bool waitForExit, ProcessWindowStyle windowStyle,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // "-NoProfile -ExecutionPolicy Bypass -Command " followed by the script as one quoted
  // argument (QuoteArgument).
  [[nodiscard]] static std::string PowerShellArguments(std::string_view script);

  // The argument in double quotes, escaped so that the command-line split gives it back
  // exactly: a quote becomes \", backslashes before a quote or the closing quote double.
  [[nodiscard]] static std::string QuoteArgument(std::string_view argument);

  // The system's PowerShell: System32\WindowsPowerShell\v1.0\powershell.exe.
  [[nodiscard]] static std::filesystem::path PowerShellPath();

  // The full path of a program: a full local path is taken when it names a file directly in
  // a system folder, or a file below the downloads or tools folder that passes the start test
  // now; a bare name (".exe" added when it has no extension) is looked for in the system
  // folders, letter case ignored. Throws ProcessStartError for a relative path with folders, a
  // full path elsewhere or one that fails the start test, or a name that no system folder holds.
  [[nodiscard]] static std::filesystem::path ResolveProgram(std::string_view fileName);

  // ---- The start test of downloads and tools, whichever way they are started

  // The folders whose programs are started only after the start test: the downloads and the
  // tools' own folders, below the protected data folder.
  [[nodiscard]] static std::array<std::filesystem::path, 2> TestedStartRoots();

  using FileTest = std::function<bool(const std::filesystem::path&)>;
  // Whether the file's embedded signature is trusted now.
  [[nodiscard]] static bool IsTrusted(const std::filesystem::path& file) noexcept;
  // What a process may load or start: a PE file, or a file named like one.
  [[nodiscard]] static bool IsExecutableOrLibrary(const std::filesystem::path& file);
  // The failing entries of the folder (with `recursive`, of every folder below it too), in path
  // order: links, whatever they point at, and executables or libraries that fail `passes`. A
  // folder that cannot be listed fails as well.
  [[nodiscard]] static std::vector<std::filesystem::path> FailingFiles(const std::filesystem::path& folder,
                                                                        const FileTest& passes, bool recursive);
  // The start test of what is at `path` below `root`: a file must be trusted itself, and so
  // must every executable and library of the folder it has to itself (its first part below the
  // root, with all below it; for a file directly in the root, the root's own files); a folder,
  // everything in it. A link never passes. Gives the first that fails (`path` itself when it
  // does), none when all pass.
  [[nodiscard]] static std::optional<std::filesystem::path> UntrustedAtStart(const std::filesystem::path& root,
                                                                             const std::filesystem::path& path);
};

}  // namespace vexil::tweaks
