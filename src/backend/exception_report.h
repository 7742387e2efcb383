#pragma once
// Exception reports to the server: the body of "/log", and the sender that the shell's
// exception handler calls for each report.

#include <string>

#include "core/exception_handler.h"
#include "features/machine/user_information.h"
#include "json/json_entry.h"

namespace vexil::backend {

// The body of "/log": the run's machine and user description, and the exception.
struct ReportExceptionRequest {
  features::UserInformation UserInfo;
  shell::ExceptionPayload Exception;

  bool operator==(const ReportExceptionRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

class ExceptionReportSender {
public:
  // Sends one report on the calling thread (the handler calls it on a pool thread): the
  // run's user information and the payload, posted to "/log". True when the server took
  // it; no failure escapes.
  [[nodiscard]] static bool Send(const shell::ExceptionPayload& payload) noexcept;

  // Connects the shell's exception handler to the server, so every report goes to "/log",
  // and adds the stored refresh token to the secrets that the crash log and the reports
  // never carry (the session's own are known to the shell).
  static void Install();
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::ReportExceptionRequest, VEXIL_FIELD(UserInfo), VEXIL_FIELD(Exception))
