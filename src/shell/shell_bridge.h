#pragma once
// The host's end of the bridge: receives the page's messages, dispatches each by its type to
// one handler, and sends the reply or the push events back.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/transport_records.h"
#include "shell/message_table.h"
#include "shell/window_ready.h"
#include "json/vexil_json_context.h"
#include "util/thread_pool.h"

namespace vexil::shell {

using json::JsonValue;
using Payload = std::optional<JsonValue>;
// What a handler answers with: its reply record as a JSON value, or none.
using HandlerResult = std::optional<JsonValue>;

// The one-shot end of an asynchronous handler. Call Succeed or Fail exactly once, from any
// thread; later calls are ignored. A completion dropped without either fails the request,
// so the page is never left without an answer by a handler that lost its continuation.
class Completion {
public:
  using Callback = std::function<void(HandlerResult, std::exception_ptr)>;
  explicit Completion(Callback cb);

  void Succeed(HandlerResult value) const;
  void Fail(std::exception_ptr error) const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

using UiHandler = std::function<HandlerResult(const Payload& payload)>;
using AsyncHandler = std::function<void(const Payload& payload, Completion done)>;

class ShellBridge {
public:
  struct Hooks {
    // Hands a text to the window; may be called from any thread, and may fail before the
    // native window exists. Supplied by the window host.
    std::function<void(const std::string&)> SendWebMessage;
    // Reports an exception that a handler let escape ("Shell.Bridge").
    std::function<void(std::exception_ptr, std::string_view context)> ReportHandled;
  };

  explicit ShellBridge(Hooks hooks, ThreadPool& pool = ThreadPool::Shared());

  // Registers the handler of a type from the message table: UI and pool types take a
  // UiHandler, async types an AsyncHandler. Throws InvalidOperationError for a type outside
  // the table, a shape that does not match the table, or a second registration.
  void Register(std::string_view type, UiHandler handler);
  void RegisterAsync(std::string_view type, AsyncHandler handler);

  // One text that the page posted, on the UI thread. Never throws.
  void OnWebMessageReceived(std::string_view text) noexcept;

  // Posts one envelope to the page, or drops it while the window is not ready. Conversion
  // failures reach the caller; a failure of the window's send is ignored.
  template <class T>
  void Send(std::string_view type, const T& payload) const {
    if (!WindowReady::Get()) return;
    SendEnvelope(type, Node(payload));
  }

  void SendResponse(const bridge::BridgeResponsePayload& response) const;

  // A reply record as a JSON value; an empty optional or null pointer gives none.
  template <class T>
  [[nodiscard]] static HandlerResult Node(const T& value) {
    if constexpr (json::detail::IsOptional<T>::value || json::detail::IsSharedPtr<T>::value) {
      if (!value) return std::nullopt;
      return json::VexilJsonContext::Default().Node(*value);
    } else if constexpr (std::is_same_v<T, HandlerResult>) {
      return value;
    } else {
      return json::VexilJsonContext::Default().Node(value);
    }
  }

  // Runs a function that returns a reply record on a pool thread and completes with its
  // JSON value (or its failure).
  template <class F>
  void BgResp(F fn, Completion done) const {
    pool_.Submit([fn = std::move(fn), done = std::move(done)]() mutable {
      try {
        done.Succeed(Node(fn()));
      } catch (...) {
        done.Fail(std::current_exception());
      }
    });
  }

  // Selects and starts the handler of the request's type; `done` receives its outcome.
  void DispatchAsync(const bridge::BridgeRequest& request, Completion done);

private:
  struct Entry {
    const MessageType* Spec;
    UiHandler Ui;
    AsyncHandler Async;
  };

  Entry& EntryFor(std::string_view type, HandlerRuns expected);
  void SendEnvelope(std::string_view type, HandlerResult payload) const;
  void Answer(const bridge::BridgeRequest& request, HandlerResult value, std::exception_ptr error) const noexcept;

  Hooks hooks_;
  ThreadPool& pool_;
  std::unordered_map<std::string_view, Entry> entries_;
};

// "TypeName: message\n" followed by the stack trace text, as error replies carry it.
[[nodiscard]] std::string ExceptionDetail(const std::exception_ptr& error);

}  // namespace vexil::shell
