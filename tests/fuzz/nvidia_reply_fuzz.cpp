// Reads arbitrary bytes as the NVIDIA lookup services' replies and a driver package's
// component descriptor; the first byte picks the reader. Every reader either gives its result
// or fails with its own error; nothing else escapes, and a driver version it accepts is only
// digits and a point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/nvidia/nvidia_driver_service.h"
#include "features/downloads/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using vexil::features::NvidiaDriverService;
  try {
    switch (data[0] % 3) {
      case 0: {
        const auto check = NvidiaDriverService::ReadDriverReply(text, data[0] & 0x80);
        for (char c : check.LatestVersion)
          if (c != '.' && (c < '0' || c > '9')) std::abort();
        break;
      }
      case 1:
        (void)NvidiaDriverService::ReadProductList(text);
        break;
      case 2:
        // A component descriptor never fails: unreadable content requires nothing.
        (void)NvidiaDriverService::ReadRequirements(text);
        break;
    }
  } catch (const vexil::features::DriverLookupError&) {
  } catch (const vexil::features::XmlError&) {
  }
  return 0;
}
