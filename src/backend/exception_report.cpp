#include "backend/exception_report.h"

#include "transport/api_endpoints.h"
#include "transport/api_helper.h"

namespace vexil::backend {

void ExceptionReportSender::Send(const UserInfoSource& userInfo, const shell::ExceptionPayload& payload) noexcept {
  try {
    std::optional<json::JsonValue> info = userInfo ? userInfo() : std::nullopt;
    if (!info || info->is_null()) return;
    const ReportExceptionRequest request{std::move(*info), payload};
    (void)ApiHelper::Post(ApiEndpoints::Get().Log, request);
  } catch (...) {
    // A report that cannot be sent is lost; the crash log still has the exception.
  }
}

void ExceptionReportSender::Install(UserInfoSource userInfo) {
  shell::ExceptionHandler::SetReportSender(
      [userInfo = std::move(userInfo)](const shell::ExceptionPayload& payload) { Send(userInfo, payload); });
}

}  // namespace vexil::backend
