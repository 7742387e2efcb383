#include "platform/machine_root.h"

#include <atomic>
#include <cstdlib>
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
  if (const char* env = std::getenv("VEXIL_MACHINE_ROOT"); env && *env) return env;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    return std::filesystem::path(data) / "tarvo-vexil" / "machine";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share" / "tarvo-vexil" / "machine";
}

}  // namespace

std::filesystem::path MachineRoot() {
  std::filesystem::path root;
  {
    std::lock_guard lock(Lock());
    root = Override().empty() ? DefaultRoot() : Override();
  }
  std::error_code ec;
  if (std::filesystem::create_directories(root, ec)) {
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
  return root;
}

void SetMachineRoot(const std::filesystem::path& root) {
  std::lock_guard lock(Lock());
  Override() = root;
  g_generation.fetch_add(1, std::memory_order_release);
}

std::uint64_t MachineRootGeneration() noexcept { return g_generation.load(std::memory_order_acquire); }

}  // namespace vexil::platform
