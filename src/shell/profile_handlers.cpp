#include "shell/profile_handlers.h"

#include <utility>

#include "backend/profile_records.h"
#include "bridge/payload_reader.h"
#include "bridge/transport_records.h"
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

backend::ProfileSnapshot ReadSnapshot(const PayloadReader& reader) {
  backend::ProfileSnapshot snapshot;
  const auto* value = reader.Find("snapshot");
  if (!value || !value->is_object()) return snapshot;
  for (const auto& [name, state] : value->items())
    if (state.is_boolean()) snapshot[name] = state.get<bool>();  // a later duplicate replaces an earlier one
  return snapshot;
}

// Sends the request and reads the server's reply as `Reply`, written anew for the page. A
// body that is not JSON of the reply's shape fails the handler.
template <class Reply, class Request>
HandlerResult Relay(const std::string& url, const Request& request) {
  const auto response = ApiHelper::Post(url, request);
  if (response.Error) return Error(*response.Error);
  if (!response.Message) return Error(profile_texts::kNoResponse);
  const auto node = json::ParseJson(*response.Message);
  if (node.is_null()) return Error(profile_texts::kInvalidResponse);
  return ShellBridge::Node(json::VexilJsonContext::Default().FromNode<Reply>(node));
}

// The account's order identifier, or none when no account is logged in (anonymous mode
// included).
std::optional<std::string> OrderId() {
  auto id = SessionState::OrderId();
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace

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
    backend::ProfileUpsertRequest request{std::move(*order), reader.String("name", ""),
                                          reader.String("description", ""), reader.String("color", ""),
                                          ReadSnapshot(reader), id.Id};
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
