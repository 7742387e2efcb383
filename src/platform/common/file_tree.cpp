/*
 * Feeds both kinds of deletion into the one EmptyFolder walk, told apart by its arguments, words
 * the message for a removal that left entries behind, and holds the hook that WalkStep calls.
 */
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
  // An empty function is stored as null, so passing one clears the hook and turns stepSet off
  // again.
  stepHook = step ? std::make_shared<const std::function<void(const std::filesystem::path&)>>(std::move(step)) : nullptr;
  stepSet.store(stepHook != nullptr);
}

DeleteOutcome DeleteContents(const std::filesystem::path& folder, bool recursive) noexcept {
  return EmptyFolder(folder, recursive, nullptr);
}

DeleteOutcome DeleteMatchingFiles(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view name)>& match) noexcept {
  return EmptyFolder(folder, true, &match);
}

std::string EntriesStayed(const std::string& folder, const DeleteOutcome& out) {
  std::string text = "Cannot remove " + folder + ": " + std::to_string(out.NotDeleted) +
                     (out.NotDeleted == 1 ? " entry" : " entries") + " in it could not be deleted";
  // The count and the named paths are separate: NotDeleted 3 with paths a and b ends in "3 entries
  // in it could not be deleted: a, b".
  for (std::size_t i = 0; i < out.NotDeletedPaths.size(); ++i) text += (i ? ", " : ": ") + out.NotDeletedPaths[i];
  return text;
}

void WalkStep(const std::filesystem::path& next) noexcept {
  if (!stepSet.load()) return;
  std::shared_ptr<const std::function<void(const std::filesystem::path&)>> step;
  {
    std::lock_guard lock(stepLock);
    // The copy keeps the function alive and lets it run unlocked, so a hook may itself call
    // SetWalkStepForTesting.
    step = stepHook;
  }
  try {
    if (step) (*step)(next);
  } catch (...) {
  }
}

}  // namespace vexil::platform::files
