#pragma once
// The account's tweak profiles as the server keeps them: the requests the program sends to
// the "/profiles/..." endpoints and the records it reads back. The page receives the reply
// records written anew, so members they do not declare never reach it.

#include <optional>
#include <string>
#include <vector>

#include "json/date_time.h"
#include "json/guid.h"
#include "json/json_entry.h"

namespace vexil::backend {

// Tweak id to its captured state (true = on), in the order the states were captured.
using ProfileSnapshot = json::MapOf<bool>;

struct ProfileDto {
  json::Guid Id;
  std::string Name;
  std::string Description;
  std::string Color;
  ProfileSnapshot Snapshot;
  json::DateTimeOffset UpdatedAt;

  bool operator==(const ProfileDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ProfilesListResponse {
  std::vector<ProfileDto> Profiles;
  std::optional<json::Guid> ActiveId;  // none: no selected profile

  bool operator==(const ProfilesListResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ProfileUpsertResponse {
  std::optional<ProfileDto> Profile;

  bool operator==(const ProfileUpsertResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ProfileOkResponse {
  bool Ok = false;

  bool operator==(const ProfileOkResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ProfilesListRequest {
  std::string OrderId;

  bool operator==(const ProfilesListRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ProfileUpsertRequest {
  std::string OrderId;
  std::string Name;
  std::string Description;
  std::string Color;
  ProfileSnapshot Snapshot;
  std::optional<json::Guid> Id;  // none: a new profile

  bool operator==(const ProfileUpsertRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ProfileDeleteRequest {
  std::string OrderId;
  json::Guid Id;

  bool operator==(const ProfileDeleteRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ProfileActivateRequest {
  std::string OrderId;
  std::optional<json::Guid> Id;  // none: clear the selected profile

  bool operator==(const ProfileActivateRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::ProfileDto, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Description),
                  VEXIL_FIELD(Color), VEXIL_FIELD(Snapshot), VEXIL_FIELD(UpdatedAt))
VEXIL_JSON_RECORD(vexil::backend::ProfilesListResponse, VEXIL_FIELD(Profiles), VEXIL_FIELD(ActiveId))
VEXIL_JSON_RECORD(vexil::backend::ProfileUpsertResponse, VEXIL_FIELD(Profile))
VEXIL_JSON_RECORD(vexil::backend::ProfileOkResponse, VEXIL_FIELD(Ok))
VEXIL_JSON_RECORD(vexil::backend::ProfilesListRequest, VEXIL_FIELD(OrderId))
VEXIL_JSON_RECORD(vexil::backend::ProfileUpsertRequest, VEXIL_FIELD(OrderId), VEXIL_FIELD(Name),
                  VEXIL_FIELD(Description), VEXIL_FIELD(Color), VEXIL_FIELD(Snapshot), VEXIL_FIELD(Id))
VEXIL_JSON_RECORD(vexil::backend::ProfileDeleteRequest, VEXIL_FIELD(OrderId), VEXIL_FIELD(Id))
VEXIL_JSON_RECORD(vexil::backend::ProfileActivateRequest, VEXIL_FIELD(OrderId), VEXIL_FIELD(Id))
