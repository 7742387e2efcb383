/*
 * Takes the page's messages to their handlers and brings the answers back. Incoming text becomes a
 * request, its type picks an entry built from the message table, and the table row decides whether
 * the handler runs on the calling thread, on the pool or in its own asynchronous way. Each route
 * ends in a Completion, whose first result goes to Answer and out as a response envelope. The
 * entries are read without a lock, so handlers must be registered before messages arrive.
 */
#include "shell/shell_bridge.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/system_work.h"

namespace vexil::shell {

using bridge::BridgeEnvelope;
using bridge::BridgeRequest;
using bridge::BridgeResponsePayload;
using bridge::ErrorResponse;

// Shared by the copies of one Completion. When the last copy goes without an answer, the
// destructor fails the request itself, so that a handler that forgets to reply does not leave the
// page waiting; it swallows exceptions because one leaving a destructor would end the process.
struct Completion::State {
  Callback cb;
  std::atomic<bool> done{false};

  // The exchange returns the old value: the first caller sees false and wins, later ones see true
  // and lose, even when two threads race.
  bool Claim() { return !done.exchange(true); }
  ~State() {
    if (!done.load()) {
      try {
        cb(std::nullopt, std::make_exception_ptr(InvalidOperationError("The handler ended without a reply.")));
      } catch (...) {
      }
    }
  }
};

Completion::Completion(Callback cb) : state_(std::make_shared<State>()) { state_->cb = std::move(cb); }

void Completion::Succeed(HandlerResult value) const {
  if (state_->Claim()) state_->cb(std::move(value), nullptr);
}

void Completion::Fail(std::exception_ptr error) const {
  if (state_->Claim()) state_->cb(std::nullopt, std::move(error));
}

// A row whose handler is never registered keeps an empty entry, which DispatchAsync answers like
// an unknown type.
ShellBridge::ShellBridge(Hooks hooks, ThreadPool& pool) : hooks_(std::move(hooks)), pool_(pool) {
  entries_.reserve(kMessageTable.size() * 2);
  for (const auto& spec : kMessageTable) entries_.emplace(spec.Type, Entry{&spec, {}, {}});
}

ShellBridge::Entry& ShellBridge::EntryFor(std::string_view type, HandlerRuns expected) {
  auto it = entries_.find(type);
  if (it == entries_.end()) {
    throw InvalidOperationError("\"" + std::string(type) + "\" is not a message type of the bridge.");
  }
  Entry& e = it->second;
  // Only async against not async is compared, since UI and Pool rows both take a UiHandler:
  // Register passes UI and is accepted for a Pool row too.
  const bool asyncShape = e.Spec->Runs == HandlerRuns::Async;
  if (asyncShape != (expected == HandlerRuns::Async)) {
    throw InvalidOperationError("The handler of \"" + std::string(type) + "\" has the wrong shape for its table row.");
  }
  if (e.Ui || e.Async) throw InvalidOperationError("\"" + std::string(type) + "\" already has a handler.");
  return e;
}

void ShellBridge::Register(std::string_view type, UiHandler handler) {
  EntryFor(type, HandlerRuns::UI).Ui = std::move(handler);
}

void ShellBridge::RegisterAsync(std::string_view type, AsyncHandler handler) {
  EntryFor(type, HandlerRuns::Async).Async = std::move(handler);
}

void ShellBridge::DispatchAsync(const BridgeRequest& request, Completion done) {
  auto it = entries_.find(request.Type);
  const Entry* e = it == entries_.end() ? nullptr : &it->second;
  if (!e || (!e->Ui && !e->Async)) {
    // Sent as an ordinary answer holding an error text, so it does not go through ReportHandled.
    done.Succeed(Node(ErrorResponse{"Unknown message type: " + request.Type}));
    return;
  }
  static const Payload kNoPayload;
  const Payload& payload = e->Spec->TakesPayload ? request.Payload : kNoPayload;
  if (std::find(kSystemChangeTypes.begin(), kSystemChangeTypes.end(), request.Type) != kSystemChangeTypes.end()) {
    // The scope lives in the completion's callback, so it ends once the answer is given.
    auto scope = std::make_shared<SystemWork::Scope>(SystemWork::Begin());
    // The old completion moves into `inner` before `done` is replaced. If the handler drops the
    // new one unanswered, its State destructor still fails `inner`.
    done = Completion([scope, inner = std::move(done)](HandlerResult value, std::exception_ptr error) {
      if (error) {
        inner.Fail(std::move(error));
      } else {
        inner.Succeed(std::move(value));
      }
    });
  }
  switch (e->Spec->Runs) {
    case HandlerRuns::UI:
      done.Succeed(e->Ui(payload));
      return;
    case HandlerRuns::Async:
      e->Async(payload, std::move(done));
      return;
    case HandlerRuns::Pool:
      // The job captures its own copy of the payload, so it does not depend on the request staying
      // alive.
      BgResp([handler = e->Ui, payload] { return handler(payload); }, std::move(done));
      return;
  }
}

void ShellBridge::OnWebMessageReceived(std::string_view text) noexcept {
  if (text.empty()) return;
  BridgeRequest request;
  try {
    request = json::VexilJsonContext::Default().Deserialize<BridgeRequest>(text);
  } catch (...) {
    return;  // not a request: the page's own time-out answers
  }
  // Without a type there is no answer at all, unlike an unknown type, which gets an error text.
  if (request.Type.empty()) return;

  // The request is shared by the dispatch and the continuation, which may run later.
  std::shared_ptr<const BridgeRequest> shared;
  std::optional<Completion> done;
  try {
    shared = std::make_shared<const BridgeRequest>(std::move(request));
    done.emplace([this, shared](HandlerResult value, std::exception_ptr error) {
      Answer(*shared, std::move(value), std::move(error));
    });
  } catch (...) {
    return;
  }
  try {
    DispatchAsync(*shared, *done);
  } catch (...) {
    // A failure before the handler returned: answered like a failure of its operation.
    done->Fail(std::current_exception());
  }
}

void ShellBridge::Answer(const BridgeRequest& request, HandlerResult value, std::exception_ptr error) const noexcept {
  if (!error) {
    try {
      SendResponse(BridgeResponsePayload{request.RequestId, std::move(value), std::nullopt, std::nullopt, std::nullopt});
      return;
    } catch (...) {
      // A result that cannot be serialized lands here and is answered as an error under the same
      // request id.
      error = std::current_exception();
    }
  }
  try {
    const auto info = DescribeException(error);
    SendResponse(BridgeResponsePayload{request.RequestId, std::nullopt, info.Message, ExceptionDetail(error), request.Type});
  } catch (...) {
  }
  // Tried apart from the error response, so the report is made even when that response could not
  // be built.
  try {
    if (hooks_.ReportHandled) hooks_.ReportHandled(error, "Shell.Bridge");
  } catch (...) {
  }
}

void ShellBridge::SendResponse(const BridgeResponsePayload& response) const {
  // A response made while the window is not ready is dropped without an exception, so Answer
  // treats it as sent.
  if (!WindowReady::Get()) return;
  SendEnvelope("response", Node(response));
}

void ShellBridge::SendEnvelope(std::string_view type, HandlerResult payload) const {
  // Serializing stays outside the try: its failure must reach Answer, while a failed send is
  // swallowed.
  const std::string text =
      json::VexilJsonContext::Default().Serialize(BridgeEnvelope{std::string(type), std::move(payload)});
  try {
    if (hooks_.SendWebMessage) hooks_.SendWebMessage(text);
  } catch (...) {
  }
}

std::string ExceptionDetail(const std::exception_ptr& error) {
  const auto info = DescribeException(error);
  // C++ exceptions carry no stack trace: the line after the message stays empty.
  return info.TypeName + ": " + info.Message + "\n";
}

}  // namespace vexil::shell
