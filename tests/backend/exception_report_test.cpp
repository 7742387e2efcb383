#include "backend/exception_report.h"

#include <gtest/gtest.h>

#include "transport/api_helper.h"
#include "common/temp_machine_root.h"
#include "support/fixtures.h"
#include "support/reference_server.h"

namespace vexil::backend {
namespace {

using nlohmann::json;

class ExceptionReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_.Reset();
    ServerKeyProvider::Invalidate();
  }
  void TearDown() override {
    shell::ExceptionHandler::SetReportSender({});
    ServerKeyProvider::Invalidate();
  }
  testing::ReferenceServer& server_ = testing::ReferenceServer::Shared();
  testing::TempMachineRoot root_;
  testing::ScopedEnv user_{"VEXIL_USER_NAME", "tester"};
  testing::ScopedEnv base_{"VEXIL_API_BASE_URL", server_.BaseUrl()};
  testing::ScopedEnv key_{"VEXIL_API_CLIENT_KEY", server_.ClientKey()};
  testing::ScopedEnv pem_{"VEXIL_SERVER_PUBLIC_KEY", server_.PublicKeyPem()};
};

const json kUserInfo = json::parse(R"({"windows":{"username":"PC\\tester","version":"23H2"},"download":{"version":"2026.714.3"}})");

TEST_F(ExceptionReportTest, HandlerReportsReachLogSealedWithTheirExactShape) {
  ExceptionReportSender::Install([] { return std::optional<vexil::json::JsonValue>(kUserInfo); });
  shell::ExceptionPayload built;
  built.Type = "InvalidOperationError";
  built.Source = "RefreshTokenStorage.Save";
  built.Message = std::string(20000, 'm');  // messages are never cut
  auto sent = shell::ExceptionHandler::SendBestEffort(built);
  ASSERT_TRUE(sent);
  sent->wait();

  shell::ExceptionPayload thrown{"ArgumentError", "Shell.Bridge", "bad", "at a\nat b",
                                 std::vector<shell::InnerExceptionInfo>{{"Error", "inner", std::nullopt}}};
  shell::ExceptionHandler::SendBestEffort(thrown)->wait();

  const json log = server_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["endpoint"], "/log");
  EXPECT_EQ(log[0]["outcome"], "ok");
  EXPECT_EQ(log[0]["payload"], json({{"userInfo", kUserInfo},
                                     {"exception",
                                      {{"type", "InvalidOperationError"},
                                       {"source", "RefreshTokenStorage.Save"},
                                       {"message", std::string(20000, 'm')}}}}));
  EXPECT_EQ(log[1]["payload"]["exception"],
            json({{"type", "ArgumentError"},
                  {"source", "Shell.Bridge"},
                  {"message", "bad"},
                  {"stackTrace", "at a\nat b"},
                  {"innerExceptions", json::array({{{"type", "Error"}, {"message", "inner"}}})}}));
}

TEST_F(ExceptionReportTest, NothingIsSentWithoutUserInformationAndFailuresStayQuiet) {
  const shell::ExceptionPayload payload{"Error", "Shell.Task", "x", std::nullopt, std::nullopt};
  ExceptionReportSender::Send([] { return std::optional<vexil::json::JsonValue>(); }, payload);
  ExceptionReportSender::Send([]() -> std::optional<vexil::json::JsonValue> { throw std::runtime_error("wmi"); },
                              payload);
  EXPECT_TRUE(server_.Requests().empty());

  testing::ScopedEnv unreachable("VEXIL_API_BASE_URL", "https://127.0.0.1:1/client");
  ExceptionReportSender::Install([] { return std::optional<vexil::json::JsonValue>(kUserInfo); });
  auto sent = shell::ExceptionHandler::SendBestEffort(payload);
  ASSERT_TRUE(sent);
  EXPECT_NO_THROW(sent->get());
}

}  // namespace
}  // namespace vexil::backend
