#include "startup_world.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/tokens.h"
#include "core/http_helper.h"
#include "core/native_dialog.h"
#include "core/system_directories.h"
#include "common/signing.h"
#include "util/thread_pool.h"

namespace vexil::testing {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty list, so a record nobody has written yet reads as no
// calls.
std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path StartupWorld::StandIns() { return fs::path(VEXIL_TEST_DATA_DIR) / "startup" / "stand-ins"; }

StartupWorld::StartupWorld() {
  ::setenv("VEXIL_MACHINE_ROOT", root_.path().c_str(), 1);
  ::setenv("VEXIL_SCHTASKS_DIR", SchtasksDir().c_str(), 1);
  ::unsetenv("VEXIL_TOKEN_ELEVATION");
  if (const char* path = std::getenv("PATH")) oldPath_ = path;
  ::setenv("PATH", (StandIns().string() + ":" + oldPath_.value_or("/usr/bin:/bin")).c_str(), 1);
  // Reset after the root variable is set and before InstallSchtasks, which asks SystemDirectories
  // for the folder it copies into.
  shell::SystemDirectories::ResetForTests();
  InstallSchtasks(StandIns() / "schtasks");
  shell::HttpHelper::SetExtraCaFile(SigningKit::Get().RootPem.string());
  shell::NativeDialog::SetBoxForTests([this](void*, std::string_view text, std::string_view caption, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    boxes_.push_back({std::string(text), std::string(caption), flags});
    if (!answers_.empty()) {
      const int answer = answers_.front();
      answers_.erase(answers_.begin());
      return answer;
    }
    return platform::DefaultMessageBoxAnswer(flags);
  });
  // Nothing here may start the test program itself.
  platform::process::SetExecutablePathForTesting((StandIns() / "elevated-copy").string());
}

StartupWorld::~StartupWorld() {
  // A background step of a test may still be running against this machine root.
  ThreadPool::Shared().WaitIdle();
  // The hook captured this object, so it has to go before the members do.
  shell::NativeDialog::SetBoxForTests({});
  shell::HttpHelper::SetExtraCaFile(std::nullopt);
  platform::process::SetExecutablePathForTesting(std::nullopt);
  shell::SystemDirectories::ResetForTests();
  ::unsetenv("VEXIL_MACHINE_ROOT");
  ::unsetenv("VEXIL_SCHTASKS_DIR");
  ::unsetenv("VEXIL_WEBVIEW_LINK_HOST");
  if (oldPath_) ::setenv("PATH", oldPath_->c_str(), 1);
}

std::vector<ShownBox> StartupWorld::Boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

// Replaces answers still waiting; it does not add to them.
void StartupWorld::AnswerBoxes(std::vector<int> answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
}

void StartupWorld::UseElevatedCopyStandIn() {
  platform::process::SetExecutablePathForTesting((StandIns() / "elevated-copy").string());
}

// Polls for the done file and reads the log only after it appears. A test expecting no start waits
// out its full second; one expecting a start gives up after 300.
std::optional<std::vector<std::string>> StartupWorld::ElevatedCopyStart(bool expectStart) const {
  const auto done = root_.path() / "stand-in" / "elevated-copy.done";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expectStart ? 300 : 1);
  while (!fs::exists(done)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ReadLines(root_.path() / "stand-in" / "elevated-copy.log");
}

void StartupWorld::SetElevated(bool elevated) { (void)platform::tokens::SetMachineElevation(elevated); }

void StartupWorld::UseInstallerStandIn() {
  WriteFileText(root_.path() / "shell" / "exe-handler", std::string(VEXIL_STAND_IN_INSTALLER) + "\n");
}

std::vector<std::string> StartupWorld::InstallerRuns() const {
  return ReadLines(root_.path() / "stand-in" / "installer-runs.log");
}

// copy_file without options fails on an existing target, so the old program is removed first.
void StartupWorld::InstallSchtasks(const fs::path& program) const {
  const auto target = shell::SystemDirectories::System32() / "schtasks.exe";
  std::error_code ec;
  fs::remove(target, ec);
  if (!program.empty()) fs::copy_file(program, target);
}

std::vector<std::string> StartupWorld::SchtasksCalls() const { return ReadLines(SchtasksDir() / "calls.log"); }

}  // namespace vexil::testing
