#pragma once
// The page's tweak-profile messages: list, save, delete and select the account's profiles.
// Each relays one sealed call to the server with the account's order identifier; planning
// and applying a profile happen in the page.

#include <optional>
#include <string_view>

#include "backend/profile_records.h"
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

// The server's profile-list message as "profilesList" gives it to the page: snapshot values
// that are not booleans and profiles that do not read are left out. None when it is not
// JSON of the list's shape. Time and memory linear in the message.
[[nodiscard]] std::optional<backend::ProfilesListResponse> ReadProfilesListReply(std::string_view message);

// Registers "profilesList", "profilesUpsert", "profilesDelete" and "profilesActivate".
void RegisterProfileHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
