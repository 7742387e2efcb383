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
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  testing::TempMachineRoot root_;

private:
  static void Reset() {
    platform::registry::ResetPrivileges();
    PrivilegedRegistry::ResetForTests();
  }
};

}  // namespace vexil::tweaks
