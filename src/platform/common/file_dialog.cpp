/*
 * Answers an open-file request from a function installed for tests, or from the system dialog when
 * there is none; an exception from either becomes an empty list.
 */
#include "platform/file_dialog.h"

#include <mutex>

#include "platform/common/file_dialog_system.h"

namespace vexil::platform {
namespace {

std::mutex g_testMutex;
std::function<std::vector<std::string>(const OpenFileDialogOptions&)> g_testAnswer;

}  // namespace

std::vector<std::string> ShowOpenFileDialog(const OpenFileDialogOptions& options) noexcept {
  try {
    {
      std::lock_guard lock(g_testMutex);
      // Runs with the mutex held, so the answer must not call SetOpenFileDialogForTesting.
      if (g_testAnswer) return g_testAnswer(options);
    }
    return ShowSystemOpenFileDialog(options);
  } catch (...) {
    return {};
  }
}

void SetOpenFileDialogForTesting(std::function<std::vector<std::string>(const OpenFileDialogOptions&)> answer) {
  std::lock_guard lock(g_testMutex);
  g_testAnswer = std::move(answer);
}

}  // namespace vexil::platform
