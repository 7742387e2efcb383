// Processes through CreateProcessW: each program starts suspended inside a job of its own (so
// Kill ends the program with everything it started), redirected pipes are drained by a thread
// each, and a waiter thread records the exit.
#include "platform/process.h"
#include "platform/common/process_state.h"
#include "platform/windows/win32.h"

#include <shellapi.h>
#undef ShellExecute  // the system header names its own function so
#include <tlhelp32.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <thread>


namespace vexil::platform::process {

namespace {

// The program's own handle and its job's, beside what every system keeps.
struct SystemState : Process::State {
  // Adopt fills both handles. Watch waits on this one and reads the exit code from it, and
  // EndProgram falls back to it when the job can't be used.
  win32::Handle process;
  // Null when the program could not join a job or was started through the elevation prompt. No
  // kill-on-close limit is set on it, so closing this handle does not by itself end the program;
  // that takes EndProgram.
  win32::Handle job;
};

// Only one start at a time makes its pipe ends inheritable, so no other start's program
// inherits them.
std::mutex g_startMutex;

// Runs on a detached thread of its own. It takes the shared pointer by value, so the state
// outlives the Process object if that goes first, and it owns the pipe's read end, which it closes
// itself.
void Drain(std::shared_ptr<Process::State> state, HANDLE pipe, bool isError) {
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    // When the last write end is closed, ReadFile fails and the loop ends. That can be later than
    // the program's own exit, because a child that inherited the write end keeps the pipe open.
    if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    AppendOutput(*state, isError, buffer, n);
  }
  ::CloseHandle(pipe);
  // Comes after the last AppendOutput, so all the text read from this pipe is in the state before
  // the pipe is reported closed.
  PipeClosed(*state);
}

// Waits without holding the mutex, so output can still be appended and the state read while the
// program runs. The lock is taken just to publish the result.
void Watch(std::shared_ptr<SystemState> state) {
  ::WaitForSingleObject(state->process.get(), INFINITE);
  DWORD code = 0;
  const BOOL ok = ::GetExitCodeProcess(state->process.get(), &code);
  std::lock_guard lock(state->mutex);
  state->exited = true;
  // Exit codes are unsigned in Windows, so large ones turn negative here: 0xC0000005 becomes
  // -1073741819. An exit code that can't be read is recorded as -1, which a program can also
  // return itself.
  state->exitCode = ok ? static_cast<int>(code) : -1;
  state->changed.notify_all();
}

// One argument written so that the C runtime's splitting gives it back unchanged.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  // Without blanks or quotes the argument goes in as it is, even with backslashes, since those are
  // special only before a quote. An empty argument must take the quoted path, or it would vanish
  // from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    // Counts a run of backslashes first, because how they are written depends on what follows: the
    // end of the argument, a quote or some other character.
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // The run is doubled and one more backslash escapes the quote itself: the three characters
      // a\" come out as a\\\" inside the quotes.
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += arg[i];
    }
  }
  line += L'"';
}

// A colon counts too, so a drive-relative name such as C:tool.exe is taken as a path and not
// searched for.
bool HasFolder(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

// The program's file: a path as given, or a bare name looked up on PATH (".exe" added when
// the name has no extension of its own).
std::optional<std::wstring> Resolve(const std::string& fileName) {
  const std::wstring name = win32::Wide(fileName);
  if (name.empty()) return std::nullopt;
  if (HasFolder(fileName)) {
    const DWORD a = ::GetFileAttributesW(name.c_str());
    // A folder is refused here, so a path that exists but can't be a program fails before anything
    // is created.
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return name;
  }
  std::wstring buffer(MAX_PATH, L'\0');
  // When the buffer is too small, SearchPathW returns the size it needs instead of a length. The
  // second attempt uses that size; if the answer has grown again in between, the lookup gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(buffer.size()), buffer.data(),
                                  nullptr);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n + 1);
  }
  return std::nullopt;
}

bool LessNoCase(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

std::wstring NameOf(const std::wstring& entry) {
  // The search starts at the second character, so the name of "=C:=C:\x" is "=C:" and not empty.
  // An entry without a further "=" is returned whole, which EnvironmentEntries uses to detect it.
  const auto eq = entry.find(L'=', 1);  // "=C:=C:\x" entries start with "="
  return entry.substr(0, eq);
}

// This process's environment with the additions on top, sorted as the system keeps it.
std::wstring BuildEnvironment(const ProcessStartInfo& info) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  // Filters what is inherited, before the additions go in, so a name the caller sets explicitly in
  // info.Environment is not removed by this step.
  std::erase_if(entries, [](const std::wstring& e) { return IsWithheldVariable(win32::Utf8(NameOf(e))); });
  for (const auto& [name, value] : info.Environment) {
    const std::wstring wname = win32::Wide(name);
    // Names are compared without case, as Windows does. With an inherited Path=C:\a and an
    // addition PATH=C:\b, the first is dropped and just PATH=C:\b remains; two entries for one
    // name would leave it open which the program sees.
    std::erase_if(entries, [&](const std::wstring& e) {
      const auto n = NameOf(e);
      return ::CompareStringOrdinal(n.c_str(), static_cast<int>(n.size()), wname.c_str(),
                                    static_cast<int>(wname.size()), TRUE) == CSTR_EQUAL;
    });
    entries.push_back(wname + L"=" + win32::Wide(value));
  }
  // Sorts by name and not by whole entry: "=" sorts after the digits, so comparing entries would
  // put A1=x before A=x.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return LessNoCase(NameOf(a), NameOf(b)); });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  // Each entry ends with a null and one more ends the block: A=1 and B=2 give "A=1\0B=2\0\0".
  // CreateProcessW finds the end by that extra null, as it is passed no length.
  block += L'\0';
  return block;
}

WORD ShowOf(WindowStyle style) {
  switch (style) {
    case WindowStyle::Normal: return SW_SHOWNORMAL;
    case WindowStyle::Hidden: return SW_HIDE;
    case WindowStyle::Minimized: return SW_SHOWMINIMIZED;
    case WindowStyle::Maximized: return SW_SHOWMAXIMIZED;
  }
  // Reached just for a value outside the enumeration, which is treated as hidden.
  return SW_HIDE;
}

// An inheritable copy of one of this process's standard handles (or of the null device).
win32::Handle InheritableStd(DWORD which) {
  // The handle can be null or invalid, for example in a program without a console. The null device
  // then stands in: reads end at once and writes are discarded.
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return win32::Handle(copy);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return win32::Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                     OPEN_EXISTING, 0, nullptr));
}

// Hands both handles to a new state, which the caller must not close afterwards. The job may be
// null. No thread is started here; each caller starts Watch itself, or the exit would go
// unrecorded.
std::shared_ptr<SystemState> Adopt(HANDLE processHandle, HANDLE job) {
  auto state = std::make_shared<SystemState>();
  state->process.reset(processHandle);
  state->job.reset(job);
  state->pid = static_cast<int>(::GetProcessId(processHandle));
  return state;
}

}  // namespace

std::optional<Process> Process::Start(const ProcessStartInfo& info) noexcept {
  try {
    const auto program = Resolve(info.FileName);
    if (!program) return std::nullopt;
    std::wstring line;
    AppendQuoted(line, *program);
    // A ready-made command line is appended as it stands, with no quoting, and takes precedence
    // over Arguments, which are quoted one by one.
    if (info.CommandLine) {
      if (!info.CommandLine->empty()) line += L" " + win32::Wide(*info.CommandLine);
    } else {
      for (const auto& arg : info.Arguments) {
        line += L' ';
        AppendQuoted(line, win32::Wide(arg));
      }
    }
    std::wstring environment = BuildEnvironment(info);
    std::optional<std::wstring> directory;
    if (info.WorkingDirectory) directory = win32::Wide(*info.WorkingDirectory);

    // Everything that needs no inheritable handle is prepared before this lock. It is held until
    // the function returns, past the point where this process's copies of the inheritable ends are
    // closed.
    std::lock_guard startLock(g_startMutex);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    win32::Handle outRead, outWrite, errRead, errWrite;
    auto makePipe = [&](win32::Handle& read, win32::Handle& write) {
      HANDLE r = nullptr, w = nullptr;
      if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
      read.reset(r);
      write.reset(w);
      // CreatePipe makes both ends inheritable, but the program needs just the write end. With a
      // read end of its own, it would not notice when this process stops reading.
      return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != FALSE;
    };
    if (info.RedirectStandardOutput && !makePipe(outRead, outWrite)) return std::nullopt;
    if (info.RedirectStandardError && !makePipe(errRead, errWrite)) return std::nullopt;
    win32::Handle in = InheritableStd(STD_INPUT_HANDLE);
    win32::Handle out = info.RedirectStandardOutput ? std::move(outWrite) : InheritableStd(STD_OUTPUT_HANDLE);
    win32::Handle err = info.RedirectStandardError ? std::move(errWrite) : InheritableStd(STD_ERROR_HANDLE);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    // STARTF_USESTDHANDLES applies to all three handles at once, so the streams that are not
    // redirected must be filled in too.
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.hStdInput = in.get();
    si.hStdOutput = out.get();
    si.hStdError = err.get();
    si.wShowWindow = ShowOf(info.Style);
    PROCESS_INFORMATION pi{};
    // The environment block is wide text, which CreateProcessW must be told. Starting suspended
    // leaves time to assign the job before the program can start children outside it.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (info.CreateNoWindow) flags |= CREATE_NO_WINDOW;
    // CreateProcessW may write into the command line buffer, so it gets a copy of its own.
    std::wstring mutableLine = line;
    if (!::CreateProcessW(program->c_str(), mutableLine.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                          directory ? directory->c_str() : nullptr, &si, &pi))
      return std::nullopt;
    // The job holds the program and whatever it starts; it may already sit in a job that
    // allows no other, and then runs without one of its own.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job && !::AssignProcessToJobObject(job, pi.hProcess)) {
      ::CloseHandle(job);
      // With no job, EndProgram ends the program alone and not what it started.
      job = nullptr;
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    // This process must drop its write ends once the program has its own. While one stays open
    // here, ReadFile in Drain would not see the end of the pipe.
    in.reset();
    out.reset();
    err.reset();

    auto state = Adopt(pi.hProcess, job);
    // Set before the threads start, because a Drain thread may call PipeClosed at once. With both
    // streams redirected the count is 2.
    state->openPipes = (info.RedirectStandardOutput ? 1 : 0) + (info.RedirectStandardError ? 1 : 0);
    if (info.RedirectStandardOutput) std::thread(Drain, state, outRead.release(), false).detach();
    if (info.RedirectStandardError) std::thread(Drain, state, errRead.release(), true).detach();
    std::thread(Watch, state).detach();
    return Process(std::move(state));
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::pair<std::string, std::string>> EnvironmentEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
      const std::wstring entry(p);
      const auto name = NameOf(entry);
      // Leaves out entries without a "=" and the system's per-drive ones such as "=C:=C:\x", whose
      // names start with "=".
      if (name.empty() || name.size() == entry.size() || name[0] == L'=') continue;
      entries.emplace_back(win32::Utf8(name), win32::Utf8(entry.substr(name.size() + 1)));
    }
    ::FreeEnvironmentStringsW(block);
  }
  return entries;
}

void RemoveVariable(const std::string& name) noexcept {
  try {
    const std::wstring wide = win32::Wide(name);
    // The C runtime keeps a copy of its own, which getenv reads.
    ::_wputenv_s(wide.c_str(), L"");
    ::SetEnvironmentVariableW(wide.c_str(), nullptr);
  } catch (...) {
  }
}

bool EndProgram(Process::State& state) noexcept {
  // Every state here is made by Adopt.
  auto& system = static_cast<SystemState&>(state);
  // Ending the job ends the program and its children with exit code 1. If there is no job, or that
  // call fails, the program alone is ended, with the same code.
  if (system.job.valid() && ::TerminateJobObject(system.job.get(), 1)) return true;
  return ::TerminateProcess(system.process.get(), 1) != FALSE;
}

std::uint32_t LogonSessionId() noexcept {
  // A failed lookup also gives 0, so callers can't tell it from session 0.
  DWORD session = 0;
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) ? session : 0;
}

std::optional<std::string> SystemExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A cut-off path returns the full buffer size, so a length below it means that the whole path
    // fitted. The buffer doubles from 260 up to 33280, and if that is still too small the function
    // gives up.
    if (n < buffer.size()) return win32::Utf8(std::wstring_view(buffer.data(), n));
    if (buffer.size() > 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}


std::optional<Process> ShellExecute(const ShellExecuteInfo& info) noexcept {
  try {
    const bool elevate = info.Verb == "runas";
    // Accepts an empty verb, "open" and "runas"; another verb starts nothing. The first two go
    // through Process::Start, so File must name a program and not a document.
    if (!elevate && !info.Verb.empty() && info.Verb != "open") return std::nullopt;
    if (!elevate) {
      ProcessStartInfo start;
      start.FileName = info.File;
      if (info.CommandLine) start.CommandLine = info.CommandLine;
      else start.Arguments = info.Arguments;
      start.Style = info.Style;
      start.WorkingDirectory = info.WorkingDirectory;
      return Process::Start(start);
    }
    // Elevation goes through the system's prompt; a refused prompt starts nothing.
    std::wstring parameters;
    if (info.CommandLine) {
      parameters = win32::Wide(*info.CommandLine);
    } else {
      for (const auto& arg : info.Arguments) {
        // A separator is added once there is text before it. An empty first argument still leaves
        // "" in the line, so the next one is separated properly.
        if (!parameters.empty()) parameters += L' ';
        AppendQuoted(parameters, win32::Wide(arg));
      }
    }
    const std::wstring file = win32::Wide(info.File);
    std::optional<std::wstring> directory;
    if (info.WorkingDirectory) directory = win32::Wide(*info.WorkingDirectory);
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    // SEE_MASK_NOCLOSEPROCESS makes the call return the process handle that Adopt needs.
    // SEE_MASK_NOASYNC makes it finish its work before returning, since the calling thread may
    // have no message loop.
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    sei.lpVerb = L"runas";
    sei.lpFile = file.c_str();
    sei.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    sei.lpDirectory = directory ? directory->c_str() : nullptr;
    sei.nShow = ShowOf(info.Style);
    // The call can succeed without giving a process handle. There would be nothing to wait on or
    // end, so that counts as a failure.
    if (!::ShellExecuteExW(&sei) || !sei.hProcess) return std::nullopt;
    // An elevated program gets no job and no pipes: EndProgram acts on it alone, and no Drain
    // thread runs.
    auto state = Adopt(sei.hProcess, nullptr);
    std::thread(Watch, state).detach();
    return Process(std::move(state));
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<ProcessEntry> EnumerateProcesses() noexcept {
  std::vector<ProcessEntry> list;
  try {
    win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return list;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    // The processes that stop the machine when they end.
    static constexpr std::wstring_view kCritical[] = {L"system", L"smss.exe", L"csrss.exe", L"wininit.exe",
                                                      L"winlogon.exe", L"services.exe", L"lsass.exe"};
    for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok; ok = ::Process32NextW(snapshot.get(), &entry)) {
      ProcessEntry e;
      e.Id = static_cast<int>(entry.th32ProcessID);
      e.ParentId = static_cast<int>(entry.th32ParentProcessID);
      std::wstring name(entry.szExeFile);
      e.Name = win32::Utf8(name);
      std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towlower(c); });
      // The name was lowered just for this comparison; e.Name keeps its original case. The two ids
      // are critical whatever name they carry.
      e.Critical = e.Id == 0 || e.Id == 4 ||
                   std::find(std::begin(kCritical), std::end(kCritical), name) != std::end(kCritical);
      list.push_back(std::move(e));
    }
  } catch (...) {
  }
  // After an exception, the entries gathered so far are returned, so the list can be partial or
  // empty.
  return list;
}

bool KillProcess(int id) noexcept {
  // Refuses 0 and negative ids, which would turn into large unsigned ones in the cast. Unlike
  // EndProgram, this ends one process and leaves its children running.
  if (id <= 0) return false;
  win32::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id)));
  if (!h.valid()) return false;
  return ::TerminateProcess(h.get(), 1) != FALSE;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // The same splitting rules as the runtime's, applied to the wide text; the first is the
  // program itself.
  if (const wchar_t* line = ::GetCommandLineW()) {
    auto args = SplitCommandLine(win32::Utf8(line));
    if (!args.empty()) {
      args.erase(args.begin());
      return args;
    }
  }
  std::vector<std::string> args;
  // Used when the wide command line is missing or splits into nothing. It skips argv[0], as the
  // branch above drops the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int CurrentProcessId() noexcept { return static_cast<int>(::GetCurrentProcessId()); }

Architecture OsArchitecture() noexcept {
  // The native query is used because the plain one tells a 32-bit program under WOW64 about its
  // emulated processor.
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return Architecture::X64;
    case PROCESSOR_ARCHITECTURE_INTEL: return Architecture::X86;
    case PROCESSOR_ARCHITECTURE_ARM: return Architecture::Arm;
    case 12: return Architecture::Arm64;  // PROCESSOR_ARCHITECTURE_ARM64
    default: return Architecture::Other;
  }
}

}  // namespace vexil::platform::process
