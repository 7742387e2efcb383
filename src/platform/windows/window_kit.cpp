// The Windows build has no window kit: the web-view SDK (its header and loader) cannot be had
// for this build, so every start of the window reports that, and the program's start-up ends
// there with the reason.
#include "platform/window_kit.h"

namespace vexil::platform {

namespace {
constexpr const char* kNoKit = "this build has no window kit: the web view's SDK is not part of the Windows build";
}

bool KitWindow::Initialize(std::string& error) {
  error = kNoKit;
  return false;
}

std::unique_ptr<KitWindow> KitWindow::Create(const KitWindowOptions&, Events, std::string& error) {
  error = kNoKit;
  return nullptr;
}

}  // namespace vexil::platform
