#pragma once
// Toast notifications: an application identity for the process and a toast shown from its
// XML document (a `toast` element holding `visual`, `binding` and two `text` elements; the
// `launch` attribute names what activating it opens).
//
// A toast goes to the desktop (on Windows the notification area's balloon, which the system
// shows as a toast; on Linux the notification service when one runs on the session bus), and
// is always recorded in the machine root ("toasts/toasts.jsonl", one JSON object a line:
// appId, title, body, launch when set, desktop (whether the service took it), xml), which is
// what tests read.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vexil::platform::toasts {

// The document is not a well-formed toast; showing it again would fail again.
VEXIL_DECLARE_ERROR(ToastFormatError, Error);
// The toast layer cannot show anything now (the record cannot be written).
VEXIL_DECLARE_ERROR(ToastPlatformError, Error);

// Sets the process's explicit application user model id; false when it cannot be set.
[[nodiscard]] bool SetCurrentProcessExplicitAppUserModelID(std::string_view appId) noexcept;

// Shows one toast for the application id. Throws ToastFormatError for a document that does
// not load, ToastPlatformError when the toast cannot be recorded. A desktop service that is
// missing, slow (over 2 s) or refuses is not a failure.
void Show(std::string_view appId, std::string_view documentXml);

// The file every shown toast is appended to.
[[nodiscard]] std::filesystem::path RecordPath();

}  // namespace vexil::platform::toasts
