#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/window_handlers.h"

namespace {

using nlohmann::json;
using vexil::shell::IsAllowedExternalUrl;
using vexil::shell::ShellBridge;
using vexil::shell::WindowReady;

// Records what the handlers ask of the window.
struct FakeWindow final : vexil::shell::WindowActions {
  std::vector<std::string> Calls;
  bool IsMaximized = false;
  vexil::platform::ShellExecuteResult OpenResult{true, {}};

  void ShowOnReady() override { Calls.push_back("reveal"); }
  void StartWindowDrag() override { Calls.push_back("drag"); }
  bool Maximized() override { return IsMaximized; }
  void TitleBarAction(const std::string& action) override { Calls.push_back("title:" + action); }
  void StartEdgeResize(std::int32_t code) override { Calls.push_back("edge:" + std::to_string(code)); }
  void ResizeForView() override { Calls.push_back("refit"); }
  void Exit() override { Calls.push_back("exit"); }
  vexil::platform::ShellExecuteResult OpenInBrowser(const std::string& url) override {
    Calls.push_back("open:" + url);
    return OpenResult;
  }
};

class WindowHandlers : public ::testing::Test {
protected:
  WindowHandlers() : bridge_({[this](const std::string& t) { sent_.push_back(t); }, nullptr}) {
    WindowReady::Set();
    RegisterWindowHandlers(bridge_, window_);
  }
  ~WindowHandlers() override { WindowReady::ResetForTests(); }

  // The reply's inner payload object (the record, or the error members).
  json Ask(const std::string& type, const std::string& payload = "") {
    sent_.clear();
    std::string text = R"({"type":")" + type + R"(","requestId":"7")";
    if (!payload.empty()) text += R"(,"payload":)" + payload;
    text += "}";
    bridge_.OnWebMessageReceived(text);
    EXPECT_EQ(sent_.size(), 1u) << text;
    if (sent_.size() != 1) return {};
    return json::parse(sent_[0]).at("payload");
  }
  json Reply(const std::string& type, const std::string& payload = "") { return Ask(type, payload).value("payload", json()); }

  FakeWindow window_;
  std::vector<std::string> sent_;
  ShellBridge bridge_;
};

TEST_F(WindowHandlers, InlineTypesIgnoreThePayload) {
  EXPECT_EQ(Reply("revealWindow", "42"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(Reply("revealWindow"), json::parse(R"({"ok":true})"));  // a second reveal still answers
  EXPECT_EQ(Reply("dragWindow", R"("x")"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(window_.Calls, (std::vector<std::string>{"reveal", "reveal", "drag"}));

  EXPECT_EQ(Reply("getWindowState").dump(), R"({"maximized":false})");  // false is written, not left out
  window_.IsMaximized = true;
  EXPECT_EQ(Reply("getWindowState").dump(), R"({"maximized":true})");
}

struct PayloadCase {
  const char* Type;
  const char* Payload;
  bool Ok;
  const char* Call;  // what the window was asked to do, or "" for nothing
};

TEST_F(WindowHandlers, KeyedTypesFollowTheirPayloadRules) {
  const PayloadCase cases[] = {
      {"windowAction", R"({"action":"max"})", true, "title:max"},
      {"windowAction", R"({"action":"MIN"})", true, "title:MIN"},  // unknown to the window: it does nothing
      {"windowAction", R"({"action":"  "})", false, ""},
      {"windowAction", R"({"action":null})", false, ""},
      {"windowAction", R"({})", false, ""},
      {"startEdgeResize", R"({"ht":17})", true, "edge:17"},
      {"startEdgeResize", R"({"ht":9})", true, "edge:9"},  // outside 10 to 17: the window ignores it
      {"startEdgeResize", R"({"ht":"12"})", false, ""},
      {"startEdgeResize", R"({"ht":null})", false, ""},
      {"startEdgeResize", R"({"HT":12})", false, ""},  // names are exact
      {"resizeWindow", R"({"view":"login"})", true, "refit"},
      {"resizeWindow", R"({"view":"shell"})", true, "refit"},
      {"resizeWindow", R"({"view":""})", false, ""},
      {"resizeWindow", R"({})", false, ""},
      {"exit", "", true, "exit"},
  };
  for (const auto& c : cases) {
    window_.Calls.clear();
    const json reply = Reply(c.Type, c.Payload);
    EXPECT_EQ(reply, json({{"ok", c.Ok}})) << c.Type << " " << c.Payload;
    EXPECT_EQ(window_.Calls, std::string(c.Call).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Call})
        << c.Type << " " << c.Payload;
  }
}

TEST_F(WindowHandlers, KeyedTypesFailWithoutAnObjectPayload) {
  const std::pair<const char*, const char*> cases[] = {
      {"windowAction", ""},          {"windowAction", "[]"},        {"startEdgeResize", "12"},
      {"startEdgeResize", R"({"ht":4294967296})"}, {"startEdgeResize", R"({"ht":12.5})"},
      {"resizeWindow", R"("shell")"}, {"resizeWindow", R"({"view":1})"}, {"openExternal", ""},
      {"windowAction", R"({"action":3})"},
  };
  for (const auto& [type, payload] : cases) {
    const json reply = Ask(type, payload);
    EXPECT_FALSE(reply.contains("payload")) << type << " " << payload;
    EXPECT_EQ(reply.value("type", ""), type) << payload;
    EXPECT_FALSE(reply.value("error", "").empty()) << type << " " << payload;
  }
  EXPECT_TRUE(window_.Calls.empty());
}

TEST_F(WindowHandlers, OpenExternalOpensOnlyHttpsAddresses) {
  EXPECT_EQ(Reply("openExternal", R"({"url":"HTTPS://example.com/a?b=c#d"})"), json({{"ok", true}}));
  EXPECT_EQ(window_.Calls, std::vector<std::string>{"open:HTTPS://example.com/a?b=c#d"});
  window_.Calls.clear();

  EXPECT_EQ(Reply("openExternal", R"({"url":" "})"), json({{"ok", false}}));  // blank: no error text
  EXPECT_EQ(Reply("openExternal", R"({})"), json({{"ok", false}}));
  for (const char* url : {"http://example.com", "file:///etc/passwd", "https:/", "javascript:alert(1)",
                          "https://exa mple.com", "https://example.com/\"; rm -rf ~"}) {
    EXPECT_EQ(Reply("openExternal", json({{"url", url}}).dump()),
              json({{"ok", false}, {"error", "Only https URLs are allowed."}}))
        << url;
  }
  EXPECT_TRUE(window_.Calls.empty());

  window_.OpenResult = {false, "Could not start the desktop opener: No such file or directory"};
  EXPECT_EQ(Reply("openExternal", R"({"url":"https://example.com"})"),
            json({{"ok", false}, {"error", "Could not start the desktop opener: No such file or directory"}}));
}

TEST(ExternalUrl, AcceptsOnlyWellFormedHttpsAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.com", true},
      {"hTTpS://Example.com:8443/path?q=1&r=%20#frag", true},
      {"https://example.com:1/", true},
      {"https://example.com:65535", true},
      {"https://sub-1.Example-2.com/a/b.c;d=e,f!$&()*+~_@:?x=/y#top/?z", true},
      {"https://example.com/%C3%BCn%C3%AFcode", true},
      {"https://1.2.3.4/", true},
      // No user information, no host beyond letters, digits, dots and hyphens.
      {"https://user@example.com/", false},
      {"https://user:pass@example.com/", false},
      {"https://evil.com@example.com/", false},
      {"https://[2001:db8::1]:443/", false},
      {"https://-flag.example.com/", false},
      {"https://exa_mple.com/", false},
      {"https://ex%61mple.com/", false},
      {"https://ex\xc3\xa4mple.com/", false},
      // A port from 1 to 65535.
      {"https://example.com:0/", false},
      {"https://example.com:65536/", false},
      {"https://example.com:99999/", false},
      {"https://example.com:1:2/", false},
      // Nothing outside the grammar in the rest.
      {"https://example.com/\xc3\xbcn\xc3\xaf" "code", false},
      {"https://example.com/100%", false},
      {"https://example.com/%zz", false},
      {"https://example.com/a#b#c", false},
      {"https://example.com/a{b}", false},
      {"https://example.com/a|b", false},
      {"https://example.com/a^b", false},
      {"https://example.com/a[b]", false},
      {"https://example.com/a\"b", false},
      {"https://", false},            // no host
      {"https:///path", false},
      {"https://:443/", false},
      {"https://example.com:/", false},
      {"https://example.com:12ab/", false},
      {"https://[2001:db8::1", false},
      {"https:/example.com", false},
      {"http://example.com", false},
      {"ftp://example.com", false},
      {"https:\\\\example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xc2\x85", false},  // a C1 control character
      {"https://example.com/'x'", false},
      {"https://example.com/`x`", false},
      {"https://example.com/<script>", false},
      {std::string_view("https://example.com/\0x", 22), false},
      {"https://example.com\n", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(IsAllowedExternalUrl(url), ok) << url;
}

}  // namespace
