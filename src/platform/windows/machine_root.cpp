#include "platform/machine_root.h"
#include "platform/windows/win32.h"

#include <atomic>
#include <mutex>
#include <system_error>


namespace vexil::platform {
namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

std::filesystem::path& Override() {
  static std::filesystem::path p;
  return p;
}

std::atomic<std::uint64_t> g_generation{1};

std::filesystem::path DefaultRoot() {
  if (auto env = win32::Environment("VEXIL_MACHINE_ROOT"); env && !env->empty()) return win32::PathFrom(*env);
  auto local = win32::Environment("LOCALAPPDATA");
  if (!local || local->empty()) local = win32::Environment("TEMP");
  return win32::PathFrom(local.value_or("C:\\")) / L"Tarvo Vexil" / L"machine";
}

}  // namespace

std::filesystem::path MachineRoot() {
  std::filesystem::path root;
  {
    std::lock_guard lock(Lock());
    root = Override().empty() ? DefaultRoot() : Override();
  }
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  return root;
}

void SetMachineRoot(const std::filesystem::path& root) {
  std::lock_guard lock(Lock());
  Override() = root;
  g_generation.fetch_add(1, std::memory_order_release);
}

std::uint64_t MachineRootGeneration() noexcept { return g_generation.load(std::memory_order_acquire); }

namespace win32 {
bool MachineRootStandsIn() {
  {
    std::lock_guard lock(Lock());
    if (!Override().empty()) return true;
  }
  auto env = Environment("VEXIL_MACHINE_ROOT");
  return env && !env->empty();
}
}  // namespace win32

}  // namespace vexil::platform
