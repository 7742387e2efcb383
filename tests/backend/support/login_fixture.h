#pragma once
// A login test's world: its own machine root, the reference server behind the settings
// (ServerWorld), an empty session store and analytics outbox, a recorder for the message box.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "backend/analytics_service.h"
#include "backend/login_forced_flag.h"
#include "backend/login_service.h"
#include "common/temp_machine_root.h"
#include "core/native_dialog.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "fixtures.h"
#include "server_world.h"
#include "common/reference_server.h"
#include "transport/api_helper.h"
#include "transport/device_id_storage.h"

namespace vexil::testing {

// The ways a sealed account call fails on its way, each with the text the account messages
// answer it with, as the logins word it; the last row a text the server itself sent.
struct AccountFailure {
  std::string Name;
  nlohmann::json Faults;
  std::string Text;
};
inline std::vector<AccountFailure> AccountFailures(const std::string& serverText) {
  using namespace backend::login_texts;
  using nlohmann::json;
  return {
      {"the client refused", json::array({{{"status", 401}}}), std::string(kClientRefused)},
      {"the server's trouble", json::array({{{"status", 502}}}), std::string(kUnreachable)},
      {"rate limited", json::array({{{"status", 429}}}), std::string(kRateLimited)},
      {"the clock", json::array({{{"status", 425}}, {{"status", 425}}}), std::string(kClock)},
      {"a wrong key", json::array({{{"body", "wrong-key"}}}), std::string(kUnverified)},
      {"not an envelope", json::array({{{"body", "not-json"}}}), std::string(kUnverified)},
      {"an unreadable envelope", json::array({{{"body", "tampered-tag"}}}), std::string(kUnverified)},
      {"the server's own text", json::array({{{"error", serverText}}}), serverText},
  };
}

class LoginWorld : public ServerWorld {
protected:
  void SetUp() override {
    ServerWorld::SetUp();
    backend::ServerClock::SetOffset(0);
    backend::DeviceIdStorage::ResetForTesting();
    backend::LoginForcedFlag::ResetForTesting();
    shell::SessionState::Logout();
    // The outbox lives in this root's protected data folder, not in one an earlier test cached.
    shell::SystemDirectories::ResetForTests();
    backend::AnalyticsService::ResetForTests();
    backend::LoginEnvironment environment;
    environment.UserInfo = [] { return json::JsonValue::parse(R"({"windowsVersion":"test"})"); };
    environment.CpuName = [] { return std::optional<std::string>("AMD Ryzen 7 7800X3D"); };
    backend::LoginEnvironment::Set(std::move(environment));
    shell::NativeDialog::SetBoxForTests([this](void*, std::string_view text, std::string_view caption, std::uint32_t) {
      std::lock_guard lock(m_);
      boxes_.push_back(std::string(caption) + ": " + std::string(text));
      return 1;
    });
  }
  void TearDown() override {
    backend::LoginService::DisposeBrowserCallbackListener();
    shell::NativeDialog::SetBoxForTests({});
    backend::LoginEnvironment::Set({});
    backend::AnalyticsService::ResetForTests();
    shell::SystemDirectories::ResetForTests();
    shell::SessionState::Logout();
    shell::HttpHelper::SetTimeoutForTests(std::nullopt);
    backend::ServerClock::SetOffset(0);
  }
  void Note(const std::string& step) {
    std::lock_guard lock(m_);
    steps_.push_back(step);
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(m_);
    return steps_;
  }
  std::vector<std::string> Boxes() {
    std::lock_guard lock(m_);
    return boxes_;
  }
  // The analytics events waiting in the outbox, as "name {properties} under <order id>".
  static std::vector<std::string> Queued() {
    std::vector<std::string> out;
    for (const auto& event : backend::AnalyticsService::QueuedForTests()) {
      std::string text = event.Name + " {";
      for (const auto& [key, value] : event.Properties.value_or(backend::AnalyticsProperties{}))
        text += (text.back() == '{' ? "" : ", ") + key + "=" + value;
      out.push_back(text + "} under " + event.OrderId.value_or("none"));
    }
    return out;
  }
  // The opened requests the server received for one endpoint.
  std::vector<nlohmann::json> RequestsTo(const std::string& endpoint) {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.Requests())
      if (r["endpoint"] == endpoint) out.push_back(r);
    return out;
  }

  ScopedEnv origin_{"VEXIL_WEB_ORIGIN", "https://web.example"};

private:
  std::mutex m_;
  std::vector<std::string> steps_;
  std::vector<std::string> boxes_;
};

}  // namespace vexil::testing
