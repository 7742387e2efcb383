// Reads arbitrary bytes as the update feed's "releases.json" and as a downloaded update
// package. The feed either fails with UpdateKitError or gives entries whose file names are
// plain names and whose hashes are 64 hexadecimal digits; the package either fails with
// UpdateKitError or gives a non-empty program that lies inside the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/update_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kit = vexil::platform::update_kit;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& r : kit::ParseReleaseFeed(bytes)) {
      if (r.FileName.empty() || r.FileName.find_first_of("/\\:") != std::string::npos || r.FileName == "..")
        std::abort();
      if (r.Sha256.size() != 64 || r.Sha256.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
      if (!kit::SemanticVersion::Parse(r.Version.ToString())) std::abort();
    }
  } catch (const kit::UpdateKitError&) {
  }
  try {
    const auto program = kit::ReadPackagedProgramBytes(bytes);
    if (program.empty() || program.size() > size || bytes.find(program) == std::string_view::npos) std::abort();
  } catch (const kit::UpdateKitError&) {
  }
  return 0;
}
