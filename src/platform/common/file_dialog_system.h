#pragma once
// The system's own open-file dialog behind ShowOpenFileDialog, which answers from the tests'
// stand-in first (common/file_dialog.cpp).
#include <string>
#include <vector>

#include "platform/file_dialog.h"

namespace vexil::platform {

// The chosen paths; empty when dismissed or when no dialog can be shown. May throw.
[[nodiscard]] std::vector<std::string> ShowSystemOpenFileDialog(const OpenFileDialogOptions& options);

}  // namespace vexil::platform
