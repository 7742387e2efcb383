#pragma once
// The page's side of NativeDialog::Ask: while the page runs, the host's prompts and errors
// are the page's own dialogs and toasts, in the look of the rest of the window. A prompt
// goes out as the push event "hostDialog" (bridge::HostDialogEvent); a Yes/No question then
// waits for the page's "hostDialogAnswer" {"id": the event's id, "answer": "yes" or "no"}.

#include <functional>

#include "shell/shell_bridge.h"

namespace vexil::shell {

class PageDialogs {
public:
  // Registers "hostDialogAnswer" and becomes NativeDialog's page presenter. `pageUp` tells
  // whether the page's script runs (it has spoken to the host); `onUiThread` whether the
  // caller is on the window's thread, where a question never waits for the page (its answer
  // comes on that thread): there, and while the page is not up, the box is shown instead.
  static void Attach(ShellBridge& bridge, std::function<bool()> pageUp, std::function<bool()> onUiThread);
  // The window has closed: questions still waiting are answered No, and later prompts are
  // boxes again.
  static void Detach();
};

}  // namespace vexil::shell
