#include "platform/file_tree.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/common/file_tree_system.h"

namespace vexil::platform::files {
namespace {

std::mutex stepLock;
std::shared_ptr<const std::function<void(const std::filesystem::path&)>> stepHook;
std::atomic<bool> stepSet{false};  // spares every walk the lock while no test has set one

}  // namespace

void SetWalkStepForTesting(std::function<void(const std::filesystem::path& next)> step) {
  std::lock_guard lock(stepLock);
  stepHook = step ? std::make_shared<const std::function<void(const std::filesystem::path&)>>(std::move(step)) : nullptr;
  stepSet.store(stepHook != nullptr);
}

void WalkStep(const std::filesystem::path& next) noexcept {
  if (!stepSet.load()) return;
  std::shared_ptr<const std::function<void(const std::filesystem::path&)>> step;
  {
    std::lock_guard lock(stepLock);
    step = stepHook;
  }
  try {
    if (step) (*step)(next);
  } catch (...) {
  }
}

}  // namespace vexil::platform::files
