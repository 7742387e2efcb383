#include "features/machine/user_information_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/crash_log.h"
#include "features/machine/wmi_helper.h"
#include "platform/account.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tweaks/process_helper.h"
#include "platform/registry.h"
#include "util/built_once.h"

namespace vexil::features {
namespace {

namespace registry = platform::registry;

constexpr std::string_view kRemovableDiskQuery =
    "Get-Volume | Where-Object { $_.DriveType -eq 'Removable' } | ForEach-Object { Get-Partition -DriveLetter "
    "$_.DriveLetter | Get-Disk | Select-Object -ExpandProperty Model }";

constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The built-once pieces. Leaked on purpose: pool threads may still read them while static
// destructors run at exit.
struct Cells {
  BuiltOnce<CpuInformation> Cpu;
  BuiltOnce<std::string> Baseboard;
  BuiltOnce<std::vector<RamInformation>> Ram;
  BuiltOnce<std::vector<GpuInformation>> Gpus;
  BuiltOnce<std::vector<StorageInformation>> Storage;
  BuiltOnce<std::vector<std::string>> RemovableDiskModels;
  BuiltOnce<HardwareInformation> Hardware;
  BuiltOnce<std::pair<std::string, std::string>> Account;
  BuiltOnce<WindowsInformation> Windows;
  BuiltOnce<DownloadInformation> Download;
  BuiltOnce<UserInformation> Current;
};

Cells& Pieces() {
  static auto* cells = new Cells;
  return *cells;
}

std::string First(const std::vector<std::string>& values) { return values.empty() ? std::string() : values.front(); }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

json::DateTimeOffset FromUnixSeconds(std::int64_t seconds) {
  constexpr std::int64_t kMin = -json::kUnixEpochTicks / json::kTicksPerSecond;
  constexpr std::int64_t kMax = (json::kMaxTicks - json::kUnixEpochTicks) / json::kTicksPerSecond;
  if (seconds < kMin || seconds > kMax) throw std::out_of_range("The time is outside the range of dates.");
  return {json::kUnixEpochTicks + seconds * json::kTicksPerSecond, 0};
}

// The PowerShell run behind the removable-disk list: its standard output; none when PowerShell
// could not be started, or an empty output when it did not end in time. The limit matters:
// the run is built under a lock that every login, bootstrap and report waits behind.
struct DiskQueryRun {
  std::optional<std::string> Output;
  bool Kept = false;  // an answer for the rest of the run
};

DiskQueryRun RunRemovableDiskQuery() {
  try {
    // Error text never names a disk: only what the query wrote to standard output counts.
    auto output = tweaks::ProcessHelper::Run(tweaks::ProcessHelper::kPowerShell, kRemovableDiskQuery, true, true,
                                             tweaks::ProcessWindowStyle::Hidden,
                                             UserInformationService::RemovableDiskQueryLimit().Get())
                      .StandardOutput;
    return {std::move(output), true};
  } catch (const tweaks::ProcessTimeoutError&) {
    // A query that hangs once hangs again: it is taken as naming no disk, so that no later
    // login waits it out once more.
    return {std::string(), true};
  } catch (...) {
    return {};
  }
}

// None when the query could not run; that answer is not kept.
std::optional<std::vector<std::string>> TryRemovableDiskModels() {
  try {
    auto& cell = Pieces().RemovableDiskModels;
    auto models = cell.Get([]() -> BuiltOnce<std::vector<std::string>>::Built {
      auto run = RunRemovableDiskQuery();
      if (!run.Kept || !run.Output) return {{}, false};
      return {HardwareInformationService::ParseModelLines(*run.Output), true};
    });
    if (!cell.Holds(models)) return std::nullopt;
    return *models;
  } catch (...) {
    return std::nullopt;
  }
}

BuiltOnce<std::vector<StorageInformation>>::Built BuildStorage() {
  const auto removable = TryRemovableDiskModels();
  std::vector<StorageInformation> disks;
  for (const auto& map : WmiHelper::GetAllInstances("Model, SerialNumber", "Win32_DiskDrive")) {
    StorageInformation disk{map.at("Model"), map.at("SerialNumber"), false};
    // Exact comparison: WMI's model is not trimmed for it.
    if (removable) disk.IsRemovable = std::find(removable->begin(), removable->end(), disk.Model) != removable->end();
    disks.push_back(std::move(disk));
  }
  return {std::move(disks), removable.has_value()};
}

}  // namespace

// ---- hardware

CpuInformation HardwareInformationService::Cpu() {
  return *Pieces().Cpu.Get([] {
    return CpuInformation{First(WmiHelper::GetSingleFieldInstances("Name", "Win32_Processor")),
                          First(WmiHelper::GetSingleFieldInstances("ProcessorID", "Win32_Processor"))};
  });
}

std::string HardwareInformationService::Baseboard() {
  return *Pieces().Baseboard.Get([] { return First(WmiHelper::GetSingleFieldInstances("Product", "Win32_Baseboard")); });
}

std::vector<RamInformation> HardwareInformationService::Ram() {
  return *Pieces().Ram.Get([] {
    std::vector<RamInformation> modules;
    for (const auto& map : WmiHelper::GetAllInstances("PartNumber, Capacity", "Win32_PhysicalMemory"))
      modules.push_back({map.at("PartNumber"), map.at("Capacity")});
    return modules;
  });
}

namespace {

// "VEN_" or "DEV_" (any case) and four hexadecimal digits at `at`.
bool PartAt(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at + 8 > text.size()) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  }
  return std::all_of(text.begin() + at + 4, text.begin() + at + 8,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::pair<std::string, std::string> HardwareInformationService::ParsePnpDeviceId(std::string_view pnpDeviceId) {
  // As the pattern VEN_(hex{4}).*DEV_(hex{4}) matches, ignoring case: the first vendor part
  // with a device part after it on the same line, and the last such device part. Scanned by
  // hand in one pass: a regex engine recurses per character and a long id overflows the stack.
  std::pair<std::string, std::string> ids{"VEN_N/A", "DEV_N/A"};
  const bool blank = std::all_of(pnpDeviceId.begin(), pnpDeviceId.end(),
                                 [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  if (blank) return ids;
  const std::string_view text = pnpDeviceId;
  std::size_t lineEnd = 0;
  std::size_t lastDevice = std::string_view::npos;  // of the line that ends at lineEnd
  for (std::size_t at = 0; at + 8 <= text.size(); ++at) {
    if (at >= lineEnd) {
      // '.' stops at a line break: each line is searched on its own.
      lineEnd = text.find_first_of("\r\n", at);
      if (lineEnd == std::string_view::npos) lineEnd = text.size();
      lastDevice = std::string_view::npos;
      for (std::size_t d = lineEnd >= 8 ? lineEnd - 8 + 1 : 0; d-- > at;) {
        if (PartAt(text, d, "DEV_")) {
          lastDevice = d;
          break;
        }
      }
      if (lineEnd == at) continue;
    }
    if (lastDevice == std::string_view::npos || lastDevice < at + 8) continue;
    if (!PartAt(text, at, "VEN_")) continue;
    ids.first = "VEN_" + Upper(std::string(text.substr(at + 4, 4)));
    ids.second = "DEV_" + Upper(std::string(text.substr(lastDevice + 4, 4)));
    return ids;
  }
  return ids;
}

std::vector<GpuInformation> HardwareInformationService::Gpus() {
  return *Pieces().Gpus.Get([] {
    std::vector<GpuInformation> adapters;
    for (const auto& map : WmiHelper::GetAllInstances("Name, PNPDeviceID", "Win32_VideoController")) {
      auto [vendor, device] = ParsePnpDeviceId(map.at("PNPDeviceID"));
      adapters.push_back({map.at("Name"), std::move(vendor), std::move(device)});
    }
    return adapters;
  });
}

std::vector<std::string> HardwareInformationService::ParseModelLines(std::string_view output) {
  std::vector<std::string> models;
  std::size_t start = 0;
  while (start < output.size()) {
    const auto end = output.find_first_of("\r\n", start);
    std::string_view piece = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? output.size() : end + 1;
    if (piece.empty()) continue;
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (std::find(models.begin(), models.end(), piece) == models.end()) models.emplace_back(piece);
  }
  return models;
}

std::vector<std::string> HardwareInformationService::RemovableDiskModels() {
  return TryRemovableDiskModels().value_or(std::vector<std::string>{});
}

std::vector<StorageInformation> HardwareInformationService::Storage() {
  return *Pieces().Storage.Get(BuildStorage);
}

namespace {
std::shared_ptr<const HardwareInformation> SharedHardware() {
  return Pieces().Hardware.Get([]() -> BuiltOnce<HardwareInformation>::Built {
    HardwareInformation hardware;
    hardware.Cpu = HardwareInformationService::Cpu();
    hardware.Gpus = HardwareInformationService::Gpus();
    hardware.Baseboard = HardwareInformationService::Baseboard();
    const auto storage = Pieces().Storage.Get(BuildStorage);
    hardware.Storage = *storage;
    hardware.Ram = HardwareInformationService::Ram();
    // Kept only once the disks are complete: a failed removable query is retried next time.
    return {std::move(hardware), Pieces().Storage.Holds(storage)};
  });
}
}  // namespace

HardwareInformation HardwareInformationService::Hardware() { return *SharedHardware(); }

// ---- Windows

std::pair<std::string, json::DateTimeOffset> WindowsInformationService::GetWindowsUserInfo() noexcept {
  std::pair<std::string, json::DateTimeOffset> info{"N/A", json::DateTimeOffset{0, 0}};
  try {
    auto key = registry::OpenKey(registry::Hive::LocalMachine, kCurrentVersionKey, registry::KeyAccess::Read);
    if (!key.ok()) return info;
    auto version = key.value().GetValue("DisplayVersion");
    if (version.ok()) {
      const auto& v = version.value();
      if (v.Kind == registry::ValueKind::String || v.Kind == registry::ValueKind::ExpandString) {
        info.first = v.Text;
      } else if (v.Kind == registry::ValueKind::DWord || v.Kind == registry::ValueKind::QWord) {
        info.first = std::to_string(v.Number);
      } else {
        return info;
      }
    } else if (version.status() != registry::RegistryStatus::NotFound) {
      return info;
    }
    std::int64_t seconds = 0;
    auto installed = key.value().GetValue("InstallDate");
    if (installed.ok()) {
      const auto& v = installed.value();
      if (v.Kind == registry::ValueKind::DWord) {
        seconds = static_cast<std::int64_t>(v.Number & 0xFFFFFFFFu);
      } else if (v.Kind == registry::ValueKind::QWord) {
        if (v.Number > static_cast<std::uint64_t>(INT64_MAX)) return info;
        seconds = static_cast<std::int64_t>(v.Number);
      } else if (v.Kind == registry::ValueKind::String) {
        std::size_t used = 0;
        seconds = std::stoll(v.Text, &used);
        if (used != v.Text.size()) return info;
      } else {
        return info;
      }
    } else if (installed.status() != registry::RegistryStatus::NotFound) {
      return info;
    }
    info.second = FromUnixSeconds(seconds);
  } catch (...) {
    // What was read so far stands; the starting values stand for the rest.
  }
  return info;
}

std::pair<std::string, std::string> WindowsInformationService::Account() {
  return *Pieces().Account.Get([] {
    const std::string reported = First(WmiHelper::GetSingleFieldInstances("UserName", "Win32_ComputerSystem"));
    if (reported.find('\\') != std::string::npos) {
      const auto slash = reported.find('\\');
      const auto next = reported.find('\\', slash + 1);
      return std::pair<std::string, std::string>{
          reported.substr(0, slash),
          reported.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1)};
    }
    return std::pair<std::string, std::string>{platform::account::UserDomainName(), platform::account::UserName()};
  });
}

WindowsInformation WindowsInformationService::Windows() {
  return *Pieces().Windows.Get([] {
    const auto [domain, user] = Account();
    auto [version, installed] = GetWindowsUserInfo();
    return WindowsInformation{domain + "\\" + user, std::move(version), installed};
  });
}

// ---- the running build

json::DateTimeOffset DownloadInformationService::GetDownloadTimestamp() noexcept {
  try {
    const auto path = platform::process::CurrentExecutablePath();
    if (!path) return {0, 0};
    const auto written = std::filesystem::last_write_time(platform::paths::ToPath(*path));
    const auto utc = std::chrono::file_clock::to_sys(written);
    const auto dt = json::DateTime::FromTimePoint(std::chrono::time_point_cast<std::chrono::system_clock::duration>(utc));
    return {dt.Ticks, 0};
  } catch (...) {
    return {0, 0};
  }
}

DownloadInformation DownloadInformationService::Download() {
  return *Pieces().Download.Get(
      [] { return DownloadInformation{std::string(shell::kAppVersion), GetDownloadTimestamp()}; });
}

// ---- the whole description

std::shared_ptr<const UserInformation> UserInformationService::Current() {
  return Pieces().Current.Get([]() -> BuiltOnce<UserInformation>::Built {
    UserInformation info;
    info.Windows = WindowsInformationService::Windows();
    const auto hardware = SharedHardware();
    info.Hardware = *hardware;
    info.Download = DownloadInformationService::Download();
    return {std::move(info), Pieces().Hardware.Holds(hardware)};
  });
}

TimeLimit& UserInformationService::RemovableDiskQueryLimit() noexcept {
  // PowerShell and the storage cmdlets start in seconds. A login waits for the query and then
  // for the server, and the page waits 30 s for the whole login: the query must leave the
  // exchange its time.
  static TimeLimit limit(std::chrono::seconds(15));
  return limit;
}

void UserInformationService::ResetForTests() {
  auto& p = Pieces();
  p.Cpu.Reset();
  p.Baseboard.Reset();
  p.Ram.Reset();
  p.Gpus.Reset();
  p.Storage.Reset();
  p.RemovableDiskModels.Reset();
  p.Hardware.Reset();
  p.Account.Reset();
  p.Windows.Reset();
  p.Download.Reset();
  p.Current.Reset();
  WmiHelper::ResetForTests();
}

}  // namespace vexil::features
