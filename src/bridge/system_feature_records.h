#pragma once
// What the host sends the page for the cleanup statistics, the CPU side-channel mitigation
// card, the network QoS card, the Services Manager and the per-service start types.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_entry.h"

namespace vexil::bridge {

// The reply of "getCleanupStats": bytes freed in this run and in all runs.
struct CleanupStatsResponse {
  std::int64_t Session = 0;
  std::int64_t AllTime = 0;

  bool operator==(const CleanupStatsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getCleanupPreview": what a built-in cleanup would delete now, asked before
// it runs. `Known` is false for a tweak whose removal cannot be counted ahead. `Folders`: the
// resolved folders a directory cleanup would empty (empty for the other cleanups).
struct CleanupPreviewResponse {
  bool Known = false;
  std::int64_t Items = 0;
  std::int64_t Bytes = 0;
  std::vector<std::string> Folders;

  bool operator==(const CleanupPreviewResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The push event "cleanupProgress": one line of a running cleanup.
struct CleanupProgressEvent {
  std::string Line;

  bool operator==(const CleanupProgressEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The two mitigation flags; true means the override switches the mitigation off.
struct MitigationsDto {
  bool Meltdown = false;
  bool Spectre = false;

  bool operator==(const MitigationsDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getMitigationsState".
struct MitigationsStateResponse {
  MitigationsDto State;
  std::string CpuSocket;  // empty when the processor query gives nothing

  bool operator==(const MitigationsStateResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "applyMitigations".
struct ApplyMitigationsResponse {
  bool Success = false;
  std::optional<MitigationsDto> State;  // the flags read back; none after a failure message
  std::optional<std::string> Message;

  bool operator==(const ApplyMitigationsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One QoS prerequisite: its display text and whether the page offers to enable it.
struct DscpRequirementDto {
  std::string Status;
  bool CanEnable = false;

  bool operator==(const DscpRequirementDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getDscpState"; also nested in the policy replies. Policies is always written,
// the policy names alone; Programs beside it holds each one's program, in the same order
// (empty for a policy that names none).
struct DscpStateDto {
  DscpRequirementDto Psched;
  DscpRequirementDto Pacer;
  std::vector<std::string> Policies;
  std::vector<std::string> Programs;

  bool operator==(const DscpStateDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "createDscpPolicy" and "deleteDscpPolicy", with the state read afterwards.
struct DscpPolicyResponse {
  bool Success = false;
  std::optional<std::string> Message;
  std::optional<DscpStateDto> State;  // none when the state could not be read after the change

  bool operator==(const DscpPolicyResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One flag per Services Manager section; true means the section's services are disabled.
struct ServicesSectionsDto {
  bool RestorePoints = false;
  bool Vpn = false;
  bool WiFi = false;
  bool Bluetooth = false;
  bool Printing = false;
  bool Diagnostics = false;

  bool operator==(const ServicesSectionsDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getServicesSectionsState".
struct ServicesSectionsStateResponse {
  ServicesSectionsDto State;

  bool operator==(const ServicesSectionsStateResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "applyServicesSections": the flags sit in "state"."state".
struct ApplyServicesSectionsResponse {
  bool Success = false;
  std::optional<ServicesSectionsStateResponse> State;
  std::optional<std::string> Message;

  bool operator==(const ApplyServicesSectionsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The live start type of one named service; StartupType is present exactly when Present.
struct ServiceStateDto {
  std::string Name;
  bool Present = false;
  std::optional<std::int32_t> StartupType;

  bool operator==(const ServiceStateDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getServiceStates".
struct ServiceStatesResponse {
  std::vector<ServiceStateDto> Services;

  bool operator==(const ServiceStatesResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "setServiceStartup"; NotInstalled is only ever written as true.
struct SetServiceStartupResponse {
  bool Success = false;
  std::optional<bool> NotInstalled;
  std::optional<std::string> Message;

  bool operator==(const SetServiceStartupResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::bridge

VEXIL_JSON_RECORD(vexil::bridge::CleanupStatsResponse, VEXIL_FIELD(Session), VEXIL_FIELD(AllTime))
VEXIL_JSON_RECORD(vexil::bridge::CleanupPreviewResponse, VEXIL_FIELD(Known), VEXIL_FIELD(Items), VEXIL_FIELD(Bytes),
                  VEXIL_FIELD(Folders))
VEXIL_JSON_RECORD(vexil::bridge::CleanupProgressEvent, VEXIL_FIELD(Line))
VEXIL_JSON_RECORD(vexil::bridge::MitigationsDto, VEXIL_FIELD(Meltdown), VEXIL_FIELD(Spectre))
VEXIL_JSON_RECORD(vexil::bridge::MitigationsStateResponse, VEXIL_FIELD(State), VEXIL_FIELD(CpuSocket))
VEXIL_JSON_RECORD(vexil::bridge::ApplyMitigationsResponse, VEXIL_FIELD(Success), VEXIL_FIELD(State),
                  VEXIL_FIELD(Message))
VEXIL_JSON_RECORD(vexil::bridge::DscpRequirementDto, VEXIL_FIELD(Status), VEXIL_FIELD(CanEnable))
VEXIL_JSON_RECORD(vexil::bridge::DscpStateDto, VEXIL_FIELD(Psched), VEXIL_FIELD(Pacer), VEXIL_FIELD(Policies),
                  VEXIL_FIELD(Programs))
VEXIL_JSON_RECORD(vexil::bridge::DscpPolicyResponse, VEXIL_FIELD(Success), VEXIL_FIELD(Message), VEXIL_FIELD(State))
VEXIL_JSON_RECORD(vexil::bridge::ServicesSectionsDto, VEXIL_FIELD(RestorePoints), VEXIL_FIELD(Vpn),
                  VEXIL_FIELD_AS(WiFi, "wifi"), VEXIL_FIELD(Bluetooth), VEXIL_FIELD(Printing),
                  VEXIL_FIELD(Diagnostics))
VEXIL_JSON_RECORD(vexil::bridge::ServicesSectionsStateResponse, VEXIL_FIELD(State))
VEXIL_JSON_RECORD(vexil::bridge::ApplyServicesSectionsResponse, VEXIL_FIELD(Success), VEXIL_FIELD(State),
                  VEXIL_FIELD(Message))
VEXIL_JSON_RECORD(vexil::bridge::ServiceStateDto, VEXIL_FIELD(Name), VEXIL_FIELD(Present), VEXIL_FIELD(StartupType))
VEXIL_JSON_RECORD(vexil::bridge::ServiceStatesResponse, VEXIL_FIELD(Services))
VEXIL_JSON_RECORD(vexil::bridge::SetServiceStartupResponse, VEXIL_FIELD(Success), VEXIL_FIELD(NotInstalled),
                  VEXIL_FIELD(Message))
