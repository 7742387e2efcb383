// vexil-pe-load-config EXE: points the load-configuration entry of a 64-bit Windows image's
// data directory at the image's ".vxlcfg" section, and writes the image's checksum again.
//
// The MinGW linker places the program's load-configuration record (src/platform/windows/
// dll_search.cpp) but does not fill the directory entry that makes the system loader read it;
// this runs after each link of the program. Running it twice changes nothing the second time.
// Exits 1 with a message on standard error when the file is not such an image, has no such
// section, or cannot be written; the file is then left as it was.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kPe32Plus = 0x20B;
constexpr int kLoadConfigEntry = 10;
constexpr char kSection[8] = {'.', 'v', 'x', 'l', 'c', 'f', 'g', '\0'};

std::uint32_t Read32(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t Read16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
void Write32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The image checksum: the file's 16-bit words summed with the carry folded back, the checksum
// field itself counted as zero, plus the file's length.
std::uint32_t Checksum(const std::vector<unsigned char>& b, std::size_t field) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (i >= field && i < field + 4) continue;
    sum += b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + b.size());
}

int Fail(const std::string& file, const std::string& why) {
  std::cerr << "vexil-pe-load-config: " << file << ": " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vexil-pe-load-config EXE\n";
    return 2;
  }
  const std::string file = argv[1];
  std::vector<unsigned char> b;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(file, "cannot be read");
    b.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return Fail(file, "is not a Windows image");
  const std::size_t pe = Read32(b, 0x3C);
  if (pe + 24 > b.size() || std::memcmp(&b[pe], "PE\0\0", 4) != 0) return Fail(file, "is not a Windows image");
  const std::size_t optional = pe + 24;
  const std::size_t optionalSize = Read16(b, pe + 20);
  const std::size_t sections = Read16(b, pe + 6);
  if (optional + optionalSize + sections * 40 > b.size() || optionalSize < 112 + 16 * 8 ||
      Read16(b, optional) != kPe32Plus)
    return Fail(file, "is not a 64-bit Windows image");
  if (Read32(b, optional + 108) <= kLoadConfigEntry) return Fail(file, "has no load-configuration entry");

  std::uint32_t rva = 0, size = 0;
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t s = optional + optionalSize + 40 * i;
    if (std::memcmp(&b[s], kSection, 8) != 0) continue;
    const std::uint32_t raw = Read32(b, s + 20), rawSize = Read32(b, s + 16);
    if (rawSize < 4 || raw + static_cast<std::size_t>(rawSize) > b.size()) return Fail(file, "has a damaged .vxlcfg section");
    rva = Read32(b, s + 12);
    size = Read32(b, raw);  // the record says how much of it there is
    if (size < 4 || size > rawSize) return Fail(file, "has a .vxlcfg section whose record does not fit it");
  }
  if (rva == 0) return Fail(file, "has no .vxlcfg section (was dll_search.cpp linked in?)");

  const std::size_t entry = optional + 112 + 8 * kLoadConfigEntry;
  Write32(b, entry, rva);
  Write32(b, entry + 4, size);
  const std::size_t checksum = optional + 64;
  Write32(b, checksum, Checksum(b, checksum));

  // Written beside it and renamed over it, so a failed write leaves the image as it was.
  const std::string temporary = file + ".load-config";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!out.flush()) {
      std::remove(temporary.c_str());
      return Fail(file, "cannot be written");
    }
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::remove(temporary.c_str());
    return Fail(file, "cannot be replaced");
  }
  return 0;
}
