#pragma once
// Exception reports to the server: the body of "/log", and the sender that the shell's
// exception handler calls for each report.

#include <functional>
#include <optional>
#include <string>

#include "core/exception_handler.h"
#include "json/json_entry.h"

namespace vexil::backend {

// The body of "/log": the run's machine and user description, and the exception.
struct ReportExceptionRequest {
  json::JsonValue UserInfo;  // the run's UserInformation, as its JSON object
  shell::ExceptionPayload Exception;

  bool operator==(const ReportExceptionRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Supplies the run's user information as JSON, or none when it could not be built.
using UserInfoSource = std::function<std::optional<json::JsonValue>()>;

class ExceptionReportSender {
public:
  // Sends one report: builds the request and posts it to "/log" on the calling thread (the
  // handler calls it on a pool thread). Nothing is sent when the user information is
  // missing; the reply is not examined and no failure escapes.
  static void Send(const UserInfoSource& userInfo, const shell::ExceptionPayload& payload) noexcept;

  // Connects the shell's exception handler to the server: every report goes to "/log".
  static void Install(UserInfoSource userInfo);
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::ReportExceptionRequest, VEXIL_FIELD(UserInfo), VEXIL_FIELD(Exception))
