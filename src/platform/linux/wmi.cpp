/*
 * Answers WMI-style class queries on Linux from /proc, /sys, DMI structures, /etc/os-release and a
 * few system calls. QuerySystem lowercases the class name, looks it up in the Sources table,
 * checks the requested property names and then runs that class's function, which reads the machine
 * afresh and returns one property list per instance. Text read from the machine passes through
 * Clean on its way into a property, so a missing or unusable value leaves that one property empty
 * and the query still succeeds. System files are located through SystemPath, whose root is the one
 * piece of mutable shared state and is guarded by a mutex.
 */
#include "platform/wmi.h"

#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/account.h"
#include "platform/common/wmi_system.h"
#include "platform/files.h"
#include "platform/machine_root.h"

namespace vexil::platform::wmi {
namespace fs = std::filesystem;

namespace {

// Guards g_systemRoot; held only while a path is joined or the root is replaced, not during file
// reads.
std::mutex g_rootMutex;
fs::path g_systemRoot = "/";

fs::path SystemPath(std::string_view absolute) {
  std::lock_guard lock(g_rootMutex);
  // The leading slash has to go first: joining an absolute path with operator/ would discard
  // g_systemRoot. With root "/tmp/r", "/proc/cpuinfo" becomes "/tmp/r/proc/cpuinfo".
  return g_systemRoot / fs::path(absolute).relative_path();
}

// /sys and DMI texts come padded with NULs as well as white space.
std::string_view TrimPadding(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Decodes each sequence by hand: the lead byte gives the number of continuation bytes and the
// first payload bits, and each continuation byte adds six more. Empty text is valid, and so is a
// NUL byte, which is why Clean tests for NUL separately.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last byte of the sequence, so a text cut off in mid-character
    // is refused before text[i + k] is read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and UTF-16 surrogates. The bytes C0
    // AF, for example, decode to 0x2F, which fits in one byte, so the two-byte form is invalid.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// A text as WMI would hand it over: none when it is not valid UTF-8 or holds a NUL.
std::optional<std::string> Clean(std::optional<std::string> text) {
  if (!text || !IsValidUtf8(*text) || text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// A one-line attribute file of /sys, without its padding; none when missing, unreadable,
// blank or not UTF-8.
std::optional<std::string> ReadAttribute(const fs::path& file) {
  auto text = ReadWholeFile(file);
  if (!text) return std::nullopt;
  std::string value(TrimPadding(*text));
  if (value.empty()) return std::nullopt;
  return Clean(std::move(value));
}

// Takes the text only if all of it is a number. In base 16 an "0x" prefix is accepted, so the /sys
// form "0x030000" parses as it stands.
std::optional<std::uint64_t> ParseNumber(std::optional<std::string> text, int base = 10) {
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const auto value = std::stoull(*text, &used, base);
    // stoull stops at the first character it can't use; without this check "12 kB" would count as
    // 12.
    if (used != text->size()) return std::nullopt;
    return value;
  } catch (...) {
    // stoull throws both on text without digits and on values beyond its range; either becomes
    // none.
    return std::nullopt;
  }
}

// Upper-case hex padded with zeros to at least `digits`; a larger value is not cut. Hex(0x2, 4)
// gives "0002".
std::string Hex(std::uint64_t value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buffer;
}

// Directory iteration has no defined order, so the paths are sorted to give callers a repeatable
// instance order. The sort is by text, which puts "17-10" before "17-2". A missing directory gives
// an empty list, not an exception.
std::vector<fs::path> Children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- DMI (SMBIOS) structures, readable by root only on most machines

struct DmiStructure {
  // Includes the four-byte header, so the offsets passed to String and Number count from the start
  // of the structure.
  std::string Formatted;
  std::vector<std::string> Strings;

  // The byte at `offset` is not text but a string number starting at 1: a byte of 2 selects
  // Strings[1]. Zero means the field has no string, and an offset past the end means the structure
  // is too short to have the field; both give none.
  [[nodiscard]] std::optional<std::string> String(std::size_t offset) const {
    if (offset >= Formatted.size()) return std::nullopt;
    const auto index = static_cast<unsigned char>(Formatted[offset]);
    if (index == 0 || index > Strings.size()) return std::nullopt;
    std::string value(TrimPadding(Strings[index - 1]));
    if (value.empty()) return std::nullopt;
    return Clean(std::move(value));
  }
  // Reads a little-endian number: the bytes 00 40 give 0x4000. None when the structure ends before
  // the field does, as with firmware that follows an older SMBIOS layout.
  [[nodiscard]] std::optional<std::uint64_t> Number(std::size_t offset, std::size_t bytes) const {
    if (offset + bytes > Formatted.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      value |= std::uint64_t{static_cast<unsigned char>(Formatted[offset + i])} << (8 * i);
    return value;
  }
};

std::vector<DmiStructure> ReadDmi(int type) {
  std::vector<DmiStructure> out;
  // The dash keeps types apart: "4-" matches "4-0" but not "41-0".
  const std::string prefix = std::to_string(type) + "-";
  for (const auto& entry : Children(SystemPath("/sys/firmware/dmi/entries"))) {
    if (entry.filename().string().rfind(prefix, 0) != 0) continue;
    auto raw = ReadWholeFile(entry / "raw");
    if (!raw || raw->size() < 4) continue;
    const auto length = static_cast<unsigned char>((*raw)[1]);
    // The length byte covers the header as well, so it can't be below 4, and it must fit in the
    // data for the string area to begin at that offset.
    if (length < 4 || length > raw->size()) continue;
    DmiStructure s;
    s.Formatted = raw->substr(0, length);
    std::size_t pos = length;
    while (pos < raw->size()) {
      const auto end = raw->find('\0', pos);
      // The strings follow the formatted part, each ended by a NUL, and an empty string closes the
      // set. An unterminated tail is dropped.
      if (end == std::string::npos || end == pos) break;
      s.Strings.push_back(raw->substr(pos, end - pos));
      pos = end + 1;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> DmiId(std::string_view name) {
  return ReadAttribute(SystemPath("/sys/class/dmi/id") / std::string(name));
}

// ---- the classes this machine answers

struct ClassSource {
  // Property names accepted in a query. They must be kept in step with the names the Instances
  // function emits, since QuerySystem checks against this list alone.
  std::vector<std::string> Names;
  std::function<std::vector<Properties>()> Instances;
};

std::string HostName() {
  char buffer[256] = {};
  // The last byte of the buffer is held back and stays zero, so a truncated name is still
  // terminated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || !buffer[0]) return "localhost";
  return buffer;
}

std::vector<Properties> OperatingSystem() {
  std::optional<std::string> caption;
  if (auto release = ReadWholeFile(SystemPath("/etc/os-release"))) {
    std::istringstream lines(*release);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string value(TrimPadding(line.substr(12)));
      // Removes one matching pair of quotes. The size check keeps a lone quote character from
      // being treated as both ends of a pair.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) caption = Clean(value);
    }
  }
  utsname name{};
  std::optional<std::string> version;
  if (::uname(&name) == 0) version = Clean(std::string(name.release));
  // Caption falls back to "Linux" when no usable PRETTY_NAME was found. Version is the kernel
  // release, not the distribution's version.
  return {{{"Caption", caption ? caption : std::optional<std::string>("Linux")}, {"Version", version}}};
}

std::vector<Properties> ComputerSystem() {
  return {{{"UserName", Clean(account::UserDomainName() + "\\" + account::UserName())},
           {"Name", Clean(HostName())},
           {"Manufacturer", DmiId("sys_vendor")},
           {"Model", DmiId("product_name")}}};
}

std::optional<std::string> ProcessorId() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // EDX comes before EAX, each as eight digits: EDX BFEBFBFF and EAX 000906EA give
  // "BFEBFBFF000906EA". The value comes from the processor running this code, so every package
  // reports it alike.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return Hex(edx, 8) + Hex(eax, 8);
#endif
  return std::nullopt;
}

std::vector<Properties> Processor() {
  auto text = ReadWholeFile(SystemPath("/proc/cpuinfo"));
  if (!text) return {};
  // One instance per physical package, in the order the kernel lists them.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, std::string>> packages;
  std::map<std::string, std::string> current;
  // Closes one block of /proc/cpuinfo, which describes one logical processor. Only the first block
  // of each physical id is kept, so 16 blocks over two ids give two instances. Blocks without an
  // id all count as package "0".
  auto flush = [&] {
    if (current.empty()) return;
    const std::string id = current.count("physical id") ? current["physical id"] : "0";
    if (!packages.count(id)) {
      order.push_back(id);
      packages[id] = current;
    }
    current.clear();
  };
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // A blank line separates blocks; repeated blank lines are harmless because flush ignores an
    // empty block.
    if (TrimPadding(line).empty()) {
      flush();
      continue;
    }
    // Splits at the first colon only, so a value may contain colons itself.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    current[std::string(TrimPadding(line.substr(0, colon)))] = std::string(TrimPadding(line.substr(colon + 1)));
  }
  // The last block may end with the text instead of a blank line; without this call it would be
  // lost.
  flush();
  // Type 4 structures describe processor sockets. They are matched to packages by position, not by
  // id, and a package beyond the last structure gets no SocketDesignation.
  const auto sockets = ReadDmi(4);
  std::vector<Properties> out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto& p = packages[order[i]];
    auto field = [&](const char* key) -> std::optional<std::string> {
      auto it = p.find(key);
      if (it == p.end() || it->second.empty()) return std::nullopt;
      return Clean(it->second);
    };
    out.push_back({{"Name", field("model name")},
                   {"ProcessorId", ProcessorId()},
                   {"Manufacturer", field("vendor_id")},
                   {"NumberOfCores", field("cpu cores")},
                   {"NumberOfLogicalProcessors", field("siblings")},
                   {"SocketDesignation", i < sockets.size() ? sockets[i].String(0x04) : std::nullopt}});
  }
  return out;
}

// Prefers the /sys attributes and fills each gap from the first type 2 structure. There is no
// instance at all when the name, the vendor and the structures are all missing.
std::vector<Properties> BaseBoard() {
  const auto boards = ReadDmi(2);
  auto raw = [&](std::size_t offset) { return boards.empty() ? std::nullopt : boards.front().String(offset); };
  auto product = DmiId("board_name");
  auto maker = DmiId("board_vendor");
  if (!product && !maker && boards.empty()) return {};
  auto either = [](std::optional<std::string> a, std::optional<std::string> b) { return a ? a : b; };
  return {{{"Product", either(product, raw(0x05))},
           {"Manufacturer", either(maker, raw(0x04))},
           {"Version", either(DmiId("board_version"), raw(0x06))},
           {"SerialNumber", either(DmiId("board_serial"), raw(0x07))}}};
}

// One instance per type 17 structure that reports a module. Fields beyond the end of a shorter
// structure come out as none.
std::vector<Properties> PhysicalMemory() {
  std::vector<Properties> out;
  for (const auto& device : ReadDmi(17)) {
    auto size = device.Number(0x0C, 2);
    if (!size || *size == 0) continue;  // an empty slot
    std::optional<std::string> capacity;
    // 0x7FFF says the size doesn't fit the 16-bit field and stands in the extended field, in
    // megabytes over 31 bits. An extended 32768 shifted by 20 gives 34359738368 bytes.
    if (*size == 0x7FFF) {
      if (auto extended = device.Number(0x1C, 4)) capacity = std::to_string((*extended & 0x7FFFFFFF) << 20);
    } else if (*size != 0xFFFF) {
      // Bit 15 selects kilobytes instead of megabytes: 0x4000 is 16384 MB, or 17179869184 bytes,
      // while 0x8200 is 512 KB. The unknown size 0xFFFF also has that bit set, so it must be ruled
      // out first; such a module is listed without a Capacity.
      const std::uint64_t unit = (*size & 0x8000) ? 1024 : 1024 * 1024;
      capacity = std::to_string((*size & 0x7FFF) * unit);
    }
    auto speed = device.Number(0x15, 2);
    out.push_back({{"PartNumber", device.String(0x1A)},
                   {"Capacity", capacity},
                   {"Manufacturer", device.String(0x17)},
                   {"SerialNumber", device.String(0x18)},
                   {"DeviceLocator", device.String(0x10)},
                   {"Speed", speed && *speed ? std::optional<std::string>(std::to_string(*speed)) : std::nullopt}});
  }
  return out;
}

std::optional<std::string> VendorName(std::uint64_t vendor) {
  switch (vendor) {
    case 0x10DE: return "NVIDIA";
    case 0x1002: return "Advanced Micro Devices, Inc.";
    case 0x8086: return "Intel Corporation";
    case 0x1AF4: return "Red Hat, Inc.";
    case 0x1234: return "QEMU";
    case 0x15AD: return "VMware";
    case 0x1414: return "Microsoft";
    default: return std::nullopt;
  }
}

// The device's name from the PCI id list, when the machine has one.
std::optional<std::string> PciDeviceName(std::uint64_t vendor, std::uint64_t device) {
  // The first list that opens decides; the second is not consulted when the device is missing from
  // the first.
  for (const char* list : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(SystemPath(list));
    if (!in) continue;
    const std::string vendorKey = Hex(vendor, 4), deviceKey = Hex(device, 4);
    bool inVendor = false;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      // Vendor lines start at the margin, device lines after one tab and subsystem lines after
      // two. The next margin line after the wanted vendor ends its block, so the search stops
      // there and a device id can't match under another vendor.
      if (line[0] != '\t') {
        if (inVendor) break;
        inVendor = line.size() > 4 && EqualsNoCase(line.substr(0, 4), vendorKey);
      } else if (inVendor && line.size() > 5 && line[1] != '\t' && EqualsNoCase(line.substr(1, 4), deviceKey)) {
        return Clean(std::string(TrimPadding(line.substr(5))));
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<Properties> VideoController() {
  std::vector<Properties> out;
  for (const auto& dev : Children(SystemPath("/sys/bus/pci/devices"))) {
    auto cls = ParseNumber(ReadAttribute(dev / "class"), 16);
    // The class value holds base class, subclass and interface in one byte each: 0x030000 shifted
    // by 16 leaves 0x03.
    if (!cls || (*cls >> 16) != 0x03) continue;  // display controllers
    auto vendor = ParseNumber(ReadAttribute(dev / "vendor"), 16);
    auto device = ParseNumber(ReadAttribute(dev / "device"), 16);
    if (!vendor || !device) continue;
    const auto subVendor = ParseNumber(ReadAttribute(dev / "subsystem_vendor"), 16).value_or(0);
    const auto subDevice = ParseNumber(ReadAttribute(dev / "subsystem_device"), 16).value_or(0);
    const auto revision = ParseNumber(ReadAttribute(dev / "revision"), 16).value_or(0);
    std::string slot = dev.filename().string();
    // The slot becomes the last part of the id, with its separators replaced: "0000:00:02.0" turns
    // into "0000&00&02&0". This keeps two identical cards distinct.
    std::replace(slot.begin(), slot.end(), ':', '&');
    std::replace(slot.begin(), slot.end(), '.', '&');
    // SUBSYS puts the subsystem device before the subsystem vendor: device 0x1100 and vendor
    // 0x1AF4 give SUBSYS_11001AF4. Missing subsystem or revision values appear as zeros.
    const std::string pnp = "PCI\\VEN_" + Hex(*vendor, 4) + "&DEV_" + Hex(*device, 4) + "&SUBSYS_" +
                            Hex(subDevice, 4) + Hex(subVendor, 4) + "&REV_" + Hex(revision, 2) + "\\" + slot;
    auto name = PciDeviceName(*vendor, *device);
    // Without a list entry the name is built from the vendor, or from "Standard" when the vendor
    // isn't in VendorName either.
    if (!name) name = VendorName(*vendor).value_or("Standard") + std::string(" Display Adapter");
    out.push_back({{"Name", name},
                   {"PNPDeviceID", Clean(pnp)},
                   {"AdapterCompatibility", VendorName(*vendor)},
                   {"DriverVersion", ReadAttribute(dev / "driver" / "module" / "version")}});
  }
  return out;
}

// Filters out virtual, optical, floppy and network block devices by the start of their names. The
// match is anchored, so "ram" doesn't cover "zram0" and both prefixes are needed.
bool IsDiskDevice(const std::string& name) {
  for (const char* skip : {"loop", "ram", "zram", "dm-", "md", "sr", "nbd", "fd"})
    if (name.rfind(skip, 0) == 0) return false;
  return true;
}

std::vector<Properties> DiskDrive() {
  std::vector<Properties> out;
  std::uint64_t index = 0;
  for (const auto& block : Children(SystemPath("/sys/block"))) {
    const std::string name = block.filename().string();
    if (!IsDiskDevice(name)) continue;
    // Drivers expose the serial number in different places, either on the block device or on the
    // device behind it.
    auto serial = ReadAttribute(block / "serial");
    if (!serial) serial = ReadAttribute(block / "device" / "serial");
    // The kernel counts this size in units of 512 bytes whatever the disk's own sector size:
    // 1953525168 sectors are 1000204886016 bytes.
    auto sectors = ParseNumber(ReadAttribute(block / "size"));
    const bool removable = ReadAttribute(block / "removable") == std::optional<std::string>("1");
    std::error_code ec;
    // Resolves the link to the full device path, where a USB disk shows a "/usb" component. If
    // that fails the path is empty and the disk is reported as SCSI, as is any other disk not on
    // USB.
    const auto target = fs::canonical(block / "device", ec).string();
    out.push_back({{"Model", ReadAttribute(block / "device" / "model")},
                   {"SerialNumber", serial},
                   {"Index", std::to_string(index++)},
                   {"Size", sectors ? std::optional<std::string>(std::to_string(*sectors * 512)) : std::nullopt},
                   {"MediaType", removable ? "Removable Media" : "Fixed hard disk media"},
                   {"InterfaceType", target.find("/usb") != std::string::npos ? "USB" : "SCSI"}});
  }
  return out;
}

std::vector<Properties> Battery() {
  std::vector<Properties> out;
  for (const auto& supply : Children(SystemPath("/sys/class/power_supply"))) {
    // The same directory also lists mains adapters and other supplies, which are passed over here.
    if (ReadAttribute(supply / "type") != std::optional<std::string>("Battery")) continue;
    // The WMI battery status codes of the kernel's states.
    const auto state = ReadAttribute(supply / "status").value_or("");
    // Any other state, such as "Not charging" or a missing status file, becomes "2".
    const char* status = state == "Discharging" ? "1" : state == "Full" ? "3" : state == "Charging" ? "6" : "2";
    out.push_back({{"Name", ReadAttribute(supply / "model_name")},
                   {"DeviceID", Clean(supply.filename().string())},
                   {"BatteryStatus", status},
                   {"EstimatedChargeRemaining", ReadAttribute(supply / "capacity")}});
  }
  return out;
}

// Keys must be lower case, because QuerySystem lowercases the class name before the lookup. The
// table is built on first use and deliberately not destroyed, so it stays usable while static
// objects are torn down at exit.
const std::map<std::string, ClassSource, std::less<>>& Sources() {
  static const auto* sources = new std::map<std::string, ClassSource, std::less<>>{
      {"win32_operatingsystem", {{"Caption", "Version"}, OperatingSystem}},
      {"win32_computersystem", {{"UserName", "Name", "Manufacturer", "Model"}, ComputerSystem}},
      {"win32_processor",
       {{"Name", "ProcessorId", "Manufacturer", "NumberOfCores", "NumberOfLogicalProcessors", "SocketDesignation"},
        Processor}},
      {"win32_baseboard", {{"Product", "Manufacturer", "Version", "SerialNumber"}, BaseBoard}},
      {"win32_physicalmemory",
       {{"PartNumber", "Capacity", "Manufacturer", "SerialNumber", "DeviceLocator", "Speed"}, PhysicalMemory}},
      {"win32_videocontroller", {{"Name", "PNPDeviceID", "AdapterCompatibility", "DriverVersion"}, VideoController}},
      {"win32_diskdrive", {{"Model", "SerialNumber", "Index", "Size", "MediaType", "InterfaceType"}, DiskDrive}},
      {"win32_battery", {{"Name", "DeviceID", "BatteryStatus", "EstimatedChargeRemaining"}, Battery}},
  };
  return *sources;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so a char is widened through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The query's property list is only validated, before anything is read; instances come back with
// all their properties. An unknown class or property gives no value and an error text, while a
// class without instances, such as a battery on a desktop, succeeds with an empty list.
WmiResult<std::vector<Properties>> QuerySystem(const ParsedQuery& query, std::string_view) {
  const auto it = Sources().find(Lower(query.ClassName));
  if (it == Sources().end()) return {std::nullopt, "Invalid class"};
  const auto& known = it->second.Names;
  for (const auto& p : query.Properties) {
    if (std::none_of(known.begin(), known.end(), [&](const std::string& k) { return EqualsNoCase(k, p); }))
      return {std::nullopt, "Invalid query"};
  }
  return {it->second.Instances(), {}};
}

// Applies the same rule to outside text as to values read here: none if it isn't UTF-8 or contains
// a NUL.
std::optional<std::string> ValueText(std::string_view text) { return Clean(std::string(text)); }

std::string FileNameText(const fs::path& file) { return file.string(); }

fs::path OverrideFile(std::string_view className) { return MachineRoot() / "wmi" / std::string(className); }

// An empty root restores "/". The change applies from the next SystemPath call on, so a query
// running meanwhile may mix both roots. Host name, kernel release and CPUID don't come from files
// under this root and stay those of the real machine.
void SetSystemRootForTesting(const fs::path& root) {
  std::lock_guard lock(g_rootMutex);
  g_systemRoot = root.empty() ? fs::path("/") : root;
}

}  // namespace vexil::platform::wmi
