#pragma once
// A login test's world: its own machine root, the reference server behind the settings,
// an empty session store, recorders for analytics and the message box.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/login_forced_flag.h"
#include "backend/login_service.h"
#include "common/temp_machine_root.h"
#include "core/native_dialog.h"
#include "core/session_state.h"
#include "fixtures.h"
#include "reference_server.h"
#include "transport/api_helper.h"
#include "transport/device_id_storage.h"

namespace vexil::testing {

class LoginWorld : public ::testing::Test {
protected:
  void SetUp() override {
    server_.Reset();
    backend::ServerClock::SetOffset(0);
    backend::ServerKeyProvider::Invalidate();
    backend::DeviceIdStorage::ResetForTesting();
    backend::LoginForcedFlag::ResetForTesting();
    shell::SessionState::Logout();
    backend::LoginEnvironment environment;
    environment.UserInfo = [] { return json::JsonValue::parse(R"({"windowsVersion":"test"})"); };
    environment.Track = [this](const std::string& name, const std::map<std::string, std::string>& props) {
      std::lock_guard lock(m_);
      tracked_.push_back({name, props});
    };
    environment.FlushBeforeLogout = [this] { Note("flush"); };
    environment.ResetAnalytics = [this] { Note("reset"); };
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
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> Tracked() {
    std::lock_guard lock(m_);
    return tracked_;
  }
  // The opened requests the server received for one endpoint.
  std::vector<nlohmann::json> RequestsTo(const std::string& endpoint) {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.Requests())
      if (r["endpoint"] == endpoint) out.push_back(r);
    return out;
  }

  ReferenceServer& server_ = ReferenceServer::Shared();
  TempMachineRoot root_;
  ScopedEnv user_{"VEXIL_USER_NAME", "tester"};
  ScopedEnv base_{"VEXIL_API_BASE_URL", server_.BaseUrl()};
  ScopedEnv key_{"VEXIL_API_CLIENT_KEY", server_.ClientKey()};
  ScopedEnv pem_{"VEXIL_SERVER_PUBLIC_KEY", server_.PublicKeyPem()};
  ScopedEnv origin_{"VEXIL_WEB_ORIGIN", "https://web.example"};

private:
  std::mutex m_;
  std::vector<std::string> steps_;
  std::vector<std::string> boxes_;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> tracked_;
};

}  // namespace vexil::testing
