// Threads that end right after secure transfers through the process's client, and a program
// that ends after them, as the program's last moments are once its window has closed (the
// analytics drain's own thread): every thread's kept connection is closed at its end without
// touching storage the thread no longer owns, and the program ends normally.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace vexil::testing {
namespace {

TEST(EndingThreads, ThreadsEndingAfterTheirTransfersLeaveTheProgramToEndNormally) {
  const char* url = std::getenv("VEXIL_TEST_HTTPS_URL");
  const char* ca = std::getenv("VEXIL_TEST_HTTPS_CA");
  if (!url || !*url || !ca || !*ca) GTEST_SKIP() << "the run started no HTTPS test server (VEXIL_TEST_HTTPS_URL)";
  platform::process::ProcessStartInfo info;
  info.FileName = VEXIL_TRANSFER_THEN_EXIT;
  info.Arguments = {url, ca};
  // The limit only ends a hung run.
  const auto out = platform::process::Run(info, std::chrono::minutes(2));
  ASSERT_TRUE(out) << "the program did not start or did not end";
  EXPECT_EQ(out->ExitCode, 0) << "3: a transfer got no answer; anything else: the program crashed";
}

}  // namespace
}  // namespace vexil::testing
