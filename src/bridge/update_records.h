#pragma once
// The self-update replies and push events: the check's outcome, the download's final state,
// and the download's progress and state changes as they happen.

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_entry.h"

namespace vexil::bridge {

// The reply of "checkForUpdate".
struct CheckForUpdateResponse {
  std::string Result;                       // "UpToDate", "UpdateAvailableOptional", ...
  std::string CurrentVersion;               // the running program's version
  std::optional<std::string> LatestVersion;  // the newer release found, if any
  bool IsForced = false;

  bool operator==(const CheckForUpdateResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "installUpdate", once the download has ended.
struct InstallUpdateResponse {
  std::string State;  // "Ready" or "Failed"

  bool operator==(const InstallUpdateResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// "updateProgress": the download's percent, 0 to 100.
struct UpdateProgressEvent {
  std::int32_t Percent = 0;

  bool operator==(const UpdateProgressEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// "updateState": the state the download has just moved to.
struct UpdateStateEvent {
  std::string State;

  bool operator==(const UpdateStateEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::bridge

VEXIL_JSON_RECORD(vexil::bridge::CheckForUpdateResponse, VEXIL_FIELD(Result), VEXIL_FIELD(CurrentVersion),
                  VEXIL_FIELD(LatestVersion), VEXIL_FIELD(IsForced))
VEXIL_JSON_RECORD(vexil::bridge::InstallUpdateResponse, VEXIL_FIELD(State))
VEXIL_JSON_RECORD(vexil::bridge::UpdateProgressEvent, VEXIL_FIELD(Percent))
VEXIL_JSON_RECORD(vexil::bridge::UpdateStateEvent, VEXIL_FIELD(State))
