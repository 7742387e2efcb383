// Reads arbitrary bytes as a registry hive file: a file that reads must write back to bytes
// that read again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/registry_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = vexil::platform::registry::detail;
  d::Tree tree;
  if (!d::ParseTree(std::string_view(reinterpret_cast<const char*>(data), size), tree)) return 0;
  const std::string once = d::SerializeTree(tree);
  d::Tree again;
  if (!d::ParseTree(once, again) || d::SerializeTree(again) != once) std::abort();
  return 0;
}
