#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace vexil::platform::process {
namespace {

TEST(CommandLineTest, SplitsByTheRuntimeRules) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("")", {""}},
      {R"(a\b\\c)", {R"(a\b\\c)"}},          // backslashes not before a quote are literal
      {R"(a\"b)", {R"(a"b)"}},               // 2n+1: a literal quote
      {R"("a\\" b)", {R"(a\)", "b"}},        // 2n: n backslashes, the quote closes
      {R"("a\\\"b")", {R"(a\"b)"}},
      {R"("a""b")", {R"(a"b)"}},             // "" inside quotes is a quote
      {"\"unterminated quote", {"unterminated quote"}},
      {"line\r\nbreak", {"line\r\nbreak"}},  // only space and tab separate
      {"$HOME `x` 'y'", {"$HOME", "`x`", "'y'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.args) << c.text;
}

}  // namespace
}  // namespace vexil::platform::process
