#pragma once
// The machine and user description (user_information.h), gathered once per run.
//
// Each piece is built on its first use and kept; a reader pays only for the piece it asks
// for. Only the removable-disk query can fail (PowerShell could not be started, or did not
// end within its time limit): the disks are then all reported fixed, that answer is not
// kept, and the next call asks again, so one refused start never spoils every later login
// of the run. WMI that does not answer shows its
// box once and leaves the WMI parts empty. Nothing here throws.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "features/machine/user_information.h"
#include "util/time_limit.h"

namespace vexil::features {

class HardwareInformationService {
public:
  [[nodiscard]] static HardwareInformation Hardware();
  [[nodiscard]] static CpuInformation Cpu();
  [[nodiscard]] static std::string Baseboard();
  [[nodiscard]] static std::vector<RamInformation> Ram();
  [[nodiscard]] static std::vector<GpuInformation> Gpus();
  [[nodiscard]] static std::vector<StorageInformation> Storage();
  // The models of the disks behind removable volumes, as PowerShell lists them: trimmed,
  // no empty lines, first-seen order, no repeats. Empty when the query could not run.
  [[nodiscard]] static std::vector<std::string> RemovableDiskModels();

  // The vendor and device ids of a PNP device id ("PCI\VEN_10de&DEV_2684&..."), upper-cased,
  // or "VEN_N/A" and "DEV_N/A".
  [[nodiscard]] static std::pair<std::string, std::string> ParsePnpDeviceId(std::string_view pnpDeviceId);
  // The removable-disk query's standard output as a list of models.
  [[nodiscard]] static std::vector<std::string> ParseModelLines(std::string_view output);
};

class WindowsInformationService {
public:
  [[nodiscard]] static WindowsInformation Windows();
  // The release text ("N/A" when unknown) and installation time from the registry's
  // CurrentVersion key; 0001-01-01 when the key cannot be opened.
  [[nodiscard]] static std::pair<std::string, json::DateTimeOffset> GetWindowsUserInfo() noexcept;
  // The account as (domain, user).
  [[nodiscard]] static std::pair<std::string, std::string> Account();
};

class DownloadInformationService {
public:
  [[nodiscard]] static DownloadInformation Download();
  // Last write time (UTC) of the running executable; 0001-01-01 when its path is unknown.
  [[nodiscard]] static json::DateTimeOffset GetDownloadTimestamp() noexcept;
};

class UserInformationService {
public:
  // The run's description: built on first use (every WMI query and the removable-disk
  // PowerShell run), then the same object for every caller. Concurrent first callers wait for
  // one build. Never fails: a part that cannot be read is empty, and when the removable-disk
  // query could not run the result is handed out but not kept, so the next call retries it.
  // Blocks for the whole gathering on the first call: call it off the UI thread.
  [[nodiscard]] static std::shared_ptr<const UserInformation> Current();

  // Forgets every built piece and the WMI availability answer (tests).
  static void ResetForTests();

  // How long the removable-disk query may run; after it the query counts as failed.
  static TimeLimit& RemovableDiskQueryLimit() noexcept;
};

}  // namespace vexil::features
