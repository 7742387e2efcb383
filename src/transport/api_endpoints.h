#pragma once
// The server API's endpoint URLs: the API base URL setting followed directly by each path.

#include <string>

namespace vexil::backend {

struct ApiEndpoints {
  std::string Log;                    // "/log"
  std::string LoginToken;             // "/login-token"
  std::string LoginRefresh;           // "/login-refresh"
  std::string BrowserAuthStart;       // "/browser-auth/start"
  std::string BrowserAuthPoll;        // "/browser-auth/poll"
  std::string LiteBootstrap;          // "/lite-bootstrap"
  std::string Analytics;              // "/analytics"
  std::string Home;                   // "/home"
  std::string ProfilesList;           // "/profiles/list"
  std::string ProfilesUpsert;         // "/profiles/upsert"
  std::string ProfilesDelete;         // "/profiles/delete"
  std::string ProfilesActivate;       // "/profiles/activate"
  std::string TweakActions;           // "/tweak-actions"
  std::string NotificationsMarkRead;  // "/notifications/mark-read"
  std::string NotificationsPoll;      // "/notifications/poll"
  std::string NotificationsPrefs;     // "/notifications/prefs"
  std::string NotificationsPrefsSet;  // "/notifications/prefs/set"
  std::string UpdatePolicy;           // "/update-policy" (plain GET, not sealed)

  // The table for the current base URL. It is built once and rebuilt only when the setting
  // changes (tests and local runs point it at a reference server).
  [[nodiscard]] static const ApiEndpoints& Get();
  [[nodiscard]] static ApiEndpoints For(const std::string& baseUrl);
};

}  // namespace vexil::backend
