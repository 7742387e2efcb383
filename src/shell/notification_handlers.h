#pragma once
// The notification tab's messages: "markNotificationRead" (in the session, then on the server
// for an account or on this machine for an anonymous session), "getNotificationSettings" and
// "setNotificationSettings" (the server's preferences and the agent's scheduled task).

#include <string_view>

#include "shell/shell_bridge.h"

namespace vexil::shell {

namespace notification_texts {
inline constexpr std::string_view kNothingToMark = "Nothing to mark read.";
inline constexpr std::string_view kTaskOnFailed =
    "The background check could not be turned on: the task scheduler refused it.";
inline constexpr std::string_view kTaskOffFailed =
    "The background check could not be turned off: the task scheduler refused it.";
inline constexpr std::string_view kNoScheduler =
    "The background check could not be turned on: this PC has no task scheduler (schtasks.exe is missing from "
    "System32).";
// Followed by the reason: the page then locks the switches and writes nothing, so that
// stand-in values are never sent over what the user chose.
inline constexpr std::string_view kPrefsUnreadable = "Your notification preferences could not be read: ";
inline constexpr std::string_view kNoReply = "the server sent no reply.";
inline constexpr std::string_view kUnreadableReply = "the server's reply could not be read.";
}  // namespace notification_texts

void RegisterNotificationHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
