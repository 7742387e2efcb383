#pragma once
// The page's session and login messages: the current session, the stored anonymous choice,
// the refresh-token login, the browser login (start, poll, complete, and the nudge event),
// the anonymous session, leaving it, and signing out.

#include <optional>
#include <string>
#include <string_view>

#include "bridge/session_records.h"
#include "bridge/transport_records.h"
#include "shell/shell_bridge.h"

namespace vexil::shell {

namespace account_texts {
inline constexpr std::string_view kStartFailed =
    "Couldn't start browser login. Check your internet connection and try again.";
inline constexpr std::string_view kMissingData = "Login session is missing data. Try the browser login again.";
inline constexpr std::string_view kForgetFailed =
    "Couldn't remove the saved login from this PC, so you are still signed in. Try again.";
}  // namespace account_texts

// "Intel" when the name holds "intel" in any letter case, else "AMD" for "amd", else none.
[[nodiscard]] std::optional<std::string> DetectCpuVendor(const std::optional<std::string>& cpuName);

// The reply of "getSession", read from the session store at one instant.
[[nodiscard]] bridge::SessionResponse GetSession();

// Ends the session: forgets the anonymous choice (and, for a sign-out, the refresh token)
// first, then flushes analytics, clears the session store and drops the queued analytics. A
// stored credential that could not be removed ends the call with ok false and the session
// left as it was, so the next start does not log in again unasked.
[[nodiscard]] bridge::OkResponse EndSession(bool forgetRefreshToken);

// Registers the nine session and login messages on the bridge. The bridge must outlive the
// browser login it starts (the nudge is sent through it).
void RegisterAccountHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
