#pragma once
// ZIP archives written byte by byte for tests, so that an archive can hold what no archiver
// would write: names that leave their folder, links, a wrong check sum. Entries are stored
// uncompressed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexil::testing {

struct ZipFixtureEntry {
  std::string Name;
  std::string Data;
  std::optional<std::uint32_t> UnixMode;  // made on Unix with this mode (0120777: a link)
  bool WrongCrc = false;
};

inline std::uint32_t Crc32(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

inline std::string MakeZip(const std::vector<ZipFixtureEntry>& entries) {
  auto u16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::string& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  };
  std::string body, central;
  for (const auto& e : entries) {
    const std::uint32_t crc = Crc32(e.Data) ^ (e.WrongCrc ? 1u : 0u);
    const auto offset = static_cast<std::uint32_t>(body.size());
    const auto size = static_cast<std::uint32_t>(e.Data.size());
    const auto nameSize = static_cast<std::uint32_t>(e.Name.size());
    u32(body, 0x04034B50);
    u16(body, 20);
    u16(body, 0x0800);  // UTF-8 names
    u16(body, 0);       // stored
    u32(body, 0);       // time and date
    u32(body, crc);
    u32(body, size);
    u32(body, size);
    u16(body, nameSize);
    u16(body, 0);
    body += e.Name;
    body += e.Data;
    u32(central, 0x02014B50);
    u16(central, e.UnixMode ? (3u << 8) | 20 : 20);  // made by Unix (3) or DOS (0)
    u16(central, 20);
    u16(central, 0x0800);
    u16(central, 0);
    u32(central, 0);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, nameSize);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.UnixMode ? *e.UnixMode << 16 : 0);
    u32(central, offset);
    central += e.Name;
  }
  std::string out = body + central;
  u32(out, 0x06054B50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, static_cast<std::uint32_t>(body.size()));
  u16(out, 0);
  return out;
}

}  // namespace vexil::testing
