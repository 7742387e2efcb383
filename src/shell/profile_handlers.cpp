#include "shell/profile_handlers.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "backend/login_service.h"
#include "backend/profile_records.h"
#include "bridge/payload_reader.h"
#include "bridge/transport_records.h"
#include "core/crash_log.h"
#include "core/session_state.h"
#include "json/json_reader.h"
#include "transport/api_endpoints.h"
#include "transport/api_helper.h"

namespace vexil::shell {
namespace {

using backend::ApiEndpoints;
using backend::ApiHelper;
using bridge::ErrorResponse;
using bridge::PayloadReader;

using Snapshot = backend::ProfileSnapshot;
using Members = json::JsonValue::object_t;

HandlerResult Error(std::string_view text) { return ShellBridge::Node(ErrorResponse{std::string(text)}); }

// The payload's "id": none when absent or null; an error text when it is there but is not
// an identifier in one of the usual forms.
struct IdMember {
  std::optional<json::Guid> Id;
  bool Invalid = false;
};

IdMember ReadId(const PayloadReader& reader) {
  const auto* value = reader.Find("id");
  if (!value) return {};
  if (value->is_string())
    if (auto id = json::Guid::ParseAnyForm(value->get_ref<const std::string&>())) return {id, false};
  return {std::nullopt, true};
}

// The payload's "snapshot": empty when absent or null, none when it is of another kind.
std::optional<backend::ProfileSnapshot> ReadSnapshot(const PayloadReader& reader) {
  backend::ProfileSnapshot snapshot;
  const auto* value = reader.Find("snapshot");
  if (!value) return snapshot;
  if (!value->is_object()) return std::nullopt;
  // The parser already kept only the last of a repeated name, so each name is taken at the
  // end without the map searching itself for it.
  snapshot.reserve(value->size());
  for (const auto& [name, state] : value->items())
    if (state.is_boolean()) snapshot.Snapshot::Container::emplace_back(name, state.get<bool>());
  return snapshot;
}

// A snapshot value that is not a boolean is left out, so that one bad entry never costs
// the user the other states or the other profiles. The states kept are moved into a new
// member list in one pass: erasing one at a time would shift the rest each time.
void KeepBooleanStates(json::JsonValue& profile) {
  if (!profile.is_object()) return;
  const auto snapshot = profile.find("snapshot");
  if (snapshot == profile.end() || !snapshot->is_object()) return;
  auto& members = snapshot->get_ref<Members&>();
  Members kept;
  kept.reserve(members.size());
  for (auto& [name, state] : members)
    if (state.is_boolean()) kept.Members::Container::emplace_back(name, std::move(state));
  members.swap(kept);
}

void KeepBooleanStates(json::JsonValue& node, std::string_view member) {
  if (!node.is_object()) return;
  const auto found = node.find(std::string(member));
  if (found == node.end()) return;
  if (found->is_array()) {
    for (auto& profile : *found) KeepBooleanStates(profile);
  } else {
    KeepBooleanStates(*found);
  }
}

// A profile that does not read (an id that is no identifier, a member of the wrong kind) is
// left out and logged, so that one odd profile never hides the others; an active id that
// does not read, an empty one included, means no selected profile.
void DropUnreadableProfiles(json::JsonValue& node) {
  if (auto* list = json::FindMember(node, "profiles")) {
    const auto dropped = json::DropUnreadable<backend::ProfileDto>(*list, true);
    if (!dropped.empty()) {
      CrashLog::Write(std::make_exception_ptr(json::JsonError(json::DescribeDropped("Profiles", dropped))),
                      "Profiles.Read");
    }
  }
  (void)json::DropUnreadableMember<json::Guid>(node, "activeId");
}

// A reply message as `Reply`; none when it is not JSON of the reply's shape.
template <class Reply>
std::optional<Reply> ReadReply(std::string_view message) {
  try {
    auto node = json::ParseJson(message);
    if (node.is_null()) return std::nullopt;
    KeepBooleanStates(node, "profiles");
    KeepBooleanStates(node, "profile");
    if constexpr (std::is_same_v<Reply, backend::ProfilesListResponse>) DropUnreadableProfiles(node);
    return json::VexilJsonContext::Default().FromNode<Reply>(node);
  } catch (const std::exception&) {  // reading only: nothing of the program failed
    return std::nullopt;
  }
}

// Sends the request and reads the server's reply as `Reply`, written anew for the page. A
// body that is not JSON of the reply's shape is the server's fault, not a failure of the
// program: it is answered as an invalid response.
template <class Reply, class Request>
HandlerResult Relay(const std::string& url, const Request& request) {
  const auto response = ApiHelper::Post(url, request);
  if (auto failure = backend::LoginService::AccountFailureText(response)) return Error(*failure);
  if (!response.Message) return Error(profile_texts::kNoResponse);
  auto reply = ReadReply<Reply>(*response.Message);
  if (!reply) return Error(profile_texts::kInvalidResponse);
  return ShellBridge::Node(*reply);
}

// The account's order identifier, or none when no account is logged in (anonymous mode
// included).
std::optional<std::string> OrderId() {
  auto id = SessionState::OrderId();
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<backend::ProfilesListResponse> ReadProfilesListReply(std::string_view message) {
  return ReadReply<backend::ProfilesListResponse>(message);
}

void RegisterProfileHandlers(ShellBridge& bridge) {
  bridge.RegisterAsync("profilesList", [&bridge](const Payload&, Completion done) {
    auto order = OrderId();
    if (!order) return done.Succeed(Error(profile_texts::kNotLoggedIn));
    bridge.BgResp(
        [request = backend::ProfilesListRequest{std::move(*order)}] {
          return Relay<backend::ProfilesListResponse>(ApiEndpoints::Get().ProfilesList, request);
        },
        std::move(done));
  });

  bridge.RegisterAsync("profilesUpsert", [&bridge](const Payload& payload, Completion done) {
    auto order = OrderId();
    if (!order) return done.Succeed(Error(profile_texts::kNotLoggedIn));
    const PayloadReader reader(payload);
    auto id = ReadId(reader);
    if (id.Invalid) return done.Succeed(Error(profile_texts::kInvalidId));
    auto snapshot = ReadSnapshot(reader);
    if (!snapshot) return done.Succeed(Error(profile_texts::kInvalidSnapshot));
    backend::ProfileUpsertRequest request{std::move(*order), reader.String("name", ""),
                                          reader.String("description", ""), reader.String("color", ""),
                                          std::move(*snapshot), id.Id};
    bridge.BgResp(
        [request = std::move(request)] {
          return Relay<backend::ProfileUpsertResponse>(ApiEndpoints::Get().ProfilesUpsert, request);
        },
        std::move(done));
  });

  bridge.RegisterAsync("profilesDelete", [&bridge](const Payload& payload, Completion done) {
    auto order = OrderId();
    if (!order) return done.Succeed(Error(profile_texts::kNotLoggedIn));
    const auto id = ReadId(PayloadReader(payload));
    if (!id.Id) return done.Succeed(Error(profile_texts::kMissingId));
    bridge.BgResp(
        [request = backend::ProfileDeleteRequest{std::move(*order), *id.Id}] {
          return Relay<backend::ProfileOkResponse>(ApiEndpoints::Get().ProfilesDelete, request);
        },
        std::move(done));
  });

  bridge.RegisterAsync("profilesActivate", [&bridge](const Payload& payload, Completion done) {
    auto order = OrderId();
    if (!order) return done.Succeed(Error(profile_texts::kNotLoggedIn));
    auto id = ReadId(PayloadReader(payload));
    if (id.Invalid) return done.Succeed(Error(profile_texts::kInvalidId));
    bridge.BgResp(
        [request = backend::ProfileActivateRequest{std::move(*order), id.Id}] {
          return Relay<backend::ProfileOkResponse>(ApiEndpoints::Get().ProfilesActivate, request);
        },
        std::move(done));
  });
}

}  // namespace vexil::shell
