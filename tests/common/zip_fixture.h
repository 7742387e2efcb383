#pragma once
// ZIP archives written byte by byte for tests, so that an archive can hold what no archiver
// would write: names that leave their folder, links, a wrong check sum, a size that lies,
// directory entries that share one entry's bytes. Entries are stored uncompressed, or
// deflated with the fixed code (runs of one byte as matches).
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::testing {

struct ZipFixtureEntry {
  std::string Name;
  std::string Data;
  std::optional<std::uint32_t> UnixMode;  // made on Unix with this mode (0120777: a link)
  bool WrongCrc = false;
  bool Deflated = false;
  std::optional<std::uint32_t> StatedSize;  // the unpacked size the directory claims
  std::optional<std::size_t> DataOf;        // only a directory entry, naming that earlier entry's bytes
  std::uint32_t DataShift = 0;              // ... this far into its record
};

// Deflate's fixed-code form of the data: a literal, then each run of 258 copies of the byte
// before as one match, the rest as literals.
inline std::string FixedDeflate(const std::string& data) {
  std::string out;
  std::uint32_t buffer = 0;
  int filled = 0;
  auto put = [&](std::uint32_t value, int bits) {
    buffer |= value << filled;
    filled += bits;
    while (filled >= 8) {
      out += static_cast<char>(buffer & 0xFF);
      buffer >>= 8;
      filled -= 8;
    }
  };
  auto code = [&](std::uint32_t value, int bits) {  // Huffman codes go highest bit first
    std::uint32_t reversed = 0;
    for (int i = 0; i < bits; ++i) reversed |= ((value >> i) & 1u) << (bits - 1 - i);
    put(reversed, bits);
  };
  auto literal = [&](unsigned char c) {
    if (c < 144) code(0x30 + c, 8);
    else code(0x190 + (c - 144), 9);
  };
  put(1, 1);  // the last block
  put(1, 2);  // fixed codes
  for (std::size_t i = 0; i < data.size();) {
    if (i > 0 && i + 258 <= data.size() && std::string_view(data).substr(i, 258).find_first_not_of(data[i - 1]) == std::string_view::npos) {
      code(0xC5, 8);  // length 258
      code(0, 5);     // distance 1
      i += 258;
    } else {
      literal(static_cast<unsigned char>(data[i++]));
    }
  }
  code(0, 7);  // end of block
  if (filled > 0) out += static_cast<char>(buffer & 0xFF);
  return out;
}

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
  std::vector<std::uint32_t> offsets, crcs, storedSizes;
  for (const auto& e : entries) {
    const ZipFixtureEntry& data = e.DataOf ? entries[*e.DataOf] : e;
    std::string stored;
    if (!e.DataOf) {
      crcs.push_back(Crc32(e.Data) ^ (e.WrongCrc ? 1u : 0u));
      stored = e.Deflated ? FixedDeflate(e.Data) : e.Data;
      storedSizes.push_back(static_cast<std::uint32_t>(stored.size()));
    } else {
      crcs.push_back(crcs[*e.DataOf]);
      storedSizes.push_back(storedSizes[*e.DataOf]);
    }
    const std::uint32_t crc = crcs.back();
    const auto size = data.StatedSize.value_or(static_cast<std::uint32_t>(data.Data.size()));
    const auto storedSize = storedSizes.back();
    const std::uint32_t method = data.Deflated ? 8 : 0;
    const auto nameSize = static_cast<std::uint32_t>(e.Name.size());
    offsets.push_back(e.DataOf ? offsets[*e.DataOf] + e.DataShift : static_cast<std::uint32_t>(body.size()));
    const auto offset = offsets.back();
    if (!e.DataOf) {
      u32(body, 0x04034B50);
      u16(body, 20);
      u16(body, 0x0800);  // UTF-8 names
      u16(body, method);
      u32(body, 0);       // time and date
      u32(body, crc);
      u32(body, storedSize);
      u32(body, size);
      u16(body, nameSize);
      u16(body, 0);
      body += e.Name;
      body += stored;
    }
    u32(central, 0x02014B50);
    u16(central, e.UnixMode ? (3u << 8) | 20 : 20);  // made by Unix (3) or DOS (0)
    u16(central, 20);
    u16(central, 0x0800);
    u16(central, method);
    u32(central, 0);
    u32(central, crc);
    u32(central, storedSize);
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
