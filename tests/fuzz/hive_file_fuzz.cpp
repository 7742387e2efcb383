// Reads arbitrary bytes as a registry hive file: a file that reads must write back to bytes
// that read again to the same bytes.
//
// A mutated file almost never keeps a matching length and checksum, so the reader would stop
// at the header. Inputs that start like a hive get both fixed up first, which lets mutations
// reach the key and value reader; the untouched input is tried as well, for the header checks.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/registry_store.h"

namespace {

namespace d = vexil::platform::registry::detail;

constexpr std::string_view kMagic = "VXHIVE1\n";
constexpr std::size_t kHeader = 8 + 8 + 8;  // magic, next key id, body length
constexpr std::size_t kTrailer = 4;         // CRC-32 of the body

std::uint32_t Crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void PutLittleEndian(std::string& out, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void CheckRoundTrip(std::string_view bytes) {
  d::Tree tree;
  if (!d::ParseTree(bytes, tree)) return;
  const std::string once = d::SerializeTree(tree);
  d::Tree again;
  if (!d::ParseTree(once, again) || d::SerializeTree(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(input);
  if (size < kHeader + kTrailer || input.substr(0, kMagic.size()) != kMagic) return 0;
  std::string fixed(input);
  const std::string_view body = input.substr(kHeader, size - kHeader - kTrailer);
  PutLittleEndian(fixed, 16, body.size(), 8);
  PutLittleEndian(fixed, size - kTrailer, Crc32(body), 4);
  if (fixed != input) CheckRoundTrip(fixed);
  return 0;
}
