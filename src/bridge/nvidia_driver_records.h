#pragma once
// The NVIDIA driver card's records: the driver status of the detected or a chosen GPU, the
// product names for a manual pick, the outcome of a clean install and its progress events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_entry.h"

namespace vexil::bridge {

// The reply of "nvidiaDriverStatus". On a failed lookup only `Available` and, for a GPU
// that could not be matched, `NeedsManualSelection` or, for any other failure, `Error` are
// set.
struct NvidiaDriverStatusResponse {
  bool Found = false;
  bool Available = false;  // the catalog carries "nvidia.driverUpdate"
  std::optional<std::string> GpuName;
  std::optional<std::string> InstalledVersion;
  std::optional<std::string> LatestVersion;
  bool UpdateAvailable = false;
  std::optional<std::string> DownloadSize;
  bool IsNotebook = false;
  bool Studio = false;
  bool NeedsManualSelection = false;
  std::optional<std::string> Error;

  bool operator==(const NvidiaDriverStatusResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "nvidiaDriverGpuList"; an empty list is written as [].
struct NvidiaDriverGpuListResponse {
  std::vector<std::string> Gpus;
  std::optional<std::string> Error;

  bool operator==(const NvidiaDriverGpuListResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "nvidiaDriverInstall", sent when the install has ended.
struct NvidiaDriverInstallResponse {
  bool Success = false;
  std::optional<std::string> Message;
  bool RebootRequired = false;
  bool Cancelled = false;

  bool operator==(const NvidiaDriverInstallResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The push event "nvidiaDriverProgress": "downloading" with 0 to 100, "extracting" and
// "installing" with -1 (no measurable progress).
struct NvidiaDriverProgressEvent {
  std::string Phase;
  std::int32_t Percent = 0;

  bool operator==(const NvidiaDriverProgressEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::bridge

VEXIL_JSON_RECORD(vexil::bridge::NvidiaDriverStatusResponse, VEXIL_FIELD(Found), VEXIL_FIELD(Available),
                  VEXIL_FIELD(GpuName), VEXIL_FIELD(InstalledVersion), VEXIL_FIELD(LatestVersion),
                  VEXIL_FIELD(UpdateAvailable), VEXIL_FIELD(DownloadSize), VEXIL_FIELD(IsNotebook), VEXIL_FIELD(Studio),
                  VEXIL_FIELD(NeedsManualSelection), VEXIL_FIELD(Error))
VEXIL_JSON_RECORD(vexil::bridge::NvidiaDriverGpuListResponse, VEXIL_FIELD(Gpus), VEXIL_FIELD(Error))
VEXIL_JSON_RECORD(vexil::bridge::NvidiaDriverInstallResponse, VEXIL_FIELD(Success), VEXIL_FIELD(Message),
                  VEXIL_FIELD(RebootRequired), VEXIL_FIELD(Cancelled))
VEXIL_JSON_RECORD(vexil::bridge::NvidiaDriverProgressEvent, VEXIL_FIELD(Phase), VEXIL_FIELD(Percent))
