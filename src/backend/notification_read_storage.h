#pragma once
// The read marks of an anonymous session (an account keeps its marks on the server): the
// credential entry "NotificationReads", decimal ids joined by ",".

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "backend/notification_item.h"

namespace vexil::backend {

class NotificationReadStorage {
public:
  static constexpr std::string_view kEntry = "NotificationReads";

  // The stored ids; parts that do not read as 64-bit integers are skipped.
  [[nodiscard]] static std::set<std::int64_t> Get();
  // Adds one id; writes only when it was new.
  static void Add(std::int64_t id);
  // Adds several ids; writes only when the set grew.
  static void AddRange(std::span<const std::int64_t> ids);
  // Writes the set in ascending order; an empty set deletes the entry.
  static void Save(const std::set<std::int64_t>& ids);
  // The items with every stored id marked read. Stored ids that no longer occur among the
  // items are forgotten, so the stored set never outgrows the server's list.
  [[nodiscard]] static std::vector<NotificationItem> Apply(const std::vector<NotificationItem>& items);
};

}  // namespace vexil::backend
