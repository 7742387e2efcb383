/*
 * Answers the page's notification messages from session state, the account server and the
 * scheduled task. The session token decides the path: without one the handler answers from local
 * state, and with one the requests that concern the account go to the server in background work,
 * which then gives the reply. Marks go into the session before the server is asked, whereas new
 * preferences must be accepted by the server before the task is touched. Refusals by the server or
 * the scheduler come back as texts in the reply.
 */
#include "shell/notification_handlers.h"

#include <limits>
#include <vector>

#include "backend/login_service.h"
#include "backend/notification_read_storage.h"
#include "backend/notification_records.h"
#include "backend/notification_scheduled_task.h"
#include "bridge/payload_reader.h"
#include "bridge/session_records.h"
#include "bridge/transport_records.h"
#include "core/session_state.h"
#include "json/vexil_json_context.h"
#include "platform/file_tree.h"
#include "platform/paths.h"
#include "transport/api_endpoints.h"
#include "transport/api_helper.h"
#include "util/error.h"

namespace vexil::shell {
namespace {

using backend::NotificationScheduledTask;
using bridge::PayloadReader;
using bridge::SuccessMessageResponse;

// An empty token counts as none, so such a session takes the local path.
bool HasSessionToken() {
  const auto token = SessionState::SessionToken();
  return token && !token->empty();
}

// "notificationId": a JSON number must be a whole 64-bit integer; other kinds count as absent.
std::optional<std::int64_t> NotificationId(const PayloadReader& reader) {
  const auto* value = reader.Find("notificationId");
  if (!value || !value->is_number()) return std::nullopt;
  // Signed and unsigned storage are told apart because only the unsigned kind can exceed the
  // range: -3 is returned here, an unsigned 5 by the next test, while 9223372036854775808 and 1.5
  // pass neither and throw.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  throw InvalidOperationError("\"notificationId\" is not a 64-bit integer.");
}

// The member when it is the literal true or false, else the fallback.
bool Flag(const PayloadReader& reader, std::string_view name, bool fallback) {
  const auto* value = reader.Find(name);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// Turns the agent's task on or off; a refusal is reported, never taken for success.
SuccessMessageResponse ChangeTask(bool on) {
  // The scheduler is asked first; whether its program exists is looked up only after a failed
  // turn-on, to choose the text.
  if (on ? NotificationScheduledTask::Enable() : NotificationScheduledTask::Disable()) return {true};
  // Without the scheduler's program nothing refused: there is nothing to ask.
  if (on && !platform::files::Exists(platform::paths::ToPath(NotificationScheduledTask::Info({}).FileName)))
    return {false, std::string(notification_texts::kNoScheduler)};
  std::string text(on ? notification_texts::kTaskOnFailed : notification_texts::kTaskOffFailed);
  return {false, std::move(text)};
}

}  // namespace

void RegisterNotificationHandlers(ShellBridge& bridge) {
  bridge.RegisterAsync("markNotificationRead", [&bridge](const Payload& payload, Completion done) {
    const PayloadReader reader(payload);
    // Read before anything is marked, so a number that is no 64-bit integer throws with the
    // session unchanged, even when "all" is set.
    const auto id = NotificationId(reader);
    const bool all = reader.Flag("all");
    if (all) {
      // "all" wins over an id sent along with it.
      SessionState::MarkAllNotificationsRead();
    } else if (id) {
      SessionState::MarkNotificationRead(*id);
    } else {
      done.Succeed(ShellBridge::Node(SuccessMessageResponse{false, std::string(notification_texts::kNothingToMark)}));
      return;
    }
    // The session is marked by now and stays so whatever the server answers; a failure only
    // changes the reply.
    if (HasSessionToken()) {
      bridge.BgResp(
          [id, all] {
            const auto response = backend::ApiHelper::Post(backend::ApiEndpoints::Get().NotificationsMarkRead,
                                                           backend::MarkNotificationReadRequest{id, all});
            if (auto failure = backend::LoginService::AccountFailureText(response))
              return SuccessMessageResponse{false, std::move(failure)};
            return SuccessMessageResponse{true};
          },
          std::move(done));
      return;
    }
    // A session that has no token and is not anonymous skips the storage: its mark lives in the
    // session alone, and the reply is still a success.
    if (SessionState::IsAnonymous()) {
      // Kept on this machine, so that the marks survive a restart.
      if (all) {
        // The storage takes ids, so "all" is written as the ids the session holds at this moment;
        // a notification that arrives later is not covered.
        std::vector<std::int64_t> ids;
        for (const auto& item : SessionState::Notifications()) ids.push_back(item.Id);
        backend::NotificationReadStorage::AddRange(ids);
      } else {
        // The id is present here, since a request with neither "all" nor an id was answered above.
        backend::NotificationReadStorage::Add(*id);
      }
    }
    done.Succeed(ShellBridge::Node(SuccessMessageResponse{true}));
  });

  bridge.RegisterAsync("getNotificationSettings", [&bridge](const Payload&, Completion done) {
    // Read before the server is asked and captured by value, so every reply below carries the
    // task's real state, even when the preferences cannot be had.
    const bool closedApp = NotificationScheduledTask::IsEnabled();
    if (!HasSessionToken()) {
      done.Succeed(ShellBridge::Node(bridge::NotificationSettingsResponse{true, true, closedApp, false}));
      return;
    }
    bridge.BgResp(
        [closedApp] {
          const auto response =
              backend::ApiHelper::Post(backend::ApiEndpoints::Get().NotificationsPrefs, backend::NotificationPrefsGetRequest{});
          auto unavailable = [closedApp](std::string_view reason) {
            return bridge::NotificationSettingsResponse{
                true, true, closedApp, false, std::string(notification_texts::kPrefsUnreadable) + std::string(reason)};
          };
          // The order matters: a failure reported for the response gives the most exact reason,
          // and the message may be parsed only once it is known to exist.
          if (const auto failure = backend::LoginService::AccountFailureText(response)) return unavailable(*failure);
          if (!response.Message) return unavailable(notification_texts::kNoReply);
          const auto prefs = json::JsonHelper::Deserialize<backend::NotificationPrefs>(*response.Message);
          if (!prefs) return unavailable(notification_texts::kUnreadableReply);
          return bridge::NotificationSettingsResponse{prefs->Youtube, prefs->Updates, closedApp, true};
        },
        std::move(done));
  });

  bridge.RegisterAsync("setNotificationSettings", [&bridge](const Payload& payload, Completion done) {
    const PayloadReader reader(payload);
    const bool youtube = Flag(reader, "youtube", true);
    const bool updates = Flag(reader, "updates", true);
    // Without either preference the request only concerns the task: a stand-in true must
    // never replace a choice the page could not read.
    const bool sendPrefs = reader.Find("youtube") || reader.Find("updates");
    // A missing or non-boolean "closedApp" reads as false, which turns the task off, so the page
    // has to send it with every request.
    const bool closedApp = Flag(reader, "closedApp", false);
    // With no account, or no preference in the payload, the server is left out and the task's own
    // result is the whole reply.
    if (!HasSessionToken() || !sendPrefs) {
      done.Succeed(ShellBridge::Node(ChangeTask(closedApp)));
      return;
    }
    // The server first: a refusal there turns the page's switches back, so the task must not
    // have changed by then.
    bridge.BgResp(
        [youtube, updates, closedApp] {
          const auto response = backend::ApiHelper::Post(backend::ApiEndpoints::Get().NotificationsPrefsSet,
                                                         backend::NotificationPrefsSetRequest{youtube, updates});
          if (auto failure = backend::LoginService::AccountFailureText(response))
            return SuccessMessageResponse{false, std::move(failure)};
          // Reached only when the server reported no failure. The task can still refuse, and the
          // reply is then a failure although the server has kept the new preferences.
          return ChangeTask(closedApp);
        },
        std::move(done));
  });
}

}  // namespace vexil::shell
