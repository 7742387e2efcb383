#pragma once
// Whether the tests run under Wine, whose Win32 cannot answer a few questions as Windows
// does (access lists read back, memory protection, a token that is not elevated). Tests of
// those skip there with the reason and still run everywhere else.
#include <gtest/gtest.h>

namespace vexil::testing {

[[nodiscard]] bool UnderWine();

}  // namespace vexil::testing

#define VEXIL_SKIP_UNDER_WINE(reason)                         \
  do {                                                        \
    if (::vexil::testing::UnderWine()) GTEST_SKIP() << reason; \
  } while (0)
