// Feeds arbitrary texts to the bridge as page messages: nothing may crash or hang, and every
// text that the bridge answers must come back as one well-formed envelope.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/shell_bridge.h"
#include "bridge/payload_reader.h"
#include "json/json_reader.h"

namespace {
vexil::shell::ShellBridge& Bridge() {
  static vexil::shell::ShellBridge bridge = [] {
    vexil::shell::WindowReady::Set();
    vexil::shell::ShellBridge b({[](const std::string& text) {
                                   auto env = vexil::json::ParseJson(text);
                                   if (!env.is_object() || !env.contains("type")) std::abort();
                                 },
                                 nullptr});
    b.Register("getSession", [](const vexil::shell::Payload&) {
      return vexil::shell::ShellBridge::Node(vexil::bridge::OkResponse{});
    });
    b.Register("getChoiceTweakValue", [](const vexil::shell::Payload& p) {
      vexil::bridge::PayloadReader r(p);
      return vexil::shell::ShellBridge::Node(vexil::bridge::SuccessMessageResponse{true, r.String("category")});
    });
    return b;
  }();
  return bridge;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bridge().OnWebMessageReceived(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
