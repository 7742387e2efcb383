// Opens arbitrary reply bodies as sealed server replies: every one must come back as a
// rejection or a result, never a crash.
#include <array>
#include <cstdint>
#include <string_view>

#include "transport/api_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, 32> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  auto r = vexil::backend::ApiHelper::OpenSealedResponse(std::string_view(reinterpret_cast<const char*>(data), size),
                                                          key);
  (void)r;
  return 0;
}
