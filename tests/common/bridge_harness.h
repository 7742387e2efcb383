#pragma once
// A bridge with a window that records what it is sent, for tests of message handlers: Call
// posts one request and gives the reply's record (or its error) once the handler answered.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "shell/shell_bridge.h"
#include "shell/window_ready.h"
#include "util/thread_pool.h"

namespace vexil::testing {

class BridgeHarness {
public:
  struct Reply {
    std::optional<json::JsonValue> Payload;  // the reply record
    std::optional<std::string> Error;        // set for an error reply
    std::string Text;                        // the whole envelope as sent
    std::string RecordText;                  // the reply record's bytes within Text ("" without one)
  };

  BridgeHarness()
      : bridge_({[this](const std::string& text) {
                   std::lock_guard lock(mutex_);
                   sent_.push_back(text);
                 },
                 [](std::exception_ptr, std::string_view) {}}) {
    shell::WindowReady::Set();
  }
  ~BridgeHarness() {
    ThreadPool::Shared().WaitIdle();
    shell::WindowReady::ResetForTests();
  }

  shell::ShellBridge& bridge() noexcept { return bridge_; }

  // Posts {"type", "requestId", "payload"} and waits (bounded) for the matching reply. A
  // fixed request id (a golden file's "1") is looked for only among texts sent after the call.
  Reply Call(const std::string& type, const std::optional<std::string>& payloadJson = std::nullopt,
             const std::optional<std::string>& requestId = std::nullopt) {
    const std::string id = requestId.value_or("t" + std::to_string(++next_));
    const std::size_t from = SentCount();
    std::string text = R"({"type":")" + type + R"(","requestId":")" + id + "\"";
    if (payloadJson) text += ",\"payload\":" + *payloadJson;
    text += "}";
    bridge_.OnWebMessageReceived(text);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto reply = Find(id, from)) return *reply;
      ThreadPool::Shared().WaitIdle();
      if (auto reply = Find(id, from)) return *reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no reply to " << type;
    return {};
  }

  // Push events of one type sent so far, as their payloads.
  std::vector<json::JsonValue> Events(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::vector<json::JsonValue> out;
    for (const auto& text : sent_) {
      auto value = json::JsonValue::parse(text);
      if (value.value("type", "") == type && value.contains("payload")) out.push_back(value["payload"]);
    }
    return out;
  }

  // Push events of one type sent so far, as the whole envelope texts.
  std::vector<std::string> Sent(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& text : sent_)
      if (json::JsonValue::parse(text).value("type", "") == type) out.push_back(text);
    return out;
  }

private:
  std::size_t SentCount() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }

  std::optional<Reply> Find(const std::string& id, std::size_t from) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < sent_.size(); ++i) {
      const auto& text = sent_[i];
      auto value = json::JsonValue::parse(text);
      if (value.value("type", "") != "response") continue;
      const auto& payload = value["payload"];
      if (payload.value("requestId", "") != id) continue;
      Reply reply;
      reply.Text = text;
      if (payload.contains("error")) reply.Error = payload["error"].get<std::string>();
      if (payload.contains("payload")) {
        reply.Payload = payload["payload"];
        // The bridge writes the record as the envelope's last member, so its bytes are what
        // lies between this head and the two closing braces.
        const std::string head = R"({"type":"response","payload":{"requestId":)" + json::EncodeString(id) + R"(,"payload":)";
        EXPECT_TRUE(text.starts_with(head) && text.ends_with("}}")) << text;
        if (text.starts_with(head) && text.size() >= head.size() + 2)
          reply.RecordText = text.substr(head.size(), text.size() - head.size() - 2);
      }
      return reply;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::vector<std::string> sent_;
  int next_ = 0;
  shell::ShellBridge bridge_;
};

}  // namespace vexil::testing
