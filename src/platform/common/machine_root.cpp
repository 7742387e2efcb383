/*
 * Picks the machine root, an override if set and otherwise the system's default, and counts
 * changes so that callers can tell when a root they remembered is out of date.
 */
#include "platform/machine_root.h"

#include <atomic>
#include <mutex>

#include "platform/common/machine_root_system.h"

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

}  // namespace

std::filesystem::path MachineRoot() {
  std::filesystem::path root;
  {
    std::lock_guard lock(Lock());
    // An empty path counts as no override, so SetMachineRoot with one brings the default back.
    root = Override().empty() ? DefaultMachineRoot() : Override();
  }
  CreateMachineRoot(root);
  return root;
}

void SetMachineRoot(const std::filesystem::path& root) {
  std::lock_guard lock(Lock());
  Override() = root;
  // Raised after the override is stored, so whoever reads the new number gets the new root.
  g_generation.fetch_add(1, std::memory_order_release);
}

std::uint64_t MachineRootGeneration() noexcept { return g_generation.load(std::memory_order_acquire); }

bool MachineRootOverridden() {
  std::lock_guard lock(Lock());
  return !Override().empty();
}

}  // namespace vexil::platform
