// vexil-registry: reads and writes values of the registry kept under the machine root
// (VEXIL_MACHINE_ROOT), for end-to-end tests and local runs.
//
//   vexil-registry get HIVE PATH NAME            prints the value ("1 (DWord)") or "missing"
//   vexil-registry set HIVE PATH NAME dword N    creates the key when needed
//   vexil-registry set HIVE PATH NAME string TEXT
//
// HIVE is "HKLM", "HKCU" or "HKCR". Keys whose access list refuses ordinary opens are opened
// with the backup and restore privileges. Exit code 0 on success (also for "missing"), 2 on a
// usage error, 1 on any other failure, which standard error names (a full disk as such).
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/machine_root.h"
#include "platform/registry.h"

namespace reg = vexil::platform::registry;

namespace {

int Usage() {
  std::fputs("usage: vexil-registry get HIVE PATH NAME\n"
             "       vexil-registry set HIVE PATH NAME dword|string VALUE\n",
             stderr);
  return 2;
}

template <class Open>
auto OpenEither(Open open, reg::KeyAccess access) {
  auto key = open(access, reg::OpenMode::Ordinary);
  if (key.status() == reg::RegistryStatus::AccessDenied) key = open(access, reg::OpenMode::BackupRestore);
  return key;
}

// Below this many free bytes the store cannot write even one page of its files.
constexpr std::uintmax_t kNoRoom = 64 * 1024;

int Fail(std::string_view what, reg::RegistryStatus status) {
  std::string cause(reg::StatusName(status));
  if (status == reg::RegistryStatus::StoreError) {
    // The registry says only that its files could not be written; a full disk is the one
    // cause a user can mend, so it is named.
    std::error_code ec;
    auto folder = vexil::platform::MachineRoot() / "registry";
    if (!std::filesystem::exists(folder, ec)) folder = folder.parent_path();
    const auto space = std::filesystem::space(folder, ec);
    if (!ec && space.available < kNoRoom) {
      cause = "the disk holding " + folder.string() + " has no room (" + std::to_string(space.available) +
              " bytes free); " + cause;
    }
  }
  std::fprintf(stderr, "vexil-registry: %.*s: %s\n", static_cast<int>(what.size()), what.data(), cause.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage();
  const std::string_view verb = argv[1];
  const auto hive = reg::ParseHive(argv[2]);
  if (!hive) return Usage();
  const std::string path = argv[3];
  const std::string name = argv[4];

  if (verb == "get" && argc == 5) {
    auto key = OpenEither([&](reg::KeyAccess a, reg::OpenMode m) { return reg::OpenKey(*hive, path, a, m); },
                          reg::KeyAccess::Read);
    if (key.status() == reg::RegistryStatus::NotFound) {
      std::puts("missing");
      return 0;
    }
    if (!key.ok()) return Fail("open", key.status());
    auto value = key.value().GetValue(name);
    if (value.status() == reg::RegistryStatus::NotFound) {
      std::puts("missing");
      return 0;
    }
    if (!value.ok()) return Fail("read", value.status());
    std::puts(value.value().ToString().c_str());
    return 0;
  }

  if (verb == "set" && argc == 7) {
    const std::string_view kind = argv[5];
    const std::string_view text = argv[6];
    reg::RegistryValue value;
    if (kind == "dword") {
      std::uint32_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size()) return Usage();
      value = reg::RegistryValue::DWord(n);
    } else if (kind == "string") {
      value = reg::RegistryValue::String(std::string(text));
    } else {
      return Usage();
    }
    auto key = OpenEither([&](reg::KeyAccess a, reg::OpenMode m) { return reg::CreateKey(*hive, path, a, m); },
                          reg::KeyAccess::ReadWrite);
    if (!key.ok()) return Fail("open", key.status());
    const auto status = key.value().SetValue(name, value);
    return status == reg::RegistryStatus::Ok ? 0 : Fail("write", status);
  }
  return Usage();
}
