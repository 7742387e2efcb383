#pragma once
// The window kit's open-file dialog: files only, with a title and named filters.
//
// On Windows it is the system's open dialog. On Linux it is a GTK file chooser when a display
// is present and the calling thread may drive GTK (the window's UI thread, or any thread while
// no loop runs); otherwise nothing is chosen. Blocks until the user closes it.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vexil::platform {

struct OpenFileDialogOptions {
  std::string Title;
  // (name, pattern) pairs, e.g. ("NVIDIA driver package (*.exe)", "*.exe").
  std::vector<std::pair<std::string, std::string>> Filters;
  bool AllowMultiple = false;
};

// The chosen files' paths; empty when the dialog was dismissed or could not be shown. Never
// throws.
[[nodiscard]] std::vector<std::string> ShowOpenFileDialog(const OpenFileDialogOptions& options) noexcept;

// Tests answer the dialog themselves; an empty function restores the real one.
void SetOpenFileDialogForTesting(std::function<std::vector<std::string>(const OpenFileDialogOptions&)> answer);

}  // namespace vexil::platform
