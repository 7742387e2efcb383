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

// Wine keeps a registry key's access list and refuses an ordinary open that it denies, but its
// backup-and-restore option does not pass over the list with the privileges enabled, so that
// open (which the service-start tweaks rely on) can only be seen on Windows.
#define VEXIL_SKIP_ACCESS_LISTS_UNDER_WINE() \
  VEXIL_SKIP_UNDER_WINE("Wine's registry does not let a backup-and-restore open pass over a key's access list")
