/*
 * Builds the endpoint table for a base URL and keeps one table for each base seen, so returning to
 * an earlier base reuses its table.
 */
#include "transport/api_endpoints.h"

#include <memory>
#include <mutex>

#include "core/settings.h"

namespace vexil::backend {

// Values meet fields by position. All are strings, so a path out of the struct's order would
// compile and send requests to the wrong endpoint.
ApiEndpoints ApiEndpoints::For(const std::string& b) {
  return {b + "/log",
          b + "/login-token",
          b + "/login-refresh",
          b + "/browser-auth/start",
          b + "/browser-auth/poll",
          b + "/lite-bootstrap",
          b + "/analytics",
          b + "/home",
          b + "/profiles/list",
          b + "/profiles/upsert",
          b + "/profiles/delete",
          b + "/profiles/activate",
          b + "/tweak-actions",
          b + "/notifications/mark-read",
          b + "/notifications/poll",
          b + "/notifications/prefs",
          b + "/notifications/prefs/set",
          b + "/update-policy"};
}

const ApiEndpoints& ApiEndpoints::Get() {
  // Tables are kept for the life of the process, so a reference handed out stays valid
  // when the setting changes later.
  static std::mutex m;
  // The unique_ptr keeps each table at its address when the vector grows.
  static std::vector<std::pair<std::string, std::unique_ptr<ApiEndpoints>>> tables;
  const std::string base = shell::Settings::ApiBaseUrl();
  std::lock_guard lock(m);
  for (const auto& [b, table] : tables) {
    if (b == base) return *table;
  }
  tables.emplace_back(base, std::make_unique<ApiEndpoints>(For(base)));
  return *tables.back().second;
}

}  // namespace vexil::backend
