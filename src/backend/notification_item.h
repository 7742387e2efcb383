#pragma once
// One in-app notification as the server delivers it (login replies, agent polls).

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_entry.h"

namespace vexil::backend {

struct NotificationItem {
  std::int64_t Id = 0;
  std::string Kind;   // "youtube", "update", or any other kind (general)
  std::string Title;  // may hold markdown
  std::string Body;   // may hold markdown; may be empty
  std::optional<std::string> Url;
  std::optional<std::string> ImageUrl;
  json::DateTimeOffset CreatedAt;
  bool Read = false;

  bool operator==(const NotificationItem&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::NotificationItem, VEXIL_FIELD(Id), VEXIL_FIELD(Kind), VEXIL_FIELD(Title),
                  VEXIL_FIELD(Body), VEXIL_FIELD(Url), VEXIL_FIELD(ImageUrl), VEXIL_FIELD(CreatedAt),
                  VEXIL_FIELD(Read))
