#pragma once
// The system's own half of a toast: handing its title and body to the desktop. The record in
// the machine root, which every system keeps, is common/toasts.cpp.
#include <string>

namespace vexil::platform::toasts {

// True when the desktop took the toast; a missing, slow or refusing service is false.
[[nodiscard]] bool ShowOnDesktop(const std::string& appName, const std::string& title,
                                 const std::string& body) noexcept;

}  // namespace vexil::platform::toasts
