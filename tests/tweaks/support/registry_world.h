#pragma once
// The world of a test of the registry helpers: a machine root of its own, with the process's
// registry privileges and the privileged-open state cleared before and after each test.
#include <gtest/gtest.h>

#include "common/temp_machine_root.h"
#include "platform/registry.h"
#include "tweaks/privileged_registry.h"

namespace vexil::tweaks {

class RegistryWorld : public ::testing::Test {
protected:
  void SetUp() override {
    platform::registry::ResetPrivileges();
    PrivilegedRegistry::ResetForTests();
  }
  void TearDown() override { SetUp(); }

  testing::TempMachineRoot root_;
};

}  // namespace vexil::tweaks
