#include "platform/common/system_trust.h"

namespace vexil::platform::trust {

// Linux has no trust provider for Windows executables: our reader answers alone.
std::optional<std::uint32_t> SystemVerify(const std::filesystem::path& /*file*/, SignerName* /*names*/) {
  return std::nullopt;
}

}  // namespace vexil::platform::trust
