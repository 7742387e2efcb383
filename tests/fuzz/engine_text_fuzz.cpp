// Outside text the engine reads: the probes' output, catalog numbers, and command lines.
// Every parse must end without a crash, and quoting an argument must give it back exactly
// through the command-line split, whatever it holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/process_helper.h"
#include "tweaks/tweak_executor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexil::tweaks::TweakExecutor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)TweakExecutor::StateProbeCache::ParseBcd(text);
  (void)TweakExecutor::StateProbeCache::ParseMMAgent(text);
  (void)TweakExecutor::StateProbeCache::ParseBindings(text);
  (void)vexil::tweaks::text::ParseLenientInt32(text);
  (void)vexil::tweaks::text::ParseInteger<std::int64_t>(text);
  (void)vexil::platform::process::SplitCommandLine(text);

  // An argument never holds a NUL (the platform ends it there).
  const std::string argument(text.substr(0, text.find('\0')));
  const auto split = vexil::platform::process::SplitCommandLine(vexil::tweaks::ProcessHelper::QuoteArgument(argument));
  if (split.size() != 1 || split[0] != argument) std::abort();
  return 0;
}
