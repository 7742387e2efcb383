#pragma once
// The world of a test that talks to the reference server: a machine root of its own and the
// settings that point the program at the shared server, as user "tester". Members are made
// in this order before a derived fixture's own. Each test starts from a fresh server and no
// cached server key; a derived fixture's SetUp calls this one's first.
#include <gtest/gtest.h>

#include "common/reference_server.h"
#include "common/temp_machine_root.h"
#include "fixtures.h"
#include "transport/api_helper.h"

namespace vexil::testing {

class ServerWorld : public ::testing::Test {
protected:
  void SetUp() override {
    server_.Reset();
    backend::ServerKeyProvider::Invalidate();
  }

  ReferenceServer& server_ = ReferenceServer::Shared();
  TempMachineRoot root_;
  ScopedEnv user_{"VEXIL_USER_NAME", "tester"};
  ScopedEnv base_{"VEXIL_API_BASE_URL", server_.BaseUrl()};
  ScopedEnv key_{"VEXIL_API_CLIENT_KEY", server_.ClientKey()};
  ScopedEnv pem_{"VEXIL_SERVER_PUBLIC_KEY", server_.PublicKeyPem()};
};

}  // namespace vexil::testing
