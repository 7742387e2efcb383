#pragma once
// The system's own half of the updater: waiting for a process and swapping program files. The
// feed, the package, the checks and the order of the swap are common/update_kit.cpp.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vexil::platform::update_kit {

// Returns once process `pid` has ended (at once when there is none).
void WaitForProcessExit(int pid);

// Writes `bytes` to `file` as a program that runs like `like` does, flushed to disk; leaves no
// file behind when it fails.
[[nodiscard]] bool WriteProgramFile(const std::filesystem::path& file, std::string_view bytes,
                                    const std::filesystem::path& like);

// Keeps the existing program `target` under the name `aside` until the new one is in place:
// Linux gives the file a second name and it stays in place; Windows moves it aside, the one
// change a running program's file allows (it can be neither replaced nor removed). False
// where neither can be done.
[[nodiscard]] bool SetAside(const std::filesystem::path& target, const std::filesystem::path& aside);

// Ties the programs this process starts while it is held to this process: they are ended when
// this process ends, also when it is killed. Linux makes this process the leader of a process
// group of its own, which its programs join as they start, and a small process forked here
// ends the group once this process has ended; Windows puts each program held in a job that is
// closed with this process. Where the system offers neither, there is no tie.
class ProgramTie {
public:
  ProgramTie() noexcept;
  ~ProgramTie();
  ProgramTie(const ProgramTie&) = delete;
  ProgramTie& operator=(const ProgramTie&) = delete;
  // Ties program `pid`, just started (on Linux it is tied from its start already).
  void Hold(int pid) noexcept;

private:
  std::intptr_t handle_ = 0;  // the watching process (Linux) or the job (Windows)
};

// Puts `from` in place of `to` (replaced where it is still there) in one step.
[[nodiscard]] bool MoveOver(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vexil::platform::update_kit
