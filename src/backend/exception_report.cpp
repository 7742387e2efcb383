#include "backend/exception_report.h"

#include "core/crash_log.h"
#include "features/machine/user_information_service.h"
#include "transport/api_endpoints.h"
#include "transport/api_helper.h"
#include "transport/refresh_token_storage.h"

namespace vexil::backend {

bool ExceptionReportSender::Send(const shell::ExceptionPayload& payload) noexcept {
  try {
    // The payload's texts were cleared of secrets when it was built.
    const ReportExceptionRequest request{*features::UserInformationService::Current(), payload};
    return !ApiHelper::Post(ApiEndpoints::Get().Log, request).Error.has_value();
  } catch (...) {
    // A report that cannot be sent is lost; the crash log still has the exception.
    return false;
  }
}

void ExceptionReportSender::Install() {
  shell::SetSecretSource([]() -> std::vector<std::string> {
    auto refresh = RefreshTokenStorage::Get();
    if (!refresh) return {};
    return {std::move(*refresh)};
  });
  shell::ExceptionHandler::SetReportSender([](const shell::ExceptionPayload& payload) { return Send(payload); });
}

}  // namespace vexil::backend
