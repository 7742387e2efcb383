#pragma once
// The page's tweak-profile messages: list, save, delete and select the account's profiles.
// Each relays one sealed call to the server with the account's order identifier; planning
// and applying a profile happen in the page.

#include <string_view>

#include "shell/shell_bridge.h"

namespace vexil::shell {

namespace profile_texts {
inline constexpr std::string_view kNotLoggedIn = "Not logged in.";
inline constexpr std::string_view kMissingId = "Missing profile id.";
// An "id" that is there but is no identifier: saving it would make a second profile, and
// selecting it would clear the selection, so it is refused instead.
inline constexpr std::string_view kInvalidId = "Invalid profile id.";
// A "snapshot" that is there but is not an object: sending it as empty would wipe the
// profile's saved states on the server.
inline constexpr std::string_view kInvalidSnapshot = "Invalid profile snapshot.";
inline constexpr std::string_view kNoResponse = "No response.";
inline constexpr std::string_view kInvalidResponse = "Invalid response.";
}  // namespace profile_texts

// Registers "profilesList", "profilesUpsert", "profilesDelete" and "profilesActivate".
void RegisterProfileHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
