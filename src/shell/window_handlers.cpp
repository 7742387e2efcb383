/*
 * Turns the page's window requests into calls on WindowActions and answers with a small reply
 * record. Requests without data are passed straight on. The others read their payload first and
 * answer Ok false, without calling the window, when the field they need is missing.
 */
#include "shell/window_handlers.h"

#include "bridge/payload_reader.h"
#include "bridge/transport_records.h"
#include "bridge/window_records.h"

namespace vexil::shell {
namespace {

using bridge::OkResponse;
using bridge::PayloadReader;

// Empty text counts as blank too, since the search then finds no character either.
bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

void RegisterWindowHandlers(ShellBridge& bridge, WindowActions& actions) {
  bridge.Register("revealWindow", [&actions](const Payload&) {
    actions.ShowOnReady();
    return ShellBridge::Node(OkResponse{true});
  });
  bridge.Register("dragWindow", [&actions](const Payload&) {
    actions.StartWindowDrag();
    return ShellBridge::Node(OkResponse{true});
  });
  bridge.Register("getWindowState", [&actions](const Payload&) {
    return ShellBridge::Node(bridge::WindowStateResponse{actions.Maximized()});
  });
  bridge.Register("windowAction", [&actions](const Payload& payload) {
    const auto action = PayloadReader(payload).String("action");
    if (!action || IsBlank(*action)) return ShellBridge::Node(OkResponse{false});
    actions.TitleBarAction(*action);
    return ShellBridge::Node(OkResponse{true});
  });
  bridge.Register("startEdgeResize", [&actions](const Payload& payload) {
    const PayloadReader reader(payload);
    const auto* ht = reader.Find("ht");
    // A missing or non-number field is answered with Ok false here, so the dereference below is
    // reached only with a number present.
    if (!ht || !json::IsNumber(*ht)) return ShellBridge::Node(OkResponse{false});
    // A number that is no 32-bit integer fails the request.
    actions.StartEdgeResize(*reader.Int32("ht"));
    return ShellBridge::Node(OkResponse{true});
  });
  bridge.Register("resizeWindow", [&actions](const Payload& payload) {
    const auto view = PayloadReader(payload).String("view");
    // The view's name is only required to be non-empty; it does not influence the size.
    if (!view || view->empty()) return ShellBridge::Node(OkResponse{false});
    actions.ResizeForView();  // every view gets the same fitted size
    return ShellBridge::Node(OkResponse{true});
  });
  bridge.Register("openExternal", [&actions](const Payload& payload) {
    const auto url = PayloadReader(payload).String("url");
    if (!url || IsBlank(*url)) return ShellBridge::Node(OkResponse{false});
    // Must precede OpenInBrowser, so that a refused address never reaches the system. A blank
    // address was already answered above without an error text, while this refusal carries one.
    if (!IsAllowedExternalUrl(*url)) return ShellBridge::Node(OkResponse{false, std::string(kOnlyHttps)});
    auto started = actions.OpenInBrowser(*url);
    // A failed start is passed to the page with the system's error text.
    if (!started.Started) return ShellBridge::Node(OkResponse{false, std::move(started.Error)});
    return ShellBridge::Node(OkResponse{true});
  });
  bridge.Register("exit", [&actions](const Payload&) {
    actions.Exit();
    return ShellBridge::Node(OkResponse{true});
  });
}

}  // namespace vexil::shell
