#pragma once
// The description of this machine and its user that travels with every login, token refresh,
// anonymous bootstrap and exception report. No text member is ever missing: what cannot be
// read is empty text or a fixed placeholder.

#include <string>
#include <vector>

#include "json/date_time.h"
#include "json/json_entry.h"

namespace vexil::features {

struct CpuInformation {
  std::string Name;  // trimmed
  std::string Id;    // trimmed

  bool operator==(const CpuInformation&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct GpuInformation {
  std::string Name;                   // as WMI gives it
  std::string VendorId = "VEN_N/A";  // "VEN_" and four upper-case hexadecimal digits
  std::string DeviceId = "DEV_N/A";  // "DEV_" and four upper-case hexadecimal digits

  bool operator==(const GpuInformation&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct StorageInformation {
  std::string Model;         // as WMI gives it
  std::string SerialNumber;  // as WMI gives it, spaces included
  bool IsRemovable = false;

  bool operator==(const StorageInformation&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct RamInformation {
  std::string PartNumber;  // as WMI gives it
  std::string Capacity;    // bytes, as decimal digits

  bool operator==(const RamInformation&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct HardwareInformation {
  CpuInformation Cpu;  // the first processor
  std::vector<GpuInformation> Gpus;
  std::string Baseboard;  // the main board's product text, trimmed
  std::vector<StorageInformation> Storage;
  std::vector<RamInformation> Ram;

  bool operator==(const HardwareInformation&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct WindowsInformation {
  std::string Username;         // domain, a backslash and the user name
  std::string Version = "N/A";  // the release text (such as 23H2)
  json::DateTimeOffset Timestamp;  // installation time, UTC

  bool operator==(const WindowsInformation&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct DownloadInformation {
  std::string Version;             // the program's version text
  json::DateTimeOffset Timestamp;  // last write time of the running executable, UTC

  bool operator==(const DownloadInformation&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct UserInformation {
  WindowsInformation Windows;
  HardwareInformation Hardware;
  DownloadInformation Download;

  bool operator==(const UserInformation&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::features

VEXIL_JSON_RECORD(vexil::features::CpuInformation, VEXIL_FIELD(Name), VEXIL_FIELD(Id))
VEXIL_JSON_RECORD(vexil::features::GpuInformation, VEXIL_FIELD(Name), VEXIL_FIELD(VendorId), VEXIL_FIELD(DeviceId))
VEXIL_JSON_RECORD(vexil::features::StorageInformation, VEXIL_FIELD(Model), VEXIL_FIELD(SerialNumber),
                  VEXIL_FIELD(IsRemovable))
VEXIL_JSON_RECORD(vexil::features::RamInformation, VEXIL_FIELD(PartNumber), VEXIL_FIELD(Capacity))
VEXIL_JSON_RECORD(vexil::features::HardwareInformation, VEXIL_FIELD(Cpu), VEXIL_FIELD(Gpus), VEXIL_FIELD(Baseboard),
                  VEXIL_FIELD(Storage), VEXIL_FIELD(Ram))
VEXIL_JSON_RECORD(vexil::features::WindowsInformation, VEXIL_FIELD(Username), VEXIL_FIELD(Version),
                  VEXIL_FIELD(Timestamp))
VEXIL_JSON_RECORD(vexil::features::DownloadInformation, VEXIL_FIELD(Version), VEXIL_FIELD(Timestamp))
VEXIL_JSON_RECORD(vexil::features::UserInformation, VEXIL_FIELD(Windows), VEXIL_FIELD(Hardware),
                  VEXIL_FIELD(Download))
