/*
 * Follows an exception from the handler to the server's "/log" endpoint and to the local crash
 * log. Installing the report sender connects the exception handler to the transport; a test then
 * reports an error, waits for delivery and reads what the reference server recorded. The machine
 * description sent along comes from WMI override files, so its values are fixed. The sender and
 * the session are shared static state and are cleared after each test.
 */
#include "backend/exception_report.h"

#include <gtest/gtest.h>

#include "common/temp_machine_root.h"
#include "core/support/crash_log_reader.h"
#include "core/session_state.h"
#include "features/machine/user_information_service.h"
#include "platform/wmi.h"
#include "support/fixtures.h"
#include "support/server_world.h"
#include "common/reference_server.h"
#include "transport/api_helper.h"
#include "transport/refresh_token_storage.h"
#include "util/thread_pool.h"

namespace vexil::backend {
namespace {

using nlohmann::json;

class ExceptionReportTest : public testing::ServerWorld {
protected:
  void SetUp() override {
    ServerWorld::SetUp();
    features::UserInformationService::ResetForTests();
    // Empty override files make these classes answer with no rows, which is why the hardware part
    // of the report is expected to be blank instead of describing the machine running the test.
    for (const char* cls : {"Win32_Processor", "Win32_Baseboard", "Win32_PhysicalMemory", "Win32_VideoController",
                            "Win32_DiskDrive"})
      testing::WriteText(platform::wmi::OverrideFile(cls), "");
    testing::WriteText(platform::wmi::OverrideFile("Win32_ComputerSystem"), "UserName=RIG\\tester\n");
  }
  void TearDown() override {
    // An empty sender disconnects the handler, so errors reported by later tests are not sent to a
    // server that is gone.
    shell::ExceptionHandler::SetReportSender({});
    shell::SessionState::Logout();
    ServerKeyProvider::Invalidate();
    features::UserInformationService::ResetForTests();
  }

  // What reached "/log", oldest first.
  json Logged() {
    json out = json::array();
    for (const auto& r : server_.Requests())
      if (r["endpoint"] == "/log") out.push_back(r["payload"]);
    return out;
  }
};

TEST_F(ExceptionReportTest, HandlerReportsReachLogWithTheMachineDescription) {
  ExceptionReportSender::Install();
  shell::ExceptionPayload built{"vexil::InvalidOperationError", "RefreshTokenStorage.Save",
                                "Failed to persist the rotated refresh token to Credential Manager — next launch will "
                                "require a manual login.",
                                std::nullopt, std::nullopt};
  auto sent = shell::ExceptionHandler::SendBestEffort(built);
  ASSERT_TRUE(sent);
  // Waits for the delivery and takes its result; the server's requests may be read only after
  // this.
  EXPECT_TRUE(sent->get());

  const json log = Logged();
  ASSERT_EQ(log.size(), 1u);
  // The comparison is exact, so the two optional members left unset must be missing from the JSON,
  // not written as null.
  EXPECT_EQ(log[0]["exception"], json({{"type", "vexil::InvalidOperationError"},
                                       {"source", "RefreshTokenStorage.Save"},
                                       {"message", built.Message}}));
  EXPECT_EQ(log[0]["userInfo"]["windows"]["username"], "RIG\\tester");
  EXPECT_EQ(log[0]["userInfo"]["hardware"],
            json::parse(R"({"cpu":{"name":"","id":""},"gpus":[],"baseboard":"","storage":[],"ram":[]})"));
  EXPECT_EQ(log[0]["userInfo"]["download"]["version"], "2026.714.3");
}

TEST_F(ExceptionReportTest, SecretsNeverReachTheServerOrTheCrashLogAndMessagesGoWhole) {
  const std::string session = "sess-7f3a9c1e5b2d4a6f8e0c";
  const std::string catalogKey = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
  const std::string refresh = "rt-1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
  // Redaction has to recognise these values, so the session, the key and the refresh token are put
  // in place before the error is reported.
  shell::SessionState::SetSession(session, catalogKey);
  ASSERT_TRUE(RefreshTokenStorage::Save(refresh));
  ExceptionReportSender::Install();

  std::exception_ptr error;
  try {
    try {
      throw std::runtime_error("refresh " + refresh + " rejected");
    } catch (...) {
      // The outer message carries the session token and the catalog key, the nested one the
      // refresh token, so redaction must reach both levels. The 20000 letters show that a long
      // message is not cut.
      std::throw_with_nested(InvalidOperationError("token " + session + " / key " + catalogKey + " " +
                                                   std::string(20000, 'm')));
    }
  } catch (...) {
    error = std::current_exception();
  }
  shell::ExceptionHandler::ReportHandled(error, "Shell.Bridge");
  // The report is sent from the shared pool, so the log is complete only once the pool is idle.
  ThreadPool::Shared().WaitIdle();

  const json log = Logged();
  ASSERT_EQ(log.size(), 1u);
  const std::string crashLog = testing::ReadBytes(root_.path() / "ProgramData" / "Tarvo Vexil" / "crash-log.txt");
  for (const auto& secret : {session, catalogKey, refresh}) {
    EXPECT_EQ(log[0]["exception"].dump().find(secret), std::string::npos) << secret;
    EXPECT_EQ(crashLog.find(secret), std::string::npos) << secret;
  }
  const std::string message = log[0]["exception"]["message"];
  // On a mismatch only the first 80 characters are added to the output.
  EXPECT_EQ(message, "token [redacted] / key [redacted] " + std::string(20000, 'm')) << message.substr(0, 80);
  EXPECT_EQ(log[0]["exception"]["innerExceptions"][0]["message"], "refresh [redacted] rejected");
}

TEST_F(ExceptionReportTest, AReportTheServerRefusesCountsAsNotSent) {
  const shell::ExceptionPayload payload{"vexil::Error", "Shell.Task", "x", std::nullopt, std::nullopt};
  // Queues a single 500 answer, which the next request uses up.
  server_.QueueFaults(json::array({{{"status", 500}}}));
  EXPECT_FALSE(ExceptionReportSender::Send(payload));

  testing::ScopedEnv unreachable("VEXIL_API_BASE_URL", "https://127.0.0.1:1/client");
  ExceptionReportSender::Install();
  auto sent = shell::ExceptionHandler::SendBestEffort(payload);
  // The report was handed to the sender, so a result exists; the failure to connect shows up only
  // as false from get(), not as an exception.
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->get());
}

}  // namespace
}  // namespace vexil::backend
