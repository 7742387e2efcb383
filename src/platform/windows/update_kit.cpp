#include "platform/windows/win32.h"

#include <algorithm>

#include "platform/common/update_kit_system.h"

namespace vexil::platform::update_kit {
namespace fs = std::filesystem;

void WaitForProcessExit(int pid) {
  win32::Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (h.valid()) ::WaitForSingleObject(h.get(), INFINITE);
}

// Any file may run here, so `like` lends it nothing.
bool WriteProgramFile(const fs::path& file, std::string_view bytes, const fs::path& /*like*/) {
  HANDLE raw = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return false;
  win32::Handle h(raw);
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    ok = ::WriteFile(h.get(), bytes.data() + done, chunk, &n, nullptr) && n > 0;
    done += n;
  }
  ok = ok && ::FlushFileBuffers(h.get());
  h.reset();
  if (!ok) ::DeleteFileW(file.c_str());
  return ok;
}

// A second name would not help: the program under its first name still could not be
// replaced while it runs, and the updater is that program.
bool SetAside(const fs::path& target, const fs::path& aside) {
  return ::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool MoveOver(const fs::path& from, const fs::path& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

// A job that ends its programs once its last handle is closed, which the system does when this
// process ends in any way. A program joins it just after its start.
ProgramTie::ProgramTie() noexcept {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    ::CloseHandle(job);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(job);
}

ProgramTie::~ProgramTie() {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void ProgramTie::Hold(int pid) noexcept {
  if (handle_ == 0) return;
  win32::Handle program(::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (program.valid()) (void)::AssignProcessToJobObject(reinterpret_cast<HANDLE>(handle_), program.get());
}

}  // namespace vexil::platform::update_kit
