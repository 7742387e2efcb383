/*
 * Shows host dialogs in the page and lets a background thread wait for a yes or no. The presenter
 * files the question under an id, sends it as an event and sleeps; the answer handler finds the
 * id, stores the answer and wakes the sleepers. Both meet in one shared State guarded by its
 * mutex. An empty result means the page did not take the dialog. The presenter keeps the bridge by
 * reference, so the bridge must outlive its use, and Detach releases whoever still waits.
 */
#include "shell/page_dialogs.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/payload_reader.h"
#include "bridge/transport_records.h"
#include "bridge/window_records.h"
#include "core/native_dialog.h"
#include "platform/message_box.h"

namespace vexil::shell {
namespace {

namespace box = platform::MessageBoxFlags;
namespace result = platform::MessageBoxResult;

// Shared by the map and the asking thread, so the answer outlives the removal of its map entry.
struct Waiting {
  std::optional<int> Answer;
};

// One attachment at a time; the questions waiting for the page, by id.
struct State {
  std::mutex Mutex;
  std::condition_variable Answered;
  std::map<std::int64_t, std::shared_ptr<Waiting>> Open;
  std::int64_t NextId = 1;
  bool Attached = false;
};

State& Shared() {
  static auto* state = new State;  // outlives the pool threads that may still ask
  return *state;
}

std::string ToneOf(std::uint32_t flags) {
  switch (flags & 0xF0u) {
    case box::IconError: return "error";
    case box::IconQuestion: return "question";
    case box::IconWarning: return "warning";
    default: return "info";
  }
}

}  // namespace

void PageDialogs::Attach(ShellBridge& bridge, std::function<bool()> pageUp, std::function<bool()> onUiThread) {
  {
    std::lock_guard lock(Shared().Mutex);
    Shared().Attached = true;
  }
  bridge.Register("hostDialogAnswer", [](const Payload& payload) {
    const bridge::PayloadReader reader(payload);
    const auto id = reader.Int64("id");
    const std::string answer = reader.String("answer", "");
    State& s = Shared();
    std::lock_guard lock(s.Mutex);
    // A missing id, an unknown one and a second answer to the same question all end up here as not
    // found.
    const auto it = id ? s.Open.find(*id) : s.Open.end();
    if (it == s.Open.end()) return ShellBridge::Node(bridge::OkResponse{false, std::string("No such dialog.")});
    // Anything but the exact text "yes" counts as No.
    it->second->Answer = answer == "yes" ? result::Yes : result::No;
    s.Open.erase(it);
    s.Answered.notify_all();
    return ShellBridge::Node(bridge::OkResponse{});
  });

  auto present = [&bridge, pageUp, onUiThread](std::string_view text, std::string_view caption,
                                               std::uint32_t flags) -> std::optional<int> {
    if (!pageUp()) return std::nullopt;
    const std::uint32_t buttons = flags & 0xFu;
    bridge::HostDialogEvent event{0, std::string(text), std::string(caption), "", ToneOf(flags)};
    if (buttons == box::Ok) {
      event.Buttons = "ok";
      // A plain notice is sent and taken as confirmed at once. Its id stays 0, which no waiting
      // question has, as ids start at 1.
      bridge.Send("hostDialog", event);
      return result::Ok;
    }
    // The answer arrives through a handler that runs on the UI thread, so waiting on that thread
    // would block the very message it waits for.
    if (buttons != box::YesNo || onUiThread()) return std::nullopt;
    event.Buttons = "yesNo";
    State& s = Shared();
    auto waiting = std::make_shared<Waiting>();
    {
      std::lock_guard lock(s.Mutex);
      if (!s.Attached) return std::nullopt;
      event.Id = s.NextId++;
      s.Open.emplace(event.Id, waiting);
    }
    // Sent after the question is filed, so that even an immediate answer finds it, and outside the
    // lock, which the answer handler needs.
    bridge.Send("hostDialog", event);
    std::unique_lock lock(s.Mutex);
    // Each answer wakes all waiting threads, so each checks its own; an answer given before the
    // wait began is seen at once.
    s.Answered.wait(lock, [&] { return waiting->Answer.has_value(); });
    return waiting->Answer;
  };
  NativeDialog::SetPagePresenter(std::move(present), std::move(pageUp));
}

void PageDialogs::Detach() {
  // Removed first so that new questions stop coming; a call already inside the presenter is caught
  // by Attached, or by the loop below if it has filed its question.
  NativeDialog::SetPagePresenter({}, {});
  State& s = Shared();
  std::lock_guard lock(s.Mutex);
  s.Attached = false;
  // Waiting threads get No, so none sleeps on for a page that can no longer answer.
  for (auto& [id, waiting] : s.Open) waiting->Answer = result::No;
  s.Open.clear();
  s.Answered.notify_all();
}

}  // namespace vexil::shell
