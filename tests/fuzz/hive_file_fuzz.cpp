// Reads arbitrary bytes as a registry hive file: what a file reads to, whole or as mending a
// damaged one keeps it, must write back to bytes that read again to the same bytes.
//
// A mutated file almost never keeps matching lengths and checksums, so the reader would stop
// at the header. Inputs that start like a hive get them fixed up first (the body's length and
// checksum in the first format; the header's and every entry's checksums in the current one),
// which lets mutations reach the key and value reader; the untouched input is tried as well,
// for the checks of damage.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/registry_store.h"

namespace {

namespace d = vexil::platform::registry::detail;

constexpr std::string_view kMagicV1 = "VXHIVE1\n";
constexpr std::size_t kHeaderV1 = 8 + 8 + 8;  // magic, next key id, body length
constexpr std::size_t kTrailerV1 = 4;         // CRC-32 of the body
constexpr std::string_view kMagic = "VXHIVE2\n";
constexpr std::size_t kHeader = 8 + 8 + 4;  // magic, next key id, its CRC-32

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
  (void)d::ParseTree(bytes, tree);
  const std::string once = d::SerializeTree(tree);
  d::Tree again;
  if (!d::ParseTree(once, again) || d::SerializeTree(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(input);
  std::string fixed(input);
  if (size >= kHeaderV1 + kTrailerV1 && input.substr(0, kMagicV1.size()) == kMagicV1) {
    const std::string_view body = input.substr(kHeaderV1, size - kHeaderV1 - kTrailerV1);
    PutLittleEndian(fixed, 16, body.size(), 8);
    PutLittleEndian(fixed, size - kTrailerV1, Crc32(body), 4);
  } else if (size >= kHeader && input.substr(0, kMagic.size()) == kMagic) {
    PutLittleEndian(fixed, 16, Crc32(input.substr(8, 8)), 4);
    // Each entry: u32 length, CRC-32 of the length, payload, CRC-32 of length and payload.
    for (std::size_t at = kHeader; at + 12 <= size;) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(fixed[at + i])) << (8 * i);
      if (length == 0 || size - at - 12 < length) break;
      PutLittleEndian(fixed, at + 4, Crc32(std::string_view(fixed).substr(at, 4)), 4);
      const std::string_view framed = std::string_view(fixed).substr(at, 4);
      PutLittleEndian(fixed, at + 8 + length,
                      Crc32(std::string(framed) + std::string(std::string_view(fixed).substr(at + 8, length))), 4);
      at += 12 + std::size_t{length};
    }
  } else {
    return 0;
  }
  if (fixed != input) CheckRoundTrip(fixed);
  return 0;
}
