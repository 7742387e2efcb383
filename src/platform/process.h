#pragma once
// Processes: start a program with an argument vector, wait for it, read what it wrote; the
// program's own path; and the shell's execute with a verb.
//
// Arguments travel as a vector, one entry per argument, and never through a command
// interpreter, so no argument can split into two or be read as another flag. Where a caller
// holds a whole command-line text instead (catalog commands, scripts for PowerShell), the
// text reaches the program as it stands and the program splits it by the C runtime's rules
// (`SplitCommandLine`). A program named without a folder is looked up on PATH.
//
// Redirected output is drained on both pipes concurrently while the program runs, so a
// program that writes much to one pipe can never block on it while the other is read.
//
// No operation throws.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexil::platform::process {

// How a started program's window is shown (the show-window values). Programs here have no
// windows of their own, so the style is carried and has no further effect.
enum class WindowStyle { Normal = 0, Hidden = 1, Minimized = 2, Maximized = 3 };

// The arguments of a command-line text, split as the C runtime splits a program's command
// line: white space separates arguments outside double quotes; 2n backslashes before a
// quote give n backslashes and the quote opens or closes a quoted part, 2n+1 give n and a
// literal quote; "" inside a quoted part is a literal quote; other backslashes are literal.
[[nodiscard]] std::vector<std::string> SplitCommandLine(std::string_view text);

// Whether a variable is one of this program's own: every VEXIL_ variable, known or not (its
// settings overrides, keys, test hooks), except those that describe the machine a child
// acts on (the machine root, the account's names, the elevation) and, in a build with the
// test option, the test world's stand-in tools. Letter case ignored.
[[nodiscard]] bool IsProgramVariable(std::string_view name) noexcept;
// Whether a variable makes a loader or shell run or load code it names (LD_PRELOAD,
// LD_LIBRARY_PATH, LD_AUDIT, BASH_ENV, ENV, exported shell functions, a .NET profiler, ...).
// Letter case ignored.
[[nodiscard]] bool IsInjectionVariable(std::string_view name) noexcept;
// What no started program inherits: the program's own and the injection variables. One a
// caller sets in `Environment` is still passed.
[[nodiscard]] bool IsWithheldVariable(std::string_view name) noexcept;

// Takes every withheld variable out of this process's environment, so that nothing it
// starts inherits them, also what libraries start on their own (the web view's helper
// processes). Their values stay readable through ProgramVariable. Called once, first thing
// at start, while no other thread runs.
void CleanProgramEnvironment() noexcept;
// A variable of this process's environment, or, once the environment was cleaned, the value
// it had then. None when unset.
[[nodiscard]] std::optional<std::string> ProgramVariable(std::string_view name);

struct ProcessStartInfo {
  std::string FileName;                // a path, or a bare program name looked up on PATH
  std::vector<std::string> Arguments;  // without the program name
  // The arguments as one command-line text; when set it is used instead of `Arguments`.
  std::optional<std::string> CommandLine;
  std::optional<std::string> WorkingDirectory;
  bool RedirectStandardOutput = false;  // otherwise the output goes where this process's goes
  bool RedirectStandardError = false;
  bool CreateNoWindow = true;  // programs here never open a console window
  WindowStyle Style = WindowStyle::Hidden;
  // Variables set for the program on top of this process's environment, less the withheld
  // variables (IsWithheldVariable), which no child inherits.
  std::vector<std::pair<std::string, std::string>> Environment;

  [[nodiscard]] std::string ToString() const;  // `schtasks ["/Query", "/TN", "X"]`
};

struct ShellExecuteInfo;

// A started program. Move-only; dropping it neither waits for nor ends the program (the
// program is still reaped when it exits, so it never lingers as a zombie).
class Process {
public:
  // Starts the program; none when it cannot be started (missing, not executable). A
  // Windows executable named by path (a file starting with "MZ") runs through the program
  // that the machine root's "shell/exe-handler" names, with the file's path before the
  // arguments; without a handler it cannot be started.
  [[nodiscard]] static std::optional<Process> Start(const ProcessStartInfo& info) noexcept;

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  [[nodiscard]] int Id() const noexcept;
  // Waits until the program has exited, without limit when no time-out is given. True once
  // it has exited; redirected output is then complete.
  [[nodiscard]] bool WaitForExit(std::optional<std::chrono::milliseconds> timeout = std::nullopt) noexcept;
  [[nodiscard]] bool HasExited() const noexcept;
  // The exit code once exited (128 + the signal number for a program ended by a signal).
  [[nodiscard]] std::optional<int> ExitCode() const noexcept;
  // Ends the program at once, if it still runs. True when it had exited or was ended.
  [[nodiscard]] bool Kill() noexcept;
  // What the program wrote to a redirected pipe so far.
  [[nodiscard]] std::string StandardOutput() const;
  [[nodiscard]] std::string StandardError() const;

  struct State;

private:
  // The shell's execute may start a program that only the system's shell can start.
  friend std::optional<Process> ShellExecute(const ShellExecuteInfo& info) noexcept;
  explicit Process(std::shared_ptr<State> state) noexcept;
  std::shared_ptr<State> state_;
};

struct ProcessOutput {
  int ExitCode = 0;
  std::string StandardOutput;
  std::string StandardError;
};

// Starts with both pipes redirected and waits. None when the program could not be started
// or had not exited within the time-out (it is then left running).
[[nodiscard]] std::optional<ProcessOutput> Run(ProcessStartInfo info,
                                               std::optional<std::chrono::milliseconds> timeout) noexcept;

// This program's arguments as UTF-8, without its own path. On Windows they are read from the
// wide command line: the narrow ones main() receives are in the code page, which cannot hold
// every path.
[[nodiscard]] std::vector<std::string> ProgramArguments(int argc, char** argv);

// The full path of this program's executable; none when it cannot be determined.
[[nodiscard]] std::optional<std::string> CurrentExecutablePath() noexcept;

// The logon session this process runs in, as a number: no two sessions that are open at the
// same time share it (Windows: its session id; here: the login session of the audit system).
// 0 when the system names none.
[[nodiscard]] std::uint32_t LogonSessionId() noexcept;
// Tests stand another program in for this one (an empty text: "cannot be determined");
// none restores the real path.
void SetExecutablePathForTesting(std::optional<std::string> path);

// The shell's execute. The verb "runas" starts the program elevated once the machine's
// elevation prompt accepts (the machine root's "tokens/elevation-prompt" reading "deny"
// stands for the user refusing it); "" and "open" start it as this process is.
// A Windows executable (a file starting with "MZ") runs through the program that the
// machine root's "shell/exe-handler" names, with the file's path before the arguments; a
// native executable runs itself. Documents and web addresses are not programs: they go to
// the desktop opener (platform/shell_execute.h). None when nothing could be started.
struct ShellExecuteInfo {
  std::string File;
  std::string Verb;
  std::vector<std::string> Arguments;
  // The parameters as one command-line text; when set it is used instead of `Arguments`.
  std::optional<std::string> CommandLine;
  WindowStyle Style = WindowStyle::Normal;
  std::optional<std::string> WorkingDirectory;  // none: this process's
};
[[nodiscard]] std::optional<Process> ShellExecute(const ShellExecuteInfo& info) noexcept;

// One running program of this machine.
struct ProcessEntry {
  int Id = 0;
  int ParentId = 0;
  std::string Name;  // the program's file name without its folder ("explorer.exe")
  // The system cannot run without it: ending it stops or restarts the machine.
  bool Critical = false;
};

// Every running program that can be seen; empty when the list cannot be read.
[[nodiscard]] std::vector<ProcessEntry> EnumerateProcesses() noexcept;
// Ends a program by its id. False when it cannot be ended (gone, refused).
[[nodiscard]] bool KillProcess(int id) noexcept;
// This process's id.
[[nodiscard]] int CurrentProcessId() noexcept;

enum class Architecture { X86, X64, Arm, Arm64, Other };
// The operating system's processor architecture.
[[nodiscard]] Architecture OsArchitecture() noexcept;

}  // namespace vexil::platform::process
